#!/usr/bin/env bash
# Prints the boot image's figures for one kernel (default: the demo kernel). Not part of the
# test suite. Usage: scripts/benchmark.sh [--kernel FILE] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 tools/bench/benchmark.py "$@"
