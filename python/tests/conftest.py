"""How the tests find the build: PROBELINK_LIBRARY (the library) and
PROBELINK_BIN_DIR (the programs), as ctest sets them; without them, the
native build of this source tree (build/native/bin).

``sim`` starts probelink-sim on a free loopback port and stops it when the
test ends."""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path
from typing import List

import pytest

SOURCE_DIR = Path(os.environ.get("PROBELINK_SOURCE_DIR") or Path(__file__).resolve().parents[2])
BIN_DIR = Path(os.environ.get("PROBELINK_BIN_DIR") or SOURCE_DIR / "build" / "native" / "bin").absolute()
# Full paths from here on, as given by hand too: tests change folders, start
# programs elsewhere, and the library takes a USB driver by a full path only.
os.environ["PROBELINK_BIN_DIR"] = str(BIN_DIR)
if os.environ.get("PROBELINK_LIBRARY"):
    os.environ["PROBELINK_LIBRARY"] = os.path.abspath(os.environ["PROBELINK_LIBRARY"])

if not os.environ.get("PROBELINK_LIBRARY"):
    _built = BIN_DIR / ("probelink.dll" if sys.platform == "win32" else "libprobelink.so.0")
    if _built.exists():
        os.environ["PROBELINK_LIBRARY"] = str(_built)

# The package from this source tree, whatever else is installed.
sys.path.insert(0, str(SOURCE_DIR / "python"))

from probelink.testing import VirtualProbe  # noqa: E402  (after the path above)


def program(name: str) -> Path:
    path = BIN_DIR / (name + (".exe" if sys.platform == "win32" else ""))
    if not path.exists():
        pytest.fail(f"{path} is missing: build the native preset first (cmake --build --preset native)")
    return path


class SimProbe:
    """A running probelink-sim (probelink.testing.VirtualProbe, the plugin's
    own) started with the program's options as they are: ``text`` is its
    connect text, ``port`` its port; with verbose=True its report of every
    request is in ``report()``."""

    def __init__(self, args: List[str], verbose: bool):
        self.probe = VirtualProbe(extra_args=args, verbose=verbose, sim=program("probelink-sim"))
        self.host, self.port = self.probe.bind, self.probe.port
        self.text = self.probe.connect_text

    def report(self) -> str:
        return self.probe.stderr

    def wait_for(self, text: str, limit: float = 5.0) -> bool:
        """Whether ``text`` appears in the report within ``limit`` seconds."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if text in self.report():
                return True
            time.sleep(0.02)
        return text in self.report()

    def stop(self) -> None:
        self.probe.stop()


@pytest.fixture
def sim():
    """A factory: sim("--probe-version", "1.2.3", verbose=True). (Named apart
    from the plugin's virtual_probe, which it would hide.)"""
    started: List[SimProbe] = []

    def start(*args: str, verbose: bool = False) -> SimProbe:
        probe = SimProbe(list(args), verbose)
        started.append(probe)
        return probe

    yield start
    for probe in started:
        probe.stop()


def free_port() -> int:
    """A loopback port that nothing listens on (taken and let go at once)."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def library_path() -> str:
    path = os.environ.get("PROBELINK_LIBRARY")
    if not path or not Path(path).exists():
        pytest.fail("no library: set PROBELINK_LIBRARY or build the native preset")
    return path

