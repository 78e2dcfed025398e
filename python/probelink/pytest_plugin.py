"""pytest fixtures for testing against the virtual probe.

Loaded by pytest through the package's ``pytest11`` entry point: installing
probelink is enough. The fixtures:

- ``virtual_probe``: a started VirtualProbe on a free loopback port, stopped
  after the test.
- ``virtual_probe_factory``: call it with VirtualProbe's options to start
  more probes; each is stopped after the test.
- ``probe_link``: a probelink.connect link to ``virtual_probe``, closed after
  the test (whatever the test raised).
- ``serial_line``: a VirtualProbe serving a new pseudo-terminal pair, with
  PROBELINK_COMn set for the test (through monkeypatch), so that
  ``probelink.connect(serial_line.connect_text)`` opens it.

The options of ``virtual_probe``, ``probe_link`` and ``serial_line`` come from
the marker ``@pytest.mark.virtual_probe(**options)``, e.g.
``@pytest.mark.virtual_probe(silent=[0x32], version="1.3.2")``. The fixtures'
probes report every request (``verbose=True`` unless the marker says
otherwise); what a test's probes printed is shown with its failure.

Command-line options: ``--probelink-sim PATH`` (the program, or its folder)
and ``--probelink-library PATH`` (the library ``probe_link`` loads).
"""

from __future__ import annotations

from typing import Callable, Iterator

import pytest

from .testing import VirtualProbe, find_sim

_probes_key = pytest.StashKey[list]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("probelink", "probelink's virtual probe")
    group.addoption(
        "--probelink-sim",
        metavar="PATH",
        default=None,
        help="the probelink-sim program (or its folder) that the fixtures start "
        "(default: PROBELINK_BIN_DIR, beside the library, PATH)",
    )
    group.addoption(
        "--probelink-library",
        metavar="PATH",
        default=None,
        help="the probelink library that probe_link loads (default: probelink.find_library())",
    )


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "virtual_probe(**options): the options of the virtual probe that the fixtures "
        "virtual_probe, probe_link and serial_line start (those of probelink.testing.VirtualProbe)",
    )


def _marker_options(request: pytest.FixtureRequest) -> dict:
    options: dict = {}
    # The closest marker last, so that a test's own options win over its class's or module's.
    for marker in reversed(list(request.node.iter_markers("virtual_probe"))):
        if marker.args:
            raise pytest.UsageError("@pytest.mark.virtual_probe takes keyword options only")
        options.update(marker.kwargs)
    return options


def _start(request: pytest.FixtureRequest, options: dict) -> VirtualProbe:
    options = dict(options)
    options.setdefault("verbose", True)
    sim = request.config.getoption("--probelink-sim")
    library = request.config.getoption("--probelink-library")
    if sim is not None:
        options.setdefault("sim", sim)
    elif library is not None and "sim" not in options:
        options["sim"] = find_sim(library=library)  # the one beside the library named
    probe = VirtualProbe(**options)
    request.node.stash.setdefault(_probes_key, []).append(probe)
    return probe


@pytest.fixture
def virtual_probe_factory(request: pytest.FixtureRequest) -> Iterator[Callable[..., VirtualProbe]]:
    """Starts virtual probes: ``virtual_probe_factory(**options)`` -> a started
    VirtualProbe; every one is stopped after the test."""
    made: list[VirtualProbe] = []

    def make(**options) -> VirtualProbe:
        probe = _start(request, options)
        made.append(probe)
        return probe

    try:
        yield make
    finally:
        for probe in reversed(made):
            probe.stop()


@pytest.fixture
def virtual_probe(request: pytest.FixtureRequest) -> Iterator[VirtualProbe]:
    """A started virtual probe on a free loopback port (options from the
    ``virtual_probe`` marker), stopped after the test."""
    probe = _start(request, _marker_options(request))
    try:
        yield probe
    finally:
        probe.stop()


@pytest.fixture
def probe_link(request: pytest.FixtureRequest, virtual_probe: VirtualProbe):
    """A link to ``virtual_probe`` (probelink.connect, get_version sent),
    disconnected after the test."""
    import probelink

    library = request.config.getoption("--probelink-library")
    if virtual_probe.tcp_connect_text is None:  # a serial replay serves no TCP
        raise pytest.UsageError("probe_link links over TCP; a serial virtual probe is the serial_line fixture's")
    link = probelink.connect(virtual_probe.tcp_connect_text, library=library)
    try:
        yield link
    finally:
        link.close()


@pytest.fixture
def serial_line(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> Iterator[VirtualProbe]:
    """A virtual probe on a new pseudo-terminal pair; its PROBELINK_COMn is set
    for the test, so its ``connect_text`` ("COM1,115200") opens it."""
    options = _marker_options(request)
    options["serial"] = True
    probe = _start(request, options)
    try:
        for name, value in probe.environment.items():
            monkeypatch.setenv(name, value)
        yield probe
    finally:
        probe.stop()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo):
    """Adds what the test's virtual probes printed to its report, shown when it fails."""
    outcome = yield
    probes = item.stash.get(_probes_key, None)
    if not probes:
        return
    report = outcome.get_result()
    if report.failed:
        for probe in probes:
            where = probe.tcp_connect_text or probe.serial_connect_text or "not serving"
            report.sections.append((f"probelink-sim ({where}, pid {probe.pid})", probe.output or "(nothing printed)"))
    if call.when == "teardown":
        # Items live as long as the session: their probes' output need not.
        del item.stash[_probes_key]
