#!/usr/bin/env bash
# Prints the boot image's figures for one kernel (default: the demo kernel). Not part of the
# test suite; installs what it needs first, like the other two scripts.
# Usage: scripts/benchmark.sh [--kernel FILE] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
exec /usr/bin/python3 tools/bench/benchmark.py "$@"
