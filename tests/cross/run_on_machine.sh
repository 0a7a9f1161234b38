#!/bin/sh
# Runs a test program built for another machine under its emulator:
#   run_on_machine.sh EMULATOR PROGRAM WHY_THE_PROGRAM_MAY_BE_MISSING
# Exits 77 (skipped) when either is missing, saying why.
runner=$1 program=$2 missing=$3
if ! command -v "$runner" >/dev/null 2>&1; then
  echo "skipped: $runner is not installed (package qemu-user-static)"
  exit 77
fi
if [ ! -x "$program" ]; then
  echo "skipped: $missing"
  exit 77
fi
exec "$runner" "$program"
