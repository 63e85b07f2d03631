#!/usr/bin/env bash
# The whole test suite: installs what it needs, builds the image and the test images, runs the
# host unit tests and the QEMU/U-Boot boots. Exit status 0 only when every test passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset test >/dev/null
cmake --build build -j "$jobs"

cmake -S tests/host -B build/host -G Ninja >/dev/null
cmake --build build/host -j "$jobs"

status=0
summary=()
run_ctest() {
    local name=$1 dir=$2 log
    log=$(mktemp)
    # --no-tests=error: a tree whose tests all went missing fails instead of passing empty.
    if ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" | tee "$log"; then
        :
    else
        status=1
    fi
    if grep -Eq '[0-9]+ tests failed out of [0-9]+' "$log"; then
        summary+=("$name: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1)")
        grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 >> "$root/build/.test-counts"
    else
        status=1
        summary+=("$name: no test ran")
        echo "1 tests failed out of 1" >> "$root/build/.test-counts"
    fi
    rm -f "$log"
}
rm -f build/.test-counts
run_ctest "host unit tests" build/host
run_ctest "boots under QEMU" build

# The stub's parsers fuzzed for a fixed number of runs from a fixed seed over the seed corpus in
# tests/fuzz/corpus, so the same code gives the same result (a longer, time-bound run:
# tests/fuzz/run.sh SECONDS). Each target counts as one test.
log=$(mktemp)
if bash tests/fuzz/run.sh --fixed | tee "$log"; then :; else status=1; fi
targets=$(grep -c '^fuzz .*: ' "$log" || true)
fuzz_failed=$(grep -c '^fuzz .*: FAILED$' "$log" || true)
if [ "$targets" -eq 0 ]; then
    status=1
    fuzz_failed=1 targets=1
fi
summary+=("fuzzing: $((targets - fuzz_failed)) of $targets targets passed (failing inputs in build/fuzz/artifacts)")
echo "$fuzz_failed tests failed out of $targets" >> build/.test-counts
rm -f "$log"

passed=0; failed=0
while read -r f _ _ _ _ total; do
    failed=$((failed + f)); passed=$((passed + total - f))
done < build/.test-counts
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
exit $status
