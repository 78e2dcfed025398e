#include <winsock2.h>

#include "link_wait.h"

namespace probelink::capture {
namespace {

SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }
HANDLE event(std::intptr_t e) { return reinterpret_cast<HANDLE>(e); }

}  // namespace

bool LinkWait::open(SocketHandle a, SocketHandle b) {
    sockets_[0] = a;
    sockets_[1] = b;
    for (int i = 0; i < 2; ++i) {
        // Reset by the wait that it ends, so that a wake costs no call to
        // reset it.
        const HANDLE e = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (e == nullptr) return false;
        events_[i] = reinterpret_cast<std::intptr_t>(e);
        if (::WSAEventSelect(sock(sockets_[i]), e, FD_READ | FD_CLOSE) != 0) return false;
        room_[i] = false;
    }
    return true;
}

void LinkWait::close() {
    for (int i = 0; i < 2; ++i) {
        if (events_[i] == 0) continue;
        if (sockets_[i] != invalid_socket) ::WSAEventSelect(sock(sockets_[i]), nullptr, 0);
        ::CloseHandle(event(events_[i]));
        events_[i] = 0;
    }
    sockets_[0] = sockets_[1] = invalid_socket;
}

int LinkWait::wait(SocketWatch* watches, int count, std::int32_t ms) {
    for (int i = 0; i < count; ++i) watches[i].ready = false;
    HANDLE handles[2];
    int which[2];
    int n = 0;
    for (int s = 0; s < 2; ++s) {
        bool watched = false, room = false;
        for (int i = 0; i < count; ++i) {
            watched = watched || watches[i].socket == sockets_[s];
            room = room || (watches[i].socket == sockets_[s] && watches[i].what == SocketWatch::For::room);
        }
        // Room is asked for only while it is waited for: Wine tells it after
        // every send, and each such wake would cost a receive for nothing.
        // Asked for again, it is told at once when there is room.
        if (room != room_[s]) {
            const long mask = FD_READ | FD_CLOSE | (room ? FD_WRITE : 0);
            if (::WSAEventSelect(sock(sockets_[s]), event(events_[s]), mask) != 0) return -1;
            room_[s] = room;
        }
        if (watched) {
            handles[n] = event(events_[s]);
            which[n++] = s;
        }
    }
    if (n == 0) {
        ::Sleep(static_cast<DWORD>(ms < 0 ? 0 : ms));
        return 0;
    }
    const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(n), handles, FALSE, static_cast<DWORD>(ms));
    if (r == WAIT_TIMEOUT) return 0;
    if (r >= WAIT_OBJECT_0 + static_cast<DWORD>(n)) return -1;
    const SocketHandle s = sockets_[which[r - WAIT_OBJECT_0]];
    // The event says that something happened on the socket, not what: input
    // and room are found out by the receive or send that follows; a failure
    // watch (the socket's own input held back meanwhile) asks which events
    // they were.
    bool asked = false;
    long events = 0;
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        if (watches[i].socket != s) continue;
        if (watches[i].what == SocketWatch::For::failure) {
            if (!asked) {
                WSANETWORKEVENTS happened{};
                if (::WSAEnumNetworkEvents(sock(s), nullptr, &happened) != 0) return -1;
                events = happened.lNetworkEvents;
                asked = true;
            }
            watches[i].ready = (events & FD_CLOSE) != 0;
        } else {
            watches[i].ready = true;
        }
        if (watches[i].ready) ++ready;
    }
    return ready;
}

}  // namespace probelink::capture
