#!/usr/bin/python3
"""The one way this project makes a FAT disk: the UEFI and U-Boot boot tests, the benchmark and
scripts/run-demo.sh all build their disks here, with Debian's dosfstools and mtools.

A disk is a bare FAT file system (no partition table), which EDK2 and U-Boot's `load` read as
they are, or with `partitioned` that file system as the one partition of an MBR disk, from
1 MiB on: U-Boot's boot scan looks only at partitions. The file system holds its files and
4 MiB to spare.

From a shell:  fat_disk.py [--partitioned] DISK FAT-PATH=SOURCE...
(FAT-PATH with / between folders; exit code 1 with a message when a step fails)
"""
import argparse
import struct
import subprocess
import sys
from pathlib import Path

MKFS_VFAT = "/usr/sbin/mkfs.vfat"
MCOPY = "/usr/bin/mcopy"
MMD = "/usr/bin/mmd"
SPARE_KIB = 4096
PARTITION_START = 2048  # sectors of 512 bytes: 1 MiB
PARTITION_TYPE = 0x0E  # FAT16 with LBA addressing


class DiskError(Exception):
    pass


def _run(cmd):
    try:
        subprocess.run(cmd, check=True, capture_output=True, timeout=30)
    except subprocess.CalledProcessError as e:
        said = (e.stderr or e.stdout).decode(errors="replace").strip()
        raise DiskError(f"{' '.join(cmd)} failed with exit code {e.returncode}: {said}") from None


def _file_system(path, sources):
    size_kib = sum(s.stat().st_size for s in sources.values()) // 1024 + SPARE_KIB
    _run([MKFS_VFAT, "-C", "-n", "ORVEK", str(path), str(size_kib)])
    dirs = sorted({"/".join(d.split("/")[:i]) for d in sources for i in range(1, d.count("/") + 1)})
    for d in dirs:
        _run([MMD, "-i", str(path), f"::{d}"])
    for dest, src in sources.items():
        _run([MCOPY, "-i", str(path), str(src), f"::{dest}"])


def mbr(sectors):
    """The first MiB of a disk whose one partition, bootable, starts right after it and holds
    `sectors` sectors of 512 bytes."""
    head = bytearray(PARTITION_START * 512)
    head[446:462] = struct.pack("<B3sB3sII", 0x80, b"\0\0\0", PARTITION_TYPE, b"\0\0\0",
                                PARTITION_START, sectors)
    head[510:512] = b"\x55\xaa"
    return bytes(head)


def make(path, files, partitioned=False):
    """A FAT disk at `path` holding `files`: FAT path (with /) -> source, a Path or the bytes or
    text of the file (written beside the disk first). Returns the disk's Path."""
    path = Path(path)
    path.unlink(missing_ok=True)
    sources = {}
    for dest, src in files.items():
        if not isinstance(src, Path):
            src_path = path.parent / f"{path.stem}.{dest.replace('/', '_')}"
            src_path.write_bytes(src.encode() if isinstance(src, str) else src)
            src = src_path
        if not src.is_file():
            raise DiskError(f"{src}: no such file (for {dest} on {path})")
        sources[dest] = src
    # A disk that failed half-way is removed: it must not pass for a finished one.
    fs = path.with_name(path.name + ".partition") if partitioned else path
    try:
        _file_system(fs, sources)
        if partitioned:
            data = fs.read_bytes()
            path.write_bytes(mbr(len(data) // 512) + data)
    except BaseException:
        path.unlink(missing_ok=True)
        raise
    finally:
        if partitioned:
            fs.unlink(missing_ok=True)
    return path


def main(argv):
    ap = argparse.ArgumentParser(
        description="Makes a FAT disk holding the given files.",
        epilog="FILE is FAT-PATH=SOURCE, FAT-PATH with / between folders.")
    ap.add_argument("--partitioned", action="store_true",
                    help="put the file system in the one partition of an MBR disk, from 1 MiB on")
    ap.add_argument("disk")
    ap.add_argument("files", nargs="+", metavar="FILE")
    args = ap.parse_args(argv)
    files = {}
    for spec in args.files:
        dest, sep, src = spec.partition("=")
        if not (sep and dest and src):
            ap.error(f"not FAT-PATH=SOURCE: {spec!r}")
        if dest in files:
            ap.error(f"{dest} given twice")
        files[dest] = Path(src)
    try:
        make(args.disk, files, args.partitioned)
    except (DiskError, OSError, subprocess.TimeoutExpired) as e:
        sys.exit(f"fat_disk: {e}")


if __name__ == "__main__":
    main(sys.argv[1:])
