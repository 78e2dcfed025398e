// Writes the seed inputs of serve_frames_fuzz and remote_replies_fuzz (in
// fuzz/corpus/serve_frames and fuzz/corpus/remote_replies): conversations of
// the remote protocol as each side reads them, made with the protocol's own
// encoders, in chunks of a few sizes. Run from the source tree's root:
//   build/fuzz/bin/make_remote_corpus fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "remote_protocol.h"

namespace {

using namespace probelink::serve::wire;

struct Piece {
    Type type;
    Bytes body;
};

Bytes framed(const std::vector<Piece>& pieces) {
    Bytes out;
    for (const Piece& p : pieces) {
        const Bytes f = frame_bytes(p.type, p.body);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// The stream in chunks of `chunk` bytes (0: one chunk of it all), each
// after its length byte.
Bytes chunked(const Bytes& stream, std::size_t chunk, Bytes out = {}) {
    if (chunk == 0) {
        out.push_back(0);
        out.insert(out.end(), stream.begin(), stream.end());
        return out;
    }
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const std::size_t n = std::min(chunk, stream.size() - at);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                   stream.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    return out;
}

// The caller's Read_USB size, before the chunks of remote_replies_fuzz.
Bytes read_size(std::int16_t size) {
    return {static_cast<std::uint8_t>(static_cast<std::uint16_t>(size) >> 8), static_cast<std::uint8_t>(size)};
}

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

Nonce filled(std::uint8_t v) {
    Nonce n{};
    n.fill(v);
    return n;
}

bool write(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_remote_corpus CORPUS_FOLDER\n");
        return 2;
    }
    const std::string serve = std::string(argv[1]) + "/serve_frames/";
    const std::string remote = std::string(argv[1]) + "/remote_replies/";
    const Bytes auth = Auth{filled(0x11), filled(0x22)}.encode();
    const Bytes command{0x55, 0x01, 0x00};
    bool ok = true;

    // The server's side: a control connection, a data connection, a long
    // write, a name as long as a text goes, and a frame of length 0.
    ok &= write(serve + "control", chunked(framed({{Type::auth, auth},
                                                   {Type::take, Take{1, 2000, "front-end"}.encode()},
                                                   {Type::keepalive, {}},
                                                   {Type::close, {}}}),
                                           0));
    ok &= write(serve + "data_in_threes", chunked(framed({{Type::auth, auth},
                                                          {Type::attach, Attach{filled(0x33)}.encode()},
                                                          {Type::write, Write{0, command}.encode()},
                                                          {Type::read, Read{15}.encode()},
                                                          {Type::write, Write{1, command}.encode()},
                                                          {Type::read, Read{-1}.encode()}}),
                                                  3));
    ok &= write(
        serve + "long_write",
        chunked(framed({{Type::write, Write{0, counting(1000)}.encode()}, {Type::read, Read{4096}.encode()}}), 255));
    ok &= write(serve + "longest_name",
                chunked(framed({{Type::take, Take{-1, 600000, std::string(longest_text, 'n')}.encode()}}), 7));
    Bytes broken = framed({{Type::read, Read{8}.encode()}});
    broken.insert(broken.end(), {0, 0, 0, 0, 0x14});
    ok &= write(serve + "length_zero", chunked(broken, 0));

    // The library's side: a lease taken and closed, a data connection's
    // exchanges in pieces, the probe held, the largest read.
    Hello hello;
    hello.nonce = filled(0x44);
    Hello asks = hello;
    asks.auth = 1;
    ok &= write(remote + "lease", chunked(framed({{Type::hello, hello.encode()},
                                                  {Type::welcome, Welcome{}.encode()},
                                                  {Type::lease, Lease{1, 15, filled(0x55), ""}.encode()},
                                                  {Type::keepalive, {}},
                                                  {Type::closed, Result{0}.encode()}}),
                                          0, read_size(16)));
    ok &= write(remote + "exchanges_in_fives",
                chunked(framed({{Type::hello, asks.encode()},
                                {Type::welcome, Welcome{filled(0x66)}.encode()},
                                {Type::attached, {}},
                                {Type::exchanged, Exchanged{0, 0, 15, counting(15)}.encode()},
                                {Type::written, Result{1}.encode()},
                                {Type::exchanged, Exchanged{1, 0, 0, {}}.encode()}}),
                        5, read_size(4)));
    ok &= write(remote + "busy",
                chunked(framed({{Type::hello, hello.encode()},
                                {Type::welcome, Welcome{}.encode()},
                                {Type::busy, Busy{1767225600000, 2, "127.0.0.1:50000", "bench"}.encode()},
                                {Type::refused, Refused{"the server stops"}.encode()}}),
                        0, read_size(64)));
    ok &= write(
        remote + "largest_read",
        chunked(framed({{Type::exchanged, Exchanged{0, 0, 5000, counting(largest_read)}.encode()},
                        {Type::lease, Lease{0, 0, {}, "the server's driver does not report the probe"}.encode()}}),
                255, read_size(100)));
    if (!ok) {
        std::fprintf(stderr, "make_remote_corpus: cannot write into %s (its serve_frames and remote_replies folders)\n",
                     argv[1]);
        return 1;
    }
    return 0;
}
