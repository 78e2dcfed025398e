// The probe's command codes: name and length rule of each, in one table.
#pragma once

#include <cstdint>
#include <span>

namespace probelink {

// How a command's send and reply lengths are worked out from its header.
// `fixed` rows take the two numbers of the row as they stand; every other
// rule has its formula in compute_lengths.
enum class LengthRule : std::uint8_t {
    none,  // no length rule: the packet goes out with the default lengths
    fixed,
    cfg_fpga,
    cfg_can,
    multiple_target,
    single_step,
    read_register,
    write_register,
    read_memory,
    write_large_memory,
    read_large_memory,
    tag_ram,
    download,
    read_scatter_memory,
    write_scatter_memory,
    scatter_by_count,  // send = send_per_entry·n + send, reply = reply_per_entry·n + reply
    outport,
    inport,
};

struct CommandInfo {
    std::uint8_t code;
    const char* name;  // null for the codes that have lengths but no name
    LengthRule rule;
    std::int32_t send;   // fixed send length, or the constant part
    std::int32_t reply;  // fixed reply length, or the constant part
    std::int32_t send_per_entry = 0;
    std::int32_t reply_per_entry = 0;
    // The command log's own request and reply counts: fixed for most rows,
    // the constant part for the rows whose counts follow the packet. Rows
    // without a name are logged as invalid commands.
    std::int32_t log_request = 0;
    std::int32_t log_reply = 0;
};

// Every code the library knows, in code order.
std::span<const CommandInfo> command_table();

// The row of a code, or null when the code is not in the table.
const CommandInfo* find_command(std::uint8_t code);

// Command codes that the exchange and its special cases test for.
namespace command {
inline constexpr std::uint8_t get_version = 0x01;
inline constexpr std::uint8_t initialize_multiple_target = 0x1A;
inline constexpr std::uint8_t download_application = 0xD3;
inline constexpr std::uint8_t fw_setup = 0xD4;
inline constexpr std::uint8_t target_connect = 0xD6;
inline constexpr std::uint8_t set_connect = 0xF0;
inline constexpr std::uint8_t log_control = 0xF1;
}  // namespace command

}  // namespace probelink
