#!/usr/bin/env bash
# Makes the release files in dist/ (or the folder given): the hosted program
# linked statically, QVUPG.COM, qvupgrade.exe, the Debian package, the
# README, the licence, the changelog, the manual page, and SHA256SUMS over
# them. Built in build/dist/, so that the preset trees stay as they are.
#
# Two runs on the same commit give the same bytes wherever the tree is and
# whenever they run: timestamps come from SOURCE_DATE_EPOCH (the commit's
# time when it is not set), build paths are mapped away with
# -ffile-prefix-map, and the Windows linker writes no time into the program.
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

# Configures and builds one tree; its output goes to a log, shown on failure.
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

rm -rf "$work"
mkdir -p "$work"
build static -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXE_LINKER_FLAGS=-static
build package -DCMAKE_BUILD_TYPE=Release
(cd "$work/package" && cpack >/dev/null 2>&1) || {
  echo "dist.sh: cpack failed" >&2
  exit 1
}
build dos -DQV_PLATFORM=dos -DCMAKE_BUILD_TYPE=
build windows -DQV_PLATFORM=windows -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-insert-timestamp

rm -rf "$out"
mkdir -p "$out"
strip -o "$out/qvupgrade" "$work/static/qvupgrade"
cp "$work/dos/QVUPG.COM" "$work/windows/qvupgrade.exe" "$work/package/package/"*.deb "$out/"
cp "$src/README.md" "$src/LICENSE" "$src/CHANGELOG.md" "$work/package/doc/qvupgrade.1" "$out/"
touch -d "@$SOURCE_DATE_EPOCH" "$out"/*
(cd "$out" && sha256sum -- * >SHA256SUMS && touch -d "@$SOURCE_DATE_EPOCH" SHA256SUMS)
echo "dist.sh: $out:"
(cd "$out" && ls -l --time-style=+%F -- *)
