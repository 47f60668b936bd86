#!/bin/sh
# The camera daemon on a machine whose system-wide PipeWire listens in /run/pipewire, started before
# the user's own PipeWire is up (as at login): it publishes nothing on the system-wide instance,
# where every user of the machine would see the camera, and waits for the user's.
#
#   system_pipewire_test.sh DAEMON
#
# Runs in a mount namespace of its own with a fresh /run, so the machine's /run is not touched.
set -eu
daemon=$1
if [ -z "${IN_NAMESPACE:-}" ]; then
  if [ "$(id -u)" = 0 ]; then
    exec env IN_NAMESPACE=1 unshare -m --propagation private "$0" "$@"
  fi
  exec env IN_NAMESPACE=1 unshare -rm --propagation private "$0" "$@"
fi
mount -t tmpfs tmpfs /run
mkdir -m 755 /run/pipewire
work=$(mktemp -d)
mkdir -m 700 "$work/user"
pids=
trap 'for p in $pids; do kill "$p" 2>/dev/null || :; done; wait; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- daemon:"; cat "$work/daemon.log"; exit 1; }

# Waits up to ten seconds for a command to succeed.
within_10s() {
  for _ in $(seq 50); do "$@" && return 0; sleep 0.2; done
  return 1
}
cameras_at() {  # the count of "Vantorel Camera" nodes on the PipeWire at socket $1
  PIPEWIRE_REMOTE=$1 pw-dump 2>/dev/null | grep -c '"node.description": "Vantorel Camera"' || :
}

env -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR XDG_RUNTIME_DIR=/run/pipewire pipewire \
  >"$work/system.log" 2>&1 &
pids="$pids $!"
within_10s test -S /run/pipewire/pipewire-0 || fail "the system-wide PipeWire did not start"

env -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR XDG_RUNTIME_DIR="$work/user" "$daemon" \
  >"$work/daemon.log" 2>&1 &
pids="$pids $!"
sleep 2
[ "$(cameras_at /run/pipewire/pipewire-0)" = 0 ] || fail "the camera is on the system-wide PipeWire"
grep -q "no PipeWire yet" "$work/daemon.log" || fail "the daemon did not say it waits"

env -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR XDG_RUNTIME_DIR="$work/user" pipewire \
  >"$work/user.log" 2>&1 &
pids="$pids $!"
within_10s sh -c "[ \"\$(PIPEWIRE_REMOTE=$work/user/pipewire-0 pw-dump 2>/dev/null | grep -c '\"node.description\": \"Vantorel Camera\"')\" = 1 ]" ||
  fail "the camera did not come on the user's PipeWire"
[ "$(cameras_at /run/pipewire/pipewire-0)" = 0 ] || fail "the camera is on the system-wide PipeWire"
echo "the camera came only on the user's own PipeWire"
