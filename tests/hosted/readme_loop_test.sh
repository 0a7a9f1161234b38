#!/usr/bin/env bash
# The README's loop over many installations ("Many installations", the
# example marked many-installations), run for real with the program of this
# tree over installations in every state a check tells apart: one to
# upgrade, one up to date, one without setup.qv, one with neither file, one
# whose qv.exe is too short (a run-time error), one without qv.exe, one with
# no tag, one whose setup.qv cannot be opened, one whose stamp text is not
# the reference (stuck: every run writes it again) and one in a folder that
# others can write (refused). The loop must name every folder once, each
# with what became of it, and no folder with nothing said; what the
# refusal writes on standard error names its folder, absolute.
#
# Usage: readme_loop_test.sh PROGRAM SOURCE_DIR
set -euo pipefail
program=$(realpath "$1")
source_dir=$(realpath "$2")

umask 022
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
work=$(realpath "$work")
status=0
fail() {
  echo "readme_loop_test: FAILED: $*" >&2
  status=1
}

# The loop as the README prints it: the block behind its marker, the folder
# /srv/qv/ made ours.
loop=$(awk '/<!-- example: many-installations -->/ { marked = 1; next }
            marked && /^```sh/ { inside = 1; next }
            inside && /^```/ { exit }
            inside { print }' "$source_dir/README.md")
[ -n "$loop" ] || { echo "readme_loop_test: FAILED: no loop behind <!-- example: many-installations --> in README.md" >&2; exit 1; }
case $loop in
  *'/srv/qv/*/'*) ;;
  *) echo "readme_loop_test: FAILED: the loop no longer goes over /srv/qv/*/" >&2; exit 1 ;;
esac
base=$work/srv/qv
loop=${loop//\/srv\/qv\//$base/}

mkdir -p "$work/bin" "$base" "$work/run"
ln -s "$program" "$work/bin/qvupgrade"

sample=$source_dir/examples/install
lay() { mkdir "$base/$1" && cp "$sample/QV.EXE" "$sample/SETUP.QV" "$base/$1/"; }
lay a-relocate
lay b-in-place
"$program" --quiet -C "$base/b-in-place" 2>/dev/null
mkdir "$base/c-no-setup" && cp "$sample/QV.EXE" "$base/c-no-setup/"
mkdir "$base/d-empty"
# A qv.exe shorter than the position (1500) that setup.qv records.
mkdir "$base/e-short" && cp "$sample/SETUP.QV" "$base/e-short/" &&
  head -c 1000 "$sample/QV.EXE" >"$base/e-short/QV.EXE"
mkdir "$base/f-no-target" && cp "$sample/SETUP.QV" "$base/f-no-target/"
mkdir "$base/g-corrupt" && cp "$sample/SETUP.QV" "$base/g-corrupt/" &&
  tr '*' '-' <"$sample/QV.EXE" >"$base/g-corrupt/QV.EXE"
# A setup.qv without any write permission: read-only for root too.
lay h-read-only
chmod 444 "$base/h-read-only/SETUP.QV"
# StampText is a length byte at 194 and the characters at 195, each stored
# as A5h - c: "QV 9.99" in place of "QV 1.11".
lay i-stuck
/usr/bin/python3 - "$base/i-stuck/SETUP.QV" <<'PY'
import sys
text = b"QV 9.99"
with open(sys.argv[1], "r+b") as f:
    f.seek(194)
    f.write(bytes([len(text)]) + bytes(0xA5 - c for c in text))
PY
lay j-refused
chmod 777 "$base/j-refused"

got=$(cd "$work/run" && PATH="$work/bin:$PATH" bash -c "$loop" 2>"$work/stderr") ||
  fail "the loop ended with $?"

want="$base/a-relocate/: up to date
$base/b-in-place/: up to date
$base/c-no-setup/: up to date
$base/d-empty/: absent neither setup.qv nor qv.exe here: no installation to upgrade (exit 2)
$base/e-short/: error Runtime error 100 at 0001:0060. (exit 2)
$base/f-no-target/: not-found QV.EXE not found!: qv.exe cannot be opened for reading and writing (I/O result 2) (exit 2)
$base/g-corrupt/: corrupt QV.EXE is corrupt!: qv.exe holds no tag \"***\" (exit 2)
$base/h-read-only/: unusable setup.qv cannot be opened for reading and writing (I/O result 5): a run leaves both files alone (exit 2)
$base/i-stuck/: stuck setup.qv holds the stamp text \"QV 9.99\", not \"QV 1.11\": a run writes the 7 bytes already at 4096 in qv.exe and records 4096 in setup.qv again, so runs never finish (exit 2)
$base/j-refused/: refused $base/j-refused is writable by other users; make it writable only by its owner: chmod go-w $base/j-refused (exit 77)"
if [ "$got" != "$want" ]; then
  fail "the loop printed:"
  printf '%s\n' "$got" >&2
  echo "readme_loop_test: where it should print:" >&2
  printf '%s\n' "$want" >&2
fi

# Every folder once, and none without a word on what became of it.
for dir in "$base"/*/; do
  n=$(printf '%s\n' "$got" | grep -cF "$dir: ") || true
  [ "$n" = 1 ] || fail "$dir is named $n times"
done
if printf '%s\n' "$got" | grep -qE ': ?$'; then fail "a folder with nothing said"; fi

# Standard error: the refusal, naming its folder; the check tells it apart
# from the others by its line on standard output already.
want_error="qvupgrade: not run: ${base}/j-refused is writable by other users; make it writable only by its owner: chmod go-w ${base}/j-refused"
[ "$(cat "$work/stderr")" = "$want_error" ] ||
  fail "standard error of the loop: $(cat "$work/stderr"), where it should be: $want_error"

# The upgraded installations are what two plain runs leave.
lay k-twice
"$program" -q -C "$base/k-twice" 2>/dev/null && "$program" -q -C "$base/k-twice" 2>/dev/null
cmp -s "$base/a-relocate/QV.EXE" "$base/k-twice/QV.EXE" || fail "a-relocate/QV.EXE is not what two runs leave"
[ ! -e "$base/a-relocate/SETUP.QV" ] || fail "a-relocate/SETUP.QV is still there"
# The log holds the runs' messages, each on its own line.
[ "$(cat "$work/run/upgrade.log")" = "Done.
Done." ] || fail "upgrade.log: $(od -c "$work/run/upgrade.log" | head -5)"

[ "$status" = 0 ] && echo "readme_loop_test: the README's loop named all $(ls "$base" | wc -l | tr -d ' ') folders but k-twice, each with its state"
exit "$status"
