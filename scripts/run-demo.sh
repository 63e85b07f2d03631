#!/usr/bin/env bash
# Builds build/orvek.img around the bundled demo kernel (or ORVEK_KERNEL=<binary>) and boots it
# under QEMU's virt machine. The demo kernel prints what it was entered with and ends QEMU with
# exit code 0 on success.
#
#   scripts/run-demo.sh [loader|edk2|uboot] [KERNEL COMMAND LINE]
#
#   loader  QEMU's own kernel loader (-kernel): the boot-loader path (the default)
#   edk2    UEFI firmware (Debian's EDK2 for 32-bit ARM): its shell starts the image from a FAT
#           disk with the command line (after a 5 s count-down)
#   uboot   U-Boot: its boot script loads the image from a FAT disk and starts it with bootefi,
#           the command line in bootargs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

path=${1:-loader}
cmdline=${2:-console=ttyAMA0}
case "$path" in
    loader|edk2|uboot) ;;
    *) echo "usage: $0 [loader|edk2|uboot] [KERNEL COMMAND LINE]" >&2; exit 2 ;;
esac
case "$cmdline" in
    *"'"*|*$'\n'*) echo "run-demo: the command line may not hold a quote or a line feed" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh

cmake --preset default -DORVEK_KERNEL="${ORVEK_KERNEL:-}" >/dev/null
cmake --build build -j "$(nproc)"

work=build/run-demo
rm -rf "$work" && mkdir -p "$work"
# QEMU's options after the launcher's own (tools/qemu_launch.py: time limit, no network card,
# no graphics window).
qemu=(-M virt -cpu cortex-a15 -m 512 -no-reboot -semihosting-config enable=on,target=native)

case "$path" in
    loader)
        echo "Booting build/orvek.img with QEMU's kernel loader ..."
        qemu+=(-kernel build/orvek.img -append "$cmdline") ;;
    edk2)
        printf '@echo -off\r\nfs0:\\orvek.efi %s\r\n' "$cmdline" > "$work/startup.nsh"
        /usr/bin/python3 tools/fat_disk.py "$work/disk.img" \
            orvek.efi=build/orvek.img startup.nsh="$work/startup.nsh"
        cp /usr/share/AAVMF/AAVMF32_VARS.fd "$work/vars.fd"
        echo "Booting build/orvek.img from EDK2's shell ..."
        qemu+=(-drive if=pflash,format=raw,readonly=on,file=/usr/share/AAVMF/AAVMF32_CODE.fd
               -drive if=pflash,format=raw,file="$work/vars.fd"
               -drive if=none,id=d0,format=raw,file="$work/disk.img"
               -device virtio-blk-device,drive=d0) ;;
    uboot)
        cat > "$work/boot.cmd" <<EOF
setenv bootargs '$cmdline'
load virtio 0 \${kernel_addr_r} orvek.efi
bootefi \${kernel_addr_r} \${fdtcontroladdr}
EOF
        mkimage -A arm -T script -C none -d "$work/boot.cmd" "$work/boot.scr" >/dev/null
        # U-Boot's boot scan looks at partitions: one FAT partition from 1 MiB on.
        /usr/bin/python3 tools/fat_disk.py --partitioned "$work/disk.img" \
            orvek.efi=build/orvek.img boot.scr="$work/boot.scr"
        echo "Booting build/orvek.img from U-Boot's bootefi ..."
        qemu+=(-bios /usr/lib/u-boot/qemu_arm/u-boot.bin
               -drive if=none,id=d0,format=raw,file="$work/disk.img"
               -device virtio-blk-device,drive=d0) ;;
esac

set +e
/usr/bin/python3 tools/qemu_launch.py 120 "${qemu[@]}"
code=$?
set -e
if [ "$code" -eq 124 ]; then
    echo "run-demo: the boot did not finish within 120 s" >&2
fi
exit "$code"
