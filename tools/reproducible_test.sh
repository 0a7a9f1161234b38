#!/usr/bin/env bash
# Checks that the release files build the same twice: two clones of the
# current commit in two folders of different names and depths, each making
# dist/ with tools/dist.sh, the second a few seconds after the first; every
# file must be byte for byte the same: the programs, the Debian packages for
# amd64 and arm64, the DOS and Windows zips, the texts and SHA256SUMS. A difference is shown with diffoscope
# where it is installed, else with cmp. Exit 77 (skipped) where a toolchain
# that dist/ needs is missing.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)

skip() {
  echo "reproducible_test: skipped: $*" >&2
  exit 77
}
for tool in git dpkg-buildpackage dh x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres \
  aarch64-linux-gnu-g++ zip strip sha256sum; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/test-packages*.txt)"
done
# The compiler names libc.a by a path only where it has one.
case $(c++ -print-file-name=libc.a) in
  */*) ;;
  *) skip "no static C library for the statically linked program" ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
commit=$(git -C "$src" rev-parse HEAD)
first=$work/one/qvupgrade
second=$work/two/a/deeper/folder
for dir in "$first" "$second"; do
  git clone -q --no-hardlinks "$src" "$dir"
  git -C "$dir" checkout -q --detach "$commit"
done
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
  echo "reproducible_test: note: uncommitted changes are not in the builds compared" >&2
fi

unset SOURCE_DATE_EPOCH
start_one=$(date +%s)
"$first/tools/dist.sh" "$work/dist-one" >/dev/null
# A second apart at least, so that a timestamp taken from the clock shows.
sleep 2
start_two=$(date +%s)
"$second/tools/dist.sh" "$work/dist-two" >/dev/null
echo "reproducible_test: dist/ of $commit built at $start_one and $start_two in two folders"

status=0
files() { (cd "$1" && find . -type f -printf '%P\n' | sort); }
one=$(files "$work/dist-one")
two=$(files "$work/dist-two")
if [ "$one" != "$two" ]; then
  echo "reproducible_test: the two builds made different files:" >&2
  diff <(echo "$one") <(echo "$two") >&2 || true
  status=1
fi
for f in $one; do
  [ -f "$work/dist-two/$f" ] || continue
  if ! cmp -s "$work/dist-one/$f" "$work/dist-two/$f"; then
    status=1
    echo "reproducible_test: $f differs between the two builds" >&2
    if command -v diffoscope >/dev/null; then
      diffoscope "$work/dist-one/$f" "$work/dist-two/$f" >&2 || true
    else
      cmp -l "$work/dist-one/$f" "$work/dist-two/$f" | head -20 >&2 || true
    fi
  fi
done
[ "$status" = 0 ] || exit 1
(cd "$work/dist-one" && sha256sum -c --quiet SHA256SUMS) || {
  echo "reproducible_test: SHA256SUMS does not match the files" >&2
  exit 1
}
echo "reproducible_test: passed: $(echo "$one" | wc -w) files the same, SHA256SUMS:"
sed 's/^/  /' "$work/dist-one/SHA256SUMS"
