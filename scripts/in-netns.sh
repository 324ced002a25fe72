#!/usr/bin/env bash
# Runs a command in a private network namespace with loopback up, so tests
# can use port 8080 whatever runs on the machine. Without the rights for
# that, runs it as it is; tests that need port 8080 then skip when it is busy.
set -uo pipefail
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
