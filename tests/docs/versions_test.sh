#!/usr/bin/env bash
# The one version of a release, in the three places that name it: project()
# in CMakeLists.txt (given as $1), the newest release of CHANGELOG.md and the
# newest entry of debian/changelog. Every release of CHANGELOG.md has its
# entry in debian/changelog with the same date, and no entry stands there
# alone.
set -euo pipefail
version=$1
src=$2

# "VERSION DATE" a line, newest first.
releases=$(sed -n 's/^## \[\([0-9][0-9.]*\)\] - \([0-9-]*\)$/\1 \2/p' "$src/CHANGELOG.md")
entries=$(awk '/^qvupgrade \(/ { v = $2; gsub(/[()]/, "", v) }
  /^ -- / { sub(/^.*>  /, ""); cmd = "date -u -d \"" $0 "\" +%F"; cmd | getline d; close(cmd); print v " " d }' \
  "$src/debian/changelog")

status=0
newest=$(echo "$releases" | head -n 1 | cut -d' ' -f1)
[ "$newest" = "$version" ] || {
  echo "versions_test: FAILED: CHANGELOG.md's newest release is ${newest:-none}, project() says $version" >&2
  status=1
}
[ "$entries" = "$releases" ] || {
  echo "versions_test: FAILED: debian/changelog's entries (version, date):" >&2
  echo "${entries:-none}" >&2
  echo "CHANGELOG.md's releases:" >&2
  echo "${releases:-none}" >&2
  status=1
}
[ "$status" = 0 ] || exit 1
echo "versions_test: passed: $version in project(), CHANGELOG.md and debian/changelog"
