#!/usr/bin/env bash
# Installs every Debian package the build and the tests use, on a fresh Debian (bookworm) machine.
# Needs root for apt-get (asks sudo otherwise). Safe to run again: it only adds what is missing.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    exec sudo bash "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

# The build unpacks liblzma's Debian source package and libfdt's armel (image) and i386
# (32-bit host tests) binary packages itself; apt can only fetch them with source lists and
# those architectures enabled.
need_update=0
for arch in armel i386; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
        need_update=1
    fi
done
src_list=/etc/apt/sources.list.d/orvek-deb-src.sources
if [ ! -f "$src_list" ]; then
    cat > "$src_list" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    need_update=1
fi
stamp=/var/lib/apt/periodic/orvek-updated
if [ "$need_update" = 1 ] || [ ! -f "$stamp" ]; then
    apt-get update
    mkdir -p "$(dirname "$stamp")" && touch "$stamp"
fi

packages=(
    cmake ninja-build g++ gcc-multilib g++-multilib libgtest-dev clang libclang-rt-14-dev
    gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
    xz-utils dpkg-dev device-tree-compiler libfdt-dev
    qemu-system-arm u-boot-qemu qemu-efi-arm mtools dosfstools swtpm swtpm-tools u-boot-tools
    python3 python3-unicorn python3-pefile python3-pyelftools
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
