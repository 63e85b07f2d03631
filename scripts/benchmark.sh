#!/usr/bin/env bash
# Prints the boot image's figures for one kernel (default: the demo kernel): sizes, memory,
# wall times and instruction counts (QEMU -icount) against bare-metal decodes of the same stream
# by the image's liblzma build and by Debian's stock armel liblzma.a, which it fetches once
# (apt-get download liblzma-dev:armel) into build/bench. Not part of the test suite;
# installs what it needs first, like the other two scripts.
# Usage: scripts/benchmark.sh [--kernel FILE --zero-fill BYTES] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
exec /usr/bin/python3 tools/bench/benchmark.py "$@"
