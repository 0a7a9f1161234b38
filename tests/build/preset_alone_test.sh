#!/usr/bin/env bash
# The README's build from source, on a machine with CMake and a C++ compiler
# alone: `cmake --preset release && cmake --build --preset release` in a copy
# of the source tree (the files git knows, as they are in the working tree),
# with GoogleTest and pkg-config (and so libvterm) hidden from CMake, must
# configure without a warning, build build/release/qvupgrade and nothing of
# the tests, and the program must upgrade a copy of the sample installation.
#   preset_alone_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "preset_alone_test: FAILED: $*" >&2
  status=1
}

tree=$work/qvupgrade
mkdir "$tree"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -cf - -T -) | tar -xf - -C "$tree"

# Hidden as they are on a machine without them: find_package(GTest) and
# find_package(PkgConfig) find nothing, and a REQUIRED one fails the
# configuration.
hide=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON)
(cd "$tree" && cmake --preset release "${hide[@]}") >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log" >&2
  fail "cmake --preset release does not configure without GoogleTest and libvterm"
  exit 1
}
if grep -q 'Warning' "$work/configure.log"; then
  cat "$work/configure.log" >&2
  fail "cmake --preset release warns (above)"
fi
(cd "$tree" && unset MAKEFLAGS MFLAGS MAKELEVEL && cmake --build --preset release -j 4) >"$work/build.log" 2>&1 || {
  cat "$work/build.log" >&2
  fail "cmake --build --preset release fails"
  exit 1
}

program=$tree/build/release/qvupgrade
[ -x "$program" ] || fail "no build/release/qvupgrade"
[ ! -e "$tree/build/release/tests" ] || fail "the tests were configured: build/release/tests is there"
grep -q '^QV_BUILD_TESTS:BOOL=OFF$' "$tree/build/release/CMakeCache.txt" ||
  fail "the release preset does not leave QV_BUILD_TESTS off"
for tree_made in dos windows cross-aarch64; do
  [ ! -e "$tree/build/$tree_made" ] || fail "the release build made build/$tree_made too"
done

mkdir "$work/install"
cp "$tree/examples/install/SETUP.QV" "$tree/examples/install/QV.EXE" "$work/install/"
code=0
"$program" -C "$work/install" 2>/dev/null || code=$?
[ "$code" = 0 ] || fail "the program built exits with $code on a copy of the sample"
[ "$(od -An -t d4 -j 124 -N 4 "$work/install/SETUP.QV" | tr -d ' ')" = 4096 ] ||
  fail "the program built does not record the stamp at 4096 in the sample's SETUP.QV"

[ "$status" = 0 ] || exit 1
echo "preset_alone_test: passed: cmake --preset release and cmake --build --preset release built qvupgrade alone, without GoogleTest and libvterm"
