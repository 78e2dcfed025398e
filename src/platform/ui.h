// The user interface around a TCP connect that waits: the animated wait
// cursor and the calling thread's message queue. Windows has both; elsewhere
// there is no message queue and the cursor is not touched.
#pragma once

namespace probelink {

// Shows the wait cursor "HANDWAIT.ANI" (loaded by its bare name, from the
// current directory) while it lives, then puts back the cursor it found and
// destroys the one it loaded.
class WaitCursor {
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

    // Makes the wait cursor current again.
    void show();

private:
    [[maybe_unused]] void* wait_ = nullptr;  // the cursors, where the platform has them
    [[maybe_unused]] void* previous_ = nullptr;
};

// Hands the calling thread's pending messages to their windows; 1 when an
// Escape key press was taken from the queue (it is neither translated nor
// dispatched, and the messages behind it stay queued), else 0.
int pump_messages();

}  // namespace probelink
