"""The virtual probe for tests: probelink-sim started and stopped from Python.

    from probelink.testing import VirtualProbe

    with VirtualProbe(version="1.3.2", silent=[0x32]) as probe:
        with probelink.connect(probe.connect_text) as link:
            ...

A VirtualProbe runs one probelink-sim process on a free loopback port (or,
with ``serial=True``, also on a new pseudo-terminal pair) and knows where it
listens once it has said so. Its options are those of probelink-sim, each a
typed keyword argument, checked before the program starts; ``extra_args``
passes anything else on as it is. Starting never waits without limit: a sim
that ends or says nothing within ``start_timeout`` raises SimStartFailed with
what it printed. ``stop()`` is idempotent and bounded: SIGTERM, a wait of
``stop_timeout``, then SIGKILL.
"""

from __future__ import annotations

import collections
import ipaddress
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path
from typing import Iterable, Mapping, Sequence

__all__ = [
    "VirtualProbe",
    "SimNotFound",
    "SimStartFailed",
    "find_sim",
    "sim_program_name",
]

# The lines by which probelink-sim says where it serves (tools/sim/main.cpp,
# tools/capture/capture_main.cpp for a replay).
_LISTENING = re.compile(r'listening on (?P<host>[^\s:]+):(?P<port>\d+) \(connect text "(?P<text>[^"]*)"\)')
_SERIAL = re.compile(r"serial line (?P<device>\S+) \(")

# How many lines of its output a VirtualProbe keeps (the last ones): a
# verbose probe in a long test prints a line per request.
_KEPT_LINES = 20000


class SimNotFound(FileNotFoundError):
    """No probelink-sim program was found; ``places`` lists each place looked."""

    def __init__(self, places: Sequence[str]):
        self.places = list(places)
        super().__init__(
            "probelink-sim was not found; looked in:\n  "
            + "\n  ".join(self.places)
            + "\n(give its path, or set PROBELINK_BIN_DIR to the folder that holds it)"
        )


class SimStartFailed(RuntimeError):
    """probelink-sim did not start: it ended, or did not say where it serves in time.

    ``returncode`` is its exit status (None when it was still running and was
    ended), ``stdout`` and ``stderr`` what it printed, ``command`` how it was run.
    """

    def __init__(self, why: str, command: Sequence[str], returncode: int | None, stdout: str, stderr: str):
        self.why = why
        self.command = list(command)
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        text = f"probelink-sim {why}\n  command: {subprocess.list2cmdline(self.command)}"
        if stderr.strip():
            text += "\n  its standard error:\n    " + stderr.strip().replace("\n", "\n    ")
        if stdout.strip():
            text += "\n  its standard output:\n    " + stdout.strip().replace("\n", "\n    ")
        super().__init__(text)


def sim_program_name() -> str:
    """The program's file name on this system."""
    return "probelink-sim.exe" if sys.platform == "win32" else "probelink-sim"


def _runnable(path: Path) -> bool:
    return path.is_file() and os.access(path, os.X_OK)


def find_sim(path: str | os.PathLike | None = None, *, library: str | os.PathLike | None = None) -> str:
    """The probelink-sim program to run.

    In this order: ``path`` when given (the program, or a folder that holds
    it: then that alone); the folder in the environment variable
    PROBELINK_BIN_DIR; beside the library that probelink.find_library()
    finds, or ``library`` when given (the same folder, as in a build tree,
    or bin/ next to the lib/ folder of an install); the folders of PATH. Raises SimNotFound listing
    each place looked. The path returned is a full one.
    """
    name = sim_program_name()
    looked: list[str] = []

    def candidate(p: Path) -> str | None:
        if _runnable(p):
            return os.path.abspath(p)
        looked.append(f"{p}: {'not executable' if p.exists() else 'not there'}")
        return None

    if path is not None:
        given = Path(path)
        found = candidate(given / name if given.is_dir() else given)
        if found is None:
            raise SimNotFound(looked)
        return found

    bin_dir = os.environ.get("PROBELINK_BIN_DIR")
    if bin_dir:
        found = candidate(Path(bin_dir) / name)
        if found:
            return found
    else:
        looked.append("PROBELINK_BIN_DIR: not set")

    try:
        from . import find_library

        library = Path(os.path.abspath(find_library(library)))
    except Exception as e:  # LibraryNotFound, or a package without the core
        looked.append(f"beside the probelink library: no library found ({str(e).splitlines()[0]})")
    else:
        # A build tree keeps both in one folder; an install puts the library
        # in lib/ (or lib/<multiarch>/) and the programs in bin/. The path as
        # found first, then where its links lead.
        folders: list[Path] = []
        for here in (library.parent, library.resolve().parent):
            for folder in (here, here.parent / "bin", here.parent.parent / "bin"):
                if folder not in folders:
                    folders.append(folder)
        for folder in folders:
            found = candidate(folder / name)
            if found:
                return found

    on_path = shutil.which(name)
    if on_path:
        return on_path
    looked.append("PATH: not there")
    raise SimNotFound(looked)


def _whole(name: str, value, low: int = 0, high: int | None = None) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be a whole number, not {value!r}")
    if value < low or (high is not None and value > high):
        bounds = f"from {low}" + (f" to {high}" if high is not None else " up")
        raise ValueError(f"{name} must be {bounds}, not {value}")
    return value


def _version_text(version) -> str:
    if isinstance(version, str):
        parts = version.split(".")
        if len(parts) == 3 and all(p.isdigit() for p in parts):
            return version
        raise ValueError(f'version must be "MAJOR.MINOR.PATCH", not {version!r}')
    if isinstance(version, (tuple, list)) and len(version) == 3:
        return ".".join(str(_whole("version part", p)) for p in version)
    raise TypeError(f"version must be a text such as '2.0.0' or a tuple (2, 0, 0), not {version!r}")


def _command_code(code) -> str:
    if isinstance(code, str):
        text = code[2:] if code.lower().startswith("0x") else code
        try:
            value = int(text, 16)
        except ValueError:
            raise ValueError(f"a silent command code must be hexadecimal, not {code!r}") from None
        code = value
    return f"{_whole('a silent command code', code, 0, 0xFF):02X}"


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _stop_process(process: subprocess.Popen, timeout: float) -> int | None:
    """Ends the process: SIGTERM, up to `timeout` s, then SIGKILL. Its exit status."""
    if process.poll() is None:
        try:
            process.terminate()
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:  # a process stuck in the kernel: nothing more to do
                pass
        except OSError:  # already reaped
            pass
    return process.returncode


class _Output:
    """What the program prints, read by one thread per stream, and where it
    says it serves. The threads hold this and not the VirtualProbe, so that a
    probe nobody holds is collected (and its program ended)."""

    def __init__(self):
        self.lines: collections.deque[str] = collections.deque(maxlen=_KEPT_LINES)
        self.streams = {
            "stdout": collections.deque(maxlen=_KEPT_LINES),
            "stderr": collections.deque(maxlen=_KEPT_LINES),
        }
        self.port: int | None = None
        self.serial_device: str | None = None
        self.changed = threading.Condition()

    def read(self, stream, name: str) -> None:
        kept = self.streams[name]
        try:
            for line in stream:
                with self.changed:
                    kept.append(line)
                    self.lines.append(line)
                    if self.port is None and (m := _LISTENING.search(line)):
                        self.port = int(m["port"])
                    if self.serial_device is None and (m := _SERIAL.search(line)):
                        self.serial_device = m["device"]
                    self.changed.notify_all()
        except (OSError, ValueError):  # the pipe closed under us at stop()
            pass
        finally:
            with self.changed:
                self.changed.notify_all()


class VirtualProbe:
    """One probelink-sim process: a virtual probe on loopback TCP, and with
    ``serial=True`` also on a new pseudo-terminal pair.

    Options (all keyword-only; None or False: the program's default):

    - ``version``: what get_version reports, "2.0.0" or (2, 0, 0).
    - ``delay_ms``: milliseconds before each reply.
    - ``split``: offsets at which each reply is cut into pieces, e.g. (4, 10);
      ``split_pause_ms`` between the pieces (the program's default 100).
    - ``silent``: command codes (ints, or hex texts) that get no reply.
    - ``reset_after``, ``close_after``, ``stop_reading_after``: reset or close
      the TCP connection, or stop reading it, after N replies.
    - ``hold_open``: keep the TCP connection open when the library ends its side.
    - ``chaos``: a seed (1 or more): misbehave at random, the same way for the
      same seed.
    - ``link_rate_mbit``: pace TCP replies as over a link of that rate.
    - ``replay``: a capture file (pcapng) to be the probe of, with
      ``replay_timing`` and ``replay_strict``. A serial capture is served on
      a serial line only: give ``serial=True`` with it.
    - ``verbose``: the program reports every request (kept in ``output``).
    - ``serial``: also serve a new pseudo-terminal pair (POSIX); ``com`` and
      ``baud`` make its connect text "COMn,BAUD", and ``environment`` holds
      the PROBELINK_COMn variable that the library needs to open it.
    - ``port``: the TCP port, 0 (default) for a free one; ``bind`` the
      loopback address to listen on (127.0.0.1).
    - ``extra_args``: more arguments for the program, passed as they are.
    - ``sim``: the program, or its folder (default: find_sim()).
    - ``start_timeout``, ``stop_timeout``: seconds that starting and
      stopping may take.
    - ``start``: start at once (default); otherwise call start() or use
      ``with``.
    """

    def __init__(
        self,
        *,
        version: str | Sequence[int] | None = None,
        delay_ms: int | None = None,
        split: Sequence[int] | None = None,
        split_pause_ms: int | None = None,
        silent: Iterable[int | str] = (),
        reset_after: int | None = None,
        close_after: int | None = None,
        stop_reading_after: int | None = None,
        hold_open: bool = False,
        chaos: int | None = None,
        link_rate_mbit: int | None = None,
        replay: str | os.PathLike | None = None,
        replay_timing: bool = False,
        replay_strict: bool = False,
        verbose: bool = False,
        serial: bool = False,
        com: int = 1,
        baud: int = 115200,
        port: int = 0,
        bind: str = "127.0.0.1",
        extra_args: Sequence[str] = (),
        sim: str | os.PathLike | None = None,
        start_timeout: float = 10.0,
        stop_timeout: float = 5.0,
        start: bool = True,
    ):
        args: list[str] = ["--port", str(_whole("port", port, 0, 65535))]
        if not _is_loopback(bind):
            raise ValueError(f"bind must be a loopback address (127.0.0.0/8 or ::1), not {bind!r}")
        args += ["--bind", bind]
        if version is not None:
            args += ["--probe-version", _version_text(version)]
        if delay_ms is not None:
            args += ["--delay", str(_whole("delay_ms", delay_ms))]
        if split is not None:
            offsets = [_whole("a split offset", o, 1) for o in split]
            if not offsets:
                raise ValueError("split needs at least one offset")
            args += ["--split", ",".join(map(str, offsets))]
        if split_pause_ms is not None:
            args += ["--split-pause", str(_whole("split_pause_ms", split_pause_ms))]
        if isinstance(silent, (str, int)):
            silent = [silent]
        for code in silent:
            args += ["--silent", _command_code(code)]
        for name, value in (
            ("reset-after", reset_after),
            ("close-after", close_after),
            ("stop-reading-after", stop_reading_after),
        ):
            if value is not None:
                args += [f"--{name}", str(_whole(name.replace("-", "_"), value))]
        if hold_open:
            args.append("--hold-open")
        if chaos is not None:
            args += ["--chaos", str(_whole("chaos", chaos, 1))]
        if link_rate_mbit is not None:
            args += ["--link-rate", str(_whole("link_rate_mbit", link_rate_mbit, 0, 8000))]
        if replay is not None:
            args += ["--replay", os.fspath(replay)]
            if replay_timing:
                args.append("--replay-timing")
            if replay_strict:
                args.append("--replay-strict")
        elif replay_timing or replay_strict:
            raise ValueError("replay_timing and replay_strict need replay (a capture file)")
        if verbose:
            args.append("--verbose")
        self.com = _whole("com", com, 1, 256)
        self.baud = _whole("baud", baud, 1)
        if serial:
            if sys.platform == "win32":
                raise ValueError("serial=True makes a pseudo-terminal pair, which Windows has not")
            args.append("--serial")
        if isinstance(extra_args, str):
            raise TypeError("extra_args must be a sequence of arguments, not one text")
        args += [str(a) for a in extra_args]

        self._program = os.fspath(sim) if sim is not None else None
        self._args = args
        self.serial = bool(serial)
        self.bind = bind
        self.start_timeout = float(start_timeout)
        self.stop_timeout = float(stop_timeout)
        self.returncode: int | None = None
        self._process: subprocess.Popen | None = None
        self._output = _Output()
        self._readers: list[threading.Thread] = []
        self._finalizer: weakref.finalize | None = None
        self._lock = threading.Lock()
        if start:
            self.start()

    # -- where it serves ------------------------------------------------------

    @property
    def command(self) -> list[str]:
        """The command line it runs (or will run) with."""
        return [self._program or sim_program_name(), *self._args]

    @property
    def port(self) -> int | None:
        """The TCP port it listens on, once started (None for a serial replay)."""
        return self._output.port

    @property
    def serial_device(self) -> str | None:
        """The pseudo-terminal it serves (``serial=True``), e.g. "/dev/pts/3"."""
        return self._output.serial_device

    @property
    def pid(self) -> int | None:
        return self._process.pid if self._process is not None else None

    @property
    def tcp_connect_text(self) -> str | None:
        """The library's connect text for its TCP port, "xx127.0.0.1:PORT"."""
        return None if self.port is None else f"xx{self.bind}:{self.port}"

    @property
    def serial_connect_text(self) -> str | None:
        """The library's connect text for its serial line, "COMn,BAUD"."""
        return None if self.serial_device is None else f"COM{self.com},{self.baud}"

    @property
    def connect_text(self) -> str:
        """The connect text: the serial line's with ``serial=True`` (or for the
        replay of a serial capture, which has no TCP port), else TCP's."""
        text = self.serial_connect_text if self.serial or self.port is None else self.tcp_connect_text
        if text is None:
            raise RuntimeError("the virtual probe is not started")
        return text

    @property
    def environment(self) -> dict[str, str]:
        """What the library's environment needs for connect_text: for a serial
        line PROBELINK_COMn naming its pseudo-terminal, else nothing."""
        if self.serial_device is None:
            return {}
        return {f"PROBELINK_COM{self.com}": self.serial_device}

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    @property
    def output(self) -> str:
        """What it has printed so far, both streams in the order read (the last
        lines only, for a long run)."""
        with self._output.changed:
            return "".join(self._output.lines)

    @property
    def stdout(self) -> str:
        with self._output.changed:
            return "".join(self._output.streams["stdout"])

    @property
    def stderr(self) -> str:
        with self._output.changed:
            return "".join(self._output.streams["stderr"])

    # -- starting and stopping ----------------------------------------------

    def start(self) -> "VirtualProbe":
        """Runs the program and waits until it says where it serves.

        Raises SimNotFound, or SimStartFailed when it ends first or says
        nothing within start_timeout (it is then ended).
        """
        with self._lock:
            if self._process is not None:
                raise RuntimeError("this virtual probe was started already")
            program = find_sim(self._program)
            self._program = program
            command = [program, *self._args]
            try:
                self._process = subprocess.Popen(
                    command,
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                    encoding="utf-8",
                    errors="replace",
                    bufsize=1,
                )
            except OSError as e:  # not a program this system runs, no permission
                raise SimStartFailed(f"could not be run: {e}", command, None, "", "") from e
            # The last resort: a probe that is never stopped ends with its
            # object, or when the interpreter exits normally (a Python that is
            # killed, or that ends by os._exit, leaves it running).
            self._finalizer = weakref.finalize(self, _stop_process, self._process, self.stop_timeout)
            for stream, name in ((self._process.stdout, "stdout"), (self._process.stderr, "stderr")):
                reader = threading.Thread(target=self._output.read, args=(stream, name), daemon=True,
                                          name=f"probelink-sim {name} reader")
                reader.start()
                self._readers.append(reader)

        deadline = time.monotonic() + self.start_timeout
        try:
            with self._output.changed:
                while not self._ready():
                    if self._process.poll() is not None and not any(r.is_alive() for r in self._readers):
                        break
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self._output.changed.wait(min(left, 0.05))
                ready = self._ready()
        except BaseException:  # an interrupt while it starts: it ends with the wait
            self.stop()
            raise
        if ready:
            return self
        exited = self._process.poll() is not None
        self.stop()
        if exited:
            why = f"ended with exit status {self.returncode} before it served"
        else:
            why = f"did not say where it serves within {self.start_timeout:g} s, and was ended"
        raise SimStartFailed(why, command, self.returncode if exited else None, self.stdout, self.stderr)

    def _ready(self) -> bool:
        if self.serial:
            return self.serial_device is not None
        return self.port is not None or self.serial_device is not None

    def stop(self) -> int | None:
        """Ends the program (SIGTERM, then SIGKILL after stop_timeout) and
        returns its exit status; again, or before a start, it does nothing
        more and returns the same. A replay's status says whether every
        recorded request was served as recorded (0), one differed (3), or
        some were not served (4)."""
        with self._lock:
            process = self._process
            if process is None:
                return None
            if self._finalizer is not None:
                self._finalizer.detach()
                self._finalizer = None
            self.returncode = _stop_process(process, self.stop_timeout)
            for reader in self._readers:
                reader.join(self.stop_timeout)
            self._readers = []
            for stream in (process.stdout, process.stderr):
                if stream is not None:
                    try:
                        stream.close()
                    except OSError:
                        pass
            return self.returncode

    def wait(self, timeout: float) -> int:
        """Waits up to `timeout` s for the program to end by itself (a replay
        ends once it has served every recorded conversation) and returns its
        exit status; raises TimeoutError when it is still running."""
        if self._process is None:
            raise RuntimeError("the virtual probe is not started")
        try:
            self._process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"probelink-sim still runs after {timeout:g} s") from None
        return self.stop()

    def __enter__(self) -> "VirtualProbe":
        if self._process is None:
            self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def __repr__(self) -> str:
        where = self.connect_text if self._ready() else "not serving"
        state = "running" if self.running else "stopped" if self._process else "not started"
        return f"<VirtualProbe {where} ({state})>"
