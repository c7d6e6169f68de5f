#!/bin/sh
# Runs a command in a new network namespace that holds only loopback, so that
# outside programs under test (the real CLIs) cannot reach any other host.
# Exit 77 (skipped) where the machine allows no such namespace.
if ! unshare -rn true 2>/dev/null; then
  echo "no unprivileged network namespace here: skipped" >&2
  exit 77
fi
exec unshare -rn sh -c 'ip link set lo up && VESK_LOOPBACK_ONLY=1 exec "$@"' sh "$@"
