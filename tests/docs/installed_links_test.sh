#!/usr/bin/env bash
# What `cmake --install` puts in place (into a scratch DESTDIR, prefix /usr,
# as the Debian package installs it): every relative link of its documents
# leads to a file that it installs (tools/installed_links.py).
#   installed_links_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
DESTDIR=$tree cmake --install "$build" --prefix /usr >/dev/null
/usr/bin/python3 "$src/tools/installed_links.py" --root "$tree"
