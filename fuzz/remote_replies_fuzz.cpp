// The remote driver library's side of the remote protocol: the server's
// bytes, in chunks the input chooses, through the FrameReader, and each
// frame read as the library reads what comes to it (HELLO, WELCOME, LEASE,
// BUSY, EXCHANGED, WRITTEN, CLOSED, REFUSED). An EXCHANGED goes into a
// caller's buffer of exactly `size` bytes through Read_USB's own copy,
// which must never write past it, whatever the count and the bytes say.
//
// The input: the caller's size (16 bits, signed, big-endian), then the
// chunks (remote_frames.h).
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "remote_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace probelink::serve::wire;
    if (size < 2) return 0;
    const std::int32_t read_size = static_cast<std::int16_t>((data[0] << 8) | data[1]);
    // Exactly `read_size` bytes, so that the sanitizer sees a write past them.
    const std::size_t room = read_size > 0 ? static_cast<std::size_t>(read_size) : 0;
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[room]);
    read_frames_in_chunks(data + 2, size - 2, [&](const Frame& frame) {
        switch (frame.type) {
            case Type::hello: {
                Hello h;
                decodes(frame, h);
                break;
            }
            case Type::welcome: {
                Welcome w;
                decodes(frame, w);
                break;
            }
            case Type::lease: {
                Lease l;
                if (decodes(frame, l) && l.why.size() > longest_text) std::abort();
                break;
            }
            case Type::busy: {
                Busy b;
                if (decodes(frame, b) && (b.address.size() > longest_text || b.name.size() > longest_text)) {
                    std::abort();
                }
                break;
            }
            case Type::exchanged: {
                Exchanged e;
                if (!decodes(frame, e)) break;
                if (e.bytes.size() > largest_read) std::abort();
                const std::int32_t count = copy_read(e, buffer.get(), read_size);
                if (count > 0 &&
                    (static_cast<std::size_t>(count) > room || static_cast<std::size_t>(count) > e.bytes.size())) {
                    std::abort();
                }
                break;
            }
            case Type::written:
            case Type::closed: {
                Result r;
                decodes(frame, r);
                break;
            }
            case Type::refused: {
                Refused r;
                decodes(frame, r);
                break;
            }
            default:
                break;  // the library takes no other type where it reads
        }
    });
    return 0;
}
