// The library's bits of user interface: around a TCP connect that waits, the
// animated wait cursor and the calling thread's message queue (Windows has
// both; elsewhere there is no message queue and the cursor is not touched);
// and the warning that a USB driver cannot be loaded.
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

// Hands the calling thread's messages on while a connect waits. A quit
// message (WM_QUIT) taken meanwhile is neither translated nor dispatched: it
// is kept and posted again, with its exit code, when the pump ends, so that
// the front-end's own message loop still sees it.
class MessagePump {
public:
    MessagePump() = default;
    ~MessagePump();
    MessagePump(const MessagePump&) = delete;
    MessagePump& operator=(const MessagePump&) = delete;

    // Hands the pending messages to their windows; 1 when an Escape key
    // press was taken from the queue (it is neither translated nor
    // dispatched, and the messages behind it stay queued), else 0.
    int pump();

private:
    [[maybe_unused]] bool quit_ = false;
    [[maybe_unused]] int exit_code_ = 0;
};

// Tells the user something went wrong and waits until they have seen it: on
// Windows a message box with no owner window, a warning icon and one OK
// button (MessageBoxA with MB_ICONWARNING); elsewhere `text` alone as one
// line on standard error.
void show_warning(const char* text, const char* caption);

}  // namespace probelink
