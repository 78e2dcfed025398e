/*
 * Loads a capture into sessions and plays the probe's side of them to a live front-end. A serving
 * thread, started by listen_tcp or open_serial, hands each line with its session to serve, which
 * cuts the input into requests, compares them with the recorded ones and sends the recorded
 * replies. The flags stop_ and done_ are atomic and end the loops, while progress_ is shared under
 * progress_mutex_. The sessions do not change once the constructor has run, so the serving thread
 * reads them without a lock.
 */
#include "replay.h"

#include <algorithm>
#include <chrono>

#include "serial_line.h"
#include "tool_text.h"

namespace probelink::capture {
namespace {

using sim::serial_line_close;
using sim::serial_line_read;
using sim::serial_line_wait;
using sim::serial_line_write;

// The longest single wait or sleep in the serving loops, and so roughly how late they notice a
// stop.
constexpr int poll_ms = 20;

// Waits `ns` in short slices, so that a stop ends a long recorded delay.
void pause(std::uint64_t ns, const std::atomic<bool>& stop) {
    // The deadline is fixed once, so slices that oversleep do not add up: 50 ms is slept as about
    // 20, 20 and 10.
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    while (!stop) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) return;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(poll_ms)));
    }
}

}  // namespace

bool is_serial_capture(const std::vector<std::string>& comments) {
    for (const std::string& c : comments) {
        // With start position 0, rfind can match only at the very beginning, so this is a
        // case-sensitive prefix test, and one matching comment is enough.
        if (c.rfind("serial line", 0) == 0) return true;
    }
    return false;
}

bool is_usb_capture(const std::vector<std::string>& comments) {
    for (const std::string& c : comments) {
        if (c.rfind("USB", 0) == 0) return true;
    }
    return false;
}

bool load_sessions(const std::string& path, std::vector<Session>& sessions, std::vector<std::string>& comments,
                   std::string& error, std::string* cut_short) {
    CaptureFile file;
    if (!read_pcapng_file(path, file, error)) return false;
    // Set before the conversations are read, so the caller learns of a cut capture even when a
    // later step fails.
    if (cut_short != nullptr) *cut_short = file.cut_short.empty() ? "" : path + ": " + file.cut_short;
    std::vector<StreamConversation> conversations;
    if (!read_conversations(file, conversations, error)) {
        error = path + ": " + error + (file.cut_short.empty() ? "" : " (" + file.cut_short + ")");
        return false;
    }
    comments = file.comments;
    // The kind of link must be known before session_of runs, because it decides how the bytes are
    // cut into requests.
    const bool serial = is_serial_capture(comments);
    const bool usb = is_usb_capture(comments);
    sessions.clear();
    for (const StreamConversation& c : conversations) sessions.push_back(session_of(c, serial, usb));
    bool any = false;
    // One request in the whole capture is enough. Sessions without a request stay in the list, so
    // each still takes its turn when connections are matched by order.
    for (const Session& s : sessions) any = any || !s.exchanges.empty();
    if (!any) {
        error = path + ": no conversation of the capture holds a request" +
                (file.cut_short.empty() ? "" : " (" + file.cut_short + ")");
        return false;
    }
    return true;
}

std::ptrdiff_t first_difference(const Bytes& recorded, const Bytes& received) {
    const std::size_t n = std::min(recorded.size(), received.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (recorded[i] != received[i]) return static_cast<std::ptrdiff_t>(i);
    }
    // When one is the beginning of the other, the difference lies where the shorter ends: 10
    // recorded bytes against the first 8 of them give 8.
    return recorded.size() == received.size() ? -1 : static_cast<std::ptrdiff_t>(n);
}

// One connection or serial line being served.
// One connection or serial line being served. A TCP connection is
// non-blocking, so that a front-end that stops reading never keeps the
// replay from its stop.
struct Replay::Line {
    bool serial = false;
    SocketHandle socket = invalid_socket;
    int fd = -1;
    const std::atomic<bool>* stop = nullptr;

    int wait(int ms) const { return serial ? serial_line_wait(fd, ms) : socket_wait_readable(socket, ms); }
    // The count read (0 for nothing yet on a serial line), 0 at the end of
    // a connection's input, -1 for a reset or error; -2 for nothing yet on
    // a connection.
    int read(std::uint8_t* buffer, int size) const {
        if (serial) return serial_line_read(fd, buffer, size);
        SocketError error = SocketError::none;
        const int n = socket_recv(socket, buffer, size, error);
        // Would-block gets its own value because -1 makes serve end the connection, while -2 only
        // sends it back to waiting.
        return n < 0 && error == SocketError::would_block ? -2 : n;
    }
    // True only when all the bytes went out; a stop in between gives false.
    bool send(const Bytes& bytes) const {
        std::size_t at = 0;
        while (at < bytes.size() && !*stop) {
            SocketError error = SocketError::none;
            const int count = static_cast<int>(bytes.size() - at);
            const int n = serial ? serial_line_write(fd, bytes.data() + at, count)
                                 : socket_send(socket, bytes.data() + at, count, error);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            } else if (serial || error != SocketError::would_block || socket_wait_writable(socket, poll_ms) < 0) {
                return false;
            }
        }
        return at == bytes.size();
    }
};

// The size is read from the member, not from the moved parameter; this works because sessions_ is
// declared before progress_ and so is initialised first.
Replay::Replay(std::vector<Session> sessions, ReplayOptions options)
    : sessions_(std::move(sessions)), options_(std::move(options)), progress_(sessions_.size()) {
    for (std::size_t i = 0; i < sessions_.size(); ++i) progress_[i].recorded = sessions_[i].exchanges.size();
}

std::vector<Replay::Progress> Replay::progress() const {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    return progress_;
}

Replay::~Replay() { stop(); }

// The flag comes first, then the joins, and only then are the descriptors closed, since the
// serving thread uses them until it ends. A second call, such as the destructor's, finds no
// threads left. It must not be called from the report callback, which runs on the serving thread
// and would make that thread join itself.
void Replay::stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (listener_ != invalid_socket) socket_close(listener_);
    listener_ = invalid_socket;
    serial_line_close(serial_fd_);
    serial_line_close(serial_keep_);
    serial_fd_ = serial_keep_ = -1;
}

void Replay::report(const std::string& text) {
    if (options_.report) options_.report(text);
}

bool Replay::listen_tcp(const std::string& address, std::uint16_t port) {
    port_ = port;
    listener_ = socket_listen_at(address, port_);
    if (listener_ == invalid_socket) return false;
    // Started only once listener_ is set, because the thread reads it without a lock.
    threads_.emplace_back([this] { serve_tcp(); });
    return true;
}

bool Replay::open_serial(const std::string& path, std::string& error) {
    serial_fd_ = sim::serial_line_open(path, serial_name_, serial_keep_, error);
    if (serial_fd_ < 0) return false;
    threads_.emplace_back([this] { serve_serial(); });
    return true;
}

void Replay::finished_one() {
    // With three sessions, the third one to end sets done_, which also ends the accept loop in
    // serve_tcp.
    if (++served_ >= static_cast<int>(sessions_.size())) done_ = true;
}

void Replay::serve_tcp() {
    int number = 0;
    while (!stop_ && !done_) {
        if (socket_wait_readable(listener_, poll_ms) <= 0) continue;
        Line line;
        line.stop = &stop_;
        line.socket = socket_accept(listener_);
        // A failed accept does not advance the number, so no recorded conversation is used up by
        // it.
        if (line.socket == invalid_socket) continue;
        socket_set_no_delay(line.socket);
        // Line::read and Line::send count on would-block results; on a blocking socket either
        // could hang and keep stop() waiting in its join.
        socket_set_blocking(line.socket, false);
        ++number;
        if (number > static_cast<int>(sessions_.size())) {
            report("connection " + std::to_string(number) + ": the capture holds only " +
                   std::to_string(sessions_.size()) + " conversations; closed");
            socket_close(line.socket);
            continue;
        }
        // A strict difference finishes the whole replay, even with sessions left to serve.
        if (!serve(line, sessions_[number - 1], number)) done_ = true;
        finished_one();
    }
}

// Only the first session is replayed here, so the list must not be empty.
void Replay::serve_serial() {
    Line line;
    line.serial = true;
    line.fd = serial_fd_;
    line.stop = &stop_;
    if (!serve(line, sessions_[0], 1)) done_ = true;
    finished_one();
}

// Waits in short slices, collects what arrives in `input`, and takes whole requests off its front.
// `index` counts the requests received, including those beyond the recording.
bool Replay::serve(Line& line, const Session& session, int number) {
    const std::string name = "connection " + std::to_string(number);
    RequestFramer framer(line.serial, session.usb);
    for (const Chunk& c : session.greeting) line.send(c.bytes);
    Bytes input;
    std::uint8_t buffer[4096];
    std::size_t index = 0;  // of the next request
    int differed = 0;
    // Served: the requests of the recording that were answered.
    const auto note = [&](std::size_t served) {
        std::lock_guard<std::mutex> lock(progress_mutex_);
        Progress& p = progress_[static_cast<std::size_t>(number - 1)];
        p.begun = true;
        // Clamped because `index` runs past the recording when extra requests arrive.
        p.served = std::min(served, session.exchanges.size());
    };
    // Marks the session as begun at once, so that one with no recorded requests counts as whole as
    // soon as it is taken.
    note(0);
    auto close_line = [&](bool reset) {
        // The serial descriptors belong to the Replay and are closed in stop().
        if (line.serial) return;
        if (reset) {
            socket_close_with_reset(line.socket);
        } else {
            socket_close(line.socket);
        }
        line.socket = invalid_socket;
    };
    bool open = true;
    while (open && !stop_) {
        const int ready = line.wait(poll_ms);
        if (ready < 0) break;
        if (ready == 0) continue;
        const int n = line.read(buffer, sizeof buffer);
        if (n == -2) continue;  // woken with nothing to read
        if (line.serial && n <= 0) {
            // Nothing, or the far end was closed: wait for more, or for the next opener.
            if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
            continue;
        }
        if (n <= 0) break;
        input.insert(input.end(), buffer, buffer + n);
        // One read can hold several requests or only part of one. A length of 0 leaves the rest in
        // `input` for the next read, and `open` stops the loop once the line has been ended.
        for (std::size_t length; open && (length = framer.next(input)) > 0;) {
            const Bytes request(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
            input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
            const std::string what =
                name + ", request " + std::to_string(index + 1) + " (" + request_name(request) + ")";
            if (index >= session.exchanges.size()) {
                report(what + ": not in the recording, which holds " +
                       tools::counted(static_cast<long long>(session.exchanges.size()), "request", "requests") +
                       " here; no reply\n  received: " + hex_text(request));
                ++differed;
                ++differences_;
                // Still counted, so that later reports keep the right request number and the
                // summary can tell how many were extra.
                ++index;
                if (options_.strict) {
                    report("strict replay: ended at the first difference");
                    close_line(false);
                    note(index);
                    return false;
                }
                continue;
            }
            const Exchange& e = session.exchanges[index++];
            const std::ptrdiff_t at = first_difference(e.request, request);
            if (at >= 0) {
                ++differed;
                ++differences_;
                report(what + ": differs from the recorded request at byte " + std::to_string(at) +
                       "\n  recorded: " + hex_text(e.request) + "\n  received: " + hex_text(request));
                if (options_.strict) {
                    report("strict replay: ended at the first difference");
                    close_line(false);
                    // `index` has already moved past this request, which got no reply, so it is
                    // taken off again.
                    note(index - 1);
                    return false;
                }
            }
            // Delays run from the recorded request to the first piece, then from piece to piece: a
            // request at 1000 ns with pieces at 5000 and 9000 waits 4000 ns twice. A piece that is
            // not later than the one before is sent without a wait, which also keeps the unsigned
            // subtraction from wrapping.
            std::uint64_t last = e.request_ns;
            for (const Chunk& c : e.reply) {
                if (options_.timing && c.time_ns > last) pause(c.time_ns - last, stop_);
                last = c.time_ns;
                line.send(c.bytes);
            }
            // Uses the recorded pair, as session_of did, so a version reply changes the following
            // lengths at the same point as when the recording was framed.
            framer.replied(e.request, e.reply_bytes());
            if (index == session.exchanges.size() && line.serial) {
                open = false;  // a serial line has no end of its own: the recording's last request ends it
            } else if (index == session.exchanges.size() &&
                       (session.end == Session::End::probe_closed || session.end == Session::End::probe_reset)) {
                const bool reset = session.end == Session::End::probe_reset;
                report(name + ": " + (reset ? "reset" : "closed") + " after the last reply, as the probe did");
                close_line(reset);
                open = false;
            }
        }
    }
    // Still open here means that the input ended, the wait failed or a stop came; the other paths
    // have closed the line already.
    if (open) close_line(false);
    note(index);
    // Requests beyond the recording were answered by nothing: they count
    // apart from the recorded ones served.
    const std::size_t recorded = session.exchanges.size();
    // With 5 recorded requests and 7 received, the text says 5 of 5 and 2 not in the recording.
    const std::size_t served = std::min(index, recorded);
    std::string ending = name + ": ended after " + std::to_string(served) + " of " +
                         tools::counted(static_cast<long long>(recorded), "recorded request", "recorded requests");
    if (index > recorded)
        ending += " and " + tools::counted(static_cast<long long>(index - recorded), "request", "requests") +
                  " not in the recording";
    report(ending + ", " + (differed == 0 ? "every one as recorded" : std::to_string(differed) + " differed"));
    return true;
}

}  // namespace probelink::capture
