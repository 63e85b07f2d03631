#!/usr/bin/env bash
# Puts the Debian packages the image links against into DEST (the build's deps folder):
#   DEST/xz-utils/      liblzma's Debian source package, unpacked (the build compiles its decoder)
#   DEST/libfdt/        libfdt's armel binary package, unpacked (libfdt.a and its headers)
# Nothing of them is kept in the repository; a finished DEST is left alone.
set -euo pipefail
dest=${1:?usage: fetch-debian-deps.sh DEST}
mkdir -p "$dest"
cd "$dest"
work=$(mktemp -d "$dest/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ ! -f xz-utils/src/liblzma/api/lzma.h ]; then
    (cd "$work" && apt-get source xz-utils >/dev/null 2>apt-source.log) || {
        cat "$work/apt-source.log" >&2
        echo "fetch-debian-deps: 'apt-get source xz-utils' failed (run scripts/install-deps.sh first)" >&2
        exit 1
    }
    rm -rf xz-utils
    mv "$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'xz-utils-*' | head -n 1)" xz-utils
fi

if [ ! -f libfdt/usr/lib/arm-linux-gnueabi/libfdt.a ]; then
    (cd "$work" && apt-get download libfdt-dev:armel >/dev/null 2>apt-download.log) || {
        cat "$work/apt-download.log" >&2
        echo "fetch-debian-deps: 'apt-get download libfdt-dev:armel' failed (run scripts/install-deps.sh first)" >&2
        exit 1
    }
    rm -rf libfdt
    dpkg -x "$work"/libfdt-dev_*_armel.deb libfdt
fi
