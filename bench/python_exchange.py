#!/usr/bin/env python3
"""What an exchange costs from Python: link.exchange of the probelink package
(ctypes over the built library) against do_command called from C, the same
"read_memory" (9 bytes out, 22 back) over loopback TCP to the same peer.

The C side is the round-trip harness's first row (round_trip_bench, "read_memory
22 B", its library column); the Python side makes the same exchanges through
probelink.connect. Both go to one peer process, the harness's own
(round_trip_bench --peer: it answers every request at once, one thread per
connection), so that what differs is the caller alone. The rounds alternate:
one C round, one Python round, each of COUNT exchanges after a warm-up; each
side's figure is the median over the rounds of a round's p50.

    python3 bench/python_exchange.py [--build-dir build/native] [--rounds 9] [--count 2000]
                                     [--port N]

--port N uses a peer already running on 127.0.0.1:N (scripts/bench.sh's);
without it the peer is started here. Needs the native build (round_trip_bench
and the library) and Python 3.9 or later; the package is taken from python/ of
this source tree unless PYTHONPATH names another.
"""

from __future__ import annotations

import argparse
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
READ_MEMORY = bytes.fromhex("55 32 00 00 10 00 00 10 00")
ROW = "read_memory 22 B"


def percentile(sorted_times: list[float], p: float) -> float:
    """Nearest rank, as the C harness takes it."""
    rank = math.ceil(p * len(sorted_times))
    return sorted_times[min(max(rank, 1), len(sorted_times)) - 1]


def machine() -> str:
    cpu = "unknown processor"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{os.cpu_count()} cores, {cpu}; Python {platform.python_version()} ({sys.executable})"


def start_peer(harness: Path) -> tuple[subprocess.Popen, int]:
    peer = subprocess.Popen([harness, "--peer", "--until-stdin-closes"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = peer.stdout.readline().split()  # "ports ANSWER HOLD"
    if len(line) != 3 or line[0] != "ports":
        peer.kill()
        sys.exit(f"python_exchange: the peer did not start (it said {' '.join(line)!r})")
    return peer, int(line[1])


def c_round(harness: Path, library: Path, port: int, count: int) -> float:
    """One round of the harness's TCP rows; the p50 of its library column for ROW, in us."""
    command = [harness, "--links", "tcp", "--port", str(port), "--library", library, "--idle-ms", "0",
               "--disconnects", "0", "--rounds", "1", "--count", str(count), "--no-header"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=600)
    for line in done.stdout.splitlines():
        if f" {ROW} " in line:
            fields = line.split(ROW, 1)[1].split()
            return float(fields[1])  # p50:plain, then p50:lib
    sys.exit(f"python_exchange: round_trip_bench gave no {ROW!r} row:\n{done.stdout}{done.stderr}")


def python_round(link, count: int) -> tuple[float, float]:
    """COUNT exchanges; the p50 of their time in us, and of Exchange.seconds."""
    times = []
    inside = []
    clock = time.perf_counter_ns
    exchange = link.exchange
    for _ in range(count):
        start = clock()
        e = exchange(READ_MEMORY)
        times.append((clock() - start) / 1000)
        inside.append(e.seconds * 1e6)
    return percentile(sorted(times), 0.5), percentile(sorted(inside), 0.5)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", type=Path, default=SOURCE / "build" / "native",
                        help="the native build (default build/native)")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--count", type=int, default=2000, help="exchanges per round and side")
    parser.add_argument("--port", type=int, help="a peer running already on 127.0.0.1:PORT")
    o = parser.parse_args()
    if o.rounds < 1 or o.count < 1:
        parser.error("--rounds and --count must be 1 or more")

    bin_dir = o.build_dir / "bin"
    harness = bin_dir / "round_trip_bench"
    library = bin_dir / "libprobelink.so"
    for needed in (harness, library):
        if not needed.exists():
            sys.exit(f"python_exchange: {needed} is missing: build the native preset first")
    if "PYTHONPATH" not in os.environ:
        sys.path.insert(0, str(SOURCE / "python"))
    import probelink

    peer = None
    port = o.port
    if port is None:
        peer, port = start_peer(harness)
    try:
        c_p50 = []
        py_p50 = []
        py_inside = []
        with probelink.connect(f"xx127.0.0.1:{port}", library=str(library)) as link:
            python_round(link, max(1, o.count // 10))  # warm-up
            for r in range(o.rounds):
                # Alternate which side goes first, as the harness does.
                sides = ("c", "py") if r % 2 == 0 else ("py", "c")
                for side in sides:
                    if side == "c":
                        c_p50.append(c_round(harness, library, port, o.count))
                    else:
                        p50, inside = python_round(link, o.count)
                        py_p50.append(p50)
                        py_inside.append(inside)
    finally:
        if peer is not None:
            peer.stdin.close()
            peer.wait(10)

    c = statistics.median(c_p50)
    py = statistics.median(py_p50)
    inside = statistics.median(py_inside)
    print(f"Python's link.exchange against do_command from C: \"{ROW}\" over loopback TCP to one peer "
          f"(round_trip_bench --peer), {o.rounds} rounds of {o.count}, alternating; p50 per exchange, "
          "median of the rounds.")
    print(f"machine: {machine()}")
    print(f"{'native':<7} {'C do_command (round_trip_bench)':<44} {c:10.1f} us")
    print(f"{'native':<7} {'Python link.exchange':<44} {py:10.1f} us")
    print(f"{'native':<7} {'  of which the ctypes call (Exchange.seconds)':<44} {inside:10.1f} us")
    print(f"{'native':<7} {'Python cost per exchange (Python - C)':<44} {py - c:10.1f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
