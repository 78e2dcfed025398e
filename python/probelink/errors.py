"""The exceptions of probelink: one class for each way an exchange or a connect fails.

Every failure of the library reaches Python as one of these, never as a bare
number: the library's result is kept in ``.result`` and the packet in
``.request``.

    ProbelinkError           the base of them all
      ConnectFailed          the connect failed (0x801F on TCP, -1 on serial and USB)
      ReplyTimeout           -88 after the whole reply wait (``.limit`` seconds)
      LinkDown               -88 before the wait was over: the link failed, the
                             send failed, or what came answers another request;
                             -1 for an exchange (a USB request not taken in 3 s,
                             the serial service without its echo)
      PacketRefused          -89 from the library, or refused here before anything
                             was sent (``.result`` is then None)
      NotConnected           1: the serial link holds no port; also an exchange on
                             a link that is closed or was never connected
      LibraryNotFound        no library file where it was looked for
"""

from __future__ import annotations

from typing import Optional, Sequence, Tuple

# The library's results (include/probelink/probelink.h).
OK = 0
TCP_CONNECT_FAILED = 0x801F
FAILED = -1
NO_REPLY = -88
NO_PORT = 1
BAD_PACKET = -89

RESULT_NAMES = {
    OK: "ok",
    TCP_CONNECT_FAILED: "TCP connect failed",
    FAILED: "failed",
    NO_REPLY: "no reply",
    NO_PORT: "no port",
    BAD_PACKET: "refused",
}


def result_name(result: Optional[int]) -> str:
    """The name of a result of do_command, for messages."""
    if result is None:
        return "not sent"
    return RESULT_NAMES.get(result, "unknown result")


class ProbelinkError(Exception):
    """A failure of the library or of this package.

    ``result`` is the library's result (None when nothing reached the library),
    ``request`` the packet (bytes) or connect text (str) it was about.
    """

    def __init__(self, message: str, *, result: Optional[int] = None, request: object = None):
        super().__init__(message)
        self.message = message
        self.result = result
        self.request = request


class ConnectFailed(ProbelinkError):
    """The connect failed. ``reason`` says why, as far as it could be found:
    the port refused, the name does not resolve, the serial device missing or
    held, where the USB driver was looked for, ..."""

    def __init__(self, message: str, *, reason: str = "", result: Optional[int] = None, request: object = None):
        super().__init__(message, result=result, request=request)
        self.reason = reason


class ReplyTimeout(ProbelinkError):
    """-88 after the whole reply wait: the probe did not answer in time.
    ``limit`` is the wait that applied, in seconds; ``seconds`` what the call took."""

    def __init__(self, message: str, *, limit: float, seconds: float = 0.0,
                 result: Optional[int] = NO_REPLY, request: object = None):
        super().__init__(message, result=result, request=request)
        self.limit = limit
        self.seconds = seconds


class LinkDown(ProbelinkError):
    """-88 before the reply wait was over (the link failed, the send failed, or
    what came answers another request), or -1 for an exchange. ``reason`` says
    which, as far as it is known."""

    def __init__(self, message: str, *, reason: str = "", seconds: float = 0.0,
                 result: Optional[int] = NO_REPLY, request: object = None):
        super().__init__(message, result=result, request=request)
        self.reason = reason
        self.seconds = seconds


class PacketRefused(ProbelinkError):
    """The packet was refused and nothing was sent: by the library (-89, its
    header asks for lengths outside the bounds), or by this package because
    its length cannot be right for its command (``result`` None). ``reason``
    says why."""

    def __init__(self, message: str, *, reason: str = "", result: Optional[int] = None, request: object = None):
        super().__init__(message, result=result, request=request)
        self.reason = reason


class NotConnected(ProbelinkError):
    """No link to send on: the serial link holds no port (result 1, after a
    failed connect), or the Link is closed or was never connected (result None)."""


class LibraryNotFound(ProbelinkError):
    """No probelink library where it was looked for. ``looked`` holds
    (place, path, why) for each place, in order."""

    def __init__(self, message: str, *, looked: Sequence[Tuple[str, str, str]] = ()):
        super().__init__(message)
        self.looked = tuple(looked)


__all__ = [
    "ProbelinkError", "ConnectFailed", "ReplyTimeout", "LinkDown", "PacketRefused",
    "NotConnected", "LibraryNotFound", "result_name",
    "OK", "TCP_CONNECT_FAILED", "FAILED", "NO_REPLY", "NO_PORT", "BAD_PACKET",
]
