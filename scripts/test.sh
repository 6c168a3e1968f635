#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (packages, build) and runs the whole test suite in a network
# namespace that has only loopback. Extra arguments go to ctest.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${FERROWAVE_BUILD_DIR:-$here/build}"
jobs="$(nproc)"
exec bash "$here/scripts/isolated.sh" ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
