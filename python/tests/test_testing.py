"""probelink.testing.VirtualProbe against the real probelink-sim."""

import os
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import probelink
from probelink.testing import SimNotFound, SimStartFailed, VirtualProbe, find_sim, sim_program_name

READ_MEMORY = bytes.fromhex("55 32 00 00 10 00 00 10 00")  # 16 bytes: a 22-byte reply


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for our purpose: it no longer serves.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"
    except OSError:
        return False


def fake_sim(folder: Path, body: str) -> Path:
    """A stand-in program for what the real one cannot be made to do (hang, ignore SIGTERM)."""
    path = folder / sim_program_name()
    path.write_text("#!/bin/sh\n" + textwrap.dedent(body))
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return path


@pytest.mark.parametrize("version, expected", [("1.3.2", (1, 3, 2)), ((2, 7, 0), (2, 7, 0)), (None, (2, 0, 0))])
def test_the_probe_reports_the_version_it_is_given(version, expected):
    with VirtualProbe(version=version) as probe:
        assert probe.connect_text == f"xx127.0.0.1:{probe.port}"
        with probelink.connect(probe.connect_text) as link:
            assert link.version == expected
            reply = link.exchange(READ_MEMORY).reply
            assert len(reply) == 22 and reply[:3] == b"\x55\x32\x00"


def test_two_probes_get_ports_of_their_own():
    with VirtualProbe() as a, VirtualProbe() as b:
        assert a.port != b.port
        assert a.running and b.running


# Options the program must accept as this class writes them: each started for
# real (a name or form it does not know ends it with status 2, a failed start).
@pytest.mark.parametrize(
    "options",
    [
        dict(delay_ms=1),
        dict(split=[4, 10], split_pause_ms=0),
        dict(silent=[0x32, "0xd6", "41"]),
        dict(reset_after=5, close_after=6, stop_reading_after=7),
        dict(hold_open=True),
        dict(chaos=12),
        dict(link_rate_mbit=1000),
        dict(verbose=True),
        dict(extra_args=["--split-pause", "5"]),
    ],
    ids=lambda o: ",".join(o),
)
def test_every_option_is_taken_by_the_program(options):
    with VirtualProbe(**options) as probe:
        assert probe.running, probe.output


def test_the_options_change_what_the_probe_does():
    with VirtualProbe(delay_ms=50, close_after=2, verbose=True) as probe:
        with probelink.connect(probe.connect_text) as link:  # the get_version is reply 1
            assert link.exchange(READ_MEMORY).seconds >= 0.045
            with pytest.raises(probelink.LinkDown):
                link.exchange(READ_MEMORY)
        probe.stop()
        assert "read_memory: 9 bytes, reply 22 bytes" in probe.output
        assert "disconnect byte 0x01" not in probe.output  # the connection was closed before it


def test_chaos_says_its_seed():
    with VirtualProbe(chaos=7) as probe:
        pass
    assert "chaos, seed 7" in probe.stdout


@pytest.mark.parametrize(
    "options, error",
    [
        (dict(version="2.0"), ValueError),
        (dict(version=(1, 2)), TypeError),
        (dict(delay_ms=-1), ValueError),
        (dict(delay_ms=0.5), TypeError),
        (dict(split=[]), ValueError),
        (dict(split=[0]), ValueError),
        (dict(silent=[256]), ValueError),
        (dict(silent=["zz"]), ValueError),
        (dict(chaos=0), ValueError),
        (dict(hold_open=True, close_after=True), TypeError),
        (dict(link_rate_mbit=9000), ValueError),
        (dict(replay_strict=True), ValueError),
        (dict(bind="192.0.2.7"), ValueError),
        (dict(port=70000), ValueError),
        (dict(extra_args="--verbose"), TypeError),
    ],
)
def test_bad_options_are_refused_before_anything_starts(options, error):
    with pytest.raises(error):
        VirtualProbe(sim="/nonexistent/probelink-sim", **options)


def test_a_usage_error_of_the_program_is_raised_with_what_it_said():
    with pytest.raises(SimStartFailed) as failed:
        VirtualProbe(extra_args=["--no-such-option"])
    assert failed.value.returncode == 2
    assert "--no-such-option" in failed.value.stderr
    assert "--no-such-option" in str(failed.value)  # the message carries it too


def test_a_port_in_use_is_raised_with_the_systems_reason():
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        with pytest.raises(SimStartFailed, match="Address already in use") as failed:
            VirtualProbe(port=held.getsockname()[1])
    assert failed.value.returncode == 1


def test_a_replay_of_a_file_that_is_no_capture_fails_to_start(tmp_path):
    bad = tmp_path / "not-a-capture.pcapng"
    bad.write_bytes(b"hello")
    with pytest.raises(SimStartFailed, match="not a pcapng file"):
        VirtualProbe(replay=bad)


def test_a_file_that_is_no_program_fails_to_start(tmp_path):
    program = tmp_path / sim_program_name()
    program.write_bytes(b"\x00\x01 not a program")
    program.chmod(0o755)
    with pytest.raises(SimStartFailed, match="could not be run: .*Exec format error"):
        VirtualProbe(sim=program)


def test_a_program_that_says_nothing_is_ended_after_the_start_timeout(tmp_path):
    program = fake_sim(tmp_path, "echo started >&2\nexec sleep 60\n")
    started = time.monotonic()
    with pytest.raises(SimStartFailed, match="did not say where it serves within 0.3 s") as failed:
        VirtualProbe(sim=program, start_timeout=0.3, stop_timeout=1)
    assert time.monotonic() - started < 5
    assert failed.value.returncode is None and "started" in failed.value.stderr


def test_stop_is_idempotent_and_kills_a_program_that_ignores_sigterm(tmp_path):
    program = fake_sim(
        tmp_path,
        """
        trap '' TERM
        echo 'probelink-sim: version 2.0.0, listening on 127.0.0.1:4000 (connect text "xx127.0.0.1:4000")'
        while :; do sleep 0.05; done
        """,
    )
    probe = VirtualProbe(sim=program, stop_timeout=0.3)
    assert probe.port == 4000
    started = time.monotonic()
    assert probe.stop() == -signal.SIGKILL
    assert time.monotonic() - started < 3
    assert probe.stop() == -signal.SIGKILL
    assert not alive(probe.pid)


def test_a_probe_stops_at_sigterm_with_status_0():
    probe = VirtualProbe()
    pid = probe.pid
    assert probe.stop() == 0
    assert not alive(pid)
    assert "stopped after 0 requests" in probe.stdout


def test_a_forgotten_probe_ends_with_its_object():
    probe = VirtualProbe()
    pid = probe.pid
    del probe
    deadline = time.monotonic() + 5
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not alive(pid)


@pytest.mark.skipif(sys.platform == "win32", reason="pseudo-terminals are POSIX")
def test_a_serial_line_on_a_pseudo_terminal(monkeypatch):
    with VirtualProbe(serial=True, com=7, version="1.3.0") as probe:
        assert probe.serial_device.startswith("/dev/pts/")
        assert probe.connect_text == "COM7,115200"
        assert probe.environment == {"PROBELINK_COM7": probe.serial_device}
        assert probe.tcp_connect_text == f"xx127.0.0.1:{probe.port}"  # TCP is served too
        for name, value in probe.environment.items():
            monkeypatch.setenv(name, value)
        with probelink.connect(probe.connect_text) as link:
            assert link.version == (1, 3, 0)
            assert len(link.exchange(READ_MEMORY).reply) == 22


def record(tmp_path: Path, packets) -> Path:
    """A capture of a session with the virtual probe, recorded by probelink-serve's proxy."""
    capture = tmp_path / "session.pcapng"
    serve = Path(find_sim()).with_name("probelink-serve")
    with VirtualProbe() as probe:
        proxy = subprocess.Popen(
            [serve, "--proxy", f"127.0.0.1:{probe.port}", "--listen", "127.0.0.1:0", "--record", capture],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        )
        try:
            line = proxy.stdout.readline()
            port = int(line.split('connect text "xx127.0.0.1:')[1].split('"')[0])
            with probelink.connect(f"xx127.0.0.1:{port}") as link:
                for packet in packets:
                    link.exchange(packet)
        finally:
            proxy.terminate()
            proxy.wait(10)
    return capture


def test_a_replay_serves_the_recording_and_says_whether_it_went_as_recorded(tmp_path):
    capture = record(tmp_path, [READ_MEMORY])
    with VirtualProbe(replay=capture) as replay:
        with probelink.connect(replay.connect_text) as link:
            link.exchange(READ_MEMORY)
        assert replay.wait(10) == 0  # every recorded request served as recorded
    other = bytes.fromhex("55 32 00 00 10 20 00 10 00")
    with VirtualProbe(replay=capture, replay_strict=True) as replay:
        with probelink.connect(replay.connect_text) as link:
            with pytest.raises(probelink.ProbelinkError):
                link.exchange(other)
        assert replay.wait(10) == 3
    assert "differs from the recorded request at byte 5" in replay.stdout


@pytest.mark.skipif(sys.platform == "win32", reason="pseudo-terminals are POSIX")
def test_a_serial_capture_is_replayed_on_a_serial_line():
    capture = Path(__file__).resolve().parents[2] / "fuzz" / "corpus" / "capture_reader" / "serial_session.pcapng"
    with VirtualProbe(replay=capture) as replay:
        assert replay.port is None and replay.serial_device.startswith("/dev/pts/")
        assert replay.connect_text == "COM1,115200"
        assert replay.environment == {"PROBELINK_COM1": replay.serial_device}


def test_find_sim_prefers_the_path_given_then_probelink_bin_dir(tmp_path, monkeypatch):
    given = fake_sim(tmp_path, "exit 0\n")
    assert find_sim(given) == str(given)
    assert find_sim(tmp_path) == str(given)  # a folder that holds it
    monkeypatch.setenv("PROBELINK_BIN_DIR", str(tmp_path))
    assert find_sim() == str(given)
    # A relative folder gives a full path: a test that changes folder still runs it.
    monkeypatch.chdir(tmp_path.parent)
    monkeypatch.setenv("PROBELINK_BIN_DIR", tmp_path.name)
    assert find_sim() == str(given)


def test_find_sim_looks_in_bin_beside_an_installed_library(tmp_path, monkeypatch):
    # An install: PREFIX/lib/libprobelink.so.N and PREFIX/bin/probelink-sim.
    (tmp_path / "lib").mkdir()
    (tmp_path / "bin").mkdir()
    library = tmp_path / "lib" / Path(probelink.find_library()).name
    library.symlink_to(Path(probelink.find_library()).resolve())
    program = fake_sim(tmp_path / "bin", "exit 0\n")
    monkeypatch.delenv("PROBELINK_BIN_DIR", raising=False)
    monkeypatch.setenv("PROBELINK_LIBRARY", str(library))
    assert find_sim() == str(program)


def test_sim_not_found_lists_every_place_looked(tmp_path, monkeypatch):
    monkeypatch.setenv("PROBELINK_BIN_DIR", str(tmp_path))
    monkeypatch.setenv("PROBELINK_LIBRARY", str(tmp_path / "libprobelink.so"))
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(SimNotFound) as missing:
        find_sim()
    text = str(missing.value)
    assert str(tmp_path / sim_program_name()) in text
    assert "beside the probelink library" in text and "PATH" in text
