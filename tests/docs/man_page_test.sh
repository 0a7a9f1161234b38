#!/usr/bin/env bash
# Renders the manual page as man shows it on an 80-column terminal
# (groff -man -Tutf8, every warning on) and fails on any warning, on a line
# wider than 80 columns, on a section it lacks, and on a row of the LOCATIONS
# list that does not come out as one line with its step beside it or that a
# blank line parts from the others.
set -euo pipefail
page=$1
command -v groff >/dev/null || { echo "man_page_test: skipped: groff is not installed" >&2; exit 77; }

status=0
fail() {
  echo "man_page_test: FAILED: $*" >&2
  status=1
}

rendered=$(mktemp)
warnings=$(mktemp)
trap 'rm -f "$rendered" "$warnings"' EXIT
# -P-cbou: plain characters, no bold or underlining, so that lines compare.
groff -t -man -Tutf8 -ww -rLL=80n -P-cbou "$page" >"$rendered" 2>"$warnings" || fail "groff failed"
[ ! -s "$warnings" ] || fail "groff's warnings:"$'\n'"$(cat "$warnings")"

wide=$(perl -CSD -ne 'chomp; print "$.: ", length, " columns\n" if length > 80' "$rendered")
[ -z "$wide" ] || fail "lines wider than 80 columns:"$'\n'"$wide"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'EXIT STATUS' SECURITY SIGNALS LOCATIONS FILES EXAMPLES 'SEE ALSO'; do
  grep -qx "$section" "$rendered" || fail "no section $section"
done

# The rows of LOCATIONS in the source: a .TP, the location, the step.
rows=$(awk '/^\.SH/ { in_list = ($0 == ".SH LOCATIONS") }
  in_list && /^[0-9A-F][0-9A-F][0-9A-F][0-9A-F]:[0-9A-F][0-9A-F][0-9A-F][0-9A-F]$/ { location = $0; getline; print location "\t" $0 }' "$page")
[ -n "$rows" ] || { fail "no location rows in $page"; exit 1; }
while IFS=$'\t' read -r location step; do
  # The source's escapes for ' and " come out as those characters.
  step=$(printf '%s' "$step" | sed "s/\\\\(aq/'/g; s/\\\\(dq/\"/g")
  grep -qxF "       $location   $step" "$rendered" ||
    fail "the row $location does not render as one line: $(grep -F "$location" "$rendered" || echo missing)"
done <<<"$rows"
first=$(echo "$rows" | head -n 1 | cut -f 1)
last=$(echo "$rows" | tail -n 1 | cut -f 1)
gaps=$(sed -n "/^ *$first /,/^ *$last /p" "$rendered" | grep -c '^ *$' || true)
[ "$gaps" = 0 ] || fail "$gaps blank lines inside the LOCATIONS list"

[ "$status" = 0 ] || exit 1
echo "man_page_test: passed: $(wc -l <"$rendered") lines at 80 columns, $(echo "$rows" | wc -l) location rows, no warnings"
