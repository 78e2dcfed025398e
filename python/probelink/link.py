"""Link, connect and Exchange: a probe link through a private copy of the library.

    with probelink.connect("xx127.0.0.1:7000") as link:
        print(link.version)                      # (2, 0, 0)
        ex = link.exchange(bytes.fromhex("55 32 00 00 10 00 00 08 00"))
        print(ex.reply.hex(" "))

A Link loads its own copy of the library (see probelink._library), so links
in one process are independent and may be used from several threads at once;
one Link takes one call at a time (it holds a lock around each).

How a result becomes an exception:
    0x801F, or -1 from a connect     ConnectFailed, with the reason found here
    -88                              ReplyTimeout when the call took the whole
                                     reply wait (less 50 ms), else LinkDown:
                                     the send failed (the library marked byte
                                     3 of its packet 0x1B), the link failed
                                     while the reply was awaited, or what came
                                     answers another request
    -1 from an exchange              LinkDown (a USB request not taken in 3 s,
                                     the serial service without its echo)
    -89                              PacketRefused (``result`` -89); a packet
                                     whose length cannot be right for its
                                     command is refused here first (``result``
                                     None), and nothing is sent
    1                                NotConnected: the serial link holds no port
    anything else                    ProbelinkError with that result
"""

from __future__ import annotations

import ctypes
import errno
import os
import socket
import stat
import sys
import threading
import time
import warnings
import weakref
from dataclasses import dataclass
from typing import Optional, Tuple, Union

from . import commands
from ._library import LibraryCopy, find_library, usb_driver_file, USB_DRIVER_VARIABLE, WINDOWS
from .errors import (
    BAD_PACKET, FAILED, NO_PORT, NO_REPLY, OK,
    ConnectFailed, LinkDown, NotConnected, PacketRefused, ProbelinkError, ReplyTimeout, result_name,
)

# The library's waits (probelink.h), in seconds.
TCP_REPLY_WAIT = 3.0
SERIAL_REPLY_WAIT = 6.0
USB_REPLY_WAIT = 6.0
LONG_WAIT = 60.0
SERIAL_SERVICE_PAUSE = 1.0
# A -88 that came this close to the end of its wait is a time-out.
TIMEOUT_SLACK = 0.05
# How long finding the reason of a failed TCP connect may wait (as the
# command-line front-end does).
REASON_CONNECT_WAIT = 3.0
PROBE_PORT = 700

_PACKET_BUFFER = commands.MAX_SEND_LENGTH + 16
_REPLY_BUFFER = commands.MAX_REPLY_LENGTH + 16
_SEND_FAILED_MARK = 0x1B


class LogKept(UserWarning):
    """The library's command log (pp.log) was left in a link's temporary
    folder: the folder is kept, and the warning says where."""


@dataclass(frozen=True)
class Exchange:
    """One exchange that succeeded: the packet as given, the reply (its reply
    length of bytes), the result (0), the time the call took, and the
    command's name (None for a packet without a named command)."""

    request: bytes
    reply: bytes
    result: int
    seconds: float
    command: Optional[str]


def _kind_of(text: str) -> str:
    # As the library reads a connect text: case-sensitive prefixes.
    if text.startswith("COM"):
        return "serial"
    if text.startswith("USB"):
        return "usb"
    return "tcp"


def _signed(b: int) -> int:
    return b - 256 if b >= 0x80 else b


# The library's disconnect gives its TCP or serial receive thread 5 s to end
# and then leaves it running; a disconnect that took this long may have.
_THREAD_LEFT_AFTER = 4.5

# The USB link of this process: the maker's driver keeps one probe per
# process, and every copy of the library calls the same driver, so a second
# USB link would share the first one's (and its Close_USB end it).
_usb_lock = threading.Lock()
_usb_holder: "Optional[_Session]" = None


def _take_usb(s: "_Session", kind: str, text: str) -> None:
    global _usb_holder
    with _usb_lock:
        if kind != "usb":
            if _usb_holder is s:
                _usb_holder = None
            return
        if _usb_holder is not None and _usb_holder is not s and not _usb_holder.closed:
            reason = ("another link of this process holds the USB probe: the maker's driver is one per "
                      "process, so one USB link a process (close that link first)")
            raise ConnectFailed(f"the connect to {text!r} failed: {reason}", reason=reason, result=None,
                                request=text)
        _usb_holder = s


def _release_usb(s: "_Session") -> None:
    global _usb_holder
    with _usb_lock:
        if _usb_holder is s:
            _usb_holder = None


class _Session:
    """What a Link's finalizer needs: the loaded copy, the buffers, the state
    that the library keeps and Python follows. Kept apart from the Link so
    that the finalizer holds no reference to the Link."""

    def __init__(self, copy: LibraryCopy):
        self.copy = copy
        self.lock = threading.RLock()
        self.packet = (ctypes.c_ubyte * _PACKET_BUFFER)()
        self.reply = (ctypes.c_ubyte * _REPLY_BUFFER)()
        self.packet_dirty = 0  # bytes of the packet buffer that may be non-zero
        self.reply_dirty = 8
        self.connect_tried = False
        self.connected = False  # the last connect succeeded
        self.version_seen = False  # a get_version reply came since the last connect
        self.closed = False
        self.kind = "tcp"  # the library's load-time link kind
        self.version_word = 0  # what the library keeps from get_version replies
        self.multiplier = 1
        # The process that loaded the copy: a child made by fork() shares its
        # link, and its end must leave them to the parent.
        self.pid = os.getpid()

    @property
    def major(self) -> int:
        return _signed(self.version_word & 0xFF)

    def call(self, packet: bytes, with_reply: bool = True) -> int:
        n = len(packet)
        if n > len(self.packet):
            raise ValueError(f"a packet of {n} bytes is longer than the buffer of {len(self.packet)}")
        ctypes.memmove(self.packet, packet, n)
        if self.packet_dirty > n:
            ctypes.memset(ctypes.byref(self.packet, n), 0, self.packet_dirty - n)
        self.packet_dirty = max(n, 8)
        ctypes.memset(self.reply, 0, self.reply_dirty)
        return self.copy.do_command(self.packet, self.reply if with_reply else None)

    def close(self) -> None:
        """Disconnects (when a connect was tried) and releases the copy. Goes
        on through a KeyboardInterrupt that comes on the way, then raises it."""
        if os.getpid() != self.pid:
            # A child of fork(): the link, the copy and its folder are the
            # parent's, which goes on using them.
            self.closed = True
            return
        interrupted: Optional[BaseException] = None
        while True:
            try:
                with self.lock:
                    if self.closed:
                        break
                    if self.connect_tried:
                        # Sent again rather than missed when an interrupt
                        # comes in between: a second disconnect does nothing.
                        start = time.monotonic()
                        self.call(b"\x01", with_reply=False)
                        if time.monotonic() - start >= _THREAD_LEFT_AFTER:
                            # The library gave its receive thread its time
                            # and left it running: its code must stay.
                            self.copy.keep_loaded()
                        self.connect_tried = False
                        self.connected = False
                    _release_usb(self)
                    if self.copy.do_command is not None:
                        # The command log closed (flushed) before the copy
                        # goes: LOG_control is answered by the library itself.
                        self.call(b"\x55\xF1\x03")
                    self.copy.release()  # again, when an interrupt came in it
                    self.closed = True
                    if self.copy.kept_log:
                        warnings.warn(LogKept(f"the library's command log is kept: {self.copy.kept_log} "
                                              f"(remove its folder {self.copy.folder} when done with it)"),
                                      stacklevel=3)
                break
            except KeyboardInterrupt as e:  # finish closing first
                interrupted = e
        if interrupted is not None:
            raise interrupted


class Link:
    """A link to a probe through a private copy of the library.

    ``Link(library=None, folder=None)`` loads the copy; ``connect(text)``
    opens the link and asks the probe's version; ``exchange(packet)`` sends a
    packet and returns its Exchange; ``close()`` disconnects and releases the
    copy. probelink.connect() does the first two at once.

    ``folder``: where the copy of the library lives, and so where the library
    keeps its settings file kestrova.ini and its command log pp.log. None
    (the default): a new temporary folder, removed at close() unless it holds
    a pp.log, which is then kept there (a LogKept warning names it, and
    ``kept_log`` holds its path). A folder given is the caller's: nothing in
    it is removed but the copy of the library; one live Link a folder.
    """

    def __init__(self, *, library: Optional[str] = None, folder: Optional[str] = None):
        self.library = find_library(library)
        self._session = _Session(LibraryCopy(self.library, folder))
        self._finalizer = weakref.finalize(self, self._session.close)
        self.text: Optional[str] = None

    @property
    def version(self) -> Optional[Tuple[int, int, int]]:
        """The probe's (major, minor, patch), each a signed byte, as the library
        keeps it from the last "get_version" reply (connect asks it); None
        until one came on this link's current connect."""
        s = self._session
        if not s.version_seen:
            return None
        w = s.version_word
        return _signed(w & 0xFF), _signed((w >> 8) & 0xFF), _signed((w >> 16) & 0xFF)

    @property
    def connected(self) -> bool:
        """Whether the last connect succeeded (and the link is not closed); the
        link may have gone down since, which the next exchange shows."""
        return self._session.connected and not self._session.closed

    # What the copy is, and where its files are.
    @property
    def folder(self) -> str:
        """The folder of this link's copy of the library: kestrova.ini and pp.log are here."""
        return self._session.copy.folder

    @property
    def log_path(self) -> str:
        """Where the library writes its command log (pp.log) for this link."""
        return self._session.copy.log_path

    @property
    def kept_log(self) -> Optional[str]:
        """After close(): the pp.log kept in the temporary folder, if one was."""
        return self._session.copy.kept_log

    @property
    def copy_path(self) -> str:
        return self._session.copy.path

    @property
    def kind(self) -> str:
        """The link kind of the last connect text: "tcp", "serial" or "usb"."""
        return self._session.kind

    @property
    def closed(self) -> bool:
        return self._session.closed

    def connect(self, text: str, *, timeout: Optional[float] = None) -> "Link":
        """Connects with the connect text (see probelink.h: "COMn,BAUD", "USB",
        or TCP "xxHOST[:PORT]") and sends "get_version" (55 01 00) at once;
        ``version`` is then the probe's (major, minor, patch).

        ``timeout``: seconds during which a failed connect is tried again (a
        probe that is still starting); None tries once. Raises ConnectFailed
        (also when the probe does not answer get_version: the link is then
        disconnected)."""
        if not isinstance(text, str):
            raise TypeError("the connect text is a str")
        raw = text.encode("utf-8")
        if b"\x00" in raw:
            raise ValueError("a connect text holds no NUL character")
        if len(raw) + 2 > _PACKET_BUFFER:
            raise ValueError(f"a connect text of {len(raw)} bytes is longer than a packet can be")
        # The connect and its get_version as one: no other thread's exchange,
        # nor a close, comes between them.
        with self._session.lock:
            return self._connect(text, raw, timeout)

    def _connect(self, text: str, raw: bytes, timeout: Optional[float]) -> "Link":
        deadline = None if timeout is None else time.monotonic() + timeout
        kind = _kind_of(text)
        while True:
            result = self._connect_call(text, raw, kind)
            if result == OK:
                break
            if deadline is not None and time.monotonic() < deadline:
                # Tried again without looking for the reason, which may take a
                # wait of its own.
                time.sleep(min(0.1, max(0.0, deadline - time.monotonic())))
                continue
            reason = connect_failure_reason(text, kind, result, self._session.copy.path)
            raise ConnectFailed(f"the connect to {text!r} failed: {result_name(result)} ({_hex(result)})"
                                + (f": {reason}" if reason else ""),
                                reason=reason, result=result, request=text)
        s = self._session
        try:
            self.exchange(b"\x55\x01\x00")
        except ProbelinkError as e:
            if not s.closed:
                s.call(b"\x01", with_reply=False)
                s.connected = False
                _release_usb(s)
            raise ConnectFailed(f"the connect to {text!r} gave no version: {e}",
                                reason=f"the probe did not answer get_version: {e}",
                                result=e.result, request=text) from e
        return self

    def _connect_call(self, text: str, raw: bytes, kind: str) -> int:
        s = self._session
        with s.lock:
            if s.closed:
                raise NotConnected(f"the link is closed; connect {text!r} on a new one", request=text)
            _take_usb(s, kind, text)
            if kind == "usb":
                s.copy.prepare_usb()
            s.connect_tried = True
            s.connected = False
            s.version_seen = False
            s.kind = kind
            s.multiplier = 1
            self.text = text
            result = s.call(b"\x00" + raw + b"\x00", with_reply=False)
            s.connected = result == OK
            if not s.connected:
                _release_usb(s)
            return result

    def exchange(self, packet: Union[bytes, bytearray, memoryview]) -> Exchange:
        """Sends one packet and returns its Exchange; any result but 0 raises
        the exception of that result (see this module's text). The packet's
        lengths are worked out here first as the library works them out (with
        the probe's major version and the link kind), and a packet shorter than
        its send length is refused (PacketRefused) before anything is sent."""
        if isinstance(packet, (int, str)):
            raise TypeError("a packet is bytes (bytes.fromhex(\"55 01 00\"), say)")
        request = bytes(packet)
        s = self._session
        with s.lock:
            if s.closed:
                raise NotConnected("the link is closed", request=request)
            send, reply_length = commands.check(request, s.major, s.kind == "usb")
            code = request[1] if len(request) > 1 else 0
            marker = commands.is_frame_marker(request[0])
            local = marker and code == commands.LOG_CONTROL
            if not s.connect_tried and not local:
                raise NotConnected("the link was never connected: connect() first", request=request)
            long_wait = (code == 0xD4 and len(request) > 6 and request[6] == 0xAA) or code == 0xD6
            streamed = (code == 0xD3 and s.kind != "usb" and self._newer_than_1_3_1()
                        and not (len(request) > 6 and request[6] in (0x55, 0xAA)))
            service = s.kind == "serial" and s.major >= 2 and code == 0xF0
            buffered = bytearray(request)
            if send <= 3 and len(buffered) > 3 and buffered[3] == _SEND_FAILED_MARK:
                # Not sent, and the library's mark of a failed send: cleared
                # in this copy, so that a failed send is told apart below.
                buffered[3] = 0
            start = time.perf_counter()
            result = s.call(bytes(buffered))
            seconds = time.perf_counter() - start
            send_failed = s.packet[3] == _SEND_FAILED_MARK and (len(buffered) <= 3 or buffered[3] != _SEND_FAILED_MARK)
            s.reply_dirty = max(8, min(reply_length, _REPLY_BUFFER))
            self._follow(request, result, local, long_wait, streamed, service, send_failed)
            limit, offset = self._wait_of(long_wait, service)
            reply = bytes(s.reply[:reply_length]) if result == OK else b""
        name = None
        if marker:
            row = commands.by_code(code)
            name = row.name if row is not None else None
        if result == OK:
            return Exchange(request, reply, result, seconds, name)
        raise self._failure(request, name, result, seconds, limit, offset, send_failed, long_wait, service)

    def _newer_than_1_3_1(self) -> bool:
        w = self._session.version_word
        major, minor, patch = _signed(w & 0xFF), _signed((w >> 8) & 0xFF), _signed((w >> 16) & 0xFF)
        if major != 1:
            return major > 1
        if minor != 3:
            return minor > 3
        return patch > 1

    def _follow(self, request: bytes, result: int, local: bool, long_wait: bool, streamed: bool,
                service: bool, send_failed: bool) -> None:
        """What the library takes from an exchange, followed here: the
        version from a get_version exchange (from the reply, or from the
        packet when the send failed), the reply wait's multiplier."""
        s = self._session
        if local or result == BAD_PACKET or (service and result == FAILED):
            return
        view = s.packet if send_failed else s.reply
        if s.packet[1] == commands.GET_VERSION and view[1] == commands.GET_VERSION:
            s.version_word = view[4] | view[5] << 8 | view[6] << 16 | view[7] << 24
            s.version_seen = True
        if (result == OK and s.kind == "tcp" and not long_wait and not streamed
                and s.reply[1] == 0x1A and s.packet[2] in (6, 7, 8)):
            s.multiplier = {6: 2, 7: 4, 8: 8}[s.packet[2]]

    def _wait_of(self, long_wait: bool, service: bool) -> Tuple[float, float]:
        """The reply wait that applies, and the time the call spends before it."""
        s = self._session
        read = TCP_REPLY_WAIT * s.multiplier if s.kind == "tcp" else SERIAL_REPLY_WAIT
        if long_wait:
            return LONG_WAIT + read, 0.0
        return read, SERIAL_SERVICE_PAUSE if service else 0.0

    def _failure(self, request: bytes, name: Optional[str], result: int, seconds: float, limit: float,
                 offset: float, send_failed: bool, long_wait: bool, service: bool) -> ProbelinkError:
        what = f'"{name}"' if name else f"packet {request[:2].hex(' ')}"
        if result == NO_REPLY:
            timed_out = seconds >= offset + ((LONG_WAIT if long_wait else limit) - TIMEOUT_SLACK)
            if send_failed:
                reason = "the send failed: the link is down"
            elif timed_out:
                return ReplyTimeout(f"{what}: no reply within {limit:g} s (after {seconds:.3f} s)",
                                    limit=limit, seconds=seconds, result=result, request=request)
            else:
                reason = "the link failed while the reply was awaited, or what came answers another request"
            return LinkDown(f"{what}: no reply after {seconds:.3f} s: {reason}", reason=reason,
                            seconds=seconds, result=result, request=request)
        if result == FAILED:
            if service:
                reason = "the probe's serial service did not echo its line"
            elif self._session.kind == "usb":
                reason = "the USB driver did not take the request within 3 s"
            else:
                reason = "the library gave -1"
            return LinkDown(f"{what}: failed (-1): {reason}", reason=reason, seconds=seconds,
                            result=result, request=request)
        if result == BAD_PACKET:
            reason = "the library refused its header (-89): nothing was sent"
            return PacketRefused(f"{what} refused: {reason}", reason=reason, result=result, request=request)
        if result == NO_PORT:
            return NotConnected(f"{what}: the serial link holds no port (1): connect again", result=result,
                                request=request)
        return ProbelinkError(f"{what}: the library gave {result} ({_hex(result)}), which it does not document",
                              result=result, request=request)

    def close(self) -> None:
        """Disconnects and releases the copy of the library. Idempotent; also
        run on leaving a ``with`` block, and by garbage collection as a last
        resort."""
        self._finalizer()

    def __enter__(self) -> "Link":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        if self.closed:
            state = "closed"
        elif self.connected:
            state = f"connected to {self.text!r}"
        else:
            state = "not connected" + (f" (the connect to {self.text!r} failed)" if self.text else "")
        return f"<probelink.Link {state}, version {self.version}, folder {self.folder}>"


def connect(text: str, *, library: Optional[str] = None, timeout: Optional[float] = None,
            folder: Optional[str] = None) -> Link:
    """A new Link, connected with ``text`` (see Link.connect), on a private copy
    of ``library`` (see find_library) in ``folder`` (see Link). Closed again
    when the connect fails."""
    link = Link(library=library, folder=folder)
    try:
        return link.connect(text, timeout=timeout)
    except BaseException:
        link.close()
        raise


def _hex(result: int) -> str:
    return f"0x{result & 0xFFFFFFFF:X}" if result > 0xFF or result < -0xFF else str(result)


# ---- Why a connect failed, found as the command-line front-end finds it ----

def connect_failure_reason(text: str, kind: str, result: int, library_path: str) -> str:
    """The reason of a failed connect: the library gives one result for every
    way a connect fails, so the reason is looked for here."""
    try:
        if kind == "tcp":
            return tcp_failure_reason(text)
        if kind == "serial":
            return serial_failure_reason(text)
        return usb_driver_report(library_path)
    except Exception as e:  # the reason is a help, never a second failure
        return f"(the reason could not be found: {e})"


def parse_tcp_text(text: str) -> Tuple[str, Optional[int]]:
    """The host and the port of a TCP connect text, as the library reads them:
    the first two characters skipped, ":PORT" (decimal, 1 to 65535) after the
    host; the port None when its text does not parse."""
    host = text[2:] if len(text) > 2 else ""
    host_part, colon, digits = host.rpartition(":")
    if not colon:
        return host, PROBE_PORT
    if not digits or len(digits) > 5 or not all("0" <= c <= "9" for c in digits) or not 1 <= int(digits) <= 65535:
        return host_part, None
    return host_part, int(digits)


def tcp_failure_reason(text: str, wait: float = REASON_CONNECT_WAIT) -> str:
    host, port = parse_tcp_text(text)
    if port is None:
        return "the port is out of range (decimal, 1 to 65535)"
    try:
        found = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError) as e:
        return f'the name "{host}" does not resolve ({getattr(e, "strerror", None) or e})'
    if not found:
        return f'the name "{host}" does not resolve'
    address = found[0][4][0]
    where = f"{address}:{port}"
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(wait)
        s.connect((address, port))
    except socket.timeout:
        return (f"no answer from {where} within {wait:g} s (a firewall that drops, a host that is off, "
                f"or a wrong address)")
    except ConnectionRefusedError:
        return f"refused: nothing listens on {where}"
    except OSError as e:
        return f"{where}: {e.strerror or e}"
    finally:
        s.close()
    return f"{where} accepts a connect now (it may have been busy, or have come up since)"


def com_number(text: str) -> int:
    """The port number of a serial connect text, as the library reads it."""
    if len(text) > 4 and text[3].isdigit() and text[4].isdigit() and text[3] in "0123456789":
        end = 3
        while end < len(text) and text[end] in "0123456789":
            end += 1
        return min(int(text[3:end]), 0x7FFFFFFF)
    if len(text) > 3:
        return ord(text[3].encode("utf-8")[:1]) - ord("0")
    return -ord("0")


def com_device(number: int) -> str:
    """The device that the library opens for COM<number>."""
    if WINDOWS:
        return rf"\\.\COM{number}"
    given = os.environ.get(f"PROBELINK_COM{number}", "")
    return given if given else f"/dev/ttyS{number - 1}"


def serial_failure_reason(text: str) -> str:
    number = com_number(text)
    if not 1 <= number <= 256:
        return "no port has that number"
    path = com_device(number)
    if WINDOWS:
        try:
            with open(path, "r+b", buffering=0):
                pass
        except FileNotFoundError:
            return f"no such port: COM{number}"
        except PermissionError:
            return f"COM{number} is busy: another program holds it"
        except OSError as e:
            return f"COM{number}: {e.strerror or e}"
        return f"COM{number} opens now (it may have been busy)"
    try:
        about = os.stat(path)
    except FileNotFoundError:
        return f"no such device: {path}"
    except OSError as e:
        return f"{path}: {e.strerror}"
    if not stat.S_ISCHR(about.st_mode):
        return f"{path} is not a serial device"
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except OSError as e:
        if e.errno in (errno.EACCES, errno.EPERM):
            try:
                import grp

                group = grp.getgrgid(about.st_gid).gr_name
            except (ImportError, KeyError):
                group = str(about.st_gid)
            return f"no permission to open {path} ({e.strerror}; its group is {group})"
        if e.errno == errno.EBUSY:
            return f"{path} is busy: another program holds it exclusively"
        if e.errno in (errno.ENXIO, errno.ENODEV):
            return f"{path}: no device behind it ({e.strerror})"
        return f"{path}: {e.strerror}"
    try:
        import fcntl
        import struct

        TIOCGEXCL = 0x80045440
        held = struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0\0\0\0"))[0] != 0
    except (ImportError, OSError):
        held = False
    finally:
        os.close(fd)
    if held:
        return f"{path} is busy: another program holds it exclusively"
    return f"{path} opens now (it may have been busy)"


def usb_driver_report(library_path: str) -> str:
    """Each place where the library looks for the USB driver, in order, and
    why it was not taken there, from the library's own search run again here
    for the library at ``library_path``."""
    name = usb_driver_file()
    looks = []
    loaded = None

    def try_place(place: str, path: str) -> bool:
        nonlocal loaded
        if os.sep in path or (WINDOWS and "/" in path):
            if not os.path.isabs(path):
                looks.append((place, path, "not a full path"))
                return False
            if not os.path.exists(path):
                looks.append((place, path, "not there"))
                return False
        try:
            loaded = ctypes.WinDLL(path) if WINDOWS else ctypes.CDLL(path)
        except OSError as e:
            looks.append((place, path, str(e) or "it does not load"))
            return False
        looks.append((place, path, "loaded"))
        return True

    given = os.environ.get(USB_DRIVER_VARIABLE, "")
    if given:
        place = f"the environment variable {USB_DRIVER_VARIABLE}"
        if os.path.isabs(given):
            try_place(place, given)
        else:
            looks.append((place, given, "not a full path"))
    else:
        folder = os.path.dirname(os.path.abspath(library_path))
        beside = os.path.join(folder, name)
        if not try_place("the probelink library's folder", beside):
            if WINDOWS:
                places = [("the program's folder", os.path.join(os.path.dirname(sys.executable), name)),
                          ("the system folder", os.path.join(os.environ.get("SystemRoot", r"C:\Windows"),
                                                              "System32", name))]
            else:
                places = [("the system's library search", name)]
            for place, path in places:
                if path != beside and try_place(place, path):
                    break
    lines = [f"the USB driver {name} was looked for in this order:"]
    lines += [f"  {i}. {place}: {path}: {why}" for i, (place, path, why) in enumerate(looks, 1)]
    if loaded is not None:
        missing = [f for f in ("IsUsbConnected", "Write_USB", "Read_USB", "Close_USB") if not hasattr(loaded, f)]
        lines += [f"  it has no {f}" for f in missing]
        said = None
        try:
            report = loaded.ProbelinkRemoteUsbReport
            report.restype = ctypes.c_char_p
            report.argtypes = []
            said = report()
        except AttributeError:
            pass
        if said:
            lines.append(f"  the remote driver library: {said.decode('utf-8', 'replace')}")
        elif not missing:
            lines.append("  the driver loads, but it did not report the probe (IsUsbConnected)")
    return "\n".join(lines)
