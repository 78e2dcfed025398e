"""Captures of probe sessions, read back as data.

The recording proxy (``probelink-serve --proxy`` and ``--proxy-serial``), the
USB recorder (``probelink_usb_recorder``) and ``probelink-serve --record``
write pcapng files: one TCP conversation per connection (or per serial run, or
per USB connect), between the front-end (the client) and the probe on port
700. :func:`read` reads such a file in pure Python and frames each
conversation into exchanges the way the project's Wireshark dissector does:
the front-end's bytes into requests with the library's own length rules (the
version-dependent ones follow the conversation's ``get_version`` reply), the
probe's bytes into the replies of the requests still owed, oldest first. The
faults the dissector marks are on each exchange, in its own words.

    for conversation in probelink.capture.read("session.pcapng"):
        for e in conversation.exchanges:
            print(e.name, e.request.hex(" "), e.reply.hex(" "), e.seconds, e.faults)

A file that is not pcapng, is damaged, misses bytes of a stream, or ends
inside a block raises :class:`CaptureError` (a :class:`ValueError`) that says
where. A recorder that was killed leaves its last block cut short:
``read_capture(path, allow_cut_short=True)`` reads the blocks before it and
says so in :attr:`Capture.cut_short`.

Where this reader and the dissector part, it follows the library: the
connect byte (0x1B) and the service line are requests of a serial capture
only (the dissector takes them in any capture); a download block on USB
awaits its reply whatever the version, as the library awaits it there; and a
late reply names the request that made it late when it came (the dissector
names the last request that gave it up by the time it shows the frame, which
may come after it).
"""

from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass
from typing import Optional

from . import commands
from .errors import PacketRefused

__all__ = [
    "Capture",
    "CaptureError",
    "CapturedExchange",
    "Conversation",
    "Fault",
    "FAULT_KINDS",
    "read",
    "read_bytes",
    "read_capture",
]

PROBE_PORT = 700
MAX_SEND = commands.MAX_SEND_LENGTH
MAX_FILE_SIZE = 1 << 30  # what the project's own reader takes
SERVICE_LINE = b"/home/drovant\n"
DISCONNECT_BYTE = 0x01
CONNECT_BYTE = 0x1B
GET_VERSION = 0x01
DOWNLOAD_APPLICATION = 0xD3
DEFAULT_SEND, DEFAULT_REPLY = 2048, 5  # what the library sends and awaits without a rule
MAX_OWED = 32  # late replies a conversation keeps owed, as the library does

_SECTION_HEADER = 0x0A0D0D0A
_INTERFACE = 0x00000001
_OBSOLETE_PACKET = 0x00000002
_SIMPLE_PACKET = 0x00000003
_ENHANCED_PACKET = 0x00000006
_BYTE_ORDER_MAGIC = 0x1A2B3C4D
_LINKTYPE_ETHERNET = 1
_LINKTYPE_RAW = 101

_FIN, _SYN, _RST, _ACK = 0x01, 0x02, 0x04, 0x10


class CaptureError(ValueError):
    """A capture file that cannot be read: not pcapng, damaged, cut short, or
    a stream with bytes missing. ``path`` names the file; ``offset`` is the
    byte of the file where it goes wrong, or None; ``frame`` the packet
    (numbered from 1 as Wireshark numbers frames), or None."""

    def __init__(self, message: str, *, path: Optional[str] = None, offset: Optional[int] = None,
                 frame: Optional[int] = None):
        where = f"{path}: " if path else ""
        super().__init__(where + message)
        self.reason = message
        self.path = path
        self.offset = offset
        self.frame = frame


FAULT_KINDS = (
    "bad header",    # the request's header is outside the length rules' bounds (the library sends nothing)
    "unanswered",    # no reply came before the next request
    "short reply",   # the reply ended short of its length when the next request came
    "late reply",    # the reply came after the next request: the library drops it
    "stray bytes",   # probe bytes that no request asks for, or past the end of a reply
    "bad marker",    # the reply does not begin with a frame marker
    "wrong code",    # the reply's code is not its request's
    "not an echo",   # the serial service line was not echoed
)


class Fault(str):
    """A fault the dissector marks, in its words (the text), with its kind,
    one of :data:`FAULT_KINDS`, for tests to match on, and the frames where
    the dissector shows it (the same words in several frames, such as stray
    bytes that come twice, are one fault)."""

    kind: str
    frames: tuple

    def __new__(cls, kind: str, text: str, frames=()):
        if kind not in FAULT_KINDS:
            raise ValueError(f"not a fault kind: {kind!r}")
        self = super().__new__(cls, text)
        self.kind = kind
        self.frames = tuple(frames)
        return self

    def __reduce__(self):
        return (Fault, (self.kind, str(self), self.frames))


@dataclass(frozen=True)
class CapturedExchange:
    """One request of a conversation and what the probe sent for it.

    ``request``: the request's bytes as framed by the length rules (a header
    the rules refuse is taken as far as it came; a request the capture ends
    inside is no exchange but the conversation's ``unframed``). ``reply``: the bytes taken as its reply, at most
    ``reply_length`` (a late reply's too); ``stray``: probe bytes after its
    reply that no request asks for. ``name`` is the dissector's name for the
    request ("get_version", "disconnect byte", "command 0x99", "packet
    0x2A"); ``command`` the command table's name, None where the table has
    none. Times are nanoseconds since 1970 of the packet that held the
    request's last byte and of the one that held the last reply byte taken.
    Frames are numbered from 1 over the file's packets, as Wireshark numbers
    them."""

    request: bytes
    reply: bytes
    name: str
    command: Optional[str]
    code: Optional[int]
    send_length: int
    reply_length: Optional[int]  # None: no reply is awaited (a disconnect byte, a streamed download block)
    request_ns: int
    reply_ns: Optional[int]
    request_frame: int
    reply_frame: Optional[int]
    faults: tuple = ()
    stray: bytes = b""

    @property
    def expects_reply(self) -> bool:
        return self.reply_length is not None

    @property
    def complete(self) -> bool:
        """The whole reply came (or none is awaited)."""
        return self.reply_length is None or len(self.reply) == self.reply_length

    @property
    def late(self) -> bool:
        return any(f.kind == "late reply" for f in self.faults)

    @property
    def request_time(self) -> float:
        return self.request_ns / 1e9

    @property
    def reply_time(self) -> Optional[float]:
        return None if self.reply_ns is None else self.reply_ns / 1e9

    @property
    def seconds(self) -> Optional[float]:
        """From the request's last byte to the last reply byte taken; None
        without reply bytes."""
        return None if self.reply_ns is None else (self.reply_ns - self.request_ns) / 1e9

    def fault_kinds(self) -> tuple:
        return tuple(f.kind for f in self.faults)


@dataclass(frozen=True)
class Conversation:
    """One connection (a serial run, a USB connect) of a capture.

    ``end``: who ended it first: "front-end" (its FIN or reset), "probe
    closed", "probe reset", or "open" (the capture ends with it open).
    ``unframed``: front-end bytes after the last whole request (a request
    the capture ends inside). ``stray``: probe bytes before any reply was
    awaited, with the matching ``faults``. ``version``: the probe's
    (major, minor, patch) from the conversation's get_version reply, or None.
    ``notes``: the comments the recorder put on the conversation's packets
    ("serial line opened", "the probe did not accept the connection: ...")."""

    client: str
    server: str
    exchanges: tuple
    end: str = "open"
    unframed: bytes = b""
    stray: bytes = b""
    faults: tuple = ()
    version: Optional[tuple] = None
    notes: tuple = ()


@dataclass(frozen=True)
class Capture:
    """A whole capture file: its section comments, whether it is of a serial
    line or a USB link (as its comments say; each is framed as such), its
    conversations in the order they began, and, for a file read with
    ``allow_cut_short``, why it ends early (empty for a whole file)."""

    path: str
    comments: tuple
    serial: bool
    usb: bool
    conversations: tuple
    cut_short: str = ""


def read(path) -> list:
    """The conversations of the capture at ``path``, each with its exchanges.
    Raises :class:`CaptureError` for a file it cannot read whole, OSError
    when the file cannot be opened."""
    return list(read_capture(path).conversations)


def read_capture(path, *, allow_cut_short: bool = False) -> Capture:
    """The capture at ``path`` with its comments. With ``allow_cut_short``, a
    file that ends inside a block after its first section header (a recorder
    that was killed) is read up to that block and ``cut_short`` says where;
    without it such a file raises :class:`CaptureError`."""
    path = os.fspath(path)
    size = os.path.getsize(path)
    if size > MAX_FILE_SIZE:
        raise CaptureError("larger than the 1 GiB a capture may have", path=path)
    with open(path, "rb") as f:
        data = f.read()
    return read_bytes(data, path=path, allow_cut_short=allow_cut_short)


def read_bytes(data: bytes, *, path: str = "", allow_cut_short: bool = False) -> Capture:
    """The same as :func:`read_capture` for a capture held in memory."""
    comments, packets, cut_short = _read_pcapng(bytes(data), path, allow_cut_short)
    serial = any(c.startswith("serial line") for c in comments)
    usb = any(c.startswith("USB") for c in comments)
    streams = _read_streams(packets, path)
    conversations = tuple(_Framer(serial, usb).conversation(s) for s in streams)
    return Capture(path, tuple(comments), serial, usb, conversations, cut_short)


# ---- pcapng -------------------------------------------------------------


@dataclass
class _Packet:
    frame: int  # 1-based over every packet block of the file
    linktype: int
    time_ns: int
    data: bytes
    comment: str = ""


def _options(data: bytes, start: int, end: int, little: bool):
    """(code, value) of each option from start to end; None when one runs
    past the end."""
    out = []
    p = start
    while end - p >= 4:
        code = int.from_bytes(data[p:p + 2], "little" if little else "big")
        length = int.from_bytes(data[p + 2:p + 4], "little" if little else "big")
        p += 4
        if code == 0:
            return out
        padded = (length + 3) & ~3
        if end - p < padded:
            return None
        out.append((code, data[p:p + length]))
        p += padded
    return out


def _text(value: bytes) -> str:
    return value.decode("utf-8", errors="replace")


def _read_pcapng(data: bytes, path: str, allow_cut_short: bool):
    size = len(data)
    if size < 4 or int.from_bytes(data[:4], "little") != _SECTION_HEADER:
        raise CaptureError("not a pcapng file (it does not begin with a section header block)", path=path,
                           offset=0)
    little = True
    interfaces = []  # (linktype, units per second)
    comments = []
    packets = []
    first_section = True
    frames = 0
    blocks = 0
    offset = 0

    def u16(p):
        return int.from_bytes(data[p:p + 2], "little" if little else "big")

    def u32(p):
        return int.from_bytes(data[p:p + 4], "little" if little else "big")

    def fail(message):
        raise CaptureError(message + f" at byte {offset}", path=path, offset=offset, frame=None)

    def cut(what):
        if first_section or not allow_cut_short:
            raise CaptureError(f"the file is cut short at byte {offset} ({what})"
                               + ("" if first_section else f"; the {blocks} blocks before it are whole"),
                               path=path, offset=offset)
        return (f"the capture ends inside a block at byte {offset} ({what}): the recording ended without "
                f"closing it; the {blocks} blocks before it are read")

    while offset < size:
        if size - offset < 12:
            return comments, packets, cut("a block header of 12 bytes does not fit")
        if int.from_bytes(data[offset:offset + 4], "little") == _SECTION_HEADER:
            if size - offset < 28:
                return comments, packets, cut("in a section header block")
            magic = int.from_bytes(data[offset + 8:offset + 12], "little")
            if magic == _BYTE_ORDER_MAGIC:
                little = True
            elif magic == 0x4D3C2B1A:
                little = False
            else:
                fail("not a pcapng file: a section header block with a wrong byte-order magic")
            if u16(offset + 12) != 1:
                fail(f"pcapng version {u16(offset + 12)} is not supported")
            interfaces = []
        block_type = u32(offset)
        total = u32(offset + 4)
        if total < 12 or total % 4 != 0:
            fail(f"a block with a wrong length ({total})")
        if total > size - offset:
            return comments, packets, cut(f"a block of {total} bytes, {size - offset} left")
        if u32(offset + total - 4) != total:
            fail("a block whose two lengths differ")
        body = offset + 8
        end = offset + total - 4
        body_size = total - 12

        if block_type == _SECTION_HEADER:
            if body_size < 16:
                fail("a section header block too short")
            options = _options(data, body + 16, end, little)
            if options is None:
                fail("an option runs past its block")
            if first_section:
                comments = [_text(v) for c, v in options if c == 1]
            first_section = False
        elif block_type == _INTERFACE:
            if body_size < 8:
                fail("an interface description block too short")
            linktype = u16(body)
            options = _options(data, body + 8, end, little)
            if options is None:
                fail("an option runs past its block")
            units = 1000000
            for c, v in options:
                if c == 9 and len(v) >= 1:  # if_tsresol: bit 7 clear, a power of 10; set, of 2
                    exponent = v[0] & 0x7F
                    units = (2 if v[0] & 0x80 else 10) ** exponent
            if units > 1000000000:
                fail("an interface whose time resolution is finer than a nanosecond")
            interfaces.append((linktype, units))
        elif block_type in (_ENHANCED_PACKET, _SIMPLE_PACKET, _OBSOLETE_PACKET):
            frames += 1
            if first_section:
                fail("a packet block before any section header")
            head = {_ENHANCED_PACKET: 20, _OBSOLETE_PACKET: 20, _SIMPLE_PACKET: 4}[block_type]
            if body_size < head:
                fail("a packet block too short")
            if block_type == _ENHANCED_PACKET:
                interface = u32(body)
            elif block_type == _OBSOLETE_PACKET:
                interface = u16(body)
            else:
                interface = 0
            if interface >= len(interfaces):
                fail(f"a packet of interface {interface}, which the file does not describe")
            captured = u32(body + 12) if block_type != _SIMPLE_PACKET else u32(body)
            if captured > body_size - head:
                fail("a packet longer than its block")
            linktype, units = interfaces[interface]
            if linktype in (_LINKTYPE_RAW, _LINKTYPE_ETHERNET):
                time_ns = 0
                comment = ""
                if block_type != _SIMPLE_PACKET:
                    stamp = u32(body + 4) << 32 | u32(body + 8)
                    time_ns = stamp // units * 1000000000 + stamp % units * 1000000000 // units
                    options = _options(data, body + head + ((captured + 3) & ~3), end, little)
                    if options is None:
                        fail("an option runs past its block")
                    comment = "\n".join(_text(v) for c, v in options if c == 1)
                packets.append(_Packet(frames, linktype, time_ns,
                                       data[body + head:body + head + captured], comment))
        # Other blocks (name resolution, statistics, custom) carry nothing needed here.
        offset += total
        blocks += 1
    return comments, packets, ""


# ---- TCP streams -------------------------------------------------------


@dataclass
class _Event:
    kind: str  # "open", "data", "fin", "reset"
    from_client: bool
    time_ns: int
    frame: int
    data: bytes = b""


@dataclass
class _Stream:
    client: str
    server: str
    events: list = dataclasses.field(default_factory=list)
    notes: list = dataclasses.field(default_factory=list)


def _endpoint(address: int, port: int) -> str:
    return f"{address >> 24}.{(address >> 16) & 0xFF}.{(address >> 8) & 0xFF}.{address & 0xFF}:{port}"


def _read_streams(packets, path):
    """The TCP conversations of the packets, each as the events of its two
    byte streams, in the order they begin. The client is the side a SYN came
    from; for a conversation whose start is not in the capture, the side not
    on port 700. Retransmitted bytes are taken once; a gap raises."""
    streams = []
    partial = []  # per stream: [client endpoint, next seq [client, server], started [c, s], ended, fins]
    open_ = {}
    for packet in packets:
        ip = packet.data
        if packet.linktype == _LINKTYPE_ETHERNET:
            if len(ip) < 14 or ip[12:14] != b"\x08\x00":
                continue  # not IPv4
            ip = ip[14:]
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue  # not IPv4, or not TCP
        where = f"packet {packet.frame}"
        header = (ip[0] & 0x0F) * 4
        total = int.from_bytes(ip[2:4], "big")
        if header < 20 or total < header or total > len(ip):
            raise CaptureError(f"{where}: an IPv4 packet cut short or with a wrong length", path=path,
                               frame=packet.frame)
        if int.from_bytes(ip[6:8], "big") & 0x3FFF:
            raise CaptureError(f"{where}: a fragment of an IPv4 packet, which this reader does not put together",
                               path=path, frame=packet.frame)
        tcp = ip[header:total]
        data_offset = (tcp[12] >> 4) * 4 if len(tcp) >= 20 else 0
        if len(tcp) < 20 or data_offset < 20 or data_offset > len(tcp):
            raise CaptureError(f"{where}: a TCP segment cut short or with a wrong header length", path=path,
                               frame=packet.frame)
        source = (int.from_bytes(ip[12:16], "big"), int.from_bytes(tcp[0:2], "big"))
        destination = (int.from_bytes(ip[16:20], "big"), int.from_bytes(tcp[2:4], "big"))
        seq = int.from_bytes(tcp[4:8], "big")
        flags = tcp[13]
        payload = tcp[data_offset:]
        key = (min(source, destination), max(source, destination))

        index = open_.get(key)
        new_syn = bool(flags & _SYN) and not flags & _ACK
        if index is not None and partial[index]["ended"] and new_syn:
            index = None  # the same ports again, for a new connection
        if index is None:
            if flags & _RST and not new_syn:
                continue  # a reset with nothing before it
            if new_syn or destination[1] == PROBE_PORT or source[1] != PROBE_PORT:
                client = source
            else:
                client = destination
            server = destination if client == source else source
            index = len(streams)
            open_[key] = index
            streams.append(_Stream(_endpoint(*client), _endpoint(*server)))
            partial.append({"client": client, "next": [0, 0], "started": [False, False], "ended": False,
                            "fins": 0})
        p = partial[index]
        stream = streams[index]
        if packet.comment:
            stream.notes.append(packet.comment)
        from_client = source == p["client"]
        way = 0 if from_client else 1
        if p["ended"]:
            continue  # segments after a reset, or after both FINs

        def add(kind, data=b""):
            stream.events.append(_Event(kind, from_client, packet.time_ns, packet.frame, data))

        data_seq = seq
        if flags & _SYN:
            if not p["started"][way]:
                p["started"][way] = True
                p["next"][way] = (seq + 1) & 0xFFFFFFFF
                if from_client:
                    add("open")
            data_seq = (seq + 1) & 0xFFFFFFFF
        if flags & _RST:
            add("reset")
            p["ended"] = True
            continue
        if not p["started"][way]:
            p["started"][way] = True
            p["next"][way] = seq
        ahead = (data_seq - p["next"][way]) & 0xFFFFFFFF
        if ahead >= 1 << 31:
            ahead -= 1 << 32
        length = len(payload)
        if length > 0 and ahead > 0:
            side = stream.client if from_client else stream.server
            raise CaptureError(f"{where}: {ahead} bytes of the stream from {side} are missing from the capture "
                               "before it", path=path, frame=packet.frame)
        if ahead < 0:  # bytes seen before: only what is new
            payload = payload[min(-ahead, length):]
        if payload:
            add("data", bytes(payload))
            p["next"][way] = (p["next"][way] + len(payload)) & 0xFFFFFFFF
        # A FIN counts once, when every byte before it is in.
        if flags & _FIN and p["next"][way] == (data_seq + length) & 0xFFFFFFFF:
            p["next"][way] = (p["next"][way] + 1) & 0xFFFFFFFF
            add("fin")
            p["fins"] += 1
            if p["fins"] == 2:
                p["ended"] = True
    return streams


# ---- framing, as the dissector frames ------------------------------------


def _is_marker(b: int) -> bool:
    return 0x55 <= b <= 0x64


def _signed(b: int) -> int:
    return b - 256 if b >= 128 else b


def _add_fault(faults, kind, text, frame):
    entry = faults.setdefault(text, (kind, []))
    if frame not in entry[1]:
        entry[1].append(frame)


class _Item:
    """An exchange being built."""

    __slots__ = ("request", "name", "command", "code", "send", "reply_length", "request_ns", "request_frame",
                 "reply", "reply_ns", "reply_frame", "unanswered", "faults", "stray")

    def __init__(self, request, info, time_ns, frame):
        self.request = request
        self.name = info["name"]
        self.code = info.get("code")
        row = commands.by_code(self.code) if self.code is not None and info.get("probe") else None
        self.command = row.name if row is not None else None
        self.send = len(request)
        self.reply_length = info["reply"] if info["expects"] else None
        self.request_ns = time_ns
        self.request_frame = frame
        self.reply = bytearray()
        self.reply_ns = None
        self.reply_frame = None
        self.unanswered = None
        self.faults = {}  # text: (kind, frames), in the order they came
        self.stray = bytearray()
        if info.get("bad"):
            self.fault("bad header", info["bad"], frame)

    def fault(self, kind, text, frame):
        _add_fault(self.faults, kind, text, frame)

    def exchange(self):
        faults = [Fault(kind, text, frames) for text, (kind, frames) in self.faults.items()]
        if self.reply_frame is None and self.unanswered is not None:
            faults.insert(0, Fault("unanswered", f"no reply came before the next request, in frame {self.unanswered}",
                                   (self.request_frame,)))
        return CapturedExchange(bytes(self.request), bytes(self.reply), self.name, self.command, self.code,
                                self.send, self.reply_length, self.request_ns, self.reply_ns, self.request_frame,
                                self.reply_frame, tuple(faults), bytes(self.stray))


class _Owed:
    """A reply a request awaits."""

    __slots__ = ("name", "code", "reply", "frame", "time_ns", "got", "head", "item", "echo", "checked",
                 "given_up", "late")

    def __init__(self, item, info, frame, time_ns):
        self.name = info["name"]
        self.code = info.get("code")
        self.reply = info["reply"]
        self.frame = frame
        self.time_ns = time_ns
        self.got = 0
        self.head = b""
        self.item = item
        self.echo = info.get("echo", False)
        self.checked = info.get("checked", False)
        self.given_up = None
        self.late = False


class _Framer:
    def __init__(self, serial: bool, usb: bool):
        self.serial = serial
        self.usb = usb

    def conversation(self, stream: _Stream) -> Conversation:
        self.major = self.minor = self.patch = 0
        self.version = None
        self.buffer = b""
        self.pending = []
        self.owed = []
        self.last = None
        self.items = []
        self.stray = bytearray()
        self.faults = {}
        end = "open"
        for e in stream.events:
            if e.kind == "data" and e.from_client:
                self._requests(e.data, e.frame, e.time_ns)
            elif e.kind == "data":
                self._replies(e.data, e.frame, e.time_ns)
            elif e.kind in ("fin", "reset") and end == "open":
                end = "front-end" if e.from_client else ("probe closed" if e.kind == "fin" else "probe reset")
        return Conversation(stream.client, stream.server, tuple(i.exchange() for i in self.items), end,
                            bytes(self.buffer), bytes(self.stray),
                            tuple(Fault(kind, text, frames) for text, (kind, frames) in self.faults.items()),
                            self.version,
                            tuple(stream.notes))

    def _newer_than_1_3_1(self):
        if self.major != 1:
            return self.major > 1
        if self.minor != 3:
            return self.minor > 3
        return self.patch > 1

    def _frame_request(self, buf, at):
        """The length of the request at `at` of `buf` and what it is, or 0
        when it has not all come."""
        avail = len(buf) - at
        if avail <= 0:
            return 0, None
        first = buf[at]
        if first == DISCONNECT_BYTE:
            return 1, {"name": "disconnect byte", "expects": False}
        if self.serial and first == CONNECT_BYTE:
            return 1, {"name": "connect byte", "expects": False}
        if self.serial and first == SERVICE_LINE[0]:
            have = min(avail, len(SERVICE_LINE))
            if buf[at:at + have] == SERVICE_LINE[:have]:
                if have < len(SERVICE_LINE):
                    return 0, None
                return len(SERVICE_LINE), {"name": "service line", "reply": len(SERVICE_LINE),
                                           "expects": self.major >= 2, "echo": True}
        if _is_marker(first):
            code = buf[at + 1] if avail > 1 else 0
            row = commands.by_code(code)
            name = f"command 0x{code:02X}"
            send, reply = DEFAULT_SEND, DEFAULT_REPLY
            ruled = row is not None and row.rule != "none"  # LOG_control has none: the library answers it
            if row is not None and row.name:
                name = row.name
            if ruled:
                # The rules read the header bytes they need, zero where they
                # have not come yet; every byte they read lies below the
                # largest send.
                try:
                    send, reply = commands.lengths(buf[at:at + MAX_SEND], self.major, self.usb)
                except PacketRefused:
                    # The library refuses such a header and sends nothing; taken whole.
                    return avail, {"name": name, "code": code, "probe": True, "expects": False,
                                   "bad": "a header outside the length rules' bounds"}
            if avail < send:
                return 0, None
            # A block in the middle of a download gets no reply from a probe
            # newer than 1.3.1, except on USB, where the library awaits one.
            streamed = (code == DOWNLOAD_APPLICATION and not self.usb and self._newer_than_1_3_1()
                        and buf[at + 6] not in (0x55, 0xAA))
            return send, {"name": name, "code": code, "probe": True, "reply": reply, "expects": not streamed,
                          "checked": ruled}
        if avail < DEFAULT_SEND:
            return 0, None
        return DEFAULT_SEND, {"name": f"packet 0x{first:02X}", "code": buf[at + 1], "reply": DEFAULT_REPLY,
                              "expects": True}

    def _requests(self, data, frame, time_ns):
        # The front-end sends again: the replies still owed were given up.
        # One that ended short is noted; one whose header the library checks
        # stays owed, in case it still comes.
        for r in self.pending:
            r.given_up = frame
            if r.got > 0:
                r.item.fault("short reply", f"the reply to {r.name} in frame {r.frame} ended after {r.got} of "
                                            f"{r.reply} bytes", frame)
            else:
                r.item.unanswered = frame
            if r.checked:
                self.owed.append(r)
                if len(self.owed) > MAX_OWED:
                    self.owed.pop(0)
        self.pending = []
        buf = self.buffer + data
        at = 0
        while True:
            n, info = self._frame_request(buf, at)
            if n == 0:
                break
            item = _Item(buf[at:at + n], info, time_ns, frame)
            self.items.append(item)
            if info["expects"]:
                self.pending.append(_Owed(item, info, frame, time_ns))
            at += n
        self.buffer = buf[at:]

    def _take_late_reply(self, data, at):
        """Whether the reply beginning at `at` is a late one that an earlier
        request still owes, judged by its header as the library judges it; a
        late one is put in front of the waiting requests."""
        if not self.owed:
            return
        current = self.pending[0] if self.pending else None
        if current is not None and current.got > 0:
            return
        oldest = self.owed[0]
        k = None
        if oldest.got >= 2 or (oldest.got == 1 and data[at] == oldest.code):
            k = 0
        elif len(data) - at >= 2 and _is_marker(data[at]):
            code = data[at + 1]
            for i, o in enumerate(self.owed):
                if o.got == 0 and o.code == code:
                    k = i
                    break
            if k is None and current is not None and current.code == code:
                self.owed = []
                return
            if k is None and current is None and oldest.got == 0:
                k = 0
        if k is None:
            return
        r = self.owed[k]
        del self.owed[:k + 1]
        r.late = True
        self.pending.insert(0, r)

    def _replies(self, data, frame, time_ns):
        at = 0
        while at < len(data):
            self._take_late_reply(data, at)
            r = self.pending[0] if self.pending else None
            if r is None:
                if self.last is not None:
                    self.last.item.fault("stray bytes", f"bytes past the end of the reply to {self.last.name} "
                                                        f"(reply length {self.last.reply})", frame)
                    self.last.item.stray += data[at:]
                else:
                    _add_fault(self.faults, "stray bytes", "bytes from the probe that no request asks for", frame)
                    self.stray += data[at:]
                return
            take = min(r.reply - r.got, len(data) - at)
            was = r.got
            r.head += data[at:at + min(take, 8)]
            r.got += take
            item = r.item
            item.reply += data[at:at + take]
            item.reply_frame = frame
            item.reply_ns = time_ns
            complete = r.got == r.reply
            head = r.head
            if r.late:
                item.fault("late reply", f"the front-end sent its next request in frame {r.given_up} first; "
                                         "the library drops this reply", frame)
            if was == 0 and len(head) >= 1 and not _is_marker(head[0]) and r.code is not None:
                item.fault("bad marker", f"marker 0x{head[0]:02X} is not a frame marker (0x55 to 0x64)", frame)
            elif was <= 1 and len(head) >= 2 and r.code is not None and head[1] != r.code:
                item.fault("wrong code", f"code 0x{head[1]:02X} where the request's is 0x{r.code:02X}", frame)
            elif r.echo and was == 0 and head[:8] != SERVICE_LINE[:len(head[:8])]:
                item.fault("not an echo", "not an echo of the service line", frame)
            if complete:
                self.pending.pop(0)
                self.last = r
                if not r.late and r.code == GET_VERSION and len(head) >= 8 and head[1] == GET_VERSION:
                    self.major, self.minor, self.patch = _signed(head[4]), _signed(head[5]), _signed(head[6])
                    self.version = (self.major, self.minor, self.patch)  # signed bytes, as Link.version
            at += take
