#!/usr/bin/env bash
# The scan benchmark: qvupgrade against cat (the page-cache read limit), grep
# and ripgrep on targets of 1 MiB, 64 MiB and 1 GiB, each with the tag at the
# end and without a tag, each of random bytes with and without "*". Medians
# of several runs on a warm page cache, peak RSS, a markdown table and a plot
# in bench/results/.
#
#   bench/run.sh            all sizes (about 3 minutes, 4 GiB of disk at most),
#                           and QVUPG.COM inside DOSBox where DOSBox is installed
#   bench/run.sh --quick    1 MiB and 64 MiB only
#   options: --rounds N (default 20), --keep (keep the generated targets),
#            --sizes "BYTES ..." (other sizes), --results DIR (in place of
#            bench/results)
#
# Generated data goes to bench/work/ (git-ignored) and is deleted at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0
keep=0
sizes=""
rounds=20
results="$root/bench/results"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --keep) keep=1 ;;
    --rounds) rounds=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    --results) results=$(realpath -m "$2"); shift ;;
    *)
      echo "usage: bench/run.sh [--quick] [--rounds N] [--sizes \"BYTES ...\"] [--keep] [--results DIR]" >&2
      exit 2
      ;;
  esac
  shift
done

# What the benchmark needs, as command and Debian package; the packages of
# missing commands are installed when run as root.
needs="cmake:cmake c++:g++ make:make hyperfine:hyperfine gnuplot:gnuplot-nox /usr/bin/time:time
python3:python3 rg:ripgrep"
if [ "$(id -u)" = 0 ]; then
  missing=""
  for need in $needs; do
    command -v "${need%%:*}" >/dev/null || missing="$missing ${need#*:}"
  done
  if [ -n "$missing" ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
  fi
fi
for need in $needs; do
  [ "${need%%:*}" = rg ] && continue  # ripgrep is optional
  command -v "${need%%:*}" >/dev/null || { echo "bench: ${need%%:*} is missing" >&2; exit 1; }
done
have_rg=0
command -v rg >/dev/null && have_rg=1

# The program as the release preset builds it, without the tests (which need
# packages of their own).
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
qv="$root/build/bench/qvupgrade"

work="$root/bench/work"
mkdir -p "$work" "$results"
cleanup() { [ "$keep" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT
c++ -std=c++17 -O2 -Wall -Wextra -Werror bench/bench_target.cpp -o "$work/bench_target"
tool="$work/bench_target"
raw="$work/raw"
rm -rf "$raw"
mkdir -p "$raw"

if [ -n "$sizes" ]; then
  :
elif [ "$quick" = 1 ]; then
  sizes="1048576 67108864"
else
  sizes="1048576 67108864 1073741824"
fi

export LC_ALL=C
for size in $sizes; do
  # Runs per round: few on the large targets, so that the rounds alternate
  # the commands often.
  if [ "$size" -le 1048576 ]; then runs=10; elif [ "$size" -le 67108864 ]; then runs=3; else runs=1; fi
  for kind in nostar random; do
    for place in end none; do
      name="$kind-$place-$size"
      dir="$work/$name"
      "$tool" make "$dir" "$kind" "$place" "$size"
      (
        cd "$dir"
        # One run checked in full before any is timed: the figures are those
        # of a scan that finds what it must.
        "$qv" 2>"$raw/$name.screen" >/dev/null
        "$tool" check . "$size" "$place" "$raw/$name.screen"
        "$tool" reset . "$size"

        names=(qvupgrade read cat grep)
        lines=("$qv" "$tool read qv.exe" "cat qv.exe" "grep -obaF -m1 '***' qv.exe")
        if [ "$have_rg" = 1 ]; then
          names+=(rg)
          lines+=("rg -obaF -m1 '***' qv.exe")
        fi
        # Rounds of runs, one command after the other in each, so that a
        # slow spell of the machine falls on every command alike. Each round
        # starts with the next command: the first of a round runs slower
        # (cat by 3 to 5 % on this machine, against cat later in the same
        # round), and every command takes that place as often.
        for round in $(seq 1 "$rounds"); do
          commands=()
          for i in "${!names[@]}"; do
            k=$(((i + round - 1) % ${#names[@]}))
            commands+=(-n "${names[$k]}" "${lines[$k]}")
          done
          # One warm-up run per command and round, three in the first.
          warmup=1
          [ "$round" = 1 ] && warmup=3
          # -i: grep and rg exit with 1 where there is no tag; the outcome
          # of qvupgrade is checked before and after the timed runs.
          hyperfine -N -i --style none --warmup "$warmup" --runs "$runs" \
            --prepare "$tool reset . $size" \
            --export-json "$raw/$name.round$round.json" "${commands[@]}" \
            >"$raw/hyperfine.log" 2>&1 || { cat "$raw/hyperfine.log" >&2; exit 1; }
        done
        # The files as before a run: the last command timed may have been
        # qvupgrade, which leaves them upgraded.
        "$tool" reset . "$size"
        "$qv" 2>"$raw/$name.screen" >/dev/null
        "$tool" check . "$size" "$place" "$raw/$name.screen"

        # Peak RSS: the largest of three runs of each.
        rss() {
          rm -f "$raw/$name.$1.time"
          for _ in 1 2 3; do
            "$tool" reset . "$size"
            /usr/bin/time -v -a -o "$raw/$name.$1.time" "${@:2}" >/dev/null 2>&1 || true
          done
        }
        rss qvupgrade "$qv"
        rss read "$tool" read qv.exe
        rss cat cat qv.exe
        rss grep grep -obaF -m1 '***' qv.exe
        [ "$have_rg" = 1 ] && rss rg rg -obaF -m1 '***' qv.exe
        "$tool" reset . "$size"
        true
      )
      echo "measured $name" >&2
      rm -rf "$dir"
    done
  done
done

# The DOS program inside DOSBox, where DOSBox is installed: built with the
# dos preset where the tree has it, or taken as build/dos/QVUPG.COM.
if command -v dosbox >/dev/null; then
  if [ -f platform/dos/CMakeLists.txt ]; then
    { cmake --preset dos && cmake --build --preset dos; } >"$raw/dos-build.log" 2>&1 ||
      echo "bench: the dos preset did not build (see $raw/dos-build.log)" >&2
  fi
  if [ -f build/dos/QVUPG.COM ]; then
    bench/dos_scan.sh "$work/dos" "$raw/dos.txt" || echo "bench: the DOS scan failed" >&2
    echo "measured QVUPG.COM in DOSBox" >&2
  fi
fi

python3 bench/report.py "$raw" "$results"
gnuplot -e "dir='$results'" bench/plot.gp
echo
cat "$results/results.md"
