"""probelink.log: the library's pp.log read back record by record, its bytes
exactly as logged (and said to be cut where they are), bad logs refused with
LogError and the line where they go wrong."""

import json
import os
import random
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BIN_DIR, program
from probelink import log
from probelink.log import LogError


@pytest.fixture(scope="module")
def bin_dir():
    program("probelink")  # fails the test when the build is not there
    return BIN_DIR


@pytest.fixture
def library_copy(bin_dir, tmp_path):
    """A private copy of the library: its pp.log lands beside it, in tmp_path."""
    library = Path(os.environ.get("PROBELINK_LIBRARY") or bin_dir / "libprobelink.so")
    copy = tmp_path / "lib" / library.name
    copy.parent.mkdir()
    shutil.copy(library, copy)
    return copy


# What the session sends with the log on, and what each record holds of it:
# whether the logged request and reply are whole.
SESSION = [
    ("55 01 00", "get_version", True, True),
    ("55 32 00 00 10 00 00 10 00", "read_memory", True, False),  # 21 of its 22 reply bytes
    ("55 41 00 00 00 00 00 00 01 00 00", "read_large_memory", True, False),  # 21 of 267
    ("55 1F 00 00 00 00 00", "Set_Device_bypass_Info", True, True),  # 15 bytes logged where 7 are sent
    ("55 99 00", "Invalid command ID!", False, False),  # no rule, 21 of 2048 bytes, no reply line
    ("55 D6 00 00 00 00 00 00", "Target connect", True, False),  # 20 of 1000
]


def test_a_session_s_log_reads_back_as_it_was_sent_and_received(bin_dir, library_copy):
    packets = [p for p, *_ in SESSION]
    out = subprocess.run([str(bin_dir / "probelink"), "--library", str(library_copy), "--sim", "--json",
                          "55 F1 01", *packets, "55 F1 03"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr
    cli = [json.loads(line) for line in out.stdout.splitlines()]
    cli = [o for o in cli if o.get("code") not in (None, 0xF1)]
    records = log.read(library_copy.parent / "pp.log")

    assert [r.name for r in records] == [name for _, name, *_ in SESSION]
    assert [(r.request_is_whole, r.reply_is_whole) for r in records] == [(rq, rp) for _, _, rq, rp in SESSION]
    assert [r.line for r in records] == [1, 4, 7, 10, 13, 15]  # the unknown code's record has no reply line
    for r, o, packet in zip(records, cli, packets):
        sent = (bytes.fromhex(packet) + bytes(o["send"]))[:o["send"]]
        assert r.request_head == sent[:len(r.request_head)]
        assert r.code == o["code"] and r.serial_writes == ()
        if r.reply is not None:
            assert r.reply == bytes.fromhex(o["reply"])[:len(r.reply)]
    get_version, read_memory, _, bypass, unknown, _ = records
    assert (read_memory.send_length, read_memory.reply_length, len(read_memory.reply)) == (9, 22, 21)
    # The bytes the log holds past a short request's own are the request's before it, kept as logged.
    assert len(bypass.request) == 15 and bypass.request_head == bytes.fromhex(packets[3])
    assert bypass.request[7:11] == bytes.fromhex(packets[2])[7:11]
    assert (unknown.command, unknown.reply, unknown.send_length, len(unknown.request)) == (None, None, None, 21)
    assert get_version.command == "get_version"


def test_records_between_serial_write_lines_and_an_empty_reply_line():
    text = (b"get_version\n55 01 00 \n55 01 00 00 01 03 00 00 19 1C 1F 22 25 28 3A \n"
            b"expected=5 ;real=3\n"
            b"single_step\n55 25 00 00 00 \n55 25 00 00 DB \n"
            b"Invalid command ID!\n55 99 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n"
            b"Read Scatter Memory\n55 D7 00 00 00 01 00 00 00 00 00 \n\n")
    records = log.read_bytes(text).records
    assert [r.name for r in records] == ["get_version", "single_step", "Invalid command ID!", "Read Scatter Memory"]
    version, step, unknown, scatter = records
    assert step.serial_writes == (log.SerialWrite(5, 3, 4),) and version.serial_writes == ()
    # The log's get_version said 1.3.0: single_step is 3 bytes, and the 5 logged are more than it sent.
    assert (step.send_length, step.request_head, step.request_is_whole) == (3, b"\x55\x25\x00", True)
    assert unknown.reply is None and unknown.line == 8
    assert scatter.reply == b"" and not scatter.reply_is_whole


def test_the_version_dependent_lengths_wait_for_the_logs_get_version():
    text = b"single_step\n55 25 00 00 00 \n55 25 00 00 DB \n"
    (alone,) = log.read_bytes(text).records
    assert alone.send_length is None and not alone.request_is_whole
    (told,) = log.read_bytes(text, major_version=2).records
    assert told.send_length == 5 and told.request_is_whole


BAD_LOGS = {
    "empty": (b"", "holds no exchange", None),
    "binary": (bytes(range(256)), "NUL byte", 1),
    "not ASCII": ("get_version\n55 01 00 \n\u00e9t\u00e9\n".encode(), "not ASCII", 3),
    "a hex line first": (b"55 01 00 \n", "before a record's name", 1),
    "an empty line first": (b"\nget_version\n55 01 00 \n", "before a record's name", 1),
    "a name with no request line": (b"get_version\n55 01 00 \n55 01 00 00 02 \nread_memory\nstop_target\n"
                                    b"55 22 00 \n", 'the record "read_memory" has no request line', 4),
    "a name at the end": (b"get_version\n55 01 00 \n55 01 00 00 02 \nread_memory\n",
                          'the record "read_memory" has no request line', 4),
    "cut inside its last line": (b"get_version\n55 01 00 \n55 01 00 00 0", "ends inside a line", 3),
    "a script, not a log": (b"# a script\n55 01 00\n", "a comment: this is not a command log", 1),
    "text": (b"get_version\n55 01 00 \n55 01 00 00 02 \nDear diary,\n", "neither a command's name nor", 4),
    "only serial lines": (b"expected=5 ;real=3\n", "holds no exchange", 1),
    "a hex line with an odd digit": (b"get_version\n55 01 0 \n", "a line of bytes that does not parse", 2),
}


@pytest.mark.parametrize("case", BAD_LOGS, ids=str)
def test_a_bad_log_gives_a_log_error_with_its_line(case, tmp_path):
    data, words, line = BAD_LOGS[case]
    path = tmp_path / "pp.log"
    path.write_bytes(data)
    with pytest.raises(LogError) as raised:
        log.read(path)
    assert isinstance(raised.value, ValueError)
    assert words in str(raised.value) and str(path) in str(raised.value)
    assert raised.value.line == line
    if line is not None:
        assert f"line {line}" in str(raised.value)


def test_a_log_cut_in_its_last_line_keeps_the_records_before_it_when_asked():
    data = b"get_version\n55 01 00 \n55 01 00 00 02 00 00 00 19 1C 1F 22 25 28 3A \nstop_target\n55 22"
    read = log.read_bytes(data, allow_cut_short=True)
    assert [r.name for r in read.records] == ["get_version"]
    assert "the record from line 4 is left out" in read.cut_short


def test_random_damage_gives_a_log_error_or_a_reading_never_anything_else():
    good = (b"get_version\n55 01 00 \n55 01 00 00 02 00 00 00 19 1C 1F 22 25 28 3A \nexpected=9 ;real=4\n"
            b"read_memory\n55 32 00 00 10 00 00 10 00 \n55 32 00 00 0D 10 13 16 19 1C 1F 22 25 28 2B 2E 31 34 37 3A 3D \n"
            b"Invalid command ID!\n55 99 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n"
            b"Read Scatter Memory\n55 D7 00 00 00 02 00 00 00 00 00 00 00 00 00 00 10 \n55 D7 00 00 FF \n")
    rng = random.Random(1225)
    outcomes = {"read": 0, "refused": 0}
    started = time.monotonic()
    for n in range(500):
        data = bytearray(good)
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(data))
            how = rng.randrange(4)
            if how == 0:
                data[at] = rng.choice(b"0123456789ABCDEFaf \n\r\x00\xff=;xG")
            elif how == 1:
                del data[at:]
            elif how == 2:
                del data[at:at + rng.randint(1, 8)]
            else:
                data[at:at] = data[at:at + rng.randint(1, 40)]
            if not data:
                break
        try:
            log.read_bytes(bytes(data), allow_cut_short=bool(n % 2))
            outcomes["read"] += 1
        except LogError:
            outcomes["refused"] += 1
    assert outcomes["read"] > 0 and outcomes["refused"] > 0
    assert time.monotonic() - started < 60
