// The recording proxy on a serial line: between the line where the virtual
// probe would serve (a new pseudo-terminal pair, or a named device; a COM
// port on Windows) and the real probe's serial device. Each side's bytes are
// passed on as soon as they are read and recorded as one TCP conversation of
// the whole run, the front-end's side as the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tcp_stream.h"

namespace probelink::capture {

class SerialProxy {
public:
    SerialProxy(Recording& recording, std::function<void(const std::string&)> report);
    ~SerialProxy();
    SerialProxy(const SerialProxy&) = delete;
    SerialProxy& operator=(const SerialProxy&) = delete;

    // Opens the front-end's line (`front`, or a new pseudo-terminal pair when
    // empty) and the probe's `device` at `baud`; starts forwarding. False,
    // with a reason, when either does not open.
    bool open(const std::string& front, const std::string& device, std::uint32_t baud, std::string& error);
    // The same in two steps: the lines alone (nothing is read yet), then the
    // forwarding, once the recording is open.
    bool open_lines(const std::string& front, const std::string& device, std::uint32_t baud, std::string& error);
    void start();
    const std::string& front_name() const { return front_name_; }
    // The probe's device has failed (unplugged): forwarding has ended.
    bool device_gone() const { return device_gone_; }
    // Ends the forwarding, within a bound: a write that the far side does
    // not take is given up. The conversation is recorded as closed by both.
    void stop();

private:
    void pump(bool from_front);
    void report(const std::string& text);

    Recording& recording_;
    std::function<void(const std::string&)> report_;
    std::unique_ptr<Conversation> conversation_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> device_gone_{false};
    int front_ = -1;
    int front_keep_ = -1;
    int device_ = -1;
    std::string front_name_;
    std::thread threads_[2];
};

}  // namespace probelink::capture
