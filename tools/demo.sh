#!/usr/bin/env bash
# Builds qvupgrade and runs it twice on a copy of the sample installation in
# examples/install/, showing the screen, the exit codes and the bytes that
# changed.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ] && ! command -v cmake >/dev/null; then
  apt-get update -q && apt-get install -y -q --no-install-recommends cmake g++ make
fi
# The preset names the trees that the tests take the other builds from;
# without the tests they go unused, which is no cause for a warning.
cmake --preset release -DQV_BUILD_TESTS=OFF --no-warn-unused-cli >/dev/null
cmake --build --preset release --target qvupgrade -j "$(nproc)" >/dev/null
program=$PWD/build/release/qvupgrade

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/install/SETUP.QV examples/install/QV.EXE "$work"
cd "$work"
cp SETUP.QV SETUP.QV.before
cp QV.EXE QV.EXE.before

stamp_pos() { od -An -t d4 -j 124 -N 4 SETUP.QV | tr -d ' '; }

echo "== before: SETUP.QV records StampPos $(stamp_pos); QV.EXE is $(stat -c %s QV.EXE) bytes"
echo "   QV.EXE at $(stamp_pos): $(od -An -c -j "$(stamp_pos)" -N 7 QV.EXE)"
echo
echo "== first run (the screen is standard error):"
set +e
"$program" 2>screen.txt
code=$?
set -e
tr -d '\r' <screen.txt
echo "== exit code $code"
echo "   SETUP.QV now records StampPos $(stamp_pos); bytes changed (offset, old, new, octal):"
cmp -l SETUP.QV.before SETUP.QV | sed 's/^/     /' || true
echo "   QV.EXE bytes changed (offset counted from 1, old, new, octal):"
cmp -l QV.EXE.before QV.EXE | sed 's/^/     /' || true
echo "   QV.EXE at $(stamp_pos): $(od -An -c -j "$(stamp_pos)" -N 7 QV.EXE)"
echo
echo "== second run: the stamp is in place now"
set +e
"$program"
code=$?
set -e
echo "== exit code $code; SETUP.QV: $([ -e SETUP.QV ] && echo present || echo erased)"
