#!/usr/bin/env bash
# Builds the Debian package with cpack in the release tree, checks it with
# lintian (any error fails; the warnings are printed), installs it with
# dpkg -i, runs the installed qvupgrade on a copy of the sample
# installation, looks the manual page up with man -w and removes the
# package again. Installing needs root: without it the test says so and
# skips (exit 77).
set -euo pipefail
cd "$(dirname "$0")/.."

skip() {
  echo "package_test: skipped: $*" >&2
  exit 77
}
fail() {
  echo "package_test: FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || skip "installing a package with dpkg -i needs root"
for tool in cpack lintian dpkg dpkg-deb man; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/test-packages.txt)"
done
if dpkg-query -W -f='${Status}\n' qvupgrade 2>/dev/null | grep -q 'install ok installed'; then
  skip "a qvupgrade package is installed already: this test would replace and remove it"
fi

tree=build/release
cmake --preset release >/dev/null
cmake --build --preset release --target qvupgrade qv_docs -j 8 >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")
arch=$(dpkg --print-architecture)
rm -f "$tree/package/"*.deb
cpack_log=$(cd "$tree" && cpack 2>&1) || {
  echo "$cpack_log" >&2
  fail "cpack"
}
deb=$tree/package/qvupgrade_${version}_${arch}.deb
[ -f "$deb" ] || fail "cpack made no $deb"
echo "package_test: built $deb"

# Everything the package must hold, and nothing else.
want="./usr/bin/qvupgrade
./usr/share/doc/qvupgrade/CHANGELOG.md.gz
./usr/share/doc/qvupgrade/changelog.gz
./usr/share/doc/qvupgrade/copyright
./usr/share/man/man1/qvupgrade.1.gz"
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
[ "$got" = "$want" ] || fail "the package holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
dpkg-deb -f "$deb" Version | grep -qx "$version" || fail "the package's version is not $version"

# Every finding, information tags too; only an error fails.
lintian_out=$(lintian --fail-on error --pedantic --display-info "$deb" 2>&1) || {
  echo "$lintian_out" >&2
  fail "lintian found errors"
}
findings=$(echo "$lintian_out" | grep -v 'running with root privileges is not recommended' || true)
echo "package_test: lintian: no errors; other findings (README.md says why they stay):"
echo "${findings:-(none)}" | sed 's/^/  /'

work=$(mktemp -d)
cleanup() {
  dpkg -r qvupgrade >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb"
[ -x /usr/bin/qvupgrade ] || fail "/usr/bin/qvupgrade is not there after dpkg -i"
/usr/bin/qvupgrade --version | grep -qx "qvupgrade $version" ||
  fail "the installed qvupgrade --version does not say $version"

# The installed program on a copy of the sample installation: the stamp
# moves from 1500 to 4096, behind the tag at 4093.
cp examples/install/SETUP.QV examples/install/QV.EXE "$work"
code=0
(cd "$work" && /usr/bin/qvupgrade >stdout.txt 2>screen.txt) || code=$?
[ "$code" = 0 ] || fail "the installed qvupgrade exited with $code"
tr -d '\r' <"$work/screen.txt" | tail -n 1 | grep -qx 'Done.' || fail "no Done. on the screen"
[ ! -s "$work/stdout.txt" ] || fail "standard output is not empty"
pos=$(od -An -t d4 -j 124 -N 4 "$work/SETUP.QV" | tr -d ' ')
[ "$pos" = 4096 ] || fail "SETUP.QV records $pos, not 4096"
[ "$(dd if="$work/QV.EXE" bs=1 skip=4096 count=7 2>/dev/null)" = "QV 1.11" ] ||
  fail "QV.EXE does not hold the stamp at 4096"
echo "package_test: the installed qvupgrade upgraded a copy of examples/install/"

page=$(man -w qvupgrade) || fail "man -w qvupgrade finds no page"
[ "$page" = /usr/share/man/man1/qvupgrade.1.gz ] || fail "man -w qvupgrade gives $page"
man qvupgrade 2>/dev/null | grep -q "qvupgrade $version" || fail "the page does not name version $version"
echo "package_test: man -w qvupgrade: $page"

dpkg -r qvupgrade >/dev/null || fail "dpkg -r qvupgrade"
[ ! -e /usr/bin/qvupgrade ] || fail "/usr/bin/qvupgrade is still there after dpkg -r"
[ ! -e /usr/share/man/man1/qvupgrade.1.gz ] || fail "the manual page is still there after dpkg -r"
echo "package_test: removed again; passed"
