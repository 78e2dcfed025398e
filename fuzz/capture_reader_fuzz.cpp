// Capture files from the fuzzer through the pcapng reader, the TCP
// reassembly and the framing of each conversation into requests and replies,
// as --replay reads them: whatever the file holds, a reason or sessions, and
// nothing read outside the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pcapng.h"
#include "session.h"
#include "tcp_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace probelink::capture;
    // Exactly the file's bytes, so that the sanitizer sees any read past them.
    const std::vector<std::uint8_t> bytes(data, data + size);
    CaptureFile file;
    std::string error;
    if (!read_pcapng(bytes.data(), bytes.size(), file, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::vector<StreamConversation> conversations;
    if (!read_conversations(file, conversations, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    for (const StreamConversation& c : conversations) {
        for (const bool serial : {false, true}) {
            const Session s = session_of(c, serial);
            std::size_t request_bytes = s.unframed_tail.size();
            for (const Exchange& e : s.exchanges) {
                if (e.request.empty()) std::abort();  // every request holds at least one byte
                request_bytes += e.request.size();
                (void)request_name(e.request);
            }
            std::size_t sent = 0;
            for (const StreamEvent& event : c.events) {
                if (event.kind == StreamEvent::Kind::data && event.from_client) sent += event.bytes.size();
            }
            if (request_bytes != sent) std::abort();  // framing loses nothing the front-end sent
        }
    }
    return 0;
}
