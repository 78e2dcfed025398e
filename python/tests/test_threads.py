"""Several links in one process: each Link loads its own copy of the library,
so four links from four threads to four virtual probes run at once, and no
reply reaches another link."""

from __future__ import annotations

import threading

import probelink

EXCHANGES = 10_000
VERSIONS = [(1, 1, 1), (1, 2, 2), (2, 3, 3), (2, 4, 4)]


def run_link(link, index, results):
    """Exchanges in a mix whose every reply shows whose it is: get_version
    carries the probe's own version, read_memory a count of this link's own
    (its reply length), single_step the length of this probe's major version."""
    version = VERSIONS[index]
    count = 4 + 7 * index
    read = bytes.fromhex("55 32 00 00 10 00 00") + bytes([count, 0])
    step = bytes.fromhex("55 25 00 00 00")[: 3 if version[0] < 2 else 5]
    wrong = []
    for j in range(EXCHANGES):
        kind = j % 3
        if kind == 0:
            reply = link.exchange(b"\x55\x01\x00").reply
            ok = reply[:2] == b"\x55\x01" and tuple(reply[4:7]) == version
        elif kind == 1:
            reply = link.exchange(read).reply
            ok = reply[:2] == b"\x55\x32" and len(reply) == count + 6
        else:
            reply = link.exchange(step).reply
            ok = reply[:2] == b"\x55\x25" and len(reply) == 5
        if not ok:
            wrong.append((j, reply.hex(" ")))
    results[index] = wrong


def test_four_links_from_four_threads_keep_their_own_replies(sim):
    probes = [sim("--probe-version", ".".join(map(str, v))) for v in VERSIONS]
    links = [probelink.connect(p.text) for p in probes]
    try:
        assert [link.version for link in links] == VERSIONS
        assert len({link.copy_path for link in links}) == 4
        results = [None] * 4
        threads = [threading.Thread(target=run_link, args=(link, i, results)) for i, link in enumerate(links)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        assert results == [[], [], [], []]
    finally:
        for link in links:
            link.close()


def test_a_connect_on_one_link_leaves_the_others_open(sim):
    # In one instance of the library a connect closes the link that is open:
    # with a copy each, the first link is still up after the second connects.
    first = probelink.connect(sim("--probe-version", "1.0.0").text)
    with first:
        with probelink.connect(sim("--probe-version", "2.0.0").text) as second:
            assert first.exchange(b"\x55\x01\x00").reply[4:7] == bytes([1, 0, 0])
            assert second.exchange(b"\x55\x01\x00").reply[4:7] == bytes([2, 0, 0])
