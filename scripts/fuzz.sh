#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   scripts/fuzz.sh TARGET [SECONDS] [extra libFuzzer options...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}"
seconds="${2:-60}"
shift $(( $# > 1 ? 2 : 1 ))
bash "$here/scripts/setup.sh" --packages-only
build="$here/build-fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROWAVE_FUZZ=ON >/dev/null
cmake --build "$build" --target "$target"
corpus="$build/corpus/$target"
mkdir -p "$corpus"
seeds="$here/fuzz/seeds/$target"
[ -d "$seeds" ] && set -- "$@" "$seeds"
exec "$build/bin/$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "$@"
