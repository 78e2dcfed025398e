/*
 * Forwards bytes between a front-end's serial line and the probe's device, and records both
 * directions as one conversation. open_lines opens the two descriptors, start creates the
 * conversation and one pump thread for each direction, and stop joins them before it ends the
 * conversation and closes the lines. The pumps share the conversation and the atomic flags stop_
 * and device_gone_, either of which ends both.
 */
#include "serial_proxy.h"

#include <chrono>
#include <vector>

#include "serial_line.h"
#include "serial_rate.h"

namespace probelink::capture {
namespace {

constexpr int poll_ms = 10;

// Writes the whole of `bytes` unless the line fails or `stop` is set (a
// line whose far side does not read then keeps what is left).
bool write_all(int fd, const std::uint8_t* bytes, int count, const std::atomic<bool>& stop) {
    while (count > 0 && !stop) {
        const int n = sim::serial_line_write(fd, bytes, count, &stop);
        if (n < 0) return false;
        // A short write moves on by what was taken: of 100 bytes with 60 written, the next turn
        // offers 40. A result of 0 is tried again until `stop` is set.
        bytes += n;
        count -= n;
    }
    return count == 0;
}

}  // namespace

// Keeps a reference to the recording, which must outlive the proxy.
SerialProxy::SerialProxy(Recording& recording, std::function<void(const std::string&)> report)
    : recording_(recording), report_(std::move(report)) {}

SerialProxy::~SerialProxy() { stop(); }

void SerialProxy::report(const std::string& text) {
    if (report_) report_(text);
}

bool SerialProxy::open(const std::string& front, const std::string& device, std::uint32_t baud, std::string& error) {
    if (!open_lines(front, device, baud, error)) return false;
    start();
    return true;
}

bool SerialProxy::open_lines(const std::string& front, const std::string& device, std::uint32_t baud,
                             std::string& error) {
    std::string device_name;
    int keep = -1;
    device_ = sim::serial_line_open(device, device_name, keep, error);
    if (device_ < 0) return false;
    if (!serial_line_set_rate(device_, baud, error)) {
        // The descriptors opened so far stay in their members on failure; stop(), which the
        // destructor also calls, closes them.
        error = device + ": " + error;
        return false;
    }
    front_ = sim::serial_line_open(front, front_name_, front_keep_, error);
    return front_ >= 0;
}

void SerialProxy::start() {
    // Does nothing unless both lines are open, or when forwarding has already been started.
    if (front_ < 0 || device_ < 0 || conversation_ != nullptr) return;
    // Must exist before the threads start, because pump uses it without a check.
    conversation_ = std::make_unique<Conversation>(recording_, recording_.next_client_port());
    conversation_->open("serial line opened");
    threads_[0] = std::thread([this] { pump(true); });
    threads_[1] = std::thread([this] { pump(false); });
}

void SerialProxy::stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
    // After a device failure the conversation already ended with a reset, so no closes are added.
    // The pumps have been joined, so nothing else is using it.
    if (conversation_ != nullptr && !device_gone_) {
        conversation_->fin(true, "the recording ended");
        conversation_->fin(false);
    }
    conversation_.reset();
    sim::serial_line_close(front_);
    sim::serial_line_close(front_keep_);
    sim::serial_line_close(device_);
    front_ = front_keep_ = device_ = -1;
}

void SerialProxy::pump(bool from_front) {
    const int from = from_front ? front_ : device_;
    const int to = from_front ? device_ : front_;
    std::vector<std::uint8_t> buffer(4096);
    while (!stop_ && !device_gone_) {
        const int ready = sim::serial_line_wait(from, poll_ms);
        if (ready == 0) continue;
        const int n = ready < 0 ? -1 : sim::serial_line_read(from, buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0) {
            // Recorded before it is passed on, so that a request stands in the recording ahead of
            // the answer it causes.
            conversation_->data(from_front, buffer.data(), static_cast<std::size_t>(n));
            // write_all also fails on a stop, hence the second look at the flag. A failed write
            // towards the front-end does not end the forwarding. The exchange gives the old value,
            // so just one of the two threads records and reports the loss of the device.
            if (!write_all(to, buffer.data(), n, stop_) && !stop_ && to == device_ && !device_gone_.exchange(true)) {
                conversation_->reset(false, "the probe's serial device has gone");
                report("the probe's serial device has failed; forwarding ended");
            }
            continue;
        }
        if (n == 0) continue;
        if (from_front) {
            // The front-end has closed the line: wait for its next open.
            std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms * 2));
            continue;
        }
        // Reached when waiting on or reading from the device fails; the other pump may have
        // noticed first.
        if (!device_gone_.exchange(true)) {
            conversation_->reset(false, "the probe's serial device has gone");
            report("the probe's serial device has failed; forwarding ended");
        }
    }
}

}  // namespace probelink::capture
