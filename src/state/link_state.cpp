/*
 * Hands out a reference to one static record, built on first call.
 */
#include "state/link_state.h"

namespace probelink {

LinkState& link_state() {
    static LinkState state;
    return state;
}

}  // namespace probelink
