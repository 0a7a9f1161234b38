#!/usr/bin/env bash
# Installs what the tests need (when run as root) and runs every test: the
# DOS program QVUPG.COM and the Windows program (built first: the hosted
# builds run them inside DOSBox and under Wine), the hosted program and its
# tests, optimised (with g++, which also builds and runs it for aarch64, s390x
# and i686 under qemu-user, and with clang++) and with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

# Installs the packages of a list that are missing; false when that fails.
install_list() {
  local packages missing
  packages=$(grep -v '^#' "$1" | tr '\n' ' ')
  # shellcheck disable=SC2086
  missing=$(for p in $packages; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done)
  [ -n "${missing// /}" ] || return 0
  export DEBIAN_FRONTEND=noninteractive
  [ -n "${apt_updated:-}" ] || { apt-get update -q && apt_updated=1; } || return 1
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $packages
}

if [ "$(id -u)" = 0 ] && [ -z "${QV_NO_INSTALL:-}" ]; then
  install_list tools/test-packages.txt
  install_list tools/test-packages-windows.txt ||
    echo "test.sh: MinGW-w64 and Wine could not be installed: the windows tests will skip" >&2
  install_list tools/test-packages-cross.txt ||
    echo "test.sh: the cross compilers and qemu-user could not be installed: the aarch64, s390x and i686 tests will skip" >&2
fi

# DOSBox-X, the DOS tests' second emulator: the npm package "emulators" (a
# WebAssembly build, run in node), into build/node, kept out of the tree.
emulators_version=8.4.2
if ! grep -qs "\"version\": \"$emulators_version\"" build/node/node_modules/emulators/package.json; then
  if command -v npm >/dev/null && command -v node >/dev/null; then
    mkdir -p build/node
    npm install --prefix build/node --no-save --no-package-lock --no-audit --no-fund \
      "emulators@$emulators_version" ||
      echo "test.sh: the npm package emulators could not be installed: the DOSBox-X tests will skip" >&2
  else
    echo "test.sh: node or npm is missing: the DOSBox-X tests will skip" >&2
  fi
fi

jobs=$(nproc)

# Every C++ file in the layout of .clang-format.
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# The Windows program first: the windows tests of the hosted trees run
# build/windows/qvupgrade.exe under Wine, with the helpers that the tests ask
# for (the presets build the program alone).
if command -v x86_64-w64-mingw32-g++ >/dev/null; then
  cmake --preset windows -DQV_BUILD_TESTS=ON
  cmake --build --preset windows -j "$jobs"
else
  echo "test.sh: MinGW-w64 is not installed: no Windows build, the windows tests will skip" >&2
fi

# The DOS program: the dos tests of the hosted trees run it inside DOSBox,
# with the test driver that the tests ask for (the presets build the program
# alone).
cmake --preset dos -DQV_BUILD_TESTS=ON
cmake --build --preset dos -j "$jobs"

for preset in release clang asan; do
  cmake --preset "$preset" -DQV_BUILD_TESTS=ON
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset"
done

# The release files as their users meet them: the Debian packages through
# lintian, the amd64 one installed, run, looked up with man -w and removed (as
# root), the arm64 one's program under qemu, the DOS and Windows zips, the
# static program; and dist/ built twice in two folders, compared byte for
# byte. Each says why when it skips (exit 77).
tools/package_test.sh || [ $? = 77 ]
tools/reproducible_test.sh || [ $? = 77 ]

# The core, the backends and the test harness stay clean of clang-tidy's
# findings, each backend with the compile commands of the tree that builds
# it: the POSIX and memory backends and the harness in the release tree, the DOS backend in the dos tree (less
# -fno-tree-loop-distribute-patterns, a GCC flag that clang does not know),
# the Windows backend in the windows tree, for MinGW-w64's target.
# clang-tidy writes "N warnings generated." for each file, counting the
# warnings in system headers that it suppresses; those lines are left out
# so that a finding, which fails the run, stands out.
tidy() {
  local output status=0
  output=$(clang-tidy --quiet "$@" 2>&1) || status=$?
  [ -z "$output" ] || printf '%s\n' "$output" | grep -Ev '^[0-9]+ warnings? generated\.$' || true
  return "$status"
}
tidy -p build/release upgrade/*.cpp setup_record/*.cpp support/*.cpp \
  platform/common/*.cpp platform/posix/*.cpp platform/memory/*.cpp tests/harness/*.cpp
mkdir -p build/tidy-dos
sed 's/ -fno-tree-loop-distribute-patterns//g' build/dos/compile_commands.json \
  >build/tidy-dos/compile_commands.json
tidy -p build/tidy-dos platform/dos/*.cpp platform/common/common_platform.cpp
if [ -f build/windows/compile_commands.json ]; then
  tidy -p build/windows --extra-arg=--target=x86_64-w64-mingw32 \
    platform/windows/*.cpp platform/common/common_platform.cpp platform/common/shared_files.cpp
fi

# The benchmark, end to end on a small target: it installs what it needs,
# checks qvupgrade's outcome before and after its timed runs and writes its
# table and plot. Its figures mean nothing at this size; they go to build/.
bench/run.sh --sizes 65536 --rounds 2 --results build/bench-smoke
