#!/usr/bin/env bash
# Runs the fuzz harness for a number of seconds on the committed seeds.
#   run_fuzz.sh FUZZER SECONDS [WORK_DIR]
# New inputs go to WORK_DIR (default: a "corpus" folder next to FUZZER), so
# the committed seeds stay as they are; a failing input is written to
# WORK_DIR/crashes and the run fails.
set -euo pipefail
fuzzer=$1
seconds=$2
work=${3:-$(dirname "$fuzzer")/corpus}
seeds=$(cd "$(dirname "$0")" && pwd)/seeds
mkdir -p "$work/corpus" "$work/crashes"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$work/crashes/" "$work/corpus" "$seeds"
