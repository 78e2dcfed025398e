"""The pytest plugin as a user meets it: test files in a folder of their own,
run by pytest in a process of its own (pytester), with the plugin loaded the
way an install loads it (its pytest11 entry point) or, from the source tree,
by name."""

import importlib.metadata
import json
import os
import shutil
from pathlib import Path

import pytest

import probelink
from probelink.testing import find_sim

pytest_plugins = ["pytester"]

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "test_example.py"


def plugin_args() -> list:
    """-p probelink.pytest_plugin where no install's entry point loads it already."""
    for entry in importlib.metadata.entry_points(group="pytest11"):
        if entry.value == "probelink.pytest_plugin":
            return []
    return ["-p", "probelink.pytest_plugin"]


def alive(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().split()[2] != "Z"
    except (OSError, IndexError):
        return False


@pytest.fixture(scope="session")
def built():
    """The library and the folder of probelink-sim, as full paths: found before
    pytester moves into its folder (a relative PROBELINK_LIBRARY would then
    name another file)."""
    return probelink.find_library(), str(Path(find_sim()).resolve().parent)


@pytest.fixture
def run(built, pytester, monkeypatch):
    """Runs pytest in pytester's folder, finding this package, its library and
    probelink-sim as an installed user's run does: by the environment."""
    package_parent = str(Path(probelink.__file__).resolve().parent.parent)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join(filter(None, [package_parent, os.environ.get("PYTHONPATH")])))
    monkeypatch.setenv("PROBELINK_LIBRARY", built[0])
    monkeypatch.setenv("PROBELINK_BIN_DIR", built[1])

    def run_pytest(*args):
        return pytester.runpytest_subprocess(*plugin_args(), "-p", "no:cacheprovider", *args, timeout=120)

    return run_pytest


def test_a_users_test_file_gets_the_fixtures(pytester, run):
    pytester.makepyfile(
        test_user="""
        import os
        import pytest
        import probelink

        READ_MEMORY = bytes.fromhex("55 32 00 00 10 00 00 10 00")

        def test_virtual_probe(virtual_probe):
            with probelink.connect(virtual_probe.connect_text) as link:
                assert len(link.exchange(READ_MEMORY).reply) == 22

        @pytest.mark.virtual_probe(version="1.3.2", delay_ms=20)
        def test_probe_link_takes_the_marker(probe_link, virtual_probe):
            assert probe_link.version == (1, 3, 2)
            assert probe_link.exchange(READ_MEMORY).seconds >= 0.015
            assert probe_link.exchange(READ_MEMORY).reply[:2] == b"\\x55\\x32"

        def test_factory_makes_probes_of_their_own(virtual_probe_factory):
            old, new = virtual_probe_factory(version="1.0.0"), virtual_probe_factory(version=(2, 1, 0))
            assert old.port != new.port
            for probe, version in ((old, (1, 0, 0)), (new, (2, 1, 0))):
                with probelink.connect(probe.connect_text) as link:
                    assert link.version == version

        devices = []

        @pytest.mark.virtual_probe(version="1.3.0")
        def test_serial_line(serial_line):
            devices.append(serial_line.serial_device)
            assert os.environ["PROBELINK_COM1"] == serial_line.serial_device
            with probelink.connect(serial_line.connect_text) as link:
                assert link.version == (1, 3, 0)
                assert len(link.exchange(READ_MEMORY).reply) == 22

        def test_the_serial_lines_environment_ends_with_its_test():
            assert devices and os.environ.get("PROBELINK_COM1") != devices[0]
        """
    )
    result = run("-v")
    result.assert_outcomes(passed=5)


# How a test can end badly: each must still disconnect the link and stop the
# probe. The inner conftest keeps what it needs to tell, once pytest is done
# with the test (also after an interrupt, whose teardown comes at the end of
# the session).
@pytest.mark.parametrize(
    "ending, outcome",
    [
        ("assert False, 'the test fails here'", dict(failed=1)),
        ("raise RuntimeError('the test raises here')", dict(failed=1)),
        ("raise KeyboardInterrupt", None),
    ],
    ids=["assertion", "exception", "interrupt"],
)
def test_a_test_that_fails_still_disconnects_and_stops_the_probe(pytester, run, ending, outcome):
    pytester.makeconftest(
        """
        import json
        from pathlib import Path

        probes = []

        def pytest_unconfigure(config):
            seen = [dict(pid=p.pid, running=p.running, output=p.output) for p in probes]
            Path("seen.json").write_text(json.dumps(seen))
        """
    )
    pytester.makepyfile(
        test_failing=f"""
        import conftest

        def test_fails(probe_link, virtual_probe):
            conftest.probes.append(virtual_probe)
            probe_link.exchange(bytes.fromhex("55 32 00 00 10 00 00 10 00"))
            {ending}
        """
    )
    result = run()
    if outcome:
        result.assert_outcomes(**outcome)
        # The failure shows what the probe saw.
        result.stdout.fnmatch_lines(["*probelink-sim (xx127.0.0.1:*", "*read_memory: 9 bytes, reply 22 bytes*"])
    else:
        assert result.ret == pytest.ExitCode.INTERRUPTED
    (seen,) = json.loads((pytester.path / "seen.json").read_text())
    assert not seen["running"] and not alive(seen["pid"])
    assert "disconnect byte 0x01" in seen["output"]
    assert "stopped after" in seen["output"]  # ended by SIGTERM, as asked, not killed


def test_a_probe_that_cannot_start_fails_the_test_with_its_reason(pytester, run):
    pytester.makepyfile(
        test_bad="""
        import pytest

        @pytest.mark.virtual_probe(extra_args=["--no-such-option"])
        def test_it(virtual_probe):
            pass
        """
    )
    result = run()
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*SimStartFailed*exit status 2*", "*--no-such-option*"])


def test_the_example_runs_as_written(pytester, run):
    shutil.copy(EXAMPLE, pytester.path / EXAMPLE.name)
    result = run("-v", EXAMPLE.name)
    result.assert_outcomes(passed=3)
