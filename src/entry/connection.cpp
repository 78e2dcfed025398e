#include "entry/connection.h"

#include "diagnostics/settings.h"
#include "entry/connect_text.h"
#include "links/link.h"
#include "links/usb.h"
#include "reception/receive.h"
#include "state/link_state.h"

namespace probelink {

bool link_open() {
    const LinkState& state = link_state();
    return state.receive_thread_handle != nullptr || state.handle != no_handle;
}

std::int32_t connect(const char* text, std::uint8_t* reply) {
    LinkState& state = link_state();
    state.connecting = true;
    struct Done {
        LinkState& state;
        ~Done() { state.connecting = false; }
    } done{state};
    // The front-end is meant to disconnect first; if it did not, the open
    // link is closed here so that no socket, port or thread is left behind.
    if (link_open()) disconnect();

    state.usb_variant = 0;
    state.wait_multiplier = 1;
    const ConnectTarget target = parse_connect_text(text);
    state.kind = target.kind;
    if (target.kind == LinkKind::usb) state.usb_variant = target.usb_variant ? 1 : 0;

    LinkHandle handle = no_handle;
    std::int32_t result = link_connect(state.kind, target, handle);
    state.handle = result == 0 ? handle : no_handle;
    if (result == 0) {
        if (state.kind != LinkKind::tcp) state.link_up = 1;
        state.receive_thread_handle = start_receive_thread(link_ops(state.kind), state.kind, state.handle);
        if (state.receive_thread_handle == nullptr) {
            // Without a receive thread no reply could ever arrive.
            link_close(state.kind);
            state.handle = no_handle;
            result = connect_failure_code(state.kind);
        }
    }
    if (reply != nullptr) {
        const auto word = static_cast<std::uint32_t>(result);
        for (int i = 0; i < 4; ++i) reply[i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
    return result;
}

std::int32_t disconnect() {
    LinkState& state = link_state();
    link_close(state.kind);
    state.handle = no_handle;
    write_comm_timeout();
    stop_receive_thread();
    usb_unload();
    usb_close_events();
    return 0;
}

}  // namespace probelink
