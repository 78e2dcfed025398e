"""probelink.capture: captures of the recording proxy and the USB recorder
read back as the exchanges that were sent and received, faults marked as the
dissector marks them, and bad files refused with CaptureError."""

import json
import os
import random
import selectors
import shutil
import signal
import struct
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BIN_DIR, SOURCE_DIR, program
from probelink import capture
from probelink.capture import CaptureError

DATA = Path(__file__).parent / "data"


# ---- the build -----------------------------------------------------------


@pytest.fixture(scope="module")
def bin_dir():
    program("probelink-sim")  # fails the test when the build is not there
    return BIN_DIR


def _dissector():
    d = BIN_DIR.parent / "dissector" / "probelink.lua"
    return d if d.exists() else None


class Program:
    """A tool of the build, started with its output read until it names its
    connect text; ended (SIGINT, then SIGKILL) by stop() or at the test's end."""

    def __init__(self, args, env=None):
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.output = b""

    def wait_for(self, text: bytes, seconds=10.0) -> bytes:
        """The first output line that holds `text`."""
        deadline = time.monotonic() + seconds
        with selectors.DefaultSelector() as sel:
            sel.register(self.process.stdout, selectors.EVENT_READ)
            while True:
                for line in self.output.splitlines():
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None and not sel.select(0):
                    raise AssertionError(f"{self.process.args[0]} never said {text!r}: {self.output!r}")
                if sel.select(left):
                    chunk = os.read(self.process.stdout.fileno(), 4096)
                    if not chunk:
                        self.process.wait(5)
                        continue
                    self.output += chunk

    def connect_text(self) -> str:
        line = self.wait_for(b'(connect text "')
        return line.split(b'(connect text "')[1].split(b'"')[0].decode()

    def stop(self):
        if self.process.stdout.closed:
            return self.process.returncode
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        rest = self.process.stdout.read()
        self.output += rest or b""
        self.process.stdout.close()
        return self.process.returncode


@pytest.fixture
def programs():
    started = []

    def start(*args, env=None):
        p = Program([str(a) for a in args], env)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def run_cli(bin_dir, *args, env=None):
    """probelink --json: its exchange objects (connect and summary apart)."""
    out = subprocess.run([str(bin_dir / "probelink"), "--json", *map(str, args)], capture_output=True, text=True,
                         timeout=60, env=env)
    objects = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    assert objects and "summary" in objects[-1], out.stdout + out.stderr
    return [o for o in objects[:-1] if o.get("command") != "connect"], out


def padded(packet_hex: str, send: int) -> bytes:
    """What the CLI sends for a packet: padded with zeros or cut to its send length."""
    b = bytes.fromhex(packet_hex)
    return (b + bytes(max(0, send - len(b))))[:send]


# A session with a command of each kind of length rule, version-dependent
# ones (single_step, the download blocks) included, and a code the table does
# not have.
SESSION = [
    "55 01 00",
    "55 32 00 00 10 00 00 10 00",
    "55 41 00 00 00 00 00 00 01 00 00",
    "55 25 00 00 00",
    "55 40 00 00 10 00 00 00 00 00 04 00 11 22 33 44",
    "55 D3 00 00 00 00 55 00 00 00 00 00 04 01 02 03 04 00 00 00",
    "55 D3 00 00 00 00 01 00 00 00 00 00 04 05 06 07 08 00 00 00",
    "55 D3 00 00 00 00 AA 00 00 00 00 00 04 09 0A 0B 0C 00 00 00",
    "55 99 00",
    "55 30 00 04 00 01 00 00",
]


def check_read_back(conversation, cli_exchanges):
    """The capture's exchanges are the CLI's, byte for byte, then its disconnect byte."""
    assert conversation.version == (2, 0, 0)
    assert all(o["result"] == 0 for o in cli_exchanges)
    # The download's middle block is answered by the library, not on the link.
    assert [o["reply_from"] for o in cli_exchanges].count("library") == 1
    framed = conversation.exchanges
    assert [e.name for e in framed[:-1]] == [o["command"] if o["command"] != "command" else f"command 0x{o['code']:02X}"
                                            for o in cli_exchanges]
    for e, o, packet in zip(framed, cli_exchanges, SESSION):
        assert e.request == padded(packet, o["send"])
        assert e.code == o["code"]
        assert e.faults == ()
        if o["reply_from"] == "library":  # a download's middle block: no reply on the link
            assert not e.expects_reply and e.reply == b"" and e.reply_ns is None
        else:
            assert e.reply == bytes.fromhex(o["reply"])
            assert e.reply_length == o["reply_length"] and e.complete
            assert 0 <= e.seconds < 5 and e.reply_frame > e.request_frame
    assert framed[-1].name == "disconnect byte" and framed[-1].request == b"\x01"
    assert conversation.end == "front-end" and conversation.unframed == b"" and conversation.stray == b""


def test_a_proxied_session_reads_back_as_it_was_sent_and_received(bin_dir, programs, tmp_path):
    probe = programs(bin_dir / "probelink-sim", "--port", "0")
    target = probe.connect_text()[2:]
    record = tmp_path / "session.pcapng"
    proxy = programs(bin_dir / "probelink-serve", "--proxy", target, "--listen", "127.0.0.1:0", "--record", record)
    text = proxy.connect_text()
    first, _ = run_cli(bin_dir, "--connect", text, *SESSION)
    second, _ = run_cli(bin_dir, "--connect", text, "55 01 00", "55 22 00")
    assert proxy.stop() == 0

    cap = capture.read_capture(record)
    assert not cap.serial and not cap.usb and cap.cut_short == ""
    assert cap.comments[1] == f"TCP: the probe at {target}"
    one, two = cap.conversations
    check_read_back(one, first)
    assert [e.command for e in one.exchanges] == [
        "get_version", "read_memory", "read_large_memory", "single_step", "write_large_memory",
        "Download application", "Download application", "Download application", None, "read_register", None]
    assert [e.name for e in two.exchanges] == ["get_version", "stop_target", "disconnect byte"]
    assert two.exchanges[1].reply == bytes.fromhex(second[1]["reply"])
    assert one.client != two.client and one.server == two.server == "192.0.2.2:700"
    # Times run forward, within the conversation and from one to the next.
    times = [e.request_ns for c in (one, two) for e in c.exchanges]
    assert times == sorted(times)
    assert capture.read(record) == list(cap.conversations)


def test_a_probe_of_version_1_frames_single_step_in_3_bytes(bin_dir, programs, tmp_path):
    probe = programs(bin_dir / "probelink-sim", "--port", "0", "--probe-version", "1.3.0")
    record = tmp_path / "v1.pcapng"
    proxy = programs(bin_dir / "probelink-serve", "--proxy", probe.connect_text()[2:], "--listen", "127.0.0.1:0",
                     "--record", record)
    cli, _ = run_cli(bin_dir, "--connect", proxy.connect_text(), "55 01 00", "55 25 00 00 00", "55 22 00")
    proxy.stop()
    (conversation,) = capture.read(record)
    assert conversation.version == (1, 3, 0)
    step = conversation.exchanges[1]
    assert (step.name, step.request, step.send_length) == ("single_step", b"\x55\x25\x00", 3)
    assert step.reply == bytes.fromhex(cli[1]["reply"]) and step.faults == ()
    assert conversation.exchanges[2].name == "stop_target"


def test_a_serial_session_through_the_serial_proxy_reads_back_as_it_was_sent_and_received(bin_dir, programs,
                                                                                           tmp_path):
    probe = programs(bin_dir / "probelink-sim", "--port", "0", "--serial")
    device = probe.wait_for(b"serial line /dev/").split(b"serial line ")[1].split(b" ")[0].decode()
    record = tmp_path / "serial.pcapng"
    proxy = programs(bin_dir / "probelink-serve", "--proxy-serial", device, "--record", record)
    line = proxy.wait_for(b"on the line /dev/").split(b"on the line ")[1].split(b" ")[0].decode()
    packets = ["55 01 00", "55 F0 00 00 00 00 00", "55 32 00 00 10 00 00 10 00"]
    cli, out = run_cli(bin_dir, "--connect", "COM5,115200", *packets, env=dict(os.environ, PROBELINK_COM5=line))
    assert all(o["result"] == 0 for o in cli), out.stdout + out.stderr
    assert proxy.stop() == 0
    cap = capture.read_capture(record)
    assert cap.serial and cap.comments[0].startswith(f"serial line: the probe's device {device} at 115200 baud")
    (conversation,) = cap.conversations
    framed = conversation.exchanges
    assert [e.name for e in framed] == ["connect byte", "get_version", "service line", "set_connect", "read_memory",
                                        "disconnect byte"]
    by_name = {e.name: e for e in framed}
    for packet, o in zip(packets, cli):
        e = by_name[o["command"]]
        assert (e.request, e.reply, e.faults) == (padded(packet, o["send"]), bytes.fromhex(o["reply"]), ())
    assert by_name["service line"].reply == b"/home/drovant\n"
    assert conversation.notes[0] == "serial line opened"


@pytest.mark.parametrize("recorder", ["the USB recorder", "probelink-serve --record"])
def test_a_usb_recording_reads_back_as_it_was_sent_and_received(recorder, bin_dir, programs, tmp_path):
    """The test USB driver stands as the probe maker's, in front of
    probelink-sim; the recording USB driver records the library's calls, or
    probelink-serve records the calls it serves to the remote driver."""
    driver = bin_dir / "test_usb_driver_full.so"
    recording = bin_dir / "probelink_usb_recorder.so"
    remote = bin_dir / "probelink_remote_usb.so"
    for needed in (driver, recording, remote):
        if not needed.exists():
            pytest.fail(f"{needed} is missing from the build")
    probe = programs(bin_dir / "probelink-sim", "--port", "0")
    port = probe.connect_text().rsplit(":", 1)[1]
    shutil.copy(driver, tmp_path / driver.name)
    (tmp_path / "test-driver.txt").write_text(f"probe=127.0.0.1:{port}\n")
    record = tmp_path / "usb.pcapng"
    if recorder == "the USB recorder":
        env = dict(os.environ, PROBELINK_USB_DRIVER=str(recording),
                   PROBELINK_USB_RECORD_DRIVER=str(tmp_path / driver.name), PROBELINK_USB_RECORD=str(record))
        server = None
    else:
        server = programs(bin_dir / "probelink-serve", "--listen", "127.0.0.1:0", "--record", record,
                          env=dict(os.environ, PROBELINK_USB_DRIVER=str(tmp_path / driver.name)))
        address = server.wait_for(b"serving the USB driver on ").rsplit(b" ", 1)[1].decode()
        env = dict(os.environ, PROBELINK_USB_DRIVER=str(remote), PROBELINK_REMOTE_USB_SERVER=address)
    packets = ["55 01 00", "55 32 00 00 10 00 00 08 00", "55 25 00 00 00"]
    cli, out = run_cli(bin_dir, "--connect", "USB", *packets, env=env)
    assert all(o["result"] == 0 for o in cli), out.stdout + out.stderr
    if server is not None:
        assert server.stop() == 0
    cap = capture.read_capture(record)
    assert cap.usb and cap.comments[0].startswith("USB: the probe's driver ")
    (conversation,) = cap.conversations
    assert conversation.notes[0].startswith("IsUsbConnected ")
    assert [e.request for e in conversation.exchanges] == [padded(p, o["send"]) for p, o in zip(packets, cli)]
    assert [e.reply for e in conversation.exchanges] == [bytes.fromhex(o["reply"]) for o in cli]
    assert all(e.faults == () for e in conversation.exchanges)


# ---- faults, as the dissector marks them --------------------------------


def pcapng(conversations, comments=("a capture made by the tests",)):
    """A capture as the recorder writes one: raw IPv4, nanosecond times, each
    conversation a list of (from_client, bytes) between 192.0.2.1 and port
    700, opened and closed as the proxy records them, the front-end's
    disconnect byte last; each piece its own segment, 1 ms apart."""

    def option(code, value):
        return struct.pack("<HH", code, len(value)) + value + bytes(-len(value) % 4)

    def block(kind, body):
        return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)

    shb = struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1) + b"".join(option(1, c.encode()) for c in comments)
    out = block(0x0A0D0D0A, shb + option(0, b""))
    out += block(1, struct.pack("<HHI", 101, 0, 0) + option(9, b"\x09") + option(0, b""))
    t = 1_700_000_000_000_000_000
    for n, pieces in enumerate(conversations):
        port = 50000 + n
        seq = [0x10000000, 0x20000000]

        def segment(from_client, flags, payload=b""):
            nonlocal t
            t += 1_000_000
            src, dst = (0xC0000201, 0xC0000202) if from_client else (0xC0000202, 0xC0000201)
            sport, dport = (port, 700) if from_client else (700, port)
            s = seq[0 if from_client else 1]
            ack = seq[1 if from_client else 0]
            tcp = struct.pack(">HHIIBBHHH", sport, dport, s, ack, 5 << 4, flags, 65535, 0, 0) + payload
            ip = struct.pack(">BBHHHBBHII", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0, src, dst) + tcp
            seq[0 if from_client else 1] = (s + len(payload) + (1 if flags & 0x03 else 0)) & 0xFFFFFFFF
            return block(6, struct.pack("<IIIII", 0, t >> 32, t & 0xFFFFFFFF, len(ip), len(ip)) + ip
                         + bytes(-len(ip) % 4))

        out += segment(True, 0x02) + segment(False, 0x12) + segment(True, 0x10)
        for from_client, payload in list(pieces) + [(True, b"\x01")]:
            out += segment(from_client, 0x18, payload)
        out += segment(True, 0x11) + segment(False, 0x11)
    return out


V = bytes.fromhex("55 01 00")
V_REPLY = bytes.fromhex("55 01 00 00 02 00 00 00 19 1C 1F 22 25 28 3A")
READ = bytes.fromhex("55 32 00 00 10 00 00 04 00")  # a read_memory of 4 bytes: a reply of 10
READ_REPLY = bytes.fromhex("55 32 00 00 01 02 03 04 05 06")
STOP = bytes.fromhex("55 22 00")
STOP_REPLY = bytes.fromhex("55 22 00 00 DE")

# Each case: the conversation's pieces (the front-end's disconnect byte goes
# after them), and the faults' kinds on each exchange, the disconnect byte's
# included (then the conversation's own, for stray bytes before any request).
FAULT_CASES = {
    "clean": ([(True, V), (False, V_REPLY), (True, READ), (False, READ_REPLY[:3]), (False, READ_REPLY[3:])],
              [(), (), ()], ()),
    "late reply": ([(True, V), (False, V_REPLY), (True, READ), (True, STOP), (False, READ_REPLY),
                    (False, STOP_REPLY)],
                   [(), ("late reply",), (), ()], ()),
    "unanswered": ([(True, V), (False, V_REPLY), (True, READ), (True, STOP), (False, STOP_REPLY)],
                   [(), ("unanswered",), (), ()], ()),
    "short reply, its rest late": ([(True, V), (False, V_REPLY), (True, READ), (False, READ_REPLY[:4]),
                                    (True, STOP), (False, READ_REPLY[4:]), (False, STOP_REPLY)],
                                   [(), ("short reply", "late reply"), (), ()], ()),
    "stray bytes past a reply": ([(True, V), (False, V_REPLY + b"\x00\x11"), (True, STOP), (False, STOP_REPLY)],
                                 [("stray bytes",), (), ()], ()),
    "stray bytes before any request": ([(False, b"\x00\x01\x02"), (True, V), (False, V_REPLY)], [(), ()],
                                       ("stray bytes",)),
    "wrong code": ([(True, V), (False, V_REPLY), (True, READ), (False, b"\x55\x31" + READ_REPLY[2:])],
                   [(), ("wrong code",), ()], ()),
    "bad marker": ([(True, V), (False, V_REPLY), (True, STOP), (False, b"\x20" + STOP_REPLY[1:])],
                   [(), ("bad marker",), ()], ()),
    "a header the rules refuse": ([(True, V), (False, V_REPLY), (True, bytes.fromhex("55 32 00 00 10 00 00 80 00"))],
                                  [(), ("bad header",), ()], ()),
}

# Compared with the dissector only: a late reply given up twice, its first
# part after one request and its rest after the next (each part names the
# request it came after).
GIVEN_UP_TWICE = [(True, V), (False, V_REPLY), (True, READ), (True, STOP), (False, READ_REPLY[:4]), (True, V),
                  (False, READ_REPLY[4:]), (False, STOP_REPLY), (False, V_REPLY)]


@pytest.mark.parametrize("case", FAULT_CASES, ids=str)
def test_faults_are_marked_on_their_exchange(case, tmp_path):
    pieces, kinds, conversation_kinds = FAULT_CASES[case]
    path = tmp_path / "faults.pcapng"
    path.write_bytes(pcapng([pieces]))
    (conversation,) = capture.read(path)
    assert [e.fault_kinds() for e in conversation.exchanges] == kinds
    assert tuple(f.kind for f in conversation.faults) == conversation_kinds
    # Every reply byte that came is somewhere: a reply, stray bytes after one, or the conversation's.
    sent_by_probe = b"".join(p for c, p in pieces if not c)
    assert sum(len(e.reply) + len(e.stray) for e in conversation.exchanges) + len(conversation.stray) == \
        len(sent_by_probe)


def test_a_late_reply_stays_with_its_own_request():
    (conversation,) = capture.read_bytes(pcapng([FAULT_CASES["late reply"][0]])).conversations
    _, read, stop, _ = conversation.exchanges
    assert read.reply == READ_REPLY and stop.reply == STOP_REPLY
    assert read.late and read.faults[0].frames == (read.reply_frame,)
    assert str(read.faults[0]) == (f"the front-end sent its next request in frame {stop.request_frame} first; "
                                   "the library drops this reply")


def test_a_usb_capture_is_framed_with_the_usb_link_s_lengths(tmp_path):
    """On USB a download block has its 3 extra bytes whatever the version,
    and the library awaits a reply to every block; the capture's comment says
    which link it is."""
    v1 = bytes.fromhex("55 01 00 00 01 03 05 00 19 1C 1F 22 25 28 3A")  # 1.3.5: newer than 1.3.1, major 1
    first = bytes.fromhex("55 D3 00 00 00 00 55 00 00 00 00 00 04 01 02 03 04 00 00 00")
    middle = bytes.fromhex("55 D3 00 00 00 00 01 00 00 00 00 00 04 05 06 07 08 00 00 00")
    done = bytes.fromhex("55 D3 00 00 00 2D")
    pieces = [(True, V), (False, v1), (True, first), (False, done), (True, middle), (False, done)]
    usb = capture.read_bytes(pcapng([pieces], comments=("USB: the probe's driver under test",)))
    assert usb.usb
    (conversation,) = usb.conversations
    assert [(e.name, e.send_length, e.reply, e.faults) for e in conversation.exchanges] == [
        ("get_version", 3, v1, ()), ("Download application", 20, done, ()), ("Download application", 20, done, ()),
        ("disconnect byte", 1, b"", ())]
    # On TCP the same version sends 17 bytes a block, and a middle block gets no reply.
    tcp = capture.read_bytes(pcapng([[(True, V), (False, v1), (True, first[:17]), (False, done),
                                      (True, middle[:17])]])).conversations[0]
    assert [(e.send_length, e.expects_reply) for e in tcp.exchanges[1:3]] == [(17, True), (17, False)]
    # The dissector with its "USB capture" setting frames it the same way:
    # each block's reply is its own, nothing stray.
    dissector = _dissector()
    if dissector is None or shutil.which("tshark") is None:
        pytest.skip("needs tshark and the built dissector")
    path = tmp_path / "usb.pcapng"
    path.write_bytes(pcapng([pieces], comments=("USB: the probe's driver under test",)))
    assert tshark_faults(path, dissector, "probelink.usb:TRUE") == capture_faults(capture.read(path))


def tshark_faults(path, dissector, *prefs):
    """(frame, text) of every fault tshark shows with the dissector (its
    settings `prefs`, "name:value"), and the reply frame of each request frame."""
    settings = [a for p in prefs for a in ("-o", p)]
    out = subprocess.run(["tshark", "-2", "-X", f"lua_script:{dissector}", *settings, "-r", str(path), "-T", "fields",
                          "-E", "occurrence=a", "-E", "aggregator=~", "-E", "separator=|", "-e", "frame.number",
                          "-e", "probelink.bad_reply", "-e", "probelink.unanswered", "-e", "probelink.late",
                          "-e", "probelink.reply_in"],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    faults, replies = set(), {}
    for line in out.splitlines():
        frame, *fields, reply_in = line.split("|")
        faults.update((int(frame), t) for f in fields for t in f.split("~") if t)
        if reply_in:
            replies[int(frame)] = [int(r) for r in reply_in.split("~")]
    return faults, replies


def capture_faults(conversations):
    faults, replies = set(), {}
    for c in conversations:
        for f in c.faults:
            faults.update((frame, str(f)) for frame in f.frames)
        for e in c.exchanges:
            for f in e.faults:
                faults.update((frame, str(f)) for frame in f.frames)
            if e.reply_frame is not None:
                replies.setdefault(e.request_frame, []).append(e.reply_frame)
    return faults, replies


CORPUS = SOURCE_DIR / "fuzz" / "corpus" / "capture_reader"  # the C++ reader's fuzz seeds: real recordings
RECORDINGS = [DATA / "chaos.pcapng", CORPUS / "demo_session.pcapng", CORPUS / "serial_session.pcapng"]


@pytest.mark.parametrize("name", [p.name for p in RECORDINGS] + ["the fault cases"])
def test_the_faults_are_those_the_dissector_shows(name, tmp_path):
    """The same faults, in the same words and frames, and the same request to
    reply links, as tshark shows with the project's dissector. chaos.pcapng:
    a session through the proxy against probelink-sim --chaos; the fault
    cases above, each a conversation of one capture."""
    dissector = _dissector()
    if dissector is None or shutil.which("tshark") is None:
        pytest.skip("needs tshark and the built dissector")
    if name == "the fault cases":
        path = tmp_path / "cases.pcapng"
        path.write_bytes(pcapng([pieces for pieces, _, _ in FAULT_CASES.values()] + [GIVEN_UP_TWICE]))
    else:
        path = next(p for p in RECORDINGS if p.name == name)
        if not path.exists():
            pytest.skip(f"no {path}")
    theirs = tshark_faults(path, dissector)
    mine = capture_faults(capture.read(path))
    assert mine == theirs


# Requests and their replies for random conversations: the reply as the probe
# should send it ("" for none).
RANDOM_REQUESTS = [
    (V, V_REPLY),
    (V, bytes.fromhex("55 01 00 00 01 03 05 00 19 1C 1F 22 25 28 3A")),  # version 1.3.5
    (READ, READ_REPLY),
    (STOP, STOP_REPLY),
    (bytes.fromhex("55 25 00 00 00"), bytes.fromhex("55 25 00 00 DB")),  # single_step: 3 or 5 bytes
    (bytes.fromhex("55 D3 00 00 00 00 55 00 00 00 00 00 01 07 00 00 00"), bytes.fromhex("55 D3 00 00 00 2D")),
    (bytes.fromhex("55 D3 00 00 00 00 01 00 00 00 00 00 01 07 00 00 00"), bytes.fromhex("55 D3 00 00 00 2D")),
    (bytes.fromhex("55 99 00") + bytes(2045), bytes.fromhex("55 99 00 00 67")),
    (bytes.fromhex("55 32 00 00 10 00 00 80 00"), b""),  # refused: nothing sent, nothing answered
    (b"\x01", b""),
]


def random_conversation(rng):
    """Requests, some split; replies missing, short, too long, with a wrong
    code or marker, in pieces, or held back until after the next request."""
    pieces, held = [], []
    for _ in range(rng.randint(1, 12)):
        request, reply = rng.choice(RANDOM_REQUESTS)
        if rng.random() < 0.2 and len(request) > 2:
            k = rng.randrange(1, len(request))
            pieces += [(True, request[:k]), (True, request[k:])]
        else:
            pieces.append((True, request))
        pieces += held
        held = []
        if not reply:
            if rng.random() < 0.1:
                pieces.append((False, bytes([rng.randrange(256)])))
            continue
        r = rng.random()
        if r < 0.1:
            continue
        if r < 0.2:
            reply = reply[:rng.randrange(1, len(reply))]
        elif r < 0.3:
            reply += bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
        elif r < 0.35:
            reply = reply[:1] + bytes([reply[1] ^ 0x10]) + reply[2:]
        elif r < 0.4:
            reply = b"\x20" + reply[1:]
        k = rng.randrange(1, len(reply)) if len(reply) > 1 and rng.random() < 0.3 else len(reply)
        parts = [(False, reply[:k])] + ([(False, reply[k:])] if k < len(reply) else [])
        if rng.random() < 0.15:
            held = parts
        else:
            pieces += parts
    return pieces + held


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_conversations_are_framed_and_marked_as_the_dissector_does(seed, tmp_path):
    dissector = _dissector()
    if dissector is None or shutil.which("tshark") is None:
        pytest.skip("needs tshark and the built dissector")
    rng = random.Random(seed)
    path = tmp_path / "random.pcapng"
    path.write_bytes(pcapng([random_conversation(rng) for _ in range(40)]))
    conversations = capture.read(path)
    (their_faults, their_replies) = tshark_faults(path, dissector)
    (my_faults, my_replies) = capture_faults(conversations)
    assert my_replies == their_replies
    assert my_faults == their_faults
    # Here a late reply names the request that came before it.
    for c in conversations:
        for e in c.exchanges:
            for f in e.faults:
                if f.kind == "late reply":
                    given_up = int(str(f).split("in frame ")[1].split(" ")[0])
                    assert e.request_frame < given_up < min(f.frames)


def test_the_recorded_serial_session_is_framed_with_the_serial_line_s_requests():
    cap = capture.read_capture(CORPUS / "serial_session.pcapng")
    assert cap.serial
    (conversation,) = cap.conversations
    assert [e.name for e in conversation.exchanges] == ["connect byte", "get_version", "service line",
                                                        "set_connect", "read_memory", "disconnect byte"]
    line = conversation.exchanges[2]
    assert line.request == line.reply == b"/home/drovant\n" and line.faults == ()


def test_the_chaos_fixture_holds_faults_of_many_kinds():
    kinds = {f.kind for c in capture.read(DATA / "chaos.pcapng") for e in c.exchanges for f in e.faults}
    assert {"late reply", "unanswered", "stray bytes", "short reply"} <= kinds


# ---- bad files -----------------------------------------------------------


GOOD = pcapng([FAULT_CASES["clean"][0], FAULT_CASES["late reply"][0]])


def _without_packet(data, n):
    """`data` without its n-th packet block (from 0)."""
    at, seen = 0, -1
    while at < len(data):
        kind, total = struct.unpack_from("<II", data, at)
        if kind == 6:
            seen += 1
            if seen == n:
                return data[:at] + data[at + total:]
        at += total
    raise AssertionError("no such packet")


BAD_FILES = {
    "empty": (b"", "not a pcapng file", 0),
    "text": (b"this is not a capture\n", "not a pcapng file", 0),
    "a pcap file, not pcapng": (bytes.fromhex("d4c3b2a1 0200 0400") + bytes(16), "not a pcapng file", 0),
    "cut inside its first block": (GOOD[:20], "cut short at byte 0", 0),
    "cut inside a later block": (GOOD[:300], "cut short at byte", None),
    "a wrong byte-order magic": (GOOD[:8] + b"\x00\x00\x00\x00" + GOOD[12:], "wrong byte-order magic", 0),
    "two block lengths that differ": (GOOD[:-4] + b"\x00\x00\x00\x00", "two lengths differ", None),
    "a block length not a multiple of 4": (GOOD[:4] + struct.pack("<I", 30) + GOOD[8:], "wrong length (30)", 0),
    "bytes of a stream missing": (_without_packet(GOOD, 4), "are missing from the capture", None),
}


@pytest.mark.parametrize("case", BAD_FILES, ids=str)
def test_a_bad_file_gives_a_capture_error_that_says_where(case, tmp_path):
    data, words, offset = BAD_FILES[case]
    path = tmp_path / "bad.pcapng"
    path.write_bytes(data)
    with pytest.raises(CaptureError) as raised:
        capture.read(path)
    assert isinstance(raised.value, ValueError)
    assert words in str(raised.value) and str(path) in str(raised.value)
    if offset is not None:
        assert raised.value.offset == offset
    if "missing" in words:
        assert raised.value.frame is not None and f"packet {raised.value.frame}" in str(raised.value)


def test_a_capture_cut_by_a_killed_recorder_is_read_up_to_its_last_whole_block_when_asked(tmp_path):
    path = tmp_path / "cut.pcapng"
    path.write_bytes(GOOD[:-30])
    with pytest.raises(CaptureError, match="cut short"):
        capture.read(path)
    cap = capture.read_capture(path, allow_cut_short=True)
    assert "the capture ends inside a block at byte" in cap.cut_short
    whole = capture.read_bytes(GOOD).conversations
    assert cap.conversations[0] == whole[0]
    assert [e.request for e in cap.conversations[1].exchanges] == [e.request for e in whole[1].exchanges]


def test_a_capture_with_no_packets_has_no_conversations():
    assert capture.read_bytes(pcapng([])).conversations == ()


def test_random_damage_gives_a_capture_error_or_a_reading_never_anything_else():
    """Bytes flipped, cut, doubled and inserted in real captures: the reader
    reads what it can or raises CaptureError, never another exception, and
    never hangs."""
    seeds = [GOOD] + [p.read_bytes() for p in RECORDINGS + [CORPUS / "cut_short.pcapng"] if p.exists()]
    rng = random.Random(20261225)
    started = time.monotonic()
    outcomes = {"read": 0, "refused": 0}
    for n in range(400):
        data = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(data))
            how = rng.randrange(5)
            if how == 0:
                data[at] = rng.randrange(256)
            elif how == 1:
                del data[at:]
            elif how == 2:
                data[at:at] = data[at:at + rng.randint(1, 64)]
            elif how == 3:
                data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            else:
                struct.pack_into("<I", data, min(at, len(data) - 4) & ~3, rng.choice([0, 12, 0xFFFFFFFF, 1 << 20]))
            if not data:
                break
        try:
            capture.read_bytes(bytes(data), allow_cut_short=bool(n % 2))
            outcomes["read"] += 1
        except CaptureError:
            outcomes["refused"] += 1
    assert outcomes["read"] > 0 and outcomes["refused"] > 0
    assert time.monotonic() - started < 60  # a loop that stopped making progress would not end at all
