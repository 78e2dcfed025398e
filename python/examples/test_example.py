"""Tests of a probe's answers, with probelink's pytest fixtures.

Run with: python3 -m pytest test_example.py
"""

import pytest

import probelink

# "read_memory": 16 bytes (byte 7) from address 0x00001000 (bytes 2 to 5).
READ_MEMORY = bytes.fromhex("55 32 00 00 10 00 00 10 00")


def test_read_memory(probe_link):
    # probe_link is connected to a virtual probe, its get_version sent.
    assert probe_link.version == (2, 0, 0)
    exchange = probe_link.exchange(READ_MEMORY)
    assert exchange.command == "read_memory"
    assert len(exchange.reply) == 16 + 6
    assert exchange.reply[:3] == b"\x55\x32\x00"  # marker, command, result 0


@pytest.mark.virtual_probe(version="1.3.2")
def test_get_version(probe_link):
    reply = probe_link.exchange(bytes.fromhex("55 01 00")).reply
    assert len(reply) == 15
    assert probe_link.version == (1, 3, 2)


@pytest.mark.virtual_probe(silent=[0x32])
def test_a_silent_probe_times_out(probe_link):
    # The probe does not answer "read_memory": the library waits 3 s on TCP.
    with pytest.raises(probelink.ReplyTimeout) as timeout:
        probe_link.exchange(READ_MEMORY)
    assert timeout.value.limit == 3.0
