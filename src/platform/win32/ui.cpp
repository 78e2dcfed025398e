#include "platform/ui.h"

#include <windows.h>

namespace probelink {

WaitCursor::WaitCursor() {
    wait_ = LoadCursorFromFileA("HANDWAIT.ANI");
    previous_ = SetCursor(static_cast<HCURSOR>(wait_));
}

WaitCursor::~WaitCursor() {
    if (previous_ != nullptr) SetCursor(static_cast<HCURSOR>(previous_));
    // A cursor loaded from a file is this process's own: it goes with the wait.
    if (wait_ != nullptr) DestroyCursor(static_cast<HCURSOR>(wait_));
}

void WaitCursor::show() { SetCursor(static_cast<HCURSOR>(wait_)); }

MessagePump::~MessagePump() {
    if (quit_) PostQuitMessage(exit_code_);
}

int MessagePump::pump() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // Kept for the front-end's own loop; the queue holds nothing
            // behind it (a quit comes only once the queue is empty).
            quit_ = true;
            exit_code_ = static_cast<int>(message.wParam);
            break;
        }
        if (message.message == WM_KEYDOWN && message.wParam == VK_ESCAPE) return 1;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}

void show_warning(const char* text, const char* caption) { MessageBoxA(nullptr, text, caption, MB_ICONWARNING); }

}  // namespace probelink
