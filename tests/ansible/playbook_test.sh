#!/usr/bin/env bash
# The Ansible module contrib/ansible/library/qvupgrade.py, run by Debian's
# ansible-playbook on localhost over installations in every state of
# tests/ansible/cases.yml: one that needs relocating, one with the stamp in
# place, one without setup.qv, one whose qv.exe holds no tag, one in a folder
# that others can write (as root only), one whose setup.qv carries a stamp
# text other than the reference (every run writes it again: stuck), one whose
# runs fail (the program under a file size limit), one with a program that
# is not installed, and a folder that does not exist.
#
# upgrade.yml checks each task's answers against the table, then upgrades
# again those it brought up to date and checks that nothing changed; the
# files must then be byte for byte those that two plain runs of the program
# leave in copies of the same installations. The same playbook in check mode
# on fresh copies must give the same changed answers and write no byte.
#
# Usage: playbook_test.sh PROGRAM SOURCE_DIR. Exit 77 (skipped) without
# ansible-playbook.
set -euo pipefail
program=$(realpath "$1")
source_dir=$(realpath "$2")
here=$source_dir/tests/ansible
command -v ansible-playbook >/dev/null ||
  { echo "playbook_test: skipped: ansible-playbook is not installed (Debian's ansible-core)" >&2; exit 77; }

umask 022
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "playbook_test: FAILED: $*" >&2
  status=1
}

# The program as the module finds it by default, on the PATH, and the same
# program with every write past its first KiB failing (EFBIG: the run's
# report is "Runtime error 101 at 0002:0030.").
mkdir "$work/bin"
ln -s "$program" "$work/bin/qvupgrade"
cat >"$work/bin/qvupgrade-faulty" <<EOF
#!/bin/sh
trap '' XFSZ
ulimit -f 1
exec "$program" "\$@"
EOF
chmod 755 "$work/bin/qvupgrade-faulty"

as_root=false
[ "$(id -u)" = 0 ] && as_root=true

# The installations, as each row of cases.yml names it.
sample=$source_dir/examples/install
fresh=$work/fresh
mkdir "$fresh"
lay() { mkdir "$fresh/$1" && cp "$sample/QV.EXE" "$sample/SETUP.QV" "$fresh/$1/"; }
lay relocate
lay in-place
"$program" --quiet -C "$fresh/in-place" 2>/dev/null
mkdir "$fresh/no-setup" && cp "$sample/QV.EXE" "$fresh/no-setup/"
mkdir "$fresh/corrupt" && cp "$sample/SETUP.QV" "$fresh/corrupt/" &&
  tr '*' '-' <"$sample/QV.EXE" >"$fresh/corrupt/QV.EXE"
if [ "$as_root" = true ]; then
  lay refused
  chmod 777 "$fresh/refused"
else
  echo "playbook_test: the row refused is left out: it needs root (a root run refuses a folder others can write)" >&2
fi
# StampText is a length byte at 194 and the characters at 195, each stored
# as A5h - c: "QV 9.99" in place of "QV 1.11".
lay stuck
/usr/bin/python3 - "$fresh/stuck/SETUP.QV" <<'EOF'
import sys
text = b"QV 9.99"
with open(sys.argv[1], "r+b") as f:
    f.seek(194)
    f.write(bytes([len(text)]) + bytes(0xA5 - c for c in text))
EOF
lay fault
lay no-program

# What two plain runs of each row's program leave.
expected=$work/expected
cp -a "$fresh" "$expected"
for dir in "$expected"/*/; do
  case $(basename "$dir") in
    fault) binary=$work/bin/qvupgrade-faulty ;;
    no-program) continue ;;
    *) binary=$program ;;
  esac
  for _ in 1 2; do "$binary" -C "$dir" >/dev/null 2>&1 || true; done
done

export ANSIBLE_LIBRARY=$source_dir/contrib/ansible/library
export ANSIBLE_HOME=$work/ansible-home ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_REMOTE_TEMP=$work/ansible-tmp
# No ansible.cfg of the machine's or a user's: an empty one of ours.
: >"$work/ansible.cfg"
export ANSIBLE_CONFIG=$work/ansible.cfg ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 ANSIBLE_LOCALHOST_WARNING=0
export PATH=$work/bin:$PATH

# Runs upgrade.yml on the tree $1 with the options that follow; its output
# goes to the log and is shown when the playbook fails.
play() {
  local tree=$1 log=$work/play.log
  shift
  if ! ansible-playbook -i localhost, "$@" "$here/upgrade.yml" \
      -e "{\"root\": \"$tree\", \"faulty\": \"$work/bin/qvupgrade-faulty\", \"as_root\": $as_root}" \
      >"$log" 2>&1; then
    fail "ansible-playbook $* on $(basename "$tree"):"$'\n'"$(cat "$log")"
    return
  fi
  grep -E '^localhost +:' "$log" >&2
}

cp -a "$fresh" "$work/play"
play "$work/play" --diff
differences=$(diff -r "$expected" "$work/play" 2>&1) ||
  fail "the files are not those two plain runs leave:"$'\n'"$differences"

cp -a "$fresh" "$work/dry"
play "$work/dry" --check --diff
differences=$(diff -r "$fresh" "$work/dry" 2>&1) ||
  fail "check mode changed files:"$'\n'"$differences"

[ "$status" = 0 ] || exit 1
echo "playbook_test: passed: $(find "$fresh" -mindepth 1 -maxdepth 1 -type d | wc -l) installations, upgraded, again and in check mode"
