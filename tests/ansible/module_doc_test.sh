#!/usr/bin/env bash
# The documentation of the Ansible module contrib/ansible/library/qvupgrade.py
# as Debian's ansible-core reads it: ansible-doc renders it without a warning,
# with both options, the mandatory one marked, the default and the return
# values; the EXAMPLES pass ansible-playbook's syntax check; and ansible-test's
# validate-modules (run directly with Debian's python3-voluptuous, since
# "ansible-test sanity" first installs its own requirements into a virtual
# environment from the network) finds DOCUMENTATION, EXAMPLES, RETURN and the
# module's argument_spec in agreement: option names, types, defaults,
# required.
#
# Usage: module_doc_test.sh SOURCE_DIR. Exit 77 (skipped) without ansible-doc
# or python3-voluptuous.
set -euo pipefail
source_dir=$(realpath "$1")
library=$source_dir/contrib/ansible/library
command -v ansible-doc >/dev/null ||
  { echo "module_doc_test: skipped: ansible-doc is not installed (Debian's ansible-core)" >&2; exit 77; }
/usr/bin/python3 -c 'import voluptuous' 2>/dev/null ||
  { echo "module_doc_test: skipped: validate-modules needs python3-voluptuous" >&2; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: >"$work/ansible.cfg"
export ANSIBLE_CONFIG=$work/ansible.cfg ANSIBLE_HOME=$work/ansible-home ANSIBLE_LOCAL_TEMP=$work/tmp
export ANSIBLE_NOCOLOR=1 ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0
status=0
fail() {
  echo "module_doc_test: FAILED: $*" >&2
  status=1
}

# ansible-doc: exit 0, nothing on standard error, and the parts a user reads.
if ansible-doc -M "$library" qvupgrade >"$work/doc.txt" 2>"$work/doc.err"; then
  [ ! -s "$work/doc.err" ] || fail "ansible-doc warned:"$'\n'"$(cat "$work/doc.err")"
  for wanted in '^= path$' '^- binary$' '^ +default: qvupgrade$' '^ +type: path$' '^ +type: str$' \
      '^EXAMPLES:$' '^RETURN VALUES:$' '^- outcome$' '^- final$' '^- runs$' '^- stdout_lines$' \
      'check_mode:' 'diff_mode:'; do
    grep -Eq -- "$wanted" "$work/doc.txt" || fail "ansible-doc shows no line matching $wanted"
  done
else
  fail "ansible-doc failed:"$'\n'"$(cat "$work/doc.err")"
fi

# The EXAMPLES as tasks of a playbook, through ansible-playbook's syntax
# check: the module resolves and every task is well formed.
/usr/bin/python3 - "$library/qvupgrade.py" "$work/examples.yml" <<'EOF'
import ast, sys
tree = ast.parse(open(sys.argv[1]).read())
examples = next(n.value.value for n in tree.body
                if isinstance(n, ast.Assign) and n.targets[0].id == 'EXAMPLES')
with open(sys.argv[2], 'w') as out:
    out.write('- hosts: localhost\n  gather_facts: false\n  tasks:\n')
    out.writelines('    ' + line + '\n' for line in examples.splitlines())
EOF
ANSIBLE_LIBRARY=$library ansible-playbook -i localhost, --syntax-check "$work/examples.yml" \
  >"$work/syntax.txt" 2>&1 || fail "the EXAMPLES fail the syntax check:"$'\n'"$(cat "$work/syntax.txt")"

# validate-modules, on the module put in a collection of its own (the
# validator's --collection mode, which asks for no Ansible version history),
# with its analysis of the module's argument_spec against DOCUMENTATION
# (the option --arg, which its argument parser takes by that unambiguous
# start).
# The module is under the project's MIT licence, so the GPLv3 header that
# Ansible's own modules carry is left out, as a collection's ignore file
# would; every other error or warning fails.
validator=$(/usr/bin/python3 -c 'import ansible_test, os; print(os.path.dirname(ansible_test.__file__))')/_util/controller/sanity/validate-modules/validate.py
[ -f "$validator" ] || { fail "no validate-modules in Debian's ansible-core ($validator)"; exit 1; }
collection=$work/collections/ansible_collections/qv/upgrade
mkdir -p "$collection/plugins/modules"
cp "$library/qvupgrade.py" "$collection/plugins/modules/"
(cd "$collection" && ANSIBLE_COLLECTIONS_PATH=$work/collections /usr/bin/python3 "$validator" \
  --format json --arg --collection ansible_collections/qv/upgrade plugins/modules/qvupgrade.py) \
  >"$work/validate.json" 2>"$work/validate.err" || true
/usr/bin/python3 - "$work/validate.json" "$work/validate.err" <<'EOF' || status=1
import json, sys
try:
    report = json.load(open(sys.argv[1]))
except ValueError:
    sys.exit('module_doc_test: FAILED: validate-modules gave no report:\n' + open(sys.argv[2]).read())
findings = [(kind, f['code'], f['msg']) for path in report.values()
            for kind in ('errors', 'warnings') for f in path[kind]
            if f['code'] != 'missing-gplv3-license']
traces = [t for path in report.values() for t in path['traces'] + path['warning_traces']]
for kind, code, msg in findings:
    print('module_doc_test: FAILED: validate-modules %s: %s: %s' % (kind[:-1], code, msg), file=sys.stderr)
for trace in traces:
    print('module_doc_test: FAILED: validate-modules trace:\n' + trace, file=sys.stderr)
sys.exit(1 if findings or traces else 0)
EOF

[ "$status" = 0 ] || exit 1
echo "module_doc_test: passed: ansible-doc renders $(wc -l <"$work/doc.txt") lines, the examples pass the syntax check, validate-modules finds nothing"
