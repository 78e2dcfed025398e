// A probe on loopback TCP for the tests: it frames each request with the
// library's own length rules and answers with a reply of the reply length,
// and it can be told to misbehave.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace probelink::testing {

using PeerBytes = std::vector<std::uint8_t>;

struct PeerOptions {
    std::uint32_t version = 0x00000002;  // 2.0.0, carried in "get_version" replies
    std::chrono::milliseconds delay{0};  // before each reply
    std::vector<std::size_t> split = {};  // reply pieces end at these offsets
    std::chrono::milliseconds split_pause{0};
    std::set<std::uint8_t> silent = {};  // codes that get no reply
    int reset_after = 0;            // reset the connection after replying to this many requests
    int close_after = 0;            // close it (in order) after replying to this many
};

class ProbePeer {
public:
    explicit ProbePeer(PeerOptions options = {});
    ~ProbePeer();
    ProbePeer(const ProbePeer&) = delete;
    ProbePeer& operator=(const ProbePeer&) = delete;

    std::uint16_t port() const { return port_; }
    // The connect text that reaches this peer.
    std::string connect_text() const;

    std::vector<PeerBytes> requests();
    int close_bytes();  // single 0x01 bytes seen between requests
    int connections();
    int ended_connections();
    // Waits until `n` connections have ended (the peer saw their end).
    bool wait_for_ended(int n, std::chrono::milliseconds limit);

private:
    void run();
    void serve(SocketHandle s);
    // Takes complete requests off the front of `input`; false when the
    // connection is to end.
    bool handle(SocketHandle s, PeerBytes& input);
    void reply(SocketHandle s, std::uint8_t code, std::int32_t length);

    PeerOptions options_;
    SocketHandle listener_ = invalid_socket;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<PeerBytes> requests_;
    int close_bytes_ = 0;
    int connections_ = 0;
    int ended_ = 0;
    int replied_ = 0;
    std::thread thread_;
};

// A listener whose queue is full: connects to it stay pending.
class StalledListener {
public:
    StalledListener();
    ~StalledListener();
    std::string connect_text() const;

private:
    SocketHandle listener_ = invalid_socket;
    std::vector<SocketHandle> fillers_;
    std::uint16_t port_ = 0;
};

// A port on loopback on which nothing listens.
std::uint16_t closed_port();

}  // namespace probelink::testing
