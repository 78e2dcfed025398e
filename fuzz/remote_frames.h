// What the fuzz targets of the remote protocol share: the input fed to a
// FrameReader in chunks that the input chooses, and each frame it gives
// checked against a plain reading of the same bytes, so that the reader
// neither loses, invents nor moves a frame, whatever the chunks.
//
// The input: chunks, each a length byte and then that many bytes (a length
// of 0: all that is left).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "remote_protocol.h"

namespace probelink::serve::wire {

// Feeds the input's chunks to a FrameReader and hands each frame to `on_frame`.
template <typename OnFrame>
void read_frames_in_chunks(const std::uint8_t* data, std::size_t size, OnFrame on_frame) {
    FrameReader reader;
    Bytes stream;        // everything fed so far
    std::size_t at = 0;  // where the next frame begins in it
    bool bad = false;
    std::size_t i = 0;
    while (i < size) {
        const std::size_t asked = data[i++];
        const std::size_t n = asked == 0 || asked > size - i ? size - i : asked;
        reader.feed(data + i, n);
        stream.insert(stream.end(), data + i, data + i + n);
        i += n;
        for (;;) {
            Frame frame;
            const FrameReader::Got got = reader.next(frame);
            const std::size_t have = stream.size() - at;
            const std::uint32_t length = have < 4 ? 0
                                                  : (std::uint32_t{stream[at]} << 24) |
                                                        (std::uint32_t{stream[at + 1]} << 16) |
                                                        (std::uint32_t{stream[at + 2]} << 8) | stream[at + 3];
            const bool refused = have >= 4 && (length == 0 || length > largest_body + 1);
            if (bad) {
                if (got != FrameReader::Got::bad) std::abort();  // bad for good
                break;
            }
            if (got == FrameReader::Got::bad) {
                if (!refused || reader.problem().empty()) std::abort();
                bad = true;
                break;
            }
            if (refused) std::abort();
            const bool whole = have >= 4 && have >= 4 + std::size_t{length};
            if (got == FrameReader::Got::more) {
                if (whole || reader.partial() != (have > 0)) std::abort();
                break;
            }
            if (!whole || static_cast<std::uint8_t>(frame.type) != stream[at + 4] || frame.body.size() != length - 1 ||
                !std::equal(frame.body.begin(), frame.body.end(),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + 5))) {
                std::abort();
            }
            at += 4 + std::size_t{length};
            on_frame(frame);
        }
    }
}

// A body that decodes holds exactly its fields: it encodes back to itself.
template <typename T>
bool decodes(const Frame& frame, T& out) {
    if (!T::decode(frame.body, out)) return false;
    if (out.encode() != frame.body) std::abort();
    return true;
}

}  // namespace probelink::serve::wire
