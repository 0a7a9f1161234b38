#!/bin/sh
# The Wine session of the windows tests, as a CTest fixture.
#
#   wine_session.sh start PROGRAM PREFIX UNPRIVILEGED_PREFIX
#   wine_session.sh stop PREFIX UNPRIVILEGED_PREFIX
#   wine_session.sh run PREFIX PROGRAM
#
# start creates the Wine prefix once (it prints to standard error while doing
# so, which must not reach a test that compares standard error), starts a
# persistent wineserver for it, so that a captured run does not wait for a
# wineserver of its own to linger and close the pipes, and boots the session. When run as root it
# does the same for a second prefix owned by the unprivileged user 65534, for
# the cases that need permission bits to bind; the file "ready" in a prefix
# tells the tests that it can be used. Where user 65534 cannot reach the
# build tree (a clone in a home folder of mode 0700), that user's prefix is a
# folder of its own under /tmp, and UNPRIVILEGED_PREFIX a link to it.
# stop ends both wineservers. run runs
# a Windows test program in a fresh folder, its exit code the script's; 77
# (skipped) when Wine or the program is missing.
set -u

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

as_nobody() {
  setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$unprivileged" "$@"
}

# Makes $unprivileged name a folder that user 65534 can reach: the path
# itself where that user can enter its parent, else a link to a folder
# under /tmp made by mktemp (its name is nobody's guess), which the link
# keeps for the next session.
place_unprivileged() {
  if as_nobody test -x "$(dirname "$unprivileged")"; then
    [ ! -L "$unprivileged" ] || rm -f "$unprivileged"
    return 0
  fi
  target=
  if [ -L "$unprivileged" ]; then
    target=$(readlink "$unprivileged")
    # Only a folder that user 65534 owns is taken again.
    if [ -L "$target" ] || [ ! -d "$target" ] || [ "$(stat -c %u "$target")" != 65534 ]; then
      target=
    fi
  fi
  if [ -z "$target" ]; then
    target=$(mktemp -d /tmp/qvupgrade-wine-65534-XXXXXX) || return 1
    chown 65534:65534 "$target" || return 1
  fi
  rm -rf "$unprivileged"
  ln -s "$target" "$unprivileged" || return 1
  unprivileged=$target
}

prepare() {  # prepare PREFIX [as_nobody]
  prefix=$1
  shift
  mkdir -p "$prefix" || return 1
  [ $# -eq 0 ] || chown 65534:65534 "$prefix" || return 1
  # The server's output goes nowhere: it outlives this script. One already
  # running (a session not stopped) refuses to start a second and serves.
  WINEPREFIX=$prefix "$@" wineserver -p </dev/null >/dev/null 2>&1
  # wineboot starts the system processes (services, devices) of the session
  # too. Started here, they hold this script's log rather than the pipes or
  # the terminal of the first test that would start them otherwise, which
  # would then not see its output end until the session does.
  init=-i
  [ ! -e "$prefix/ready" ] || init=
  # shellcheck disable=SC2086
  WINEPREFIX=$prefix "$@" timeout 300 wineboot $init </dev/null >"$prefix.log" 2>&1 || {
    cat "$prefix.log"
    return 1
  }
  touch "$prefix/ready"
}

case "${1:-}" in
  start)
    program=$2 prefix=$3 unprivileged=$4
    if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
      echo "skipped: wine is not installed (tools/test.sh installs it when run as root)"
      exit 77
    fi
    if [ ! -f "$program" ]; then
      echo "skipped: $program is not built (cmake --preset windows && cmake --build --preset windows)"
      exit 77
    fi
    prepare "$prefix" || { echo "cannot create the Wine prefix $prefix"; exit 1; }
    echo "Wine prefix $prefix ready"
    if [ "$(id -u)" = 0 ]; then
      rm -f "$unprivileged/ready.session"
      if command -v setpriv >/dev/null && place_unprivileged && prepare "$unprivileged" as_nobody; then
        touch "$unprivileged/ready.session"
        echo "Wine prefix $unprivileged ready for user 65534"
      else
        echo "no Wine prefix for user 65534: the read-only cases will be skipped"
      fi
    fi
    ;;
  stop)
    prefix=$2 unprivileged=$3
    command -v wineserver >/dev/null || exit 0
    [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k
    if [ "$(id -u)" = 0 ] && [ -d "$unprivileged" ] && command -v setpriv >/dev/null; then
      unprivileged=$(readlink -f "$unprivileged")
      WINEPREFIX=$unprivileged as_nobody wineserver -k
    fi
    exit 0
    ;;
  run)
    prefix=$2 program=$3
    if ! command -v wine >/dev/null; then
      echo "skipped: wine is not installed (tools/test.sh installs it when run as root)"
      exit 77
    fi
    if [ ! -f "$program" ]; then
      echo "skipped: $program is not built (the windows preset builds it)"
      exit 77
    fi
    work=$(mktemp -d) || exit 1
    (cd "$work" && WINEPREFIX=$prefix timeout 60 wine "$program" </dev/null)
    status=$?
    rm -rf "$work"
    exit $status
    ;;
  *)
    echo "usage: $0 start PROGRAM PREFIX UNPRIVILEGED_PREFIX | stop PREFIX UNPRIVILEGED_PREFIX | run PREFIX PROGRAM" >&2
    exit 2
    ;;
esac
