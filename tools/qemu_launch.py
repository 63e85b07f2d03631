#!/usr/bin/python3
"""The one way this project starts qemu-system-arm: the boot tests, their fixtures, the demo
kernel's tests, the benchmark and scripts/run-demo.sh all build their command here.

Every run
  - is bounded: coreutils' `timeout` ends QEMU after the given seconds (exit code 124) and kills
    it 5 s later if it is still there;
  - states its devices: no network card (-nic none), so that no run needs the option ROM of the
    machine's default card (efi-virtio.rom, from a package QEMU only recommends); a run that
    means a device names it in its own options;
  - has no graphics window (-nographic): the serial console is QEMU's standard input and output.

From a shell:  qemu_launch.py SECONDS QEMU-OPTION...   (replaces itself with the run; its exit
code is QEMU's, or 124 when the time ran out)
"""
import os
import sys

QEMU = "/usr/bin/qemu-system-arm"
FIXED_OPTIONS = ["-nographic", "-nic", "none"]


def command(args, seconds):
    """The argument vector of one bounded QEMU run with `args` after the fixed options."""
    return ["timeout", "-k", "5", str(seconds), QEMU, *FIXED_OPTIONS, *(str(a) for a in args)]


def main(argv):
    if len(argv) < 2 or not argv[0].isdigit() or int(argv[0]) <= 0:
        sys.exit("usage: qemu_launch.py SECONDS QEMU-OPTION...")
    cmd = command(argv[1:], int(argv[0]))
    os.execvp(cmd[0], cmd)


if __name__ == "__main__":
    main(sys.argv[1:])
