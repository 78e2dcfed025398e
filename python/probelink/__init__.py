"""probelink for Python: a probe link through the probelink library (ctypes), for test automation.

    import probelink

    with probelink.connect("xx127.0.0.1:7000") as link:
        print(link.version)
        reply = link.exchange(bytes.fromhex("55 32 00 00 10 00 00 08 00")).reply

find_library() says which library file is loaded; each Link loads a private
copy of it, so several links work at once in one process. probelink.commands
holds the library's command table and its length rules; probelink.capture
and probelink.log read a recorded session (a capture, the command log) as
data, and probelink.testing starts virtual probes (its pytest fixtures come
with the package).
"""

from . import capture, commands, log
from ._library import find_library
from .errors import (
    ConnectFailed, LibraryNotFound, LinkDown, NotConnected, PacketRefused, ProbelinkError, ReplyTimeout,
)
from .link import Exchange, Link, LogKept, connect

# The project's version (CMakeLists.txt's project VERSION; a test keeps the two the same).
__version__ = "0.1.0"

__all__ = [
    "connect", "Link", "Exchange", "find_library", "commands", "capture", "log", "__version__",
    "ProbelinkError", "ConnectFailed", "ReplyTimeout", "LinkDown", "PacketRefused", "NotConnected",
    "LibraryNotFound", "LogKept",
]
