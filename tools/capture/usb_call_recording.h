// Recording a USB driver's calls into a capture file: one TCP conversation
// from each IsUsbConnected to its Close_USB, the requests written as the
// front-end's side, the replies read as the probe's. The recording USB
// driver library and probelink-serve's USB service both record through it.
//
// A file already there is never destroyed: a whole capture made this way is
// added to; anything else (another program's capture, a capture cut inside
// a block by a process that was killed, a file that is not a capture) is
// left as it is, and the recording goes into the first of NAME-1.pcapng,
// NAME-2.pcapng, ... that is absent or may be added to, with a warning that
// names it. Every call records and flushes at once (a process that is killed
// leaves what was recorded, cut at most inside its last block).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tcp_stream.h"

namespace probelink::capture {

class UsbCallRecording {
public:
    // `driver` says which driver is recorded (the capture's first comment);
    // `warn` gets each warning.
    UsbCallRecording(std::string path, std::string driver, std::function<void(const std::string&)> warn);
    ~UsbCallRecording();
    UsbCallRecording(const UsbCallRecording&) = delete;
    UsbCallRecording& operator=(const UsbCallRecording&) = delete;

    // Each of these is recorded only between a connected() and its closed().
    void connected(std::int32_t variant);
    void wrote(const std::uint8_t* bytes, std::size_t count);
    void read(const std::uint8_t* bytes, std::size_t count);
    void closed(const std::string& comment);

private:
    std::string path_;
    std::string driver_;
    std::function<void(const std::string&)> warn_;
    std::unique_ptr<Recording> recording_;
    std::unique_ptr<Conversation> conversation_;
};

}  // namespace probelink::capture
