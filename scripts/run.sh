#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (packages, build) and starts Ferrowave on the shipped demo
# radio environment. Extra arguments go to the program.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
build="${FERROWAVE_BUILD_DIR:-$here/build}"
exec "$build/bin/Ferrowave" --wifi-environment "$here/resources/demo-environment.json" "$@"
