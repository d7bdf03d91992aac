#!/usr/bin/env bash
# Builds the Debian package of a build tree with CPack, into a folder of its own, and
# checks its name, version and exact list of files against the expectation, and that it
# has no maintainer scripts (a postrm would keep a removed package in state rc).
#
#   check_deb.sh CPACK BUILD_DIR OUT_DIR VERSION EXPECTED_FILES
#
# EXPECTED_FILES lists every regular file the package must hold, one path a line as
# `dpkg-deb -c` prints it, @VERSION@ standing for VERSION. A machine without dpkg-deb
# skips the test (exit code 77).
set -euo pipefail
cpack=$1 build=$2 out=$3 version=$4 expected=$5

if ! command -v dpkg-deb >/dev/null; then
    echo "SKIP: dpkg-deb not found"
    exit 77
fi
rm -rf "$out"
mkdir -p "$out"
(cd "$build" && "$cpack" -G DEB -B "$out" --config CPackConfig.cmake)

shopt -s nullglob
debs=("$out"/*.deb)
if [ "${#debs[@]}" -ne 1 ]; then
    echo "FAIL: expected one .deb in $out, found ${#debs[@]}"
    exit 1
fi
deb=${debs[0]}
status=0

fields=$(dpkg-deb -f "$deb" Package Version)
expected_fields=$(printf 'Package: veskline\nVersion: %s' "$version")
if [ "$fields" != "$expected_fields" ]; then
    echo "FAIL: control fields of $deb:"
    echo "$fields"
    echo "expected:"
    echo "$expected_fields"
    status=1
fi

# The agent links only the C library: a C++ runtime would be loaded at every VM start. Checked
# where the package's Depends were found at all.
depends=$(dpkg-deb -f "$deb" Depends)
if [ -n "$depends" ] && grep -Eq 'libstdc\+\+|libgcc-s' <<<"$depends"; then
    echo "FAIL: $deb depends on a C++ runtime: $depends"
    status=1
fi

# The control archive: the control file and the files' checksums, no scripts.
members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort | tr '\n' ' ')
if [ "$members" != "control md5sums " ]; then
    echo "FAIL: control archive of $deb holds: $members(expected: control md5sums)"
    status=1
fi

# Regular files only: directories follow from them.
if ! diff -u <(grep -v '^#' "$expected" | sed "s/@VERSION@/$version/g" | sort) <(dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $6}' | sort); then
    echo "FAIL: files in $deb differ from $expected (- expected, + packaged)"
    status=1
fi
[ "$status" -eq 0 ] && echo "PASS: $deb holds exactly the files of $expected"
exit "$status"
