#!/usr/bin/env bash
# Runs a command in a network namespace of its own whose only interface is loopback, so that
# nothing it starts can reach another machine, even by mistake. Tests that build namespaces and
# veth pairs of their own still can inside it.
#   scripts/isolated.sh COMMAND [ARGS...]
# Where no namespace can be made (not root, no unshare), says so in one line and runs the command
# as it is.
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: scripts/isolated.sh COMMAND [ARGS...]" >&2; exit 2; }
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 \
   && unshare --net true 2>/dev/null; then
  # FERROWAVE_TEST_NETNS tells the isolation test that it must find the namespace, not skip.
  exec unshare --net -- env FERROWAVE_TEST_NETNS=1 sh -c 'ip link set lo up && exec "$@"' isolated "$@"
fi
echo "isolated.sh: cannot make a network namespace here (needs root and unshare); running without network isolation" >&2
exec "$@"
