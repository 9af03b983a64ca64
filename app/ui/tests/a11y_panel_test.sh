#!/usr/bin/env bash
# Runs a11y_panel_test.py as a screen reader meets the program: on an X server of its
# own (Xvfb, on the first free display), in a private session bus with the
# accessibility bus started in it. Everything it starts ends with it.
#   a11y_panel_test.sh KIVPRO KIVSIM SOURCE_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 3 ] || { echo "usage: $0 KIVPRO KIVSIM SOURCE_DIR" >&2; exit 2; }

state=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Xvfb picks a free display and writes its number to the descriptor it is given; it
# never resets between clients (the accessibility bus launcher comes and goes).
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$state/display" >"$state/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$state/display" ] && break; sleep 0.1; done
if [ ! -s "$state/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$state/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(head -n 1 "$state/display")"
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS

# In the session: the accessibility bus (and its registry, started on demand by it),
# then the test; the bus launcher ends with the session's script.
exec_in_session='
  /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
  launcher=$!
  trap "kill $launcher 2>/dev/null; wait $launcher 2>/dev/null" EXIT
  /usr/bin/python3 "$0" "$@"
'
rc=0
timeout 110 dbus-run-session -- bash -c "$exec_in_session" "$here/a11y_panel_test.py" "$@" || rc=$?
if [ "$rc" -ne 0 ]; then
  kill -0 "$xvfb" 2>/dev/null || echo "Xvfb has ended" >&2
  echo "Xvfb's output:" >&2
  cat "$state/xvfb.log" >&2
fi
exit "$rc"
