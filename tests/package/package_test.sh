#!/bin/sh
# The installed tree and the release archive, as a user gets them.
#   package_test.sh install BUILD PREFIX EXPECTED VERSION [RUNNER...]
#       cmake --install of BUILD into PREFIX (emptied first); the tree holds
#       exactly the files of EXPECTED (one a line, "name -> target" for a
#       link; @VERSION@ stands for VERSION), and the installed front-end
#       (run through RUNNER) finds the installed library by itself.
#   package_test.sh consumer HOW PREFIX WORK SOURCE VERSION [CMAKE_ARGS...] [-- RUNNER...]
#       configures tests/consumer (SOURCE) in WORK against PREFIX alone, HOW
#       being cmake or pkg-config, builds it, and runs it (through RUNNER,
#       e.g. the Wine runner, for a cross build).
#   package_test.sh archive BUILD WORK EXPECTED VERSION OBJDUMP
#       the release archive of BUILD, made in WORK as the target
#       release_archive makes it, holds exactly the files of EXPECTED under
#       its top folder, its binaries stripped; its Python wheel installs
#       offline into a virtual environment and imports, and natively the
#       example test passes with it.
#   package_test.sh check ARCHIVE EXPECTED VERSION OBJDUMP
#       the checks of "archive" on an archive made already.
#   package_test.sh members ARCHIVE
#       prints the archive's members as EXPECTED lists them.
# PROBELINK_LIBDIR is the build's CMAKE_INSTALL_LIBDIR (default lib), for
# which @LIBDIR@ stands in EXPECTED.
set -u
mode=$1
shift
here=$(dirname "$0")
libdir=${PROBELINK_LIBDIR:-lib}
failures=0

fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# compare WHAT EXPECTED VERSION ACTUAL: the lists must match line for line.
compare() {
    sed "s/@VERSION@/$3/g; s|@LIBDIR@|$libdir|g" "$2" | sort >"$4.want"
    sort "$4" >"$4.got"
    if diff -u "$4.want" "$4.got" >"$4.diff"; then
        echo "ok: $1 holds the $(wc -l <"$4.got") files listed in $(basename "$2")"
    else
        fail "$1 differs from $(basename "$2") (- missing, + not listed):"
        sed -n '3,$p' "$4.diff" | grep '^[-+]'
    fi
}

# members ARCHIVE: its files and links, directories left out.
members() {
    cmake -E tar tvf "$1" | awk '$1 !~ /^d/ { s = $9; for (i = 10; i <= NF; i++) s = s " " $i; print s }'
}

# tree DIR: its files and links, as members lists them.
tree() {
    (cd "$1" && find . ! -type d | sed 's|^\./||' | while read -r f; do
        if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"; else echo "$f"; fi
    done)
}

# windows_documents ROOT FILES: the Windows archive's own documents have
# Windows line ends, and its README.txt names every file of the archive
# outside licenses\ (FILES: the members, one a line).
windows_documents() {
    for doc in README.txt LICENSE.txt licenses/README.txt; do
        if [ ! -f "$1/$doc" ]; then continue; fi
        lines=$(wc -l <"$1/$doc")
        crlf=$(grep -c "$(printf '\r')\$" "$1/$doc")
        [ "$lines" -gt 0 ] && [ "$lines" -eq "$crlf" ] ||
            fail "$doc has Windows line ends ($crlf of its $lines lines end in CR LF)"
    done
    grep -v '^licenses/' "$2" | while read -r f; do
        if ! grep -qF "$(echo "$f" | tr / '\\')" "$1/README.txt"; then echo "$f"; fi
    done >"$1.unnamed"
    if [ -s "$1.unnamed" ]; then
        fail "README.txt names every file of the archive; it leaves out: $(tr '\n' ' ' <"$1.unnamed")"
    else
        echo "ok: README.txt has Windows line ends and names every file of the archive"
    fi
}

# python_for_wheels: the Python that installs the wheel (PROBELINK_WHEEL_PYTHON, else
# Debian's, which has venv and pytest from scripts/setup-debian.sh, else PATH's).
python_for_wheels() {
    if [ -n "${PROBELINK_WHEEL_PYTHON:-}" ]; then
        echo "$PROBELINK_WHEEL_PYTHON"
    elif [ -x /usr/bin/python3 ]; then
        echo /usr/bin/python3
    else
        echo python3
    fi
}

# check_wheel ROOT WORK VERSION: the archive's Python package installs offline
# into a new virtual environment and imports, at VERSION; with a Linux
# library beside it (not one built with sanitizers, whose runtime Python does
# not load), the user's example test runs with the installed package, its
# pytest plugin loaded by its entry point, the library and probelink-sim
# those of the archive.
check_wheel() {
    root=$1 work=$2 version=$3
    wheel=python/probelink-$version-py3-none-any.whl
    if [ ! -f "$root/$wheel" ]; then
        fail "the archive holds the Python package as $wheel"
        return
    fi
    python=$(python_for_wheels)
    venv=$work/venv
    rm -rf "$venv"
    # The system's packages are seen (pytest), but not the source tree's.
    if ! "$python" -m venv --system-site-packages "$venv" >"$work/venv.log" 2>&1 ||
        ! (cd "$work" && PIP_DISABLE_PIP_VERSION_CHECK=1 "$venv/bin/python" -m pip install --no-index --no-deps \
            --quiet "$root/$wheel") >>"$work/venv.log" 2>&1; then
        cat "$work/venv.log"
        fail "the wheel installs offline into a virtual environment of $python (python3-venv, python3-pip)"
        return
    fi
    imported=$(cd "$work" && PYTHONPATH='' "$venv/bin/python" -c \
        'import probelink, probelink.testing, probelink.pytest_plugin; print(probelink.__version__, probelink.__file__)' 2>&1)
    case $imported in
    "$version $venv/"*) echo "ok: the wheel installs offline and imports: probelink $version" ;;
    *) fail "the installed wheel imports as probelink $version from the virtual environment: $imported"; return ;;
    esac
    library=$root/$libdir/libprobelink.so.$version
    [ -f "$library" ] || return 0
    if readelf -d "$library" | grep -q 'NEEDED.*lib[at]san'; then
        echo "ok: (the example test is not run: the library is built with a sanitizer)"
        return 0
    fi
    mkdir -p "$work/example"
    cp "$here/../../python/examples/test_example.py" "$work/example/"
    # probelink-sim is found in bin/ beside the library's lib/, as in an install.
    if (cd "$work/example" && PYTHONPATH='' PROBELINK_BIN_DIR='' PROBELINK_LIBRARY="$library" \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider test_example.py) >"$work/example.log" 2>&1; then
        echo "ok: python/examples/test_example.py passes with the installed wheel and the archive's library"
    else
        cat "$work/example.log"
        fail "python/examples/test_example.py passes with the installed wheel and the archive's library (python3-pytest)"
    fi
}

# check_archive ARCHIVE WORK EXPECTED VERSION OBJDUMP
check_archive() {
    archive=$1 work=$2 expected=$3 version=$4 objdump=$5
    if ! "$objdump" --version >/dev/null 2>&1; then
        fail "no objdump to look into the binaries with (\"$objdump\")"
        return
    fi
    echo "archive: $(basename "$archive"), $(wc -c <"$archive") bytes"
    top=$(basename "$archive" | sed 's/\.zip$//; s/\.tar\.gz$//')
    members "$archive" >"$work/members"
    if grep -v "^$top/" "$work/members"; then fail "every member lies in $top/"; fi
    sed "s|^$top/||" "$work/members" >"$work/files"
    compare "$(basename "$archive")" "$expected" "$version" "$work/files"

    # Its binaries, unpacked: stripped, executable, and the library with its
    # one export (and, for the DLL, its few imports) as before.
    rm -rf "$work/unpacked"
    mkdir "$work/unpacked"
    (cd "$work/unpacked" && cmake -E tar xf "$archive")
    root=$work/unpacked/$top
    for f in "$root"/bin/* "$root/$libdir"/*.so.*.*.*; do
        if [ ! -f "$f" ] || [ -L "$f" ]; then continue; fi
        name=${f#"$root"/}
        if "$objdump" -h "$f" | grep -q '\.debug_'; then fail "$name is stripped"; fi
        if "$objdump" -t "$f" 2>/dev/null | grep -q 'F .text'; then fail "$name has no symbol table"; fi
        case $name in bin/*) [ -x "$f" ] || fail "$name is executable" ;; esac
        echo "  $name: $(wc -c <"$f") bytes"
    done
    if [ -f "$root/bin/probelink.dll" ]; then
        cmake -DOBJDUMP="$objdump" -DLIBRARY="$root/bin/probelink.dll" -P "$here/../../cmake/check-dll.cmake" ||
            fail "the archive's DLL keeps its export and imports"
        windows_documents "$root" "$work/files"
    else
        library=$root/$libdir/libprobelink.so.$version
        sh "$here/../../cmake/check-so.sh" "$library" || fail "the archive's library exports do_command alone"
        readelf -d "$library" | grep -q "SONAME.*\[libprobelink.so.${version%%.*}\]" ||
            fail "the library's soname is libprobelink.so.${version%%.*}"
    fi
    check_wheel "$root" "$work" "$version"
}

case $mode in
install)
    build=$1 prefix=$2 expected=$3 version=$4
    shift 4
    rm -rf "$prefix"
    if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
        cat "$prefix.log"
        fail "cmake --install"
    else
        tree "$prefix" >"$prefix.files"
        compare "the installed tree" "$expected" "$version" "$prefix.files"
        tool=$prefix/bin/probelink
        [ -f "$tool.exe" ] && tool=$tool.exe
        "$@" "$tool" --sim 550100 >"$prefix.tool" 2>&1
        status=$?
        tr -d '\r' <"$prefix.tool"
        if [ $status -ne 0 ] || ! grep -q "^get_version .* ok" "$prefix.tool"; then
            fail "the installed front-end loads the installed library and gets an answer"
        fi
    fi
    ;;
consumer)
    how=$1 prefix=$2 work=$3 source=$4 version=$5
    shift 5
    args=""
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        args="$args $1"
        shift
    done
    if [ $# -gt 0 ]; then shift; fi # the --
    rm -rf "$work"
    # Nothing of the build tree or of the system's own packages: only PREFIX.
    PKG_CONFIG_PATH='' PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig"
    export PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
    # shellcheck disable=SC2086 # args are words
    if ! cmake -S "$source" -B "$work" -DCMAKE_BUILD_TYPE=Release -DPROBELINK_FIND_WITH="$how" \
        -DPROBELINK_EXPECTED_VERSION="$version" -DCMAKE_PREFIX_PATH="$prefix" $args >"$work.configure.log" 2>&1; then
        cat "$work.configure.log"
        fail "the consumer configures with $how"
    elif ! cmake --build "$work" >"$work.build.log" 2>&1; then
        cat "$work.build.log"
        fail "the consumer builds with $how"
    else
        grep "probelink .* found with" "$work.configure.log"
        program=$work/consumer
        [ -f "$program.exe" ] && program=$program.exe
        if [ $# -gt 0 ]; then
            "$@" "$program" >"$work.out" 2>&1
        else
            "$program" "$prefix/$libdir" >"$work.out" 2>&1
        fi
        status=$?
        tr -d '\r' <"$work.out"
        [ $status -eq 0 ] || fail "the consumer built with $how runs and gets its answer"
    fi
    ;;
archive)
    build=$1 work=$2 expected=$3 version=$4 objdump=$5
    rm -rf "$work"
    mkdir -p "$work"
    if ! cmake -DBUILD_DIR="$build" -DOUT_DIR="$work" -P "$here/../../cmake/release-archive.cmake" \
        >"$work/archive.log" 2>&1; then
        cat "$work/archive.log"
        fail "making the archive"
    else
        check_archive "$(find "$work" -maxdepth 1 -name "probelink-$version-*" -type f)" "$work" "$expected" \
            "$version" "$objdump"
    fi
    ;;
check)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    check_archive "$1" "$work" "$2" "$3" "$4"
    ;;
members)
    members "$1"
    exit 0
    ;;
*)
    echo "package_test.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
[ $failures -eq 0 ] || echo "$failures failed"
[ $failures -eq 0 ]
