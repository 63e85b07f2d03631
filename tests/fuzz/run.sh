#!/bin/bash
# Builds the fuzz targets and runs each of them for a while:
#   tests/fuzz/run.sh [seconds per target, default 20]
# The corpus grows in build/fuzz/corpus/<target> and is reused by later runs; an input that
# fails is written to build/fuzz/artifacts/<target>/ and the script exits non-zero.
set -euo pipefail

seconds=${1:-20}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${ORVEK_FUZZ_BUILD_DIR:-$root/build/fuzz}

generator=()
if command -v ninja >/dev/null; then
    generator=(-G Ninja)
fi
cmake -S "$here" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"

status=0
for source in "$here"/*_fuzz.cpp; do
    target=$(basename "$source" .cpp)
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target"
    log="$build/$target.log"
    mkdir -p "$corpus" "$artifacts"
    options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
             -artifact_prefix="$artifacts/")
    if [[ -f "$here/$target.dict" ]]; then
        options+=(-dict="$here/$target.dict")
    fi
    echo "fuzzing $target for ${seconds}s (log: $log)"
    if "$build/$target" "${options[@]}" "$corpus" >"$log" 2>&1; then
        grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
    else
        echo "FAILED: $target; last lines of $log:"
        tail -n 40 "$log"
        status=1
    fi
done
exit $status
