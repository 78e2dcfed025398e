// probelink-serve's side of the remote protocol: bytes from a peer, in
// chunks the input chooses, through the FrameReader, and each frame read as
// the USB service reads what comes to it (AUTH, TAKE, ATTACH, WRITE, READ):
// a body is taken only when it holds exactly its fields, and nothing is read
// outside the bytes that came.
#include <cstdint>
#include <cstdlib>

#include "remote_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace probelink::serve::wire;
    read_frames_in_chunks(data, size, [](const Frame& frame) {
        switch (frame.type) {
            case Type::auth: {
                Auth a;
                decodes(frame, a);
                break;
            }
            case Type::take: {
                Take t;
                if (decodes(frame, t) && t.name.size() > longest_text) std::abort();
                break;
            }
            case Type::attach: {
                Attach a;
                decodes(frame, a);
                break;
            }
            case Type::write: {
                Write w;
                if (decodes(frame, w) && w.bytes.size() + 1 != frame.body.size()) std::abort();
                break;
            }
            case Type::read: {
                Read r;
                decodes(frame, r);
                break;
            }
            default:
                break;  // the service refuses every other type where it reads
        }
    });
    return 0;
}
