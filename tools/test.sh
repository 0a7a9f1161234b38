#!/usr/bin/env bash
# Installs what the tests need (when run as root) and runs every test: the
# DOS program QVUPG.COM (built first: the hosted builds run it inside DOSBox),
# the hosted program and its tests, optimised and with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ] && [ -z "${QV_NO_INSTALL:-}" ]; then
  packages=$(grep -v '^#' tools/test-packages.txt | tr '\n' ' ')
  missing=$(dpkg-query -W -f='${Package} ${Status}\n' $packages 2>/dev/null | grep -v 'install ok installed' | cut -d' ' -f1 || true)
  missing="$missing $(for p in $packages; do dpkg-query -W "$p" >/dev/null 2>&1 || echo "$p"; done)"
  if [ -n "${missing// /}" ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $packages
  fi
fi

jobs=$(nproc)

# Every C++ file in the layout of .clang-format.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
cmake --preset dos
cmake --build --preset dos -j "$jobs"
for preset in release asan; do
  cmake --preset "$preset" -DQV_BUILD_TESTS=ON
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset"
done

# The core stays clean of clang-tidy's findings.
clang-tidy --quiet -p build/release upgrade/*.cpp setup_record/*.cpp support/*.cpp
