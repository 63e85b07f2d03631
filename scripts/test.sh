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
    if ctest --test-dir "$dir" --output-on-failure -j "$jobs" | tee "$log"; then :; else status=1; fi
    summary+=("$name: $(grep -E 'tests passed|tests failed' "$log" | tail -n 1)")
    grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 >> "$root/build/.test-counts" || true
    rm -f "$log"
}
rm -f build/.test-counts
run_ctest "host unit tests" build/host
run_ctest "boots under QEMU" build

# A short fuzzing run of the stub's parsers (a longer one: tests/fuzz/run.sh SECONDS).
if bash tests/fuzz/run.sh 20; then
    summary+=("fuzzing: no failure")
    echo "0 tests failed out of 1" >> build/.test-counts
else
    status=1
    summary+=("fuzzing: a target failed (see build/fuzz/artifacts)")
    echo "1 tests failed out of 1" >> build/.test-counts
fi

passed=0; failed=0
while read -r f _ _ _ _ total; do
    failed=$((failed + f)); passed=$((passed + total - f))
done < build/.test-counts
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
exit $status
