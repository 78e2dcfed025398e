/*
 * Leaves the wait cursor and message pump without effect, and prints a warning's first text to
 * stderr.
 */
#include "platform/ui.h"

#include <stdio.h>

namespace probelink {

WaitCursor::WaitCursor() = default;
WaitCursor::~WaitCursor() = default;
void WaitCursor::show() {}

MessagePump::~MessagePump() = default;
int MessagePump::pump() { return 0; }

void show_warning(const char* text, const char*) { fprintf(stderr, "%s\n", text); }

}  // namespace probelink
