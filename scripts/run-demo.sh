#!/usr/bin/env bash
# Builds build/orvek.img around the bundled demo kernel (or ORVEK_KERNEL=<binary>) and boots it
# under QEMU's virt machine with QEMU's own kernel loader. The demo kernel prints what it was
# entered with and ends QEMU with exit code 0 on success.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

cmake --preset default -DORVEK_KERNEL="${ORVEK_KERNEL:-}" >/dev/null
cmake --build build -j "$(nproc)"

echo "Booting build/orvek.img on qemu-system-arm -M virt -cpu cortex-a15 ..."
set +e
timeout 120 qemu-system-arm -M virt -cpu cortex-a15 -m 256 -nographic -no-reboot \
    -semihosting-config enable=on,target=native -kernel build/orvek.img
code=$?
set -e
if [ "$code" -eq 124 ]; then
    echo "run-demo: the boot did not finish within 120 s" >&2
fi
exit "$code"
