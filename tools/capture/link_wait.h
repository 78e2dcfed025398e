// The wait of one proxied connection's thread on its two sockets, kept for
// the connection's life so that each wait costs as little as the system
// allows. Natively it is a poll that stays awake (polls without sleeping)
// for a short while after anything has come: a reply follows its request,
// and a paced reply's next segment its last, within microseconds, and a
// sleep would add its wake-up to each (a connection that has gone quiet
// costs that while of processor time, then sleeps). On Windows each socket
// signals an event of its own (under Wine every socket call is a round trip
// to the Wine server: one wait on the events is one round trip, where a poll
// is three).
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace probelink::capture {

class LinkWait {
public:
    LinkWait() = default;
    ~LinkWait() { close(); }
    LinkWait(const LinkWait&) = delete;
    LinkWait& operator=(const LinkWait&) = delete;

    // False when the system could not make what the wait needs.
    bool open(SocketHandle a, SocketHandle b);
    // As socket_wait_any, on watches of the two sockets only, except that
    // on Windows a watch may be ready with nothing there (the receive or
    // send then finds nothing, which arms the next wait), and input that
    // came while only a failure was watched there may not be told again:
    // receive once before waiting for it.
    int wait(SocketWatch* watches, int count, std::int32_t ms);
    void close();

    // How long the native wait stays awake after a wait that found
    // something.
    static constexpr std::int32_t awake_us = 200;

private:
    SocketHandle sockets_[2] = {invalid_socket, invalid_socket};
    std::intptr_t events_[2] = {0, 0};  // Windows: each socket's event
    bool room_[2] = {false, false};     // Windows: its event tells room too
    std::int64_t awake_until_ns_ = 0;   // POSIX: the wait polls without sleeping until then
};

}  // namespace probelink::capture
