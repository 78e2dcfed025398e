"""probelink.commands against the library's own table and length rules.

The lengths that Python works out are compared with the library's own
(probelink-command-table --lengths runs the library's compute_lengths) over
thousands of packets: every code, counts at their limits, signed count bytes
at 0x7F and 0x80, major versions on both sides of 2, USB or not."""

from __future__ import annotations

import random
import re
import subprocess

import pytest

from conftest import SOURCE_DIR, program
from probelink import PacketRefused, commands

MAX_SEND = commands.MAX_SEND_LENGTH
MAX_REPLY = commands.MAX_REPLY_LENGTH
MAJORS = (0, 1, 2, 3, -1, 0x7F, -128)


def core_lengths(cases):
    """The library's own answer for each (packet, major, usb)."""
    lines = "".join(f"{major} {int(usb)} {packet.hex()}\n" for packet, major, usb in cases)
    done = subprocess.run([str(program("probelink-command-table")), "--lengths"], input=lines,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr
    out = done.stdout.splitlines()
    assert len(out) == len(cases)
    return out


def python_lengths(packet, major, usb):
    row = commands.by_code(packet[1]) if len(packet) > 1 else commands.by_code(0)
    try:
        send, reply = commands.lengths(packet, major, usb)
    except PacketRefused:
        return "refused"
    if row is None or row.rule == "none":
        assert (send, reply) == ((0, 5) if packet[1] == 0xF1 else (2048, 5))
        return "no_rule"
    return f"ok {send} {reply}"


def be16(v):
    return bytes([(v >> 8) & 0xFF, v & 0xFF])


def be32(v):
    return bytes([(v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF])


def put(packet, at, data):
    if len(packet) < at + len(data):
        packet += bytes(at + len(data) - len(packet))
    packet[at:at + len(data)] = data
    return packet


def edge_packets(rng):
    """Packets at the edges of each rule: counts at 0, 1 and their limits,
    signed bytes at 0x7F/0x80, scatter lists at the most entries the bounds
    allow and one more."""
    out = []
    near = (0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF)
    for row in commands.COMMANDS:
        c = row.code
        base = lambda n=16: bytearray([0x55, c] + [rng.randrange(256) for _ in range(n - 2)])
        for k in row.signed_counts:
            for v in (0x00, 0x01, 0x7E, 0x7F, 0x80, 0x81, 0xFF):
                out.append(put(base(), k, bytes([v])))
        if row.rule == "read_register":
            for a in (0, 1, 0x7F, 0x80):
                for b in (0, 1, 0x7F, 0x80):
                    p = base()
                    p[3], p[5] = a, b
                    out.append(p)
        for at in {"cfg_fpga": (2,), "cfg_can": (3,), "write_large_memory": (9,), "read_large_memory": (8,),
                   "tag_ram": (6,), "download": (11,), "inport": (9, 11)}.get(row.rule, ()):
            limit = MAX_SEND - row.send.constant
            for v in near + (limit - 3, limit - 1, limit, limit + 1, MAX_REPLY - row.reply.constant,
                             MAX_REPLY - row.reply.constant + 1):
                if 0 <= v <= 0xFFFF:
                    out.append(put(base(), at, be16(v)))
        if row.rule in ("inport", "outport"):
            for count in (0, 1, 2, 0x100, 0x7FFF, 0xFFFF):
                for times in (0, 1, 2, 0xFF):
                    p = put(base(), 6, be16(count))
                    p[8] = times
                    m = count * times
                    if row.rule == "outport" and m + 14 <= MAX_SEND:
                        # the two block counts behind the m bytes
                        p = put(p, 9 + m, be16(rng.choice(near)) + be16(rng.choice(near)))
                    out.append(p)
        if row.rule in ("read_scatter_memory", "write_scatter_memory", "scatter_by_count"):
            most = (MAX_SEND - row.send.constant) // max(row.send.per_entry, 1)
            for n in (0, 1, 2, 3, most - 1, most, most + 1, 0x7FFFFFFF, 0xFFFFFFFF):
                p = put(base(), 2, be32(n))
                if row.rule != "scatter_by_count" and n <= most:
                    size = row.send.per_entry * n + row.send.constant
                    p = put(p, size - 1, b"\0")
                    for i in range(min(n, 40)):
                        length = rng.choice((0, 1, 4, 100, 0x1000, 0xFFFF, 0x10000, 0xFFFFFFFF))
                        p[14 + 12 * i:18 + 12 * i] = be32(length)
                out.append(p)
    return out


def random_packets(rng, count):
    codes = [row.code for row in commands.COMMANDS]
    out = []
    for _ in range(count):
        code = rng.choice(codes) if rng.random() < 0.8 else rng.randrange(256)
        marker = 0x55 if rng.random() < 0.7 else rng.randrange(0x55, 0x65)
        n = rng.choice((2, 3, 5, 8, 12, 16, 32, 64, 200))
        body = [rng.choice((0, 0x7F, 0x80, 0xFF)) if rng.random() < 0.3 else rng.randrange(256) for _ in range(n)]
        out.append(bytearray([marker, code] + body))
    return out


def test_python_and_the_library_work_out_the_same_lengths():
    rng = random.Random(20261225)
    cases = []
    for packet in edge_packets(rng) + random_packets(rng, 4000):
        contexts = {(rng.choice(MAJORS), rng.random() < 0.5) for _ in range(2)}
        if commands.by_code(packet[1]) is not None and commands.by_code(packet[1]).rule in ("single_step", "download"):
            contexts = {(m, u) for m in MAJORS for u in (False, True)}
        cases += [(bytes(packet), m, u) for m, u in sorted(contexts)]
    # every code, with a short and a long packet
    for code in range(256):
        cases += [(bytes([0x55, code, 0]), 0, False), (bytes([0x64, code]) + bytes(range(40)), 2, True)]
    core = core_lengths(cases)
    wrong = [(p.hex(" ")[:80], m, u, c, py) for (p, m, u), c in zip(cases, core)
             if (py := python_lengths(p, m, u)) != c]
    assert not wrong, f"{len(wrong)} of {len(cases)} differ, e.g. {wrong[:5]}"
    # The cases reach every kind of answer.
    assert {"refused", "no_rule"} <= set(core) and sum(c.startswith("ok") for c in core) > 1000


@pytest.mark.parametrize("packet, major, usb, expected", [
    ("55 01 00", 0, False, (3, 15)),
    ("55 25 00", 1, False, (3, 5)),          # single_step before version 2
    ("55 25 00", 2, False, (5, 5)),
    ("55 25 00", -1, False, (3, 5)),         # a major byte of 0xFF is -1
    ("55 D3 00 00 00 00 00 00 00 00 00 00 04", 1, False, (17, 6)),  # a download block of 4 bytes
    ("55 D3 00 00 00 00 00 00 00 00 00 00 04", 2, False, (20, 6)),
    ("55 D3 00 00 00 00 00 00 00 00 00 00 04", 1, True, (20, 6)),   # + 3 on USB
    ("55 D4 00 00 00 00 00 00 00 00 00 00 04", 0, True, (20, 6)),
    ("55 32 00 00 10 00 00 7F 00", 0, False, (9, 133)),
    ("55 F1 01", 0, False, (0, 5)),          # LOG_control: answered by the library
    ("55 99 00", 0, False, (2048, 5)),       # a code without a row
    ("20 32 00 00 10 00 00 08 00", 0, False, (2048, 5)),  # no frame marker
])
def test_lengths(packet, major, usb, expected):
    assert commands.lengths(bytes.fromhex(packet), major, usb) == expected


@pytest.mark.parametrize("packet, why", [
    ("55 32 00 00 10 00 00 80 00", "byte 7 (0x80) is a count of 0x80 or more"),
    ("55 30 00 80 00 00 00 00", "byte 3 (0x80)"),
    ("55 30 00 00 00 03 00 00", "reply length its header asks for, -2,"),  # 4 × (0 − 3) + 10
    ("55 DF 00 00 00 00 00 00 00 FF FF 00 00", "send length its header asks for, 589829,"),
    ("55 D7 00 00 00 01 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 00", "reply length its header asks for"),
    ("55 D7 FF FF FF FF", "entries ask for a send length"),
    ("00 78 78 00", "connect or disconnect"),
    ("01", "connect or disconnect"),
    ("", "empty"),
])
def test_refused(packet, why):
    with pytest.raises(PacketRefused) as refused:
        commands.lengths(bytes.fromhex(packet))
    assert why in refused.value.reason
    assert refused.value.result is None


@pytest.mark.parametrize("packet, refused", [
    ("55 32 00 00 10 00 00 08 00", None),
    ("55 32 00 00 10 00 00 08", "8 bytes, shorter than its send length of 9"),
    ("55 32 00 00 10 00 00 08 00 FF FF", None),  # longer: the library sends the first 9
    ("55 01", "2 bytes, shorter than its send length of 3"),
    ("55 99 00", None),                          # no length rule: sent as 2048 bytes, zeros behind
    ("20 01", None),
    ("55 F1 03", None),
    ("55 02 07 FB", "4 bytes, shorter than its send length of 2048"),  # a rule that comes to 2048
])
def test_check_refuses_a_packet_shorter_than_its_send_length(packet, refused):
    data = bytes.fromhex(packet)
    if refused is None:
        commands.check(data)
    else:
        with pytest.raises(PacketRefused, match=refused):
            commands.check(data)


def test_check_refuses_a_packet_longer_than_the_longest():
    with pytest.raises(PacketRefused, match="longer than the longest"):
        commands.check(b"\x55\x99" + bytes(MAX_SEND))


def test_the_table_is_the_readme_table():
    text = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    table = text.split("<!-- command table: generated by probelink-command-table, do not edit -->")[1]
    table = table.split("<!-- end of the command table -->")[0]
    rows = [line for line in table.splitlines() if re.match(r"\| 0x", line)]
    assert len(rows) == len(commands.COMMANDS)
    for line, command in zip(rows, commands.COMMANDS):
        code, name, send, reply = [cell.strip() for cell in line.strip("|").split(" | ")]
        assert int(code, 16) == command.code
        assert name == (f'"{command.name}"' if command.name else "(none)")
        assert (send, reply) == (command.send.text, command.reply.text)
    assert commands.by_code(0x32).name == "read_memory" and commands.by_code(0x99) is None
