"""Finding the library, loading private copies of it, the binding's calling
convention, and the package's version."""

from __future__ import annotations

import ctypes
import os
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, program
import probelink
from probelink import LibraryNotFound, _library


def test_the_version_is_the_projects():
    cmake = (SOURCE_DIR / "CMakeLists.txt").read_text()
    assert re.search(r"project\(probelink VERSION ([0-9.]+)", cmake).group(1) == probelink.__version__


# ---- find_library ----

def test_a_path_given_is_taken_alone(tmp_path, library_path, monkeypatch):
    monkeypatch.setenv("PROBELINK_LIBRARY", library_path)
    assert probelink.find_library(library_path) == os.path.abspath(library_path)
    for given, why in ((tmp_path / "none.so", "not there"), (tmp_path, "a folder, not a library file")):
        with pytest.raises(LibraryNotFound) as missing:
            probelink.find_library(str(given))
        assert missing.value.looked == (("the path given", str(given), why),)
        assert str(given) in str(missing.value)


def test_the_environment_variable_is_taken_alone(tmp_path, monkeypatch):
    monkeypatch.setenv("PROBELINK_LIBRARY", str(tmp_path / "gone.so"))
    with pytest.raises(LibraryNotFound) as missing:
        probelink.find_library()
    assert missing.value.looked == (("the environment variable PROBELINK_LIBRARY", str(tmp_path / "gone.so"),
                                     "not there"),)


FIND = "import probelink, sys\ntry:\n    print(probelink.find_library())\nexcept probelink.LibraryNotFound as e:\n" \
       "    print(e)\n    sys.exit(3)\n"


def find_in_a_copy_of_the_package(root: Path, library: str = "", where: str = ""):
    """find_library() of a copy of the package in root/site/probelink, with no
    PROBELINK_LIBRARY; ``library`` placed in root/site/``where`` first."""
    shutil.copytree(SOURCE_DIR / "python" / "probelink", root / "site" / "probelink",
                    ignore=shutil.ignore_patterns("__pycache__"))
    if library:
        (root / "site" / where).mkdir(exist_ok=True)
        shutil.copyfile(library, root / "site" / where / _library.LIBRARY_FILES[0])
    env = {k: v for k, v in os.environ.items() if k != "PROBELINK_LIBRARY"}
    env["PYTHONPATH"] = str(root / "site")
    return subprocess.run([sys.executable, "-c", FIND], capture_output=True, text=True, env=env, cwd=root, timeout=30)


@pytest.mark.parametrize("where", ["probelink", "lib"])
def test_the_library_beside_the_package(tmp_path, library_path, where):
    done = find_in_a_copy_of_the_package(tmp_path, library_path, where)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip() == str(tmp_path / "site" / where / _library.LIBRARY_FILES[0])


def test_no_library_anywhere_lists_every_place(tmp_path):
    done = find_in_a_copy_of_the_package(tmp_path)
    if done.returncode == 0:
        pytest.skip(f"a library is installed on this machine: {done.stdout.strip()}")
    assert done.returncode == 3, done.stderr
    text = done.stdout
    places = re.findall(r"^  \d+\. ([^:]+):", text, re.M)
    assert places[:2] == ["this package's folder", "the lib folder beside this package"]
    assert places[-1] == "the system's library search"
    assert any("prefix" in p for p in places)
    assert str(tmp_path / "site" / "probelink" / _library.LIBRARY_FILES[0]) in text


# ---- private copies ----

def test_each_copy_is_a_file_and_an_instance_of_its_own(library_path, tmp_path):
    a = _library.LibraryCopy(library_path)
    b = _library.LibraryCopy(library_path, str(tmp_path / "b"))
    try:
        assert a.path != b.path and os.path.getsize(a.path) == os.path.getsize(library_path)
        assert a.dll._handle != b.dll._handle
        assert ctypes.cast(a.do_command, ctypes.c_void_p).value != ctypes.cast(b.do_command, ctypes.c_void_p).value
    finally:
        a.release()
        b.release()
    assert not os.path.exists(a.folder)  # its own temporary folder, removed
    assert os.path.isdir(b.folder) and not os.path.exists(b.path)  # the caller's folder stays, the copy goes


def test_on_windows_each_copy_has_a_name_of_its_own(library_path, tmp_path, monkeypatch):
    # The Windows loader matches a module by its name, so there the copies
    # are named apart as well as placed apart (the name rule, tried here).
    monkeypatch.setattr(_library, "WINDOWS", True)
    copies = [_library.LibraryCopy(library_path, str(tmp_path / str(i))) for i in range(3)]
    try:
        names = {os.path.basename(c.path) for c in copies}
        assert len(names) == 3 and all(re.fullmatch(r"probelink-[0-9a-f]{12}\.dll", n) for n in names)
    finally:
        for c in copies:
            c.release()


# ---- the calling convention: cdecl on both systems ----

def test_the_binding_is_cdecl_as_the_header_says(library_path):
    header = (SOURCE_DIR / "include" / "probelink" / "probelink.h").read_text()
    assert re.search(r"#if defined\(_WIN32\)\s*#define PROBELINK_CALL __cdecl\s*#else\s*#define PROBELINK_CALL\s*#endif",
                     header)
    assert "int32_t PROBELINK_CALL do_command(unsigned char* packet, unsigned char* reply);" in header
    # exported under its plain name through the module-definition file
    assert (SOURCE_DIR / "src" / "entry" / "probelink.def").read_text().split() == [
        "LIBRARY", "probelink.dll", "EXPORTS", "do_command"]
    copy = _library.LibraryCopy(library_path)
    try:
        assert type(copy.dll) is ctypes.CDLL  # never WinDLL (stdcall)
        assert copy.do_command.restype is ctypes.c_int32
        assert copy.do_command.argtypes == [ctypes.POINTER(ctypes.c_ubyte)] * 2
    finally:
        copy.release()


def pe_exports(path: Path):
    """The machine and the exported names of a PE file, read from its export table."""
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "no PE signature"
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    export_rva, _ = struct.unpack_from("<II", data, directories)
    table = optional + optional_size
    spans = [struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(sections)]

    def offset(rva):
        for virtual_size, address, raw_size, raw in spans:
            if address <= rva < address + max(virtual_size, raw_size):
                return rva - address + raw
        raise ValueError(f"RVA {rva:#x} in no section")

    start = offset(export_rva)
    count, names_rva = struct.unpack_from("<II", data, start + 24)[0], struct.unpack_from("<I", data, start + 32)[0]
    names = []
    for i in range(count):
        at = offset(struct.unpack_from("<I", data, offset(names_rva) + 4 * i)[0])
        names.append(data[at:data.index(b"\0", at)].decode())
    return machine, names


def test_the_windows_dll_exports_do_command_undecorated():
    dll = Path(os.environ.get("PROBELINK_WIN32_DLL") or SOURCE_DIR / "build" / "win32" / "bin" / "probelink.dll")
    if not dll.exists():
        pytest.skip(f"no Windows build here ({dll}); build the win32 preset to check its export table")
    machine, names = pe_exports(dll)
    assert machine == 0x14C  # i386
    # cdecl under its plain name: no leading underscore, no stdcall "@8"
    assert names == ["do_command"]


def test_the_package_installs_offline_into_a_venv(tmp_path, library_path):
    # As a user installs it: pip without the network or build isolation, into
    # a venv that sees the system's packages (setuptools). From a copy, so
    # that pip's build files stay out of the source tree.
    source = tmp_path / "source"
    shutil.copytree(SOURCE_DIR / "python", source, ignore=shutil.ignore_patterns(
        "__pycache__", "build", "*.egg-info", "tests"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    python = venv / ("Scripts/python.exe" if sys.platform == "win32" else "bin/python")
    done = subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-build-isolation",
                           str(source)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    check = ("import importlib.metadata as m, probelink\n"
             "print(probelink.__file__, m.version('probelink'), probelink.find_library())\n"
             "print([e.value for e in m.entry_points(group='pytest11') if e.name == 'probelink'])\n")
    done = subprocess.run([str(python), "-c", check], capture_output=True, text=True, cwd=tmp_path, timeout=60,
                          env={**os.environ, "PYTHONPATH": ""})
    assert done.returncode == 0, done.stderr
    where, version, found = done.stdout.splitlines()[0].split()
    assert where.startswith(str(venv)) and version == probelink.__version__
    assert found == os.path.abspath(library_path)
    assert done.stdout.splitlines()[1] == "['probelink.pytest_plugin']"


@pytest.mark.parametrize("content, why", [(b"not a library" * 100, "invalid ELF header"), (None, "no do_command in it")])
def test_a_file_that_is_no_probelink_library(tmp_path, content, why):
    bad = tmp_path / "libprobelink.so.0"
    if content is None:
        shutil.copyfile(program("test_usb_driver_full.so"), bad)  # a library, but not this one
    else:
        bad.write_bytes(content)
    with pytest.raises(probelink.ProbelinkError, match=why):
        probelink.Link(library=str(bad))
