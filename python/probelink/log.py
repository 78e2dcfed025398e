"""The library's command log (``pp.log``), read back as data.

``55 F1 01`` (LOG_control) opens ``pp.log`` beside the library afresh and
``55 F1 03`` closes it. While it is open every exchange leaves a record of up
to three lines: the command's name, the request bytes, and the reply bytes
(no reply line where the log's count for the reply is 0), each byte as two
hexadecimal digits and a space. A serial link adds a line of its own
(``expected=N ;real=M``, in hexadecimal) for a write that did not go out at
once, ahead of the record of its exchange.

The log is a readable trace, not a capture: the number of bytes a line holds
is the log's own count for the command, often not the whole packet or reply
(a "read_memory" reply line holds 21 bytes of the 22 that came), and nothing
in the line says it was cut. Only a request's first 128 bytes are its own: a
longer request line goes on with what earlier requests left in the library's
copy, and a count longer than the request ("Set_Device_bypass_Info" logs 15
bytes where 7 are sent) shows bytes of the request before it. The log says
nothing of the result either: the reply line holds the reply buffer as it
stood, also after a read that failed (and after a send that failed, the
request itself, its byte 3 set to 0x1B). So :class:`LogExchange` keeps the bytes
exactly as logged, with the lengths the command table gives for the request
and whether the logged bytes cover them (``request_is_whole``,
``reply_is_whole``), and never pads or cuts them.

    for record in probelink.log.read(library_dir / "pp.log"):
        print(record.line, record.name, record.request.hex(" "), record.reply_is_whole)
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import Optional

from . import commands
from .errors import PacketRefused

__all__ = ["CommandLog", "LogError", "LogExchange", "SerialWrite", "read", "read_log"]

REQUEST_HEAD = 128  # the most bytes of a request the library keeps for its log
MAX_SEND = commands.MAX_SEND_LENGTH
MAX_FILE_SIZE = 1 << 30
GET_VERSION = 0x01
INVALID_NAME = "Invalid command ID!"  # the name line of a code the table does not name

_HEX_LINE = re.compile(r"^(?:[0-9A-Fa-f]{2} ?)*$")
_SERIAL_WRITE = re.compile(r"^expected=([0-9a-fA-F]+) ;real=([0-9a-fA-F]+)$")


class LogError(ValueError):
    """A command log that cannot be read: not a command log, cut short, or
    holding no exchange. ``path`` names the file, ``line`` the line (from 1)
    where it goes wrong, or None."""

    def __init__(self, message: str, *, path: Optional[str] = None, line: Optional[int] = None):
        where = (f"{path}, line {line}: " if line is not None else f"{path}: ") if path else \
            (f"line {line}: " if line is not None else "")
        super().__init__(where + message)
        self.reason = message
        self.path = path
        self.line = line


@dataclass(frozen=True)
class SerialWrite:
    """The serial link's line for a write that did not go out at once: the
    bytes it was to write and those it wrote."""

    expected: int
    written: int
    line: int


@dataclass(frozen=True)
class LogExchange:
    """One record of the command log, its bytes exactly as logged.

    ``name``: the name line ("read_memory", or "Invalid command ID!" for a
    code the table does not name); ``command``: the command table's name for
    the request's code, None where it has none. ``reply`` is None where the
    record has no reply line. ``send_length`` and ``reply_length`` are what
    the command table gives for the request (the version-dependent rules
    following the log's own get_version reply), None where the logged bytes
    do not settle them or the rules refuse the header. ``line`` is the name
    line's number (from 1); ``serial_writes`` the serial link's lines that
    came ahead of the record."""

    name: str
    command: Optional[str]
    code: Optional[int]
    request: bytes
    reply: Optional[bytes]
    send_length: Optional[int]
    reply_length: Optional[int]
    line: int
    serial_writes: tuple = ()

    @property
    def request_head(self) -> bytes:
        """The logged bytes that are this request's own: at most its first
        128, and no more than its send length where that is known."""
        n = min(len(self.request), REQUEST_HEAD)
        if self.send_length is not None:
            n = min(n, self.send_length)
        return self.request[:n]

    @property
    def request_is_whole(self) -> bool:
        """The log holds the whole request (its send length is known, and the
        logged bytes that are its own reach it)."""
        return self.send_length is not None and len(self.request_head) == self.send_length

    @property
    def reply_is_whole(self) -> bool:
        """The log holds as many reply bytes as the reply length (which says
        nothing of whether they came: the log does not hold the result)."""
        return self.reply is not None and self.reply_length is not None and len(self.reply) >= self.reply_length


@dataclass(frozen=True)
class CommandLog:
    """A whole command log: its records, and, for a log read with
    ``allow_cut_short``, what was left out at its end (empty for a whole
    log)."""

    path: str
    records: tuple
    cut_short: str = ""


def read(path, *, major_version: Optional[int] = None) -> list:
    """The records of the command log at ``path``. Raises :class:`LogError`
    for a file that is not a whole command log or holds no exchange, OSError
    when it cannot be opened. ``major_version``: the probe's, where the
    caller knows it (``link.version[0]``), for the lengths of the records
    before the log's first get_version."""
    return list(read_log(path, major_version=major_version).records)


def read_log(path, *, allow_cut_short: bool = False, major_version: Optional[int] = None) -> CommandLog:
    """The command log at ``path``. A log whose last line has no line end
    was cut while it was written or copied: without ``allow_cut_short`` that
    raises :class:`LogError`; with it, the record that line belongs to is
    left out and ``cut_short`` says so."""
    path = os.fspath(path)
    if os.path.getsize(path) > MAX_FILE_SIZE:
        raise LogError("larger than the 1 GiB a command log may have here", path=path)
    with open(path, "rb") as f:
        data = f.read()
    return read_bytes(data, path=path, allow_cut_short=allow_cut_short, major_version=major_version)


def _names():
    """The name lines the library writes: the table's names, and the one for
    a code it does not name."""
    return {c.name for c in commands.COMMANDS if c.name} | {INVALID_NAME}


def _lengths(request: bytes, major: Optional[int]):
    """The send and reply lengths the table gives for a logged request, or
    (None, None) where the log does not settle them: where the rules refuse
    the header, where they read counts past the bytes that are the request's
    own (a long scatter list), so that other bytes there would give other
    lengths, or where the lengths depend on the probe's version and the log
    has not said it (no get_version record before this one)."""
    if len(request) < 2 or not 0x55 <= request[0] <= 0x64:
        return None, None
    row = commands.by_code(request[1])
    if row is None or row.rule == "none":
        return None, None
    head = request[:REQUEST_HEAD]
    found = set()
    for fill in (b"\0", b"\xff"):
        for version in ((0, 2) if major is None else (major,)):
            try:
                found.add(tuple(commands.lengths(head + fill * (MAX_SEND - len(head)), version, False)))
            except PacketRefused:
                return None, None
    if len(found) != 1:
        return None, None
    return found.pop()


def read_bytes(data: bytes, *, path: str = "", allow_cut_short: bool = False,
               major_version: Optional[int] = None) -> CommandLog:
    """The same as :func:`read_log` for a log held in memory."""
    if not data:
        raise LogError("empty: the log holds no exchange (the library empties pp.log each time its log is "
                       "switched on)", path=path)
    if b"\0" in data:
        raise LogError(f"not a command log: a NUL byte at byte {data.index(0)}", path=path,
                       line=data.count(b"\n", 0, data.index(0)) + 1)
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError as e:
        raise LogError(f"not a command log: a byte that is not ASCII (0x{data[e.start]:02X}) at byte {e.start}",
                       path=path, line=data.count(b"\n", 0, e.start) + 1) from None
    lines = text.split("\n")
    cut_short = ""
    last_cut = lines[-1] != ""
    if not last_cut:
        lines.pop()  # the text after the last line end is empty
    records = []
    major = major_version
    # The record being read: [name line number, name, request, reply, writes], or None.
    current = None
    writes = []

    def finish():
        nonlocal current, major
        if current is None:
            return
        number, name, request, reply, record_writes = current
        current = None
        if request is None:
            raise LogError(f'the record "{name}" has no request line', path=path, line=number)
        send, reply_length = _lengths(request, major)
        code = request[1] if len(request) >= 2 else None
        row = commands.by_code(code) if code is not None and 0x55 <= request[0] <= 0x64 else None
        records.append(LogExchange(name, row.name if row is not None else None, code, request, reply, send,
                                   reply_length, number, tuple(record_writes)))
        if code == GET_VERSION and reply is not None and len(reply) >= 5 and reply[1] == GET_VERSION:
            major = reply[4] - 256 if reply[4] >= 128 else reply[4]

    for index, raw in enumerate(lines):
        number = index + 1
        if last_cut and index == len(lines) - 1:
            if not allow_cut_short:
                raise LogError("the log ends inside a line (the last line has no line end): it was cut while "
                               "it was written or copied", path=path, line=number)
            left_out = current[0] if current is not None else number
            cut_short = (f"the log ends inside line {number} (no line end): the record from line {left_out} is "
                         "left out")
            current = None
            break
        line = raw[:-1] if raw.endswith("\r") else raw
        write = _SERIAL_WRITE.match(line)
        if write:
            finish()
            writes.append(SerialWrite(int(write.group(1), 16), int(write.group(2), 16), number))
            continue
        if _HEX_LINE.match(line):
            if current is None:
                what = "a hex line" if line else "an empty line"
                raise LogError(f"{what} before a record's name: this is not a command log", path=path,
                               line=number)
            data_bytes = bytes.fromhex(line)
            if current[2] is None:
                current[2] = data_bytes
            elif current[3] is None:
                current[3] = data_bytes
                finish()
            else:  # pragma: no cover - a record is finished at its reply line
                raise LogError("a third line of bytes in one record", path=path, line=number)
            continue
        if re.fullmatch(r"[0-9A-Fa-f ]+", line):
            raise LogError(f"a line of bytes that does not parse ({line!r}: each byte is two hexadecimal digits "
                           "and a space)", path=path, line=number)
        if line.startswith("#"):
            raise LogError("a comment: this is not a command log (a script of packets goes with probelink "
                           "--script)", path=path, line=number)
        if line not in _names():
            raise LogError(f"not a command log: {line!r} is neither a command's name nor a line of bytes",
                           path=path, line=number)
        finish()
        current = [number, line, None, None, writes]
        writes = []
    finish()
    if writes:
        # The serial link's lines with no record after them: their exchange's
        # record never came (the log was closed, or the library stopped).
        records_note = f"serial write lines from line {writes[0].line} with no record after them"
        if not records:
            raise LogError(f"holds no exchange, only {records_note}", path=path, line=writes[0].line)
        cut_short = cut_short or records_note
    if not records:
        if cut_short:
            raise LogError(f"holds no whole exchange ({cut_short})", path=path)
        raise LogError("holds no exchange", path=path)
    return CommandLog(path, tuple(records), cut_short)
