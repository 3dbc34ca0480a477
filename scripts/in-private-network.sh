#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is loopback (brought up):
# the end-to-end tests' fixed ports (8765, 11434) are then free whatever else runs on the machine,
# and nothing the tests start can be reached from outside. Needs root or unprivileged user
# namespaces; without either the command runs as it is, or, after --required, not at all (exit 1).
# A namespace inside one of its own is fine: ctest runs in one, and each end-to-end test in its own
# inside it (tests/CMakeLists.txt), so that they can run side by side.
#
# Usage: in-private-network.sh [--required] COMMAND [ARGUMENT...]
set -euo pipefail
required=no
if [ "${1:-}" = --required ]; then
  required=yes
  shift
fi
inner='ip link set lo up && exec "$@"'
if unshare -n true 2>/dev/null; then
  exec unshare -n -- sh -c "$inner" sh "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn -- sh -c "$inner" sh "$@"
fi
if [ "$required" = yes ]; then
  echo "in-private-network: no network namespace available for $1" >&2
  exit 1
fi
echo "in-private-network: no network namespace available; running in the machine's own" >&2
exec "$@"
