#!/usr/bin/env bash
# Makes the release files in dist/ (or the folder given), each for the users
# of one platform, and SHA256SUMS over them:
#   qvupgrade                          the hosted program for x86-64 Linux,
#                                      linked statically and stripped
#   qvupgrade_VERSION_amd64.deb        the Debian packages, made by
#   qvupgrade_VERSION_arm64.deb        dpkg-buildpackage from debian/ (arm64
#                                      cross-built with crossbuild-essential-arm64)
#   qvupg.zip                          for DOS, a FreeDOS package: 8.3 names,
#                                      texts in CR LF (QVUPG.TXT, STEPS.TXT)
#   qvupgrade-VERSION-windows-x86_64.zip  qvupgrade.exe stripped, with its
#                                      version resource; texts in CR LF
#                                      (README.txt, STEPS.txt)
#   README.md, doc/*.md, CHANGELOG.md, LICENSE, qvupgrade.1
# Built in build/dist/, so that the preset trees stay as they are.
#
# Two runs on the same commit give the same bytes wherever the tree is and
# whenever they run: timestamps come from SOURCE_DATE_EPOCH (the commit's
# time when it is not set), build paths are mapped away with
# -ffile-prefix-map (dpkg-buildflags does the same for the packages), the
# Windows linker writes no time into the program, and the zips hold no
# owners, no extra times and their members in a fixed order.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/dist}
work=$src/build/dist

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct) || {
    echo "dist.sh: not a git checkout: set SOURCE_DATE_EPOCH" >&2
    exit 1
  }
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022
# The builds below are makes of their own, not parts of a calling one.
unset MAKEFLAGS MFLAGS MAKELEVEL
jobs=${QV_DIST_JOBS:-8}
prefix_map="-ffile-prefix-map=$src=."
version=$(sed -n 's/^project(qvupgrade VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || {
  echo "dist.sh: no version in project() of CMakeLists.txt" >&2
  exit 1
}

for tool in cmake x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres dpkg-buildpackage dh \
  aarch64-linux-gnu-g++ zip; do
  command -v "$tool" >/dev/null || {
    echo "dist.sh: $tool is missing (tools/test-packages*.txt)" >&2
    exit 1
  }
done

# Runs a command with its output in a log, shown when it fails.
logged() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 || {
    cat "$work/$name.log" >&2
    echo "dist.sh: $name failed" >&2
    exit 1
  }
}

# Configures and builds one tree.
build() {
  local dir=$1
  shift
  {
    cmake -S "$src" -B "$work/$dir" -DQV_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="$prefix_map" "$@" &&
      cmake --build "$work/$dir" -j "$jobs"
  } >"$work/$dir.log" 2>&1 || {
    cat "$work/$dir.log" >&2
    echo "dist.sh: the $dir build failed" >&2
    exit 1
  }
}

# Text for DOS and Windows: the version filled in, the lines that mark an
# example for the tests (@example NAME@) left out, lines ended in CR LF.
dos_text() {
  sed -e '/^@example [^@]*@$/d' -e "s/@PROJECT_VERSION@/$version/g" -e 's/$/\r/' "$1" >"$2"
}

# The text of the steps that a run-time error report names, for DOS or
# Windows users: the template $1 with its line @STEPS@ replaced by the rows
# of the table in doc/behaviour.md's "Where a run-time error happened" (one
# table for every platform), then as dos_text makes it. On DOS ($3 = dos)
# the file names are written in capitals, as a DOS user sees them.
steps_text() {
  local rows
  rows=$(awk '/^## / { in_table = ($0 == "## Where a run-time error happened") }
    in_table && /^\| [0-9A-F][0-9A-F][0-9A-F][0-9A-F]:[0-9A-F][0-9A-F][0-9A-F][0-9A-F] \|/ {
      line = $0; sub(/^\| /, "", line); sub(/ \|$/, "", line)
      split(line, cell, / \| /); printf "  %s  %s\n", cell[1], cell[2] }' "$src/doc/behaviour.md")
  [ -n "$rows" ] || {
    echo "dist.sh: no steps in doc/behaviour.md's \"Where a run-time error happened\"" >&2
    exit 1
  }
  [ "${3:-}" != dos ] || rows=$(echo "$rows" | sed -e 's/setup\.qv/SETUP.QV/g' -e 's/qv\.exe/QV.EXE/g')
  awk -v rows="$rows" '$0 == "@STEPS@" { print rows; next } { print }' "$1" >"$work/steps.txt"
  dos_text "$work/steps.txt" "$2"
}

# A zip of the files and folders named, in that order, run in folder $1:
# no owners or Unix times (-X), every member stamped SOURCE_DATE_EPOCH.
# Further options go to zip (-k: DOS names and attributes).
make_zip() {
  local dir=$1 zipfile=$2
  shift 2
  local options=()
  while [ "${1:-}" != -- ]; do
    options+=("$1")
    shift
  done
  shift
  (cd "$dir" && find "$@" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} + &&
    find "$@" | sort | zip -q -X -9 "${options[@]}" "$zipfile" -@)
}

rm -rf "$work"
mkdir -p "$work"
build static -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-static
build dos -DQV_PLATFORM=dos -DCMAKE_BUILD_TYPE=
build windows -DQV_PLATFORM=windows -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-insert-timestamp

# The Debian packages, the Debian way, in a copy of the tree (dpkg-buildpackage
# writes into the source folder and its parent): amd64, then arm64.
deb_src=$work/deb/qvupgrade-$version
mkdir -p "$deb_src"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -cf - -T -) | tar -xf - -C "$deb_src"
export DEB_BUILD_OPTIONS="noautodbgsym nocheck parallel=$jobs"
for arch in amd64 arm64; do
  logged "deb-$arch" bash -c 'cd "$0" && dpkg-buildpackage -us -uc -b -a "$1"' "$deb_src" "$arch"
done

rm -rf "$out"
mkdir -p "$out/doc"
strip -o "$out/qvupgrade" "$work/static/qvupgrade"
cp "$work/deb/qvupgrade_${version}_amd64.deb" "$work/deb/qvupgrade_${version}_arm64.deb" "$out/"
cp "$src/README.md" "$src/LICENSE" "$src/CHANGELOG.md" "$work/static/doc/qvupgrade.1" "$out/"
shopt -s nullglob
pages=("$src"/doc/*.md)
[ ${#pages[@]} = 0 ] || cp "${pages[@]}" "$out/doc/"

# DOS: a FreeDOS package. Its package description in the LSM form.
dos=$work/zip-dos
mkdir -p "$dos/APPINFO" "$dos/BIN" "$dos/DOC/QVUPG"
cp "$work/dos/QVUPG.COM" "$dos/BIN/QVUPG.COM"
dos_text "$src/doc/release/QVUPG.TXT" "$dos/DOC/QVUPG/QVUPG.TXT"
steps_text "$src/doc/release/STEPS.TXT" "$dos/DOC/QVUPG/STEPS.TXT" dos
dos_text "$src/LICENSE" "$dos/DOC/QVUPG/LICENSE.TXT"
dos_text /dev/stdin "$dos/APPINFO/QVUPG.LSM" <<EOF
Begin3
Title:          QVUPG
Version:        $version
Entered-date:   $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
Description:    Upgrades a QV installation from version 1.1 to 1.11
Summary:        Upgrades a QV installation from version 1.1 to 1.11
Keywords:       upgrade, version stamp, QV
Author:         qvupgrade
Maintained-by:  qvupgrade maintainers <maintainers@qvupgrade.invalid>
Platforms:      DOS (3.0 or later, 386 or later)
Copying-policy: MIT License
End
EOF
make_zip "$dos" "$out/qvupg.zip" -k -- APPINFO BIN DOC

# Windows: the program without its debugging sections, and texts for
# Windows users.
win=$work/zip-windows
mkdir -p "$win"
x86_64-w64-mingw32-strip -o "$win/qvupgrade.exe" "$work/windows/qvupgrade.exe"
dos_text "$src/doc/release/README-windows.txt" "$win/README.txt"
steps_text "$src/doc/release/STEPS-windows.txt" "$win/STEPS.txt"
dos_text "$src/LICENSE" "$win/LICENSE.txt"
make_zip "$win" "$out/qvupgrade-$version-windows-x86_64.zip" -- qvupgrade.exe README.txt STEPS.txt LICENSE.txt

find "$out" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd "$out" && find . -type f ! -name SHA256SUMS -printf '%P\n' | sort | xargs sha256sum -- >SHA256SUMS &&
  touch -d "@$SOURCE_DATE_EPOCH" SHA256SUMS)
echo "dist.sh: $out:"
(cd "$out" && find . -type f -printf '%P\n' | sort | xargs ls -l --time-style=+%F --)
