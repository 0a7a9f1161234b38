#!/usr/bin/env bash
# The DOS part of the scan benchmark: QVUPG.COM inside DOSBox on tag-less
# targets of 300 KiB (the whole file is scanned, and nothing changes, so the
# runs follow each other without a reset), timed by QVTIME.COM with the BIOS
# tick count, which runs with DOSBox's emulated clock.
#
#   bench/dos_scan.sh WORKDIR OUTFILE
#
# Needs build/dos/QVUPG.COM (the dos preset), DOSBox, and bench_target in
# WORKDIR/..; writes key = value lines to OUTFILE. DOSBox runs with its
# default CPU speed (cycles=auto) unless QV_DOSBOX_CYCLES says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$1
out=$2
tool="$(dirname "$work")/bench_target"
runs=${QV_DOS_RUNS:-10}
cycles=${QV_DOSBOX_CYCLES:-auto}
size=307200

rm -rf "$work"
mkdir -p "$work"
# QVTIME.COM, built as platform/dos/CMakeLists.txt builds QVUPG.COM.
flags=(-m16 -march=i386 -Os -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-threadsafe-statics -fno-builtin -nostdlib
  -std=c++17 -Wall -Wextra -Werror)
g++ "${flags[@]}" -x assembler-with-cpp -c bench/dos/qvtime_entry.S -o "$work/qvtime_entry.o"
g++ "${flags[@]}" -c bench/dos/qvtime.cpp -o "$work/qvtime.o"
g++ -m16 -nostdlib -static -no-pie -Wl,--build-id=none -Wl,-T,platform/dos/com.ld \
  "$work/qvtime_entry.o" "$work/qvtime.o" -o "$work/QVTIME.COM"
cp build/dos/QVUPG.COM "$work/QVUPG.COM"

# R: random bytes (a "*" every 256), N: no "*", B: 201 bytes, the fixed cost
# of a run.
"$tool" make "$work/R" random none "$size"
"$tool" make "$work/N" nostar none "$size"
"$tool" make "$work/B" nostar none 201
(cd "$work" && sha256sum R/* N/* B/*) >"$work/before.sha256"

cat >"$work/bench.conf" <<EOF
[sdl]
output=surface
[dosbox]
memsize=16
[cpu]
core=auto
cycles=$cycles
[mixer]
nosound=true
[speaker]
pcspeaker=false
[autoexec]
mount c "$work"
c:
cd \\R
\\QVTIME $runs \\R.TXT \\QVUPG.COM
cd \\N
\\QVTIME $runs \\N.TXT \\QVUPG.COM
cd \\B
\\QVTIME $((runs * 5)) \\B.TXT \\QVUPG.COM
exit
EOF
SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 300 dosbox -conf "$work/bench.conf" \
  >"$work/dosbox.log" 2>&1 || true

# QVTIME's lines: runs, ticks, us_per_run, failed_runs, last_exit.
field() { tr -d '\r' <"$work/$1.TXT" | sed -n "s/^$2 = //p"; }
for f in R N B; do
  if [ ! -f "$work/$f.TXT" ] || [ "$(field "$f" failed_runs)" != 0 ]; then
    echo "note = the DOSBox run did not complete (see $work/dosbox.log)" >"$out"
    exit 1
  fi
done
# The files must be as they were: a tag-less scan changes nothing.
if ! (cd "$work" && sha256sum --quiet -c before.sha256 >/dev/null 2>&1); then
  echo "note = a target changed inside DOSBox" >"$out"
  exit 1
fi
us() { field "$1" us_per_run; }
{
  echo "size = $size"
  echo "runs = $runs"
  echo "cycles = $cycles"
  echo "seconds = $(awk -v u="$(us R)" 'BEGIN { printf "%.4f", u / 1e6 }')"
  echo "seconds_nostar = $(awk -v u="$(us N)" 'BEGIN { printf "%.4f", u / 1e6 }')"
  echo "seconds_fixed = $(awk -v u="$(us B)" 'BEGIN { printf "%.4f", u / 1e6 }')"
  echo "method = mean of $runs runs of QVUPG.COM timed by the BIOS tick count, DOSBox cycles=$cycles"
} >"$out"
