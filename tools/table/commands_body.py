"""The library's command table, as data, and its length rules.

Every command the library knows: its code, its name, and how its send and
reply lengths follow from the packet's header, as the library itself works
them out (the README's table of commands is made from the same table).

    COMMANDS                 every Command, in code order
    by_code(code)            the Command of a code, or None
    lengths(packet, major_version=0, usb=False) -> (send, reply)
                             the lengths the library uses for the packet;
                             PacketRefused where the library gives -89
    check(packet, major_version=0, usb=False) -> (send, reply)
                             the same, and PacketRefused as well for a packet
                             shorter than its send length: what a Link sends

Packets by their first byte: 0x00 connect and 0x01 disconnect (no exchange:
a Link makes them); 0x55 to 0x64 a probe packet, whose byte 1 is the code
looked up here; anything else, and a code that is not here, has no length
rule: 2048 bytes are sent (the packet, then zeros) and 5 awaited. LOG_control
(0xF1) is answered by the library itself: nothing is sent, 5 bytes come back.
"""

from __future__ import annotations

from typing import NamedTuple, Optional, Sequence, Tuple

from .errors import PacketRefused

MAX_SEND_LENGTH = @MAX_SEND_LENGTH@
MAX_REPLY_LENGTH = @MAX_REPLY_LENGTH@
# A packet without a length rule: what is sent, and what is awaited.
DEFAULT_SEND_LENGTH = 2048
DEFAULT_REPLY_LENGTH = 5
# LOG_control's answer, made by the library.
LOG_CONTROL = 0xF1
LOG_CONTROL_REPLY_LENGTH = 5
GET_VERSION = 0x01


class Length(NamedTuple):
    """One side (send or reply) of a command's lengths.

    ``rule`` is "fixed" for a length that is ``constant`` as it stands, else
    the name of the row's rule, whose formula ``text`` gives (p[k] is byte k,
    s8(k) that byte signed, be16(k) and be32(k) the big-endian counts from
    byte k); ``constant`` and ``per_entry`` are the numbers in it."""

    rule: str
    constant: int
    per_entry: int
    text: str


class Command(NamedTuple):
    """A row of the library's command table.

    ``signed_counts`` are the header bytes that are signed counts: a value of
    0x80 or more there is no real command and is refused."""

    code: int
    name: Optional[str]
    send: Length
    reply: Length
    rule: str = "fixed"
    signed_counts: Tuple[int, ...] = ()


# @COMMAND TABLE@

_BY_CODE = {c.code: c for c in COMMANDS}


def by_code(code: int) -> Optional[Command]:
    """The Command of a code, or None when the library has no row for it."""
    return _BY_CODE.get(code)


def is_frame_marker(byte: int) -> bool:
    """Byte 0 of a probe packet (and of a reply): 0x55 to 0x64."""
    return 0x55 <= byte <= 0x64


def _signed_major(major_version: int) -> int:
    # The library keeps the major version as a signed byte.
    return ((int(major_version) & 0xFF) ^ 0x80) - 0x80


class _View:
    """The packet as the library sees it in a buffer that holds the packet
    and zeros behind it."""

    __slots__ = ("p", "n")

    def __init__(self, packet: bytes):
        self.p = packet
        self.n = len(packet)

    def u8(self, k: int) -> int:
        return self.p[k] if k < self.n else 0

    def s8(self, k: int) -> int:
        v = self.u8(k)
        return v - 256 if v >= 0x80 else v

    def be16(self, k: int) -> int:
        return (self.u8(k) << 8) | self.u8(k + 1)

    def be32(self, k: int) -> int:
        return (self.be16(k) << 16) | self.be16(k + 2)


def _refuse(packet: bytes, reason: str) -> PacketRefused:
    name = _name_of(packet)
    return PacketRefused(f"packet {name} refused: {reason}", reason=reason, request=bytes(packet))


def _name_of(packet: bytes) -> str:
    if len(packet) >= 2 and is_frame_marker(packet[0]):
        row = by_code(packet[1])
        if row is not None and row.name:
            return f'"{row.name}" (0x{packet[1]:02X})'
        return f"0x{packet[0]:02X} 0x{packet[1]:02X}"
    return f"0x{packet[0]:02X}" if packet else "(empty)"


def _out_of_bounds(packet: bytes, send: int, reply: int) -> Optional[str]:
    if not 1 <= send <= MAX_SEND_LENGTH:
        return f"the send length its header asks for, {send}, lies outside 1 to {MAX_SEND_LENGTH}"
    if not 1 <= reply <= MAX_REPLY_LENGTH:
        return f"the reply length its header asks for, {reply}, lies outside 1 to {MAX_REPLY_LENGTH}"
    return None


def lengths(packet: bytes, major_version: int = 0, usb: bool = False) -> Tuple[int, int]:
    """The send and reply length that the library uses for ``packet``, with the
    probe's major version (from the last "get_version" reply) and whether the
    link is USB. The packet is read as the library reads it in a buffer that
    holds it and zeros behind it.

    Raises PacketRefused where the library refuses the packet (-89: a signed
    count byte of 0x80 or more, or lengths outside the bounds), and for a
    connect or disconnect packet (0x00, 0x01), which is no exchange."""
    packet = bytes(packet)
    if not packet:
        raise _refuse(packet, "an empty packet")
    if packet[0] in (0x00, 0x01):
        raise _refuse(packet, "a connect or disconnect packet is no exchange: a Link makes them itself")
    if not is_frame_marker(packet[0]):
        return DEFAULT_SEND_LENGTH, DEFAULT_REPLY_LENGTH
    v = _View(packet)
    code = v.u8(1)
    if code == LOG_CONTROL:
        return 0, LOG_CONTROL_REPLY_LENGTH
    row = _BY_CODE.get(code)
    if row is None or row.rule == "none":
        return DEFAULT_SEND_LENGTH, DEFAULT_REPLY_LENGTH
    for k in row.signed_counts:
        if v.s8(k) < 0:
            raise _refuse(packet, f"byte {k} (0x{v.u8(k):02X}) is a count of 0x80 or more, which the library refuses")

    rule = row.rule
    send = row.send.constant
    reply = row.reply.constant
    if rule == "fixed":
        pass
    elif rule == "cfg_fpga":
        send = v.be16(2) + send
    elif rule == "cfg_can":
        send = v.be16(3) + send
    elif rule == "multiple_target":
        send = v.s8(5) + send
    elif rule == "single_step":
        send = 3 if _signed_major(major_version) < 2 else 5
    elif rule == "read_register":
        reply = 4 * (v.s8(3) - v.s8(5)) + reply
    elif rule == "write_register":
        send = v.s8(4) + send
    elif rule == "read_memory":
        reply = v.s8(7) + reply
    elif rule == "write_large_memory":
        send = v.be16(9) + send
    elif rule == "read_large_memory":
        reply = v.be16(8) + reply
    elif rule == "tag_ram":
        reply = v.be16(6) + reply
    elif rule == "download":
        send = v.be16(11) + send + (3 if _signed_major(major_version) >= 2 or usb else 0)
    elif rule in ("read_scatter_memory", "write_scatter_memory"):
        n = v.be32(2)
        entries = row.send.per_entry * n
        if not 1 <= entries + send <= MAX_SEND_LENGTH:
            raise _refuse(packet, f"its {n} entries ask for a send length of {entries + send}, "
                                  f"outside 1 to {MAX_SEND_LENGTH}")
        if rule == "read_scatter_memory":
            total, limit = reply, MAX_REPLY_LENGTH
        else:
            total, limit = entries + send, MAX_SEND_LENGTH
        i = 0
        while i < n and total <= limit:
            total += v.be32(14 + 12 * i)
            i += 1
        if rule == "read_scatter_memory":
            send, reply = entries + send, total
        else:
            send = total
    elif rule == "scatter_by_count":
        n = v.be32(2)
        send = row.send.per_entry * n + send
        reply = row.reply.per_entry * n + reply
    elif rule == "outport":
        m = v.be16(6) * v.u8(8)
        if not 1 <= m + send <= MAX_SEND_LENGTH:
            raise _refuse(packet, f"its port blocks ask for a send length of {m + send}, "
                                  f"outside 1 to {MAX_SEND_LENGTH}")
        send = m + send + 9 * v.be16(9 + m) + 9 * v.be16(11 + m)
    elif rule == "inport":
        send = send + 9 * v.be16(9) + 9 * v.be16(11)
        reply = v.be16(6) * v.u8(8) + reply
    else:  # a rule this module does not know: the table and this code disagree
        raise AssertionError(f"no length rule {rule!r} here")

    why = _out_of_bounds(packet, send, reply)
    if why is not None:
        raise _refuse(packet, why)
    return send, reply


def check(packet: bytes, major_version: int = 0, usb: bool = False) -> Tuple[int, int]:
    """lengths(), and PacketRefused as well for a packet that cannot be right
    for its command: shorter than its send length (the library would send
    zeros for the missing bytes), or longer than the longest packet the
    library sends. A packet longer than its send length passes: the library
    sends the first send-length bytes of it."""
    send, reply = lengths(packet, major_version, usb)
    n = len(packet)
    if n > MAX_SEND_LENGTH:
        raise _refuse(packet, f"{n} bytes, longer than the longest packet ({MAX_SEND_LENGTH} bytes)")
    if n < send and _has_rule(packet):
        raise _refuse(packet, f"{n} bytes, shorter than its send length of {send}")
    return send, reply


def _has_rule(packet: bytes) -> bool:
    # A probe packet whose code has a length rule (a missing byte 1 reads as 0).
    if not is_frame_marker(packet[0]):
        return False
    row = _BY_CODE.get(packet[1] if len(packet) > 1 else 0)
    return row is not None and row.rule != "none"


__all__ = [
    "Command", "Length", "COMMANDS", "by_code", "lengths", "check", "is_frame_marker",
    "MAX_SEND_LENGTH", "MAX_REPLY_LENGTH", "DEFAULT_SEND_LENGTH", "DEFAULT_REPLY_LENGTH",
]
