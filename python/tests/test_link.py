"""Link, connect and Exchange against the real library and a real virtual
probe (probelink-sim on a loopback port): the main paths, each exception
class, the link closed on every way out."""

from __future__ import annotations

import fcntl
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, free_port, program
import probelink
from probelink import ConnectFailed, LinkDown, NotConnected, PacketRefused, ProbelinkError, ReplyTimeout

GET_VERSION = bytes.fromhex("55 01 00")


def read_memory(count: int) -> bytes:
    return bytes.fromhex("55 32 00 00 10 00 00") + bytes([count, 0])


@pytest.mark.parametrize("version", ["1.2.3", "2.0.0", "1.127.0"])
def test_connect_asks_the_version_and_exchanges(sim, version):
    probe = sim("--probe-version", version)
    with probelink.connect(probe.text) as link:
        assert link.version == tuple(int(v) for v in version.split("."))
        ex = link.exchange(read_memory(8))
        assert isinstance(ex, probelink.Exchange)
        assert (ex.result, ex.command, ex.request) == (0, "read_memory", read_memory(8))
        assert len(ex.reply) == 8 + 6 and ex.reply[:2] == b"\x55\x32"
        assert 0 < ex.seconds < 1
        assert sum(ex.reply[1:]) % 256 == 0  # the check byte


def test_the_probes_major_version_sets_the_lengths(sim):
    # "single_step" is 3 bytes before version 2 and 5 from it: the link keeps
    # the version from get_version, so the 3-byte packet is refused on a
    # version-2 probe before it is sent.
    with probelink.connect(sim("--probe-version", "1.9.0").text) as old:
        assert old.exchange(bytes.fromhex("55 25 00")).reply[:2] == b"\x55\x25"
    with probelink.connect(sim("--probe-version", "2.0.0").text) as new:
        with pytest.raises(PacketRefused, match="shorter than its send length of 5"):
            new.exchange(bytes.fromhex("55 25 00"))
        assert new.exchange(bytes.fromhex("55 25 00 00 00")).reply[:2] == b"\x55\x25"


def test_log_control_is_answered_by_the_library(sim):
    with probelink.connect(sim().text) as link:
        ex = link.exchange(bytes.fromhex("55 F1 07"))
        assert ex.reply == bytes([0x55, 0xF1, 0x00, 0x01, (-(0xF1 + 0x01)) & 0xFF])  # status 1: no such sub-command
        assert ex.command == "LOG_control"


# ---- connect failures, with the reason found as the command-line front-end finds it ----

def test_a_refused_port(library_path):
    text = f"xx127.0.0.1:{free_port()}"
    with pytest.raises(ConnectFailed) as failed:
        probelink.connect(text)
    e = failed.value
    assert e.result == 0x801F and e.request == text
    assert e.reason.startswith("refused: nothing listens on 127.0.0.1:")
    assert e.reason in str(e)


def test_a_port_that_does_not_parse(library_path):
    with pytest.raises(ConnectFailed) as failed:
        probelink.connect("xx127.0.0.1:70000")
    assert failed.value.reason == "the port is out of range (decimal, 1 to 65535)"


def test_a_connect_retried_until_the_probe_is_there(library_path):
    port = free_port()
    started = []
    later = threading.Timer(0.3, lambda: started.append(
        subprocess.Popen([str(program("probelink-sim")), "--port", str(port)], stdout=subprocess.DEVNULL)))
    later.start()
    try:
        with probelink.connect(f"xx127.0.0.1:{port}", timeout=5) as link:
            assert link.version == (2, 0, 0)
    finally:
        later.join()
        for p in started:
            p.send_signal(signal.SIGINT)
            p.wait(5)


def serial_text(monkeypatch, device: str, number: int = 9) -> str:
    monkeypatch.setenv(f"PROBELINK_COM{number}", device)
    return f"COM{number},115200"


@pytest.fixture
def pty_pair():
    master, slave = os.openpty()
    yield master, slave, os.ttyname(slave)
    os.close(master)
    os.close(slave)


@pytest.mark.parametrize("case", ["missing", "regular file", "held"])
def test_serial_connect_failures(monkeypatch, tmp_path, pty_pair, case, library_path):
    if case == "missing":
        device, reason = str(tmp_path / "ttyNONE"), f"no such device: {tmp_path / 'ttyNONE'}"
    elif case == "regular file":
        device = str(tmp_path / "file")
        Path(device).write_text("")
        reason = f"{device} is not a serial device"
    else:
        _, slave, device = pty_pair
        fcntl.ioctl(slave, 0x540C)  # TIOCEXCL: held exclusively, as another program's open port is
        reason = f"{device} is busy: another program holds it exclusively"
    with pytest.raises(ConnectFailed) as failed:
        probelink.connect(serial_text(monkeypatch, device))
    assert (failed.value.result, failed.value.reason) == (-1, reason)


def test_a_serial_link_whose_connect_failed_holds_no_port(monkeypatch, tmp_path, library_path):
    with probelink.Link() as link:
        with pytest.raises(ConnectFailed):
            link.connect(serial_text(monkeypatch, str(tmp_path / "gone")))
        with pytest.raises(NotConnected) as no_port:
            link.exchange(GET_VERSION)
        assert no_port.value.result == 1 and no_port.value.request == GET_VERSION


def test_a_usb_driver_that_is_not_there(monkeypatch, tmp_path, library_path):
    monkeypatch.setenv("PROBELINK_USB_DRIVER", str(tmp_path / "libusbbrix.so"))
    with pytest.raises(ConnectFailed) as failed:
        probelink.connect("USB")
    assert failed.value.result == -1
    assert (f"1. the environment variable PROBELINK_USB_DRIVER: {tmp_path / 'libusbbrix.so'}: not there"
            in failed.value.reason)


def test_a_probe_that_closes_before_get_version_fails_the_connect(library_path):
    import socket

    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        closer = threading.Thread(target=lambda: server.accept()[0].close())
        closer.start()
        with pytest.raises(ConnectFailed, match="gave no version") as failed:
            probelink.connect(f"xx127.0.0.1:{server.getsockname()[1]}")
        closer.join()
    assert isinstance(failed.value.__cause__, LinkDown)
    assert failed.value.result == -88


# ---- exchange failures ----

def test_a_silent_probe_times_out_after_the_reply_wait(sim):
    # Two real waits at once: the TCP wait of 3 s, and the same wait doubled
    # after an "initialize_Multiple_Target" of 6 targets.
    links = [probelink.connect(sim("--silent", "32").text) for _ in range(2)]
    multiple = links[1].exchange(bytes.fromhex("55 1A 06 00 00"))
    assert multiple.command == "initialize_Multiple_Target"
    caught = [None, None]

    def wait(i):
        try:
            links[i].exchange(read_memory(4))
        except ReplyTimeout as e:
            caught[i] = e

    threads = [threading.Thread(target=wait, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(15)
    try:
        for e, limit in zip(caught, (3.0, 6.0)):
            assert e is not None
            assert (e.limit, e.result, e.request) == (limit, -88, read_memory(4))
            assert limit - 0.1 < e.seconds < limit + 1
            assert f"no reply within {limit:g} s" in str(e)
        # The link is up: the next command gets its own reply.
        assert links[0].exchange(GET_VERSION).reply[:2] == b"\x55\x01"
    finally:
        for link in links:
            link.close()


def test_close_goes_on_through_an_interrupt(sim, monkeypatch):
    probe = sim(verbose=True)
    link = probelink.connect(probe.text)
    release = probelink._library.LibraryCopy.release
    calls = []

    def interrupted_once(copy):
        calls.append(1)
        if len(calls) == 1:
            raise KeyboardInterrupt
        release(copy)

    monkeypatch.setattr(probelink._library.LibraryCopy, "release", interrupted_once)
    with pytest.raises(KeyboardInterrupt):
        link.close()
    assert link.closed and len(calls) == 2 and not os.path.exists(link.folder)
    assert probe.wait_for("disconnect byte 0x01")


@pytest.mark.parametrize("fault", ["--close-after", "--reset-after"])
def test_a_probe_that_closes_takes_the_link_down(sim, fault):
    with probelink.connect(sim(fault, "2").text) as link:
        link.exchange(read_memory(4))
        with pytest.raises(LinkDown) as down:
            link.exchange(read_memory(4))
        assert down.value.result == -88 and down.value.seconds < 2.5
        # Known down: every later exchange fails at once.
        start = time.monotonic()
        with pytest.raises(LinkDown):
            link.exchange(GET_VERSION)
        assert time.monotonic() - start < 1


def test_the_library_refusing_a_packet(sim, monkeypatch):
    # Python refuses every packet that the library would refuse, before it
    # is sent; past that check, the library's own -89 comes through as
    # PacketRefused with its result.
    probe = sim(verbose=True)
    with probelink.connect(probe.text) as link:
        monkeypatch.setattr(probelink.link.commands, "check", lambda p, major, usb: (len(p), 5))
        with pytest.raises(PacketRefused) as refused:
            link.exchange(bytes.fromhex("55 32 00 00 10 00 00 80 00"))
        assert refused.value.result == -89
    assert "read_memory" not in probe.report()


@pytest.mark.parametrize("packet, why", [
    ("55 32 00 00 10 00 00 80 00", "byte 7 (0x80) is a count of 0x80 or more"),
    ("55 32 00 00 10 00 00 08", "8 bytes, shorter than its send length of 9"),
    ("00 78 78 00", "a connect or disconnect packet is no exchange"),
])
def test_python_refuses_a_packet_before_anything_is_sent(sim, packet, why):
    probe = sim(verbose=True)
    with probelink.connect(probe.text) as link:
        with pytest.raises(PacketRefused) as refused:
            link.exchange(bytes.fromhex(packet))
        assert refused.value.result is None and why in refused.value.reason
        assert refused.value.request == bytes.fromhex(packet)
        link.exchange(GET_VERSION)
    assert probe.wait_for("disconnect byte 0x01")
    assert probe.report().count("get_version") == 2 and "read_memory" not in probe.report()


def test_a_closed_link_sends_nothing(sim):
    link = probelink.connect(sim().text)
    link.close()
    link.close()  # idempotent
    assert link.closed
    with pytest.raises(NotConnected) as closed:
        link.exchange(GET_VERSION)
    assert closed.value.result is None
    with pytest.raises(NotConnected):
        link.connect("xx127.0.0.1:1")


def test_every_error_is_a_probelink_error():
    for cls in (probelink.ConnectFailed, ReplyTimeout, LinkDown, PacketRefused, NotConnected,
                probelink.LibraryNotFound):
        assert issubclass(cls, ProbelinkError)


# ---- the link closed on every way out ----

def test_the_link_is_closed_on_an_exception(sim):
    probe = sim(verbose=True)
    with pytest.raises(RuntimeError):
        with probelink.connect(probe.text) as link:
            link.exchange(GET_VERSION)
            raise RuntimeError("a test fails")
    assert link.closed
    assert probe.wait_for("tcp: connection ended")
    assert "disconnect byte 0x01" in probe.report()


def test_garbage_collection_closes_a_forgotten_link(sim):
    probe = sim(verbose=True)
    link = probelink.connect(probe.text)
    folder = link.folder
    del link
    gc.collect()
    assert probe.wait_for("disconnect byte 0x01")
    assert not os.path.exists(folder)


CHILD = textwrap.dedent("""
    import sys
    sys.path.insert(0, {python!r})
    import probelink
    link = probelink.connect({text!r})
    with link:
        print("ready", flush=True)
        packet = bytes.fromhex("55 32 00 00 10 00 00 08 00")
        while True:
            link.exchange(packet)
""")


def test_sigint_closes_the_link_and_ends_the_process(sim):
    probe = sim(verbose=True)
    child = subprocess.Popen([sys.executable, "-c", CHILD.format(python=str(SOURCE_DIR / "python"), text=probe.text)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.2)  # well into the exchange loop
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=10)
    finally:
        if child.poll() is None:
            child.kill()
    assert "KeyboardInterrupt" in err
    assert child.returncode != 0
    assert probe.wait_for("tcp: connection ended")
    report = probe.report()
    assert report.count("read_memory") > 100 and "disconnect byte 0x01" in report


# ---- the files beside the copy: the command log and the settings ----

def test_a_command_log_in_the_temporary_folder_is_kept_and_named(sim):
    link = probelink.connect(sim().text)
    assert link.exchange(bytes.fromhex("55 F1 01")).reply[3] == 0  # log on
    link.exchange(read_memory(4))
    with pytest.warns(probelink.LogKept, match="pp.log"):
        link.close()
    try:
        assert link.kept_log == os.path.join(link.folder, "pp.log")
        log = Path(link.kept_log).read_text()
        assert "read_memory" in log and "55 32 00 00 10 00 00 04 00" in log
        assert not os.path.exists(link.copy_path)  # the copy of the library is gone, the log stays
    finally:
        import shutil

        shutil.rmtree(link.folder)


def test_a_folder_given_keeps_what_the_library_wrote(sim, tmp_path):
    folder = tmp_path / "link-files"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with probelink.connect(sim().text, folder=str(folder)) as link:
            assert link.folder == str(folder)
            link.exchange(bytes.fromhex("55 F1 01"))
            link.exchange(GET_VERSION)
    assert link.kept_log is None
    assert "get_version" in (folder / "pp.log").read_text()
    assert (folder / "kestrova.ini").exists()  # written back at the disconnect
    assert not os.path.exists(link.copy_path)


def test_a_folder_is_one_links_at_a_time(sim, tmp_path):
    with probelink.Link(folder=str(tmp_path)):
        with pytest.raises(ProbelinkError, match="in use by another link"):
            probelink.Link(folder=str(tmp_path))
    probelink.Link(folder=str(tmp_path)).close()  # free again


def test_the_settings_beside_the_original_are_copied_in(sim, tmp_path, library_path):
    install = tmp_path / "install"
    install.mkdir()
    original = install / os.path.basename(library_path)
    original.write_bytes(Path(library_path).read_bytes())
    settings = "[Debug]\nCommTimeout=25\n[Other]\nkey=kept\n"
    (install / "kestrova.ini").write_text(settings)
    with probelink.connect(sim().text, library=str(original)) as link:
        copied = Path(link.folder) / "kestrova.ini"
        assert copied.read_text() == settings
        folder = link.folder
    assert not os.path.exists(folder)  # no log: the temporary folder goes
    assert (install / "kestrova.ini").read_text() == settings  # the original's untouched


@pytest.fixture
def usb_install(sim, tmp_path, library_path, monkeypatch):
    """An install of the library with the test USB driver beside it, which
    forwards to a virtual probe of version 1.4.2 (test-driver.txt beside the
    driver names it); gives the install's library."""
    monkeypatch.delenv("PROBELINK_USB_DRIVER", raising=False)
    driver = Path(library_path).parent / "test_usb_driver_full.so"
    if not driver.exists():
        pytest.skip(f"{driver} is not built")
    probe = sim("--probe-version", "1.4.2")
    install = tmp_path / "install"
    install.mkdir()
    original = install / os.path.basename(library_path)
    original.write_bytes(Path(library_path).read_bytes())
    (install / "libusbbrix.so").write_bytes(driver.read_bytes())
    (install / "test-driver.txt").write_text(f"probe={probe.host}:{probe.port}\n")
    return original


@pytest.mark.parametrize("named", [False, True], ids=["beside the original", "PROBELINK_USB_DRIVER"])
def test_a_usb_link_through_a_copy_finds_the_driver_beside_the_original(usb_install, monkeypatch, named):
    # The test driver forwards to the virtual probe named in test-driver.txt
    # beside itself: through the copy it must be the original's driver, that
    # file and its settings. With PROBELINK_USB_DRIVER set, that file alone.
    if named:
        monkeypatch.setenv("PROBELINK_USB_DRIVER", str(usb_install.parent / "libusbbrix.so"))
    with probelink.connect("USB", library=str(usb_install)) as link:
        assert link.kind == "usb" and link.version == (1, 4, 2)
        assert os.path.lexists(os.path.join(link.folder, "libusbbrix.so")) != named
        assert len(link.exchange(read_memory(8)).reply) == 14
        # The download rule's "+ 3 on USB" is followed: 13 + 4 + 3.
        with pytest.raises(PacketRefused, match="shorter than its send length of 20"):
            link.exchange(bytes.fromhex("55 D3 00 00 00 00 AA 00 00 00 00 00 04") + bytes(4))


def test_one_usb_link_a_process(usb_install):
    # Every copy calls the one driver of the process: a second USB link would
    # share the first one's probe, and its disconnect (Close_USB) end it.
    with probelink.connect("USB", library=str(usb_install)) as first:
        with pytest.raises(ConnectFailed, match="one USB link a process"):
            probelink.connect("USB", library=str(usb_install))
        assert len(first.exchange(read_memory(8)).reply) == 14  # untouched by the refused one
    with probelink.connect("USB", library=str(usb_install)) as second:  # free once the first is closed
        assert second.version == (1, 4, 2)


def test_a_link_never_connected_and_a_connect_text_too_long(library_path):
    with probelink.Link() as link:
        with pytest.raises(NotConnected, match="never connected"):
            link.exchange(GET_VERSION)
        assert link.exchange(bytes.fromhex("55 F1 03")).result == 0  # LOG_control needs no link
        with pytest.raises(ValueError, match="longer than a packet can be"):
            link.connect("xx" + "a" * 70000)


def test_a_library_file_already_in_the_folder_is_never_written_over(tmp_path, library_path):
    # Another process's live copy (whose mapping a rewrite would pull away),
    # or the caller's own file: refused, and left as it was.
    theirs = tmp_path / os.path.basename(library_path)
    theirs.write_bytes(b"someone else's")
    with pytest.raises(ProbelinkError, match="already holds"):
        probelink.Link(folder=str(tmp_path))
    assert theirs.read_bytes() == b"someone else's"
    assert sorted(os.listdir(tmp_path)) == [theirs.name]


def test_close_closes_the_command_log(sim, tmp_path):
    # pp.log is closed with the link: nothing of it left open, every line in it.
    probe = sim()
    fds = lambda: len(os.listdir("/proc/self/fd"))  # noqa: E731
    before = fds()
    for i in range(5):
        with probelink.connect(probe.text, folder=str(tmp_path / str(i))) as link:
            link.exchange(bytes.fromhex("55 F1 01"))
            link.exchange(read_memory(4))
        assert "55 32 00 00 10 00 00 04 00" in (tmp_path / str(i) / "pp.log").read_text()
    assert fds() <= before


def test_a_forked_child_leaves_the_parents_link_alone(sim):
    # The child's end runs the finalizers of what it inherited: it must
    # neither disconnect the parent's link nor wait for its thread.
    script = textwrap.dedent("""
        import os, sys, time
        import probelink
        link = probelink.connect(sys.argv[1])
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        start = time.monotonic()
        os.waitpid(pid, 0)
        took = time.monotonic() - start
        link.exchange(bytes.fromhex("55 01 00"))
        link.close()
        print("ok", took)
    """)
    env = dict(os.environ, PYTHONPATH=str(SOURCE_DIR / "python"))
    out = subprocess.run([sys.executable, "-c", script, sim().text], capture_output=True, text=True, timeout=30,
                         env=env)
    assert out.returncode == 0, out.stderr
    word, took = out.stdout.split()
    assert word == "ok" and float(took) < 2.0


def frame(body: bytes) -> bytes:
    """A reply: the bytes and their check byte."""
    return body + bytes([(-sum(body[1:])) & 0xFF])


def test_a_packet_without_a_length_rule_goes_out_as_2048_bytes_zeros_behind_it(library_path):
    # A probe of Python's own that keeps what came: each packet without a
    # length rule is the packet and zeros, also after a longer one has been
    # in the buffer before it.
    import socket

    got = []
    with socket.socket() as server:
        server.bind(("127.0.0.1", 0))
        server.listen(1)

        def serve():
            peer = server.accept()[0]
            with peer:
                def take(n):
                    data = b""
                    while len(data) < n:
                        chunk = peer.recv(n - len(data))
                        if not chunk:
                            raise EOFError
                        data += chunk
                    return data

                take(3)
                peer.sendall(frame(bytes.fromhex("55 01 00 00 02 01 00 00 00 00 00 00 00 00")))
                for _ in range(2):
                    got.append(take(2048))
                    peer.sendall(frame(bytes.fromhex("55 20 00 00")))

        server_thread = threading.Thread(target=serve)
        server_thread.start()
        with probelink.connect(f"xx127.0.0.1:{server.getsockname()[1]}") as link:
            assert link.version == (2, 1, 0)
            first = link.exchange(b"\x20" + b"\xFF" * 99)
            second = link.exchange(b"\x20\x01")
        server_thread.join(5)
    assert first.reply == second.reply == frame(bytes.fromhex("55 20 00 00")) and first.command is None
    assert got[0] == b"\x20" + b"\xFF" * 99 + bytes(2048 - 100)
    assert got[1] == b"\x20\x01" + bytes(2046)
