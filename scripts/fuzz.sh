#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   scripts/fuzz.sh TARGET [SECONDS] [extra libFuzzer options...]
# The run starts from the target's seeds (fuzz/seeds/TARGET) and the inputs that once crashed it
# (fuzz/regressions/TARGET), with inputs as long as the target's own limits allow, and stops at
# the first sanitizer report of any kind (AddressSanitizer or UndefinedBehaviorSanitizer) with
# the input kept as build-fuzz/artifacts/TARGET/crash-*.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}"
seconds="${2:-60}"
shift $(( $# > 1 ? 2 : 1 ))

# The longest input of each target: past every limit its reader applies, so that the limits
# themselves are reached. Every target of the build has its row here (the build checks it).
case "$target" in
    fuzz_request_reader) max_len=12288 ;;          # 8192-byte head, 10240 bytes read for it, 1024-byte body
    fuzz_bridge_routes) max_len=12000 ;;           # a request up to the reader's limits
    fuzz_beacon_parser) max_len=4096 ;;            # two selector bytes and the elements of the largest frame body
    fuzz_nl80211) max_len=32768 ;;                 # one netlink datagram of a scan dump
    capture_core_reader_fuzzer) max_len=70000 ;;   # several records of the largest snapshot length, 65535
    capture_core_request_fuzzer) max_len=2048 ;;   # a /capture/start body is at most 1024 bytes
    helper_protocol_fuzzer) max_len=140000 ;;      # two frames of the largest message, 64 KiB each
    fuzz_agent_probe_parsers) max_len=16384 ;;     # route tables, ping output, resolver answers, samples
    fuzz_agent_queue_file) max_len=16384 ;;        # a queue file of several samples
    fuzz_pi_answer) max_len=24578 ;;               # the rendezvous file's 8192-byte limit, three times over
    *)
        echo "scripts/fuzz.sh: no input length known for $target; add it to the table in this script" >&2
        exit 2
        ;;
esac

bash "$here/scripts/setup.sh" --packages-only
build="$here/build-fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERROWAVE_FUZZ=ON >/dev/null
cmake --build "$build" --target "$target"
corpus="$build/corpus/$target"
artifacts="$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
seeds="$here/fuzz/seeds/$target"
[ -d "$seeds" ] || { echo "scripts/fuzz.sh: $target has no seeds in $seeds" >&2; exit 2; }
kept=("$seeds")
[ -d "$here/fuzz/regressions/$target" ] && kept+=("$here/fuzz/regressions/$target")
# Any report stops the process; libFuzzer then writes the input that caused it.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec "$build/bin/$target" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$@" "$corpus" "${kept[@]}"
