// The floor of a TCP exchange: a blocking socket with the library's socket
// option (no Nagle delay), a send of the request and receives until the whole
// reply is in.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace bench {

class PlainLink {
public:
    PlainLink() = default;
    ~PlainLink() {
        if (socket_ != probelink::invalid_socket) probelink::socket_close(socket_);
    }
    PlainLink(const PlainLink&) = delete;
    PlainLink& operator=(const PlainLink&) = delete;

    bool connect(std::uint16_t port) {
        std::uint32_t loopback = 0;
        probelink::socket_resolve("127.0.0.1", loopback);
        socket_ = probelink::socket_open();
        if (socket_ == probelink::invalid_socket) return false;
        probelink::socket_set_no_delay(socket_);
        return probelink::socket_connect(socket_, loopback, port) == probelink::SocketError::none;
    }
    bool exchange(const std::uint8_t* packet, int send_length, std::uint8_t* reply, int reply_length) {
        probelink::SocketError error = probelink::SocketError::none;
        for (int sent = 0; sent < send_length;) {
            const int n = probelink::socket_send(socket_, packet + sent, send_length - sent, error);
            if (n <= 0) return false;
            sent += n;
        }
        for (int got = 0; got < reply_length;) {
            const int n = probelink::socket_recv(socket_, reply + got, reply_length - got, error);
            if (n <= 0) return false;
            got += n;
        }
        return true;
    }

private:
    probelink::SocketHandle socket_ = probelink::invalid_socket;
};

}  // namespace bench
