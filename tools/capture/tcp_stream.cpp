#include "tcp_stream.h"

#include <map>
#include <tuple>

namespace probelink::capture {
namespace {

constexpr std::uint8_t fin_flag = 0x01;
constexpr std::uint8_t syn_flag = 0x02;
constexpr std::uint8_t rst_flag = 0x04;
constexpr std::uint8_t psh_flag = 0x08;
constexpr std::uint8_t ack_flag = 0x10;
constexpr std::uint32_t client_address = 0xC0000201;  // 192.0.2.1
constexpr std::uint32_t probe_address = 0xC0000202;   // 192.0.2.2

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }

// The ones' complement sum of the Internet checksum, folded at the end.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
    if (n % 2 != 0) sum += std::uint32_t{p[n - 1]} << 8;
    return sum;
}
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::string endpoint(std::uint32_t address, std::uint16_t port) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF) + ":" + std::to_string(port);
}

// Fills in the TCP checksum of an IPv4 packet that Conversation made: its
// headers (an even count of bytes) in `p`, and `count` more bytes at `payload`.
void fill_tcp_checksum(Bytes& p, const std::uint8_t* payload, std::size_t count) {
    std::uint8_t* t = &p[20];
    const std::size_t length = p.size() - 20;
    std::uint8_t pseudo[12];
    std::copy(&p[12], &p[20], pseudo);
    pseudo[8] = 0;
    pseudo[9] = 6;
    put16(pseudo + 10, static_cast<std::uint16_t>(length + count));
    put16(t + 16, fold(sum16(payload, count, sum16(t, length, sum16(pseudo, 12)))));
}

// Handed-over buffers kept for reuse once written; more than this are freed.
constexpr std::size_t max_spares = 16;
// How long the writer looks for more before it waits to be woken: while
// packets keep coming, they cost no wake-up each.
constexpr auto writer_linger = std::chrono::milliseconds(2);
// Data shorter than this is copied; longer data is recorded in place (a
// buffer handed over is kept whole until written: copying a shorter read
// costs less than holding a reader's whole buffer for it).
constexpr std::size_t in_place_from = 32768;

}  // namespace

bool Recording::open(const std::string& path, const std::vector<std::string>& comments, std::string& error, bool direct,
                     PcapngWriter::Mode mode) {
    start_ = std::chrono::steady_clock::now();
    start_ns_ = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    direct_ = direct;
    if (!writer_.open(path, comments, "probelink session", error, mode)) return false;
    ending_ = false;
    if (direct_) return true;
    writer_thread_ = std::thread([this] { write_out(); });
    return true;
}

std::uint64_t Recording::now_locked() {
    const auto since = std::chrono::steady_clock::now() - start_;
    std::uint64_t t =
        start_ns_ + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    if (t <= last_ns_) t = last_ns_ + 1;
    last_ns_ = t;
    return t;
}

void Recording::queue(std::uint64_t time_ns, Bytes packet, std::string comment, Payload payload) {
    Queued q{time_ns, std::move(packet), std::move(comment), payload, {}};
    if (direct_) {
        write(q);
        return;
    }
    queue_.push_back(std::move(q));
    if (asleep_) {
        asleep_ = false;
        changed_.notify_all();
    }
}

void Recording::hand_over_locked(Bytes& buffer) {
    if (direct_) return;  // its packets are in the file already
    const std::size_t size = buffer.size();
    Queued q;
    q.handed_over = std::move(buffer);
    queue_.push_back(std::move(q));
    if (!spares_.empty()) {
        buffer = std::move(spares_.back());
        spares_.pop_back();
    }
    buffer.resize(size);
}

void Recording::write(Queued& q) {
    if (q.packet.empty()) return;
    fill_tcp_checksum(q.packet, q.payload.bytes, q.payload.count);
    writer_.write_packet(q.time_ns, q.packet, q.comment, q.payload.bytes, q.payload.count);
}

void Recording::write_out() {
    std::vector<Queued> taken;
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ready = [this] { return ending_ || !queue_.empty() || flush_asked_ != flush_done_; };
    for (;;) {
        if (!changed_.wait_for(lock, writer_linger, ready)) {
            asleep_ = true;
            changed_.wait(lock, ready);
            asleep_ = false;
        }
        if (queue_.empty() && ending_ && flush_asked_ == flush_done_) break;
        taken.swap(queue_);
        // Every flush asked for so far comes after packets that are in this
        // batch or an earlier one: it is done once the batch is written.
        const std::uint64_t flushing = flush_asked_;
        lock.unlock();
        // In the order queued: a buffer is handed over after the packets
        // that point into it, so it outlives them. The file is written
        // without the lock: a slow disk never holds up the forwarding.
        for (Queued& q : taken) write(q);
        if (flushing != flush_done_) writer_.flush();
        lock.lock();
        for (Queued& q : taken) {
            if (!q.handed_over.empty() && spares_.size() < max_spares) spares_.push_back(std::move(q.handed_over));
        }
        lock.unlock();
        taken.clear();  // the batch is freed without the lock
        lock.lock();
        flush_done_ = flushing;
        if (writer_.failed()) failed_ = true;
        changed_.notify_all();
    }
}

std::uint16_t Recording::next_client_port() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint16_t port = next_port_;
    next_port_ = next_port_ == 65535 ? 50000 : static_cast<std::uint16_t>(next_port_ + 1);
    return port;
}

bool Recording::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (direct_) return writer_.flush();
    if (!writer_thread_.joinable()) return !failed_;
    // The writer thread flushes once it has written what is queued now;
    // packets that come meanwhile do not hold this up.
    const std::uint64_t asked = ++flush_asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return flush_done_ >= asked; });
    return !failed_;
}

bool Recording::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (direct_) return writer_.close();
        if (!writer_thread_.joinable()) return !failed_;
        ending_ = true;
        changed_.notify_all();
    }
    writer_thread_.join();
    if (!writer_.close()) failed_ = true;
    return !failed_;
}

void Conversation::segment(bool from_client, std::uint8_t flags, const std::uint8_t* bytes, std::size_t count,
                           const std::string& comment, bool in_place) {
    // Called under the recording's lock. In place, the bytes stay where they
    // are and the packet points at them.
    const std::uint64_t time_ns = recording_.now_locked();
    Bytes p(in_place ? 40 : 40 + count);
    const std::uint32_t source = from_client ? client_address : probe_address;
    const std::uint32_t destination = from_client ? probe_address : client_address;
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint16_t>(40 + count));
    put16(&p[6], 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = 6;  // TCP
    put32(&p[12], source);
    put32(&p[16], destination);
    put16(&p[10], fold(sum16(p.data(), 20)));

    std::uint8_t* t = &p[20];
    std::uint32_t& seq = next_seq_[from_client ? 0 : 1];
    const std::uint32_t ack = next_seq_[from_client ? 1 : 0];
    put16(t, from_client ? port_ : probe_port);
    put16(t + 2, from_client ? probe_port : port_);
    put32(t + 4, seq);
    const bool first_syn = flags == syn_flag && from_client;
    put32(t + 8, first_syn ? 0 : ack);
    t[12] = 5 << 4;
    t[13] = first_syn ? flags : static_cast<std::uint8_t>(flags | ack_flag);
    put16(t + 14, 65535);  // window
    if (count > 0 && !in_place) std::copy(bytes, bytes + count, t + 20);

    seq += static_cast<std::uint32_t>(count) + ((flags & (syn_flag | fin_flag)) != 0 ? 1 : 0);
    // The TCP checksum is left to the writer thread, off the forwarding path.
    recording_.queue(time_ns, std::move(p), comment, in_place ? Payload{bytes, count} : Payload{});
}

void Conversation::open(const std::string& comment) {
    recording_.locked([&] {
        segment(true, syn_flag, nullptr, 0, comment);
        segment(false, syn_flag, nullptr, 0, {});
        segment(true, 0, nullptr, 0, {});
    });
}

void Conversation::refused(const std::string& comment) {
    recording_.locked([&] {
        segment(true, syn_flag, nullptr, 0, {});
        segment(false, rst_flag, nullptr, 0, comment);
    });
}

void Conversation::data(bool from_client, const std::uint8_t* bytes, std::size_t count) {
    recording_.locked([&] {
        while (count > 0) {
            const std::size_t n = std::min(count, max_segment);
            segment(from_client, psh_flag, bytes, n, {});
            bytes += n;
            count -= n;
        }
    });
}

bool Conversation::data_in_place(bool from_client, const Bytes& buffer, std::size_t count) {
    if (count < in_place_from) {
        data(from_client, buffer.data(), count);
        return false;
    }
    recording_.locked([&] {
        const std::uint8_t* bytes = buffer.data();
        while (count > 0) {
            const std::size_t n = std::min(count, max_segment);
            segment(from_client, psh_flag, bytes, n, {}, true);
            bytes += n;
            count -= n;
        }
    });
    return true;
}

void Conversation::hand_over(Bytes& buffer) {
    recording_.locked([&] { recording_.hand_over_locked(buffer); });
}

void Conversation::fin(bool from_client, const std::string& comment) {
    recording_.locked([&] { segment(from_client, fin_flag, nullptr, 0, comment); });
}

void Conversation::reset(bool from_client, const std::string& comment) {
    recording_.locked([&] { segment(from_client, rst_flag, nullptr, 0, comment); });
}

namespace {

struct Endpoint {
    std::uint32_t address;
    std::uint16_t port;
    auto operator<=>(const Endpoint&) const = default;
};

struct Direction {
    bool started = false;
    std::uint32_t next = 0;
};

struct Partial {
    StreamConversation conversation;
    Endpoint client{};
    Direction way[2];  // [0] from the client, [1] from the server
    bool ended = false;
    int fins = 0;
};

}  // namespace

bool read_conversations(const CaptureFile& file, std::vector<StreamConversation>& conversations, std::string& error) {
    std::vector<Partial> partial;
    std::map<std::pair<Endpoint, Endpoint>, std::size_t> open;  // by both ends, the lower first
    for (std::size_t k = 0; k < file.packets.size(); ++k) {
        const CapturedPacket& packet = file.packets[k];
        const std::uint8_t* ip = packet.data.data();
        std::size_t size = packet.data.size();
        if (packet.linktype == linktype_ethernet) {
            if (size < 14 || get16(ip + 12) != 0x0800) continue;  // not IPv4
            ip += 14;
            size -= 14;
        }
        if (size < 20 || ip[0] >> 4 != 4 || ip[9] != 6) continue;  // not IPv4, or not TCP
        const std::size_t header = std::size_t{ip[0] & 0x0Fu} * 4;
        const std::size_t total = get16(ip + 2);
        const std::string where = "packet " + std::to_string(k + 1);
        if (header < 20 || total < header || total > size) {
            error = where + ": an IPv4 packet cut short or with a wrong length";
            return false;
        }
        if ((get16(ip + 6) & 0x3FFF) != 0) {
            error = where + ": a fragment of an IPv4 packet, which this reader does not put together";
            return false;
        }
        const std::uint8_t* tcp = ip + header;
        const std::size_t tcp_size = total - header;
        const std::size_t offset = tcp_size < 20 ? 0 : static_cast<std::size_t>(tcp[12] >> 4) * 4;
        if (tcp_size < 20 || offset < 20 || offset > tcp_size) {
            error = where + ": a TCP segment cut short or with a wrong header length";
            return false;
        }
        const Endpoint source{get32(ip + 12), get16(tcp)};
        const Endpoint destination{get32(ip + 16), get16(tcp + 2)};
        const std::uint32_t seq = get32(tcp + 4);
        const std::uint8_t flags = tcp[13];
        const std::uint8_t* payload = tcp + offset;
        std::size_t length = tcp_size - offset;
        const auto key = source < destination ? std::pair{source, destination} : std::pair{destination, source};

        auto found = open.find(key);
        const bool new_syn = (flags & syn_flag) != 0 && (flags & ack_flag) == 0;
        if (found != open.end() && partial[found->second].ended && new_syn) {
            open.erase(found);  // the same ports again, for a new connection
            found = open.end();
        }
        if (found == open.end()) {
            if ((flags & rst_flag) != 0 && !new_syn) continue;  // a reset with nothing before it
            Partial p;
            if (new_syn) {
                p.client = source;
            } else if (destination.port == probe_port || source.port != probe_port) {
                p.client = source;
            } else {
                p.client = destination;
            }
            const Endpoint server = p.client == source ? destination : source;
            p.conversation.client = endpoint(p.client.address, p.client.port);
            p.conversation.server = endpoint(server.address, server.port);
            found = open.emplace(key, partial.size()).first;
            partial.push_back(std::move(p));
        }
        Partial& p = partial[found->second];
        const bool from_client = source == p.client;
        Direction& d = p.way[from_client ? 0 : 1];
        auto add = [&](StreamEvent::Kind kind, Bytes bytes = {}) {
            p.conversation.events.push_back({kind, from_client, packet.time_ns, std::move(bytes)});
        };
        if (p.ended) continue;  // segments after a reset, or after both FINs

        std::uint32_t data_seq = seq;
        if ((flags & syn_flag) != 0) {
            if (!d.started) {
                d.started = true;
                d.next = seq + 1;
                if (from_client) add(StreamEvent::Kind::open);
            }
            data_seq = seq + 1;
        }
        if ((flags & rst_flag) != 0) {
            add(StreamEvent::Kind::reset);
            p.ended = true;
            continue;
        }
        if (!d.started) {
            d.started = true;
            d.next = seq;
        }
        const std::int32_t ahead = static_cast<std::int32_t>(data_seq - d.next);
        if (length > 0 && ahead > 0) {
            error = where + ": " + std::to_string(ahead) + " bytes of the stream from " +
                    (from_client ? p.conversation.client : p.conversation.server) +
                    " are missing from the capture before it";
            return false;
        }
        if (ahead < 0) {  // bytes seen before: take only what is new
            const std::size_t seen = static_cast<std::size_t>(-static_cast<std::int64_t>(ahead));
            payload += std::min(seen, length);
            length -= std::min(seen, length);
        }
        if (length > 0) {
            add(StreamEvent::Kind::data, Bytes(payload, payload + length));
            d.next += static_cast<std::uint32_t>(length);
        }
        // A FIN counts once, when every byte before it is in.
        if ((flags & fin_flag) != 0 && d.next == data_seq + static_cast<std::uint32_t>(tcp_size - offset)) {
            d.next += 1;
            add(StreamEvent::Kind::fin);
            if (++p.fins == 2) p.ended = true;
        }
    }
    for (Partial& p : partial) conversations.push_back(std::move(p.conversation));
    if (conversations.empty()) {
        error = "the capture holds no TCP conversation";
        return false;
    }
    return true;
}

}  // namespace probelink::capture
