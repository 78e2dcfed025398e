#include "platform/ui.h"

namespace probelink {

WaitCursor::WaitCursor() = default;
WaitCursor::~WaitCursor() = default;
void WaitCursor::show() {}

int pump_messages() { return 0; }

}  // namespace probelink
