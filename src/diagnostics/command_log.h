// The command log "pp.log" beside the module: switched on and off by
// LOG_control, one record per exchange while it is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace probelink {

// Answers a LOG_control packet. Sub-command 1 opens the log afresh (status 0,
// or 0xFF when it cannot be opened, or no path beside the module could be
// built); 3 closes it (0, or 0xFF when the close reported an error); anything
// else changes nothing (1). Writes 55 F1 00 status check into `reply`.
void log_control(std::uint8_t sub_command, std::uint8_t* reply);

// Records one exchange when the log is open: the command's name, then its
// request and reply bytes as "%02X ", with the counts of the log's own table.
// `request` is the request copy (its whole size is read at most); `reply` is
// the reply view, of which `reply_known` bytes are known to be there. A count
// that reaches past either is cut there.
void log_exchange(const std::uint8_t* request, const std::uint8_t* reply, std::size_t reply_known);

// The open log, or null; other parts may add a line of their own to it.
std::FILE* log_stream();

}  // namespace probelink
