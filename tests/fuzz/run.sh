#!/bin/bash
# Builds the fuzz targets (every *_fuzz.cpp here, with <target>.dict as its dictionary) and runs
# each of them, from its seed corpus tests/fuzz/corpus/<target>/ (kept in the repository):
#
#   tests/fuzz/run.sh --fixed     the test suite's run: a fixed number of executions from a
#                                 fixed seed over the seed corpus alone, with address-space
#                                 randomisation off and a fixed environment, so that the same
#                                 code gives the same result
#   tests/fuzz/run.sh SECONDS     a longer run of SECONDS per target; the corpus it finds grows
#                                 in build/fuzz/corpus/<target> and is reused by later runs
#
# A target without a seed corpus fails. An input that fails is written to
# build/fuzz/artifacts/<target>/ and the script exits non-zero. Prints one line per target:
# "fuzz <target>: passed" or "fuzz <target>: FAILED".
set -euo pipefail

runs=300000
seed=1
case "${1:-}" in
    --fixed) mode=fixed ;;
    ''|*[!0-9]*) echo "usage: tests/fuzz/run.sh --fixed | SECONDS" >&2; exit 2 ;;
    *) mode=timed; seconds=$1 ;;
esac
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
summary=()
for source in "$here"/*_fuzz.cpp; do
    target=$(basename "$source" .cpp)
    seeds="$here/corpus/$target"
    artifacts="$build/artifacts/$target"
    log="$build/$target.log"
    rm -rf "$artifacts" && mkdir -p "$artifacts"
    if [ -z "$(ls -A "$seeds" 2>/dev/null)" ]; then
        echo "FAILED: $target has no seed corpus in $seeds"
        summary+=("fuzz $target: FAILED")
        status=1
        continue
    fi
    options=(-timeout=10 -print_final_stats=1)
    if [ "$mode" = fixed ]; then
        # Everything the run reads lies at the same relative paths in a folder of its own; the
        # fuzzer writes what it finds into new/, never into the repository's corpus. Without
        # address-space randomisation, with the same environment and arguments and without
        # learning from compared values (-use_cmp=0: pointers are among them, and the heap's
        # addresses move with the checkout's path), the run is the same wherever it runs.
        work="$build/fixed/$target"
        rm -rf "$work" && mkdir -p "$work/new" "$work/artifacts"
        cp -r "$seeds" "$work/seeds"
        [ -f "$here/$target.dict" ] && cp "$here/$target.dict" "$work/dict"
        cp "$build/$target" "$work/fuzzer"
        options+=(-runs="$runs" -seed="$seed" -reload=0 -use_cmp=0
                  -artifact_prefix=artifacts/)
        [ -f "$work/dict" ] && options+=(-dict=dict)
        echo "fuzzing $target: $runs runs from seed $seed (log: $log)"
        run=(env -i PATH=/usr/bin:/bin setarch "$(uname -m)" -R ./fuzzer "${options[@]}" new seeds)
        if (cd "$work" && "${run[@]}") >"$log" 2>&1; then ok=1; else ok=0; fi
        cp -r "$work/artifacts/." "$artifacts/"
    else
        corpus="$build/corpus/$target"
        mkdir -p "$corpus"
        options+=(-max_total_time="$seconds" -artifact_prefix="$artifacts/")
        [ -f "$here/$target.dict" ] && options+=(-dict="$here/$target.dict")
        echo "fuzzing $target for ${seconds}s (log: $log)"
        if "$build/$target" "${options[@]}" "$corpus" "$seeds" >"$log" 2>&1; then ok=1; else ok=0; fi
    fi
    if [ "$ok" = 1 ]; then
        grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
        summary+=("fuzz $target: passed")
    else
        echo "FAILED: $target; last lines of $log:"
        tail -n 40 "$log"
        summary+=("fuzz $target: FAILED")
        status=1
    fi
done
printf '%s\n' "${summary[@]}"
exit $status
