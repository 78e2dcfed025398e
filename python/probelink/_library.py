"""Finding the probelink library and loading private copies of it.

The library has one link per process and process-wide state (the link, the
probe's version, the reply ring, the command log), so every Link loads a
copy of its own: a copy of the file in a folder of its own loads as a
separate instance of the library (Linux matches a loaded object by its file;
Windows by its module name, so there the copy gets a name of its own too).

The library keeps two files beside its module, and with a copy they are
beside the copy: the settings file kestrova.ini (copied in from beside the
original when the folder has none) and the command log pp.log. And it looks
for the probe maker's USB driver beside itself: the copy is given the driver
that stands beside the original (see ``LibraryCopy.prepare_usb``).
"""

from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import uuid
from typing import List, Optional, Tuple

from .errors import LibraryNotFound, ProbelinkError

ENVIRONMENT_VARIABLE = "PROBELINK_LIBRARY"
USB_DRIVER_VARIABLE = "PROBELINK_USB_DRIVER"
SETTINGS_FILE = "kestrova.ini"
LOG_FILE = "pp.log"

WINDOWS = sys.platform == "win32"

# The library's file names, the first the one an install or a build makes.
if WINDOWS:
    LIBRARY_FILES: Tuple[str, ...] = ("probelink.dll",)
else:
    LIBRARY_FILES = ("libprobelink.so.0", "libprobelink.so")


def usb_driver_file() -> str:
    """The probe maker's driver as the library names it on this system."""
    if WINDOWS:
        return "usbbrix_9.dll" if sys.getwindowsversion().major > 5 else "usbbrix.dll"
    return "libusbbrix.so"


def _package_folder() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def _install_folders() -> List[Tuple[str, str]]:
    """(place, folder) where an install of the project puts the library."""
    places: List[Tuple[str, str]] = []
    seen = set()

    def add(what: str, folder: Optional[str]) -> None:
        if folder and os.path.normcase(os.path.abspath(folder)) not in seen:
            seen.add(os.path.normcase(os.path.abspath(folder)))
            places.append((what, folder))

    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for prefix_name, prefix in (("the prefix", sys.prefix), ("the base prefix", sys.base_prefix),
                                ("/usr/local", "/usr/local" if not WINDOWS else None)):
        if prefix is None:
            continue
        if WINDOWS:
            add(f"{prefix_name}'s bin folder", os.path.join(prefix, "bin"))
            add(f"{prefix_name}", prefix)
        else:
            add(f"{prefix_name}'s lib folder", os.path.join(prefix, "lib"))
            if multiarch:
                add(f"{prefix_name}'s lib/{multiarch} folder", os.path.join(prefix, "lib", multiarch))
    return places


def _system_search() -> Tuple[Optional[str], str]:
    """The library as the system's own search finds it: a full path, or None
    and why not."""
    if WINDOWS:
        import ctypes.util

        found = ctypes.util.find_library("probelink")
        return (found, "") if found else (None, "not found along PATH")
    # The loader's cache, as ctypes.util.find_library reads it, but for the
    # full path (find_library gives the bare name).
    for ldconfig in ("/sbin/ldconfig", "/usr/sbin/ldconfig", "ldconfig"):
        try:
            out = subprocess.run([ldconfig, "-p"], capture_output=True, text=True, timeout=5,
                                 env={**os.environ, "LC_ALL": "C"}).stdout
        except (OSError, subprocess.SubprocessError):
            continue
        for line in out.splitlines():
            name, _, path = line.strip().partition(" => ")
            if name.split(" ")[0] in LIBRARY_FILES and os.path.isfile(path):
                return path, ""
        return None, "not in the loader's cache (ldconfig -p)"
    return None, "no ldconfig to ask"


def find_library(path: Optional[str] = None) -> str:
    """The probelink library file to load, as a full path.

    Looked for, in this order, the first that is there is taken:
      1. ``path``, when given: that file alone;
      2. the environment variable PROBELINK_LIBRARY, when set (not empty): that
         file alone;
      3. beside this package: a library file in the package's folder, then in
         its parent's lib/ folder;
      4. where an install puts it: the Python prefix's lib folder (Windows: its
         bin folder), /usr/local/lib, then the system's own search (the
         loader's cache; Windows: PATH).
    Raises LibraryNotFound listing each place looked and why it was not taken.
    """
    looked: List[Tuple[str, str, str]] = []

    def single(place: str, candidate: str) -> str:
        candidate = os.path.abspath(os.path.expanduser(candidate))
        if os.path.isfile(candidate):
            return candidate
        why = "a folder, not a library file" if os.path.isdir(candidate) else "not there"
        looked.append((place, candidate, why))
        raise _not_found(looked)

    if path is not None:
        return single("the path given", os.fspath(path))
    given = os.environ.get(ENVIRONMENT_VARIABLE, "")
    if given:
        return single(f"the environment variable {ENVIRONMENT_VARIABLE}", given)

    package = _package_folder()
    folders = [("this package's folder", package),
               ("the lib folder beside this package", os.path.join(os.path.dirname(package), "lib"))]
    folders += _install_folders()
    for place, folder in folders:
        for name in LIBRARY_FILES:
            candidate = os.path.join(folder, name)
            if os.path.isfile(candidate):
                return os.path.abspath(candidate)
        looked.append((place, os.path.join(folder, LIBRARY_FILES[0]), "not there"))
    found, why = _system_search()
    if found:
        return os.path.abspath(found)
    looked.append(("the system's library search", LIBRARY_FILES[0], why))
    raise _not_found(looked)


def _not_found(looked: List[Tuple[str, str, str]]) -> LibraryNotFound:
    lines = [f"  {i}. {place}: {path}: {why}" for i, (place, path, why) in enumerate(looked, 1)]
    return LibraryNotFound("no probelink library found; looked in this order:\n" + "\n".join(lines)
                           + f"\n(name one with library=PATH or the environment variable {ENVIRONMENT_VARIABLE})",
                           looked=looked)


# Folders that a live copy uses: two copies in one folder would share their
# files, and on Linux one path is one instance.
_folders_in_use = set()
_folders_lock = threading.Lock()


class LibraryCopy:
    """A private copy of the library, loaded, with do_command bound.

    ``folder`` None: a new temporary folder, removed when the copy is
    released, unless the library left its command log pp.log there (then the
    folder is kept, the copy of the library taken out of it where it can be,
    and ``kept_log`` names the log). A folder given is the caller's: it is made
    when missing, and nothing in it is removed but the copy of the library
    itself. A folder is used by one live copy at a time."""

    def __init__(self, original: str, folder: Optional[str] = None):
        self.original = os.path.abspath(original)
        self.own_folder = folder is None
        self.kept_log: Optional[str] = None
        self.unloaded = False
        self._usb_driver = None  # the original's driver, held loaded (see prepare_usb)
        self._keep_loaded = False
        start = time.perf_counter()
        if folder is None:
            self.folder = tempfile.mkdtemp(prefix="probelink-")
        else:
            self.folder = os.path.abspath(os.fspath(folder))
            os.makedirs(self.folder, exist_ok=True)
        key = os.path.normcase(os.path.realpath(self.folder))
        with _folders_lock:
            if key in _folders_in_use:
                raise ProbelinkError(f"the folder {self.folder} is in use by another link: give each link its own")
            _folders_in_use.add(key)
        self._key = key
        try:
            self.path = self._place_copy()
            self._copy_settings()
            self.bytes = os.path.getsize(self.path)
            try:
                self.dll = ctypes.CDLL(self.path)
                self.do_command = self.dll.do_command
            except (OSError, AttributeError) as e:
                why = "no do_command in it" if isinstance(e, AttributeError) else str(e)
                raise ProbelinkError(f"cannot load {self.original} (as its copy {self.path}): {why}") from e
        except BaseException:
            self._remove()
            raise
        # int32_t do_command(unsigned char* packet, unsigned char* reply), cdecl
        # on both systems (PROBELINK_CALL): CDLL, never WinDLL.
        self.do_command.argtypes = [ctypes.POINTER(ctypes.c_ubyte), ctypes.POINTER(ctypes.c_ubyte)]
        self.do_command.restype = ctypes.c_int32
        self.load_seconds = time.perf_counter() - start

    def _place_copy(self) -> str:
        original_folder = os.path.dirname(os.path.realpath(self.original))
        if os.path.normcase(os.path.realpath(self.folder)) == os.path.normcase(original_folder):
            # The original's own folder: the library there is this link's.
            return self.original
        if WINDOWS:
            name = f"probelink-{uuid.uuid4().hex[:12]}.dll"
        else:
            name = os.path.basename(self.original)
        path = os.path.join(self.folder, name)
        # The name is taken first, and only where nothing has it: a library
        # file already there is someone else's (another process's live copy,
        # whose mapping a rewrite would pull away, or the caller's own file),
        # and is never written over or removed.
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
        except FileExistsError:
            raise ProbelinkError(f"the folder {self.folder} already holds {name} (another link's copy, or a "
                                 f"file of its own): give this link a folder without one") from None
        part = path + f".{os.getpid()}.part"
        try:
            # Copied beside it, then put in its place: a new file, whole.
            shutil.copyfile(self.original, part)  # the file's bytes, symbolic links followed
            os.replace(part, path)
        except BaseException:
            for leftover in (part, path):
                try:
                    os.remove(leftover)
                except OSError:
                    pass
            raise
        return path

    def _copy_settings(self) -> None:
        source = os.path.join(os.path.dirname(self.original), SETTINGS_FILE)
        target = os.path.join(self.folder, SETTINGS_FILE)
        if os.path.isfile(source) and not os.path.exists(target):
            shutil.copyfile(source, target)

    @property
    def log_path(self) -> str:
        return os.path.join(self.folder, LOG_FILE)

    def prepare_usb(self) -> None:
        """Before a USB connect: the driver that the original would find beside
        itself is found beside the copy too, as the same driver.

        Nothing is done when PROBELINK_USB_DRIVER is set (the library takes
        that file alone), when no driver stands beside the original, or when
        the copy's folder has a driver of its own. Otherwise the original's
        driver is loaded from its own path (so that a driver that looks for
        files beside itself finds them there) and held loaded, and the copy's
        folder gets a link to it, which the library's load then resolves to
        the driver already loaded. Where no symbolic link can be made (Windows
        without the right), the folder gets a hard link or else a copy of the
        driver file."""
        self._keep_loaded = True  # a USB link may leave a thread in the driver: never unloaded
        if os.environ.get(USB_DRIVER_VARIABLE, ""):
            return
        name = usb_driver_file()
        driver = os.path.join(os.path.dirname(self.original), name)
        target = os.path.join(self.folder, name)
        if not os.path.isfile(driver) or os.path.lexists(target) or self.path == self.original:
            return
        if self._usb_driver is None:
            try:
                self._usb_driver = ctypes.WinDLL(driver) if WINDOWS else ctypes.CDLL(driver)
            except OSError:
                self._usb_driver = None  # the library's own load reports why
        for place in (os.symlink, os.link, shutil.copyfile):
            try:
                place(driver, target)
                return
            except OSError:
                continue

    def keep_loaded(self) -> None:
        """Never unload this copy: a thread of the library may still run in it."""
        self._keep_loaded = True

    def release(self) -> None:
        """Unloads the copy (after its link's disconnect) and removes what this
        package put there. A copy that made a USB link stays loaded until the
        process ends: a driver read that did not end keeps the library's
        thread in it."""
        if not self._keep_loaded and not self.unloaded:
            self._unload()
        self._remove()

    def _unload(self) -> None:
        handle = getattr(self.dll, "_handle", None)
        self.do_command = None
        if handle is None:
            return
        try:
            import _ctypes

            if WINDOWS:
                _ctypes.FreeLibrary(handle)
            else:
                _ctypes.dlclose(handle)
            self.unloaded = True
        except (ImportError, AttributeError, OSError):
            pass

    def _remove(self) -> None:
        try:
            if self.own_folder:
                if os.path.exists(self.log_path):
                    self.kept_log = self.log_path
                    self._remove_copy_file()
                else:
                    shutil.rmtree(self.folder, ignore_errors=True)
            else:
                self._remove_copy_file()
        finally:
            with _folders_lock:
                _folders_in_use.discard(self._key)

    def _remove_copy_file(self) -> None:
        path = getattr(self, "path", None)
        if path is None or path == self.original:
            return
        # Linux removes a loaded file's name and keeps its mapping; Windows
        # keeps a loaded DLL's file, which then stays.
        if self.unloaded or not WINDOWS:
            try:
                os.remove(path)
            except OSError:
                pass
