#!/usr/bin/env bash
# Checks the release files as their users meet them, one check per kind of
# file, on what tools/dist.sh makes (built into build/package-test/, or the
# dist folder given):
#   the amd64 package: its files, lintian at pedantic level without an error,
#     a warning or a hardening tag, then installed with dpkg -i, run on a copy
#     of the sample installation, its manual page found by man -w, removed;
#   the arm64 package: the same files and lintian check, its program run
#     under qemu-aarch64-static on a copy of the sample installation;
#   the static program: no interpreter, the version;
#   the DOS zip: 8.3 names in capitals, the FreeDOS layout, QVUPG.COM the
#     same bytes as the DOS build's, texts in ASCII with CR LF in 80 columns,
#     every member stamped SOURCE_DATE_EPOCH;
#   the Windows zip: its names, texts in CR LF, qvupgrade.exe without
#     debugging sections and with its version resource (objdump, windres);
#   SHA256SUMS: every other file of dist/, and each one matching;
#   the documents of the amd64 package's tree, of both zips and of dist/:
#     every relative link leads to a file of the same tree
#     (tools/installed_links.py), and each zip's text of the steps lists
#     every step of doc/behaviour.md.
# Installing needs root: without it the test says so and skips (exit 77), as
# it does where a tool is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

skip() {
  echo "package_test: skipped: $*" >&2
  exit 77
}
status=0
failed() {
  echo "package_test: FAILED: $*" >&2
  status=1
}
fail() {
  failed "$@"
  exit 1
}

[ "$(id -u)" = 0 ] || skip "installing a package with dpkg -i needs root"
for tool in dpkg-buildpackage dh lintian dpkg dpkg-deb man zip unzip zipinfo x86_64-w64-mingw32-objdump \
  x86_64-w64-mingw32-windres aarch64-linux-gnu-g++ qemu-aarch64-static readelf; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (tools/test-packages*.txt)"
done
if dpkg-query -W -f='${Status}\n' qvupgrade 2>/dev/null | grep -q 'install ok installed'; then
  skip "a qvupgrade package is installed already: this test would replace and remove it"
fi

version=$(sed -n 's/^project(qvupgrade VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -n "${1:-}" ]; then
  dist=$(cd "$1" && pwd)
else
  dist=$src/build/package-test/dist
  tools/dist.sh "$dist" >/dev/null
fi
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
work=$(mktemp -d)
cleanup() {
  dpkg -r qvupgrade >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a program (with what goes in front of it) on a fresh copy of the
# sample installation and checks the upgrade: the stamp moves from 1500 to
# 4096, behind the tag at 4093; "Done." on the screen, nothing on standard
# output.
upgrade_sample() {
  local what=$1 dir
  shift
  dir=$(mktemp -d -p "$work")
  cp examples/install/SETUP.QV examples/install/QV.EXE "$dir"
  local code=0
  (cd "$dir" && "$@" >stdout.txt 2>screen.txt) || code=$?
  [ "$code" = 0 ] || { failed "$what: exited with $code"; return; }
  tr -d '\r' <"$dir/screen.txt" | tail -n 1 | grep -qx 'Done.' || failed "$what: no Done. on the screen"
  [ ! -s "$dir/stdout.txt" ] || failed "$what: standard output is not empty"
  local pos
  pos=$(od -An -t d4 -j 124 -N 4 "$dir/SETUP.QV" | tr -d ' ')
  [ "$pos" = 4096 ] || failed "$what: SETUP.QV records $pos, not 4096"
  [ "$(dd if="$dir/QV.EXE" bs=1 skip=4096 count=7 2>/dev/null)" = "QV 1.11" ] ||
    failed "$what: QV.EXE does not hold the stamp at 4096"
}

# Lines of a text file that are not ASCII, do not end in CR LF, or are wider
# than 80 columns; nothing when it is a good DOS or Windows text.
bad_text_lines() {
  LC_ALL=C awk '{
    if ($0 !~ /\r$/) print FILENAME ": line " FNR ": no CR LF"
    line = $0; sub(/\r$/, "", line)
    if (line ~ /[^\t -~]/) print FILENAME ": line " FNR ": not ASCII"
    if (length(line) > 80) print FILENAME ": line " FNR ": " length(line) " columns"
  }' "$@"
}

# Every step that a run-time error report can name, from the table of
# doc/behaviour.md, one a line.
steps=$(sed -n 's/^| \([0-9A-F]\{4\}:[0-9A-F]\{4\}\) | .*/\1/p' doc/behaviour.md)
[ "$(echo "$steps" | wc -l)" -gt 1 ] || fail "no steps in doc/behaviour.md"
# The steps that a text of a zip leaves out; nothing when it lists them all.
steps_missing() {
  local location
  for location in $steps; do
    grep -q "^ *$location  [^ ]" "$1" || echo "$location"
  done
}

# Every relative link of the documents in the trees given leads to a file of
# the same tree (--root first: the tree is what a package puts under /).
links_lead_somewhere() {
  local what=$1
  shift
  /usr/bin/python3 tools/installed_links.py "$@" || failed "$what: links that lead nowhere (above)"
}

# Member names of a zip, one a line.
zip_names() { zipinfo -1 "$1"; }

# What each Debian package must hold, and nothing else.
deb_want="./usr/bin/qvupgrade
./usr/share/doc/qvupgrade/CHANGELOG.md
./usr/share/doc/qvupgrade/README.md
./usr/share/doc/qvupgrade/changelog.gz
./usr/share/doc/qvupgrade/copyright
./usr/share/lintian/overrides/qvupgrade
./usr/share/man/man1/qvupgrade.1.gz"
while IFS= read -r page; do
  deb_want+=$'\n'"./usr/share/doc/qvupgrade/doc/$page"
done < <(cd doc && ls -- *.md 2>/dev/null)
deb_want=$(echo "$deb_want" | sort)

# The files, the version, the architecture and lintian's findings of a
# package: any error or warning fails, and so does a hardening tag of any
# level; the other findings are printed.
check_deb() {
  local deb=$1 arch=$2 got findings
  [ -f "$deb" ] || { failed "no $deb"; return; }
  got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
  [ "$got" = "$deb_want" ] || failed "$arch package holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$deb_want"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || failed "the $arch package's version is not $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || failed "the $arch package is not for $arch"
  dpkg-deb -f "$deb" Depends | grep -q '^libc6 (>= ' || failed "the $arch package does not depend on libc6"
  findings=$(lintian --pedantic --display-info "$deb" 2>&1 |
    grep -v 'running with root privileges is not recommended' || true)
  if echo "$findings" | grep -E '^[EW]: |hardening-' >&2; then
    failed "lintian's findings on the $arch package (above)"
  fi
  echo "package_test: $arch package: $(echo "$got" | wc -l) files, lintian --pedantic: ${findings:-no findings}"
}

# The amd64 package, installed, run and removed.
deb=$dist/qvupgrade_${version}_amd64.deb
check_deb "$deb" amd64
dpkg -i "$deb" >/dev/null || fail "dpkg -i $deb"
/usr/bin/qvupgrade --version | grep -qx "qvupgrade $version" ||
  failed "the installed qvupgrade --version does not say $version"
upgrade_sample "the installed /usr/bin/qvupgrade" /usr/bin/qvupgrade
mkdir "$work/amd64"
dpkg-deb -x "$deb" "$work/amd64"
links_lead_somewhere "the amd64 package's documents" --root "$work/amd64"
page=$(man -w qvupgrade) || failed "man -w qvupgrade finds no page"
[ "${page:-}" = /usr/share/man/man1/qvupgrade.1.gz ] || failed "man -w qvupgrade gives ${page:-nothing}"
man qvupgrade 2>/dev/null | grep -q "qvupgrade $version" || failed "the page does not name version $version"
[ -f /usr/share/doc/qvupgrade/README.md ] || failed "no /usr/share/doc/qvupgrade/README.md"
dpkg -r qvupgrade >/dev/null || fail "dpkg -r qvupgrade"
[ ! -e /usr/bin/qvupgrade ] || failed "/usr/bin/qvupgrade is still there after dpkg -r"
[ ! -e /usr/share/man/man1/qvupgrade.1.gz ] || failed "the manual page is still there after dpkg -r"
echo "package_test: amd64 package installed, upgraded a copy of examples/install/, found by man -w, removed"

# The arm64 package's program under qemu, with the cross C library: its
# dynamic loader run as the program, not qemu's -L, which would make every
# absolute path the program opens, "/" itself first of all, one of the
# cross library's tree (the run walks from "/" down to the installation).
deb=$dist/qvupgrade_${version}_arm64.deb
check_deb "$deb" arm64
mkdir "$work/arm64"
dpkg-deb -x "$deb" "$work/arm64"
cross=/usr/aarch64-linux-gnu/lib
arm64=(qemu-aarch64-static "$cross/ld-linux-aarch64.so.1" --library-path "$cross"
  "$work/arm64/usr/bin/qvupgrade")
"${arm64[@]}" --version | grep -qx "qvupgrade $version" || failed "the arm64 program's --version does not say $version"
upgrade_sample "the arm64 package's program under qemu-aarch64-static" "${arm64[@]}"
echo "package_test: arm64 package's program upgraded a copy of examples/install/ under qemu-aarch64-static"

# The static program runs on any Linux of its architecture: no interpreter.
if readelf -l "$dist/qvupgrade" | grep -q INTERP; then failed "dist/qvupgrade asks for a dynamic loader"; fi
"$dist/qvupgrade" --version | grep -qx "qvupgrade $version" || failed "dist/qvupgrade --version does not say $version"
upgrade_sample "dist/qvupgrade" "$dist/qvupgrade"
echo "package_test: dist/qvupgrade is static and upgraded a copy of examples/install/"

# DOS: names, layout, the program's bytes, the texts, the times.
zip=$dist/qvupg.zip
names=$(zip_names "$zip" | sort)
want="APPINFO/
APPINFO/QVUPG.LSM
BIN/
BIN/QVUPG.COM
DOC/
DOC/QVUPG/
DOC/QVUPG/LICENSE.TXT
DOC/QVUPG/QVUPG.TXT
DOC/QVUPG/STEPS.TXT"
[ "$names" = "$want" ] || failed "qvupg.zip holds:"$'\n'"$names"$'\n'"expected:"$'\n'"$want"
if echo "$names" | tr '/' '\n' | grep -v '^$' | grep -vE '^[A-Z0-9_]{1,8}(\.[A-Z0-9_]{1,3})?$'; then
  failed "qvupg.zip has names (above) that are not 8.3 in capitals"
fi
mkdir "$work/dos"
unzip -q "$zip" -d "$work/dos"
cmp -s "$work/dos/BIN/QVUPG.COM" build/dist/dos/QVUPG.COM || failed "BIN/QVUPG.COM is not the DOS build's QVUPG.COM"
bad=$(cd "$work/dos" && bad_text_lines DOC/QVUPG/QVUPG.TXT DOC/QVUPG/STEPS.TXT DOC/QVUPG/LICENSE.TXT APPINFO/QVUPG.LSM)
[ -z "$bad" ] || failed "qvupg.zip's texts:"$'\n'"$bad"
for word in 'QVUPG /?' 'QVUPG /N' ERRORLEVEL 386 254 'IF ERRORLEVEL' "QVUPG $version" STEPS.TXT; do
  grep -qF "$word" "$work/dos/DOC/QVUPG/QVUPG.TXT" || failed "QVUPG.TXT does not say $word"
done
missing=$(steps_missing "$work/dos/DOC/QVUPG/STEPS.TXT")
[ -z "$missing" ] || failed "STEPS.TXT does not list the steps $(echo $missing)"
links_lead_somewhere "qvupg.zip's texts" "$work/dos"
lsm=$(tr -d '\r' <"$work/dos/APPINFO/QVUPG.LSM")
[ "$(echo "$lsm" | head -n 1)" = Begin3 ] && [ "$(echo "$lsm" | tail -n 1)" = End ] ||
  failed "QVUPG.LSM is not between Begin3 and End"
for field in Title Version Entered-date Description Author Maintained-by Platforms Copying-policy; do
  echo "$lsm" | grep -qE "^$field: +[^ ]" || failed "QVUPG.LSM has no $field"
done
echo "$lsm" | grep -qE "^Version: +$version\$" || failed "QVUPG.LSM's version is not $version"
# DOS times count in steps of two seconds; zip rounds an odd second up.
want_time=$(date -u -d "@$(((epoch + 1) / 2 * 2))" '+%Y%m%d.%H%M%S')
times=$(zipinfo -T -s "$zip" | awk '/^[-d]/ { print $(NF-1) }' | sort -u)
[ "$times" = "$want_time" ] || failed "qvupg.zip's members are stamped $times, not $want_time (SOURCE_DATE_EPOCH)"
echo "package_test: qvupg.zip: 8.3 names, the FreeDOS layout, QVUPG.COM as built, CR LF texts"

# Windows: names, texts, and what Properties shows.
zip=$dist/qvupgrade-$version-windows-x86_64.zip
names=$(zip_names "$zip" | sort)
want="LICENSE.txt
README.txt
STEPS.txt
qvupgrade.exe"
[ "$names" = "$want" ] || failed "the Windows zip holds:"$'\n'"$names"$'\n'"expected:"$'\n'"$want"
mkdir "$work/win"
unzip -q "$zip" -d "$work/win"
bad=$(cd "$work/win" && bad_text_lines README.txt STEPS.txt LICENSE.txt)
[ -z "$bad" ] || failed "the Windows zip's texts:"$'\n'"$bad"
for word in 'qvupgrade.exe /?' Wine ERRORLEVEL STEPS.txt; do
  grep -qF "$word" "$work/win/README.txt" || failed "README.txt does not say $word"
done
missing=$(steps_missing "$work/win/STEPS.txt")
[ -z "$missing" ] || failed "STEPS.txt does not list the steps $(echo $missing)"
links_lead_somewhere "the Windows zip's texts" "$work/win"
exe=$work/win/qvupgrade.exe
sections=$(x86_64-w64-mingw32-objdump -h "$exe" | awk '$2 ~ /^\./ { print $2 }')
if echo "$sections" | grep '^\.debug'; then failed "qvupgrade.exe still has debugging sections (above)"; fi
echo "$sections" | grep -qx '.rsrc' || failed "qvupgrade.exe has no resource section"
# The version resource as Windows reads it: windres decodes the program's
# resource section back into its source form.
resources=$(x86_64-w64-mingw32-windres -J coff -O rc "$exe") || failed "windres cannot read qvupgrade.exe's resources"
numbers=$(echo "$version" | sed 's/\./, /g')
for line in "FILEVERSION $numbers, 0" "PRODUCTVERSION $numbers, 0" "VALUE \"FileVersion\", \"$version\"" \
  "VALUE \"ProductVersion\", \"$version\"" 'VALUE "ProductName", "qvupgrade"' \
  'VALUE "FileDescription", "Upgrades a QV installation' 'VALUE "LegalCopyright", "Copyright (c) 2026 qvupgrade. MIT License'; do
  echo "$resources" | grep -qF "$line" || failed "qvupgrade.exe's version resource has no $line"
done
echo "package_test: the Windows zip: qvupgrade.exe $(stat -c %s "$exe") bytes, sections $(echo $sections)"

# SHA256SUMS names every other file and each one matches.
listed=$(awk '{ print $2 }' "$dist/SHA256SUMS" | sort)
present=$(cd "$dist" && find . -type f ! -name SHA256SUMS -printf '%P\n' | sort)
[ "$listed" = "$present" ] || failed "SHA256SUMS lists:"$'\n'"$listed"$'\n'"dist/ holds:"$'\n'"$present"
(cd "$dist" && sha256sum -c --quiet SHA256SUMS) || failed "SHA256SUMS does not match the files"
links_lead_somewhere "the documents of dist/" "$dist"

[ "$status" = 0 ] || exit 1
echo "package_test: passed"
