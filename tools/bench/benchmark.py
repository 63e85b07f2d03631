#!/usr/bin/python3
"""Benchmark of the boot image for one kernel: sizes, memory, and the time from reset to kernel
entry against a bare-metal program that only runs the same liblzma on the same stream, both
under the same qemu-system-arm in one run; and, for the same image, the time from the UEFI
firmware starting it to kernel entry. Prints figures; asserts nothing.

Times come from the semihosting clock SYS_CLOCK, read by the first instructions of the kernel
(patched in for the run), by the reference after its decode and, on the UEFI path, by a probe
that the firmware's shell starts right before the image. QEMU answers SYS_CLOCK with the
processor time its process has used, in centiseconds, so waits on the host count little.

Instruction counts come from one run each under -icount shift=0,sleep=off, where the generic
timer's virtual count advances one nanosecond per instruction: read by the kernel's first
instructions (from reset) and by the reference around its decode. Two references decode the
same stream: the image's own liblzma build and Debian's stock armel liblzma.a (liblzma-dev:armel,
fetched into the build tree). Counts do not depend on the host's load.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
from pathlib import Path

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from make_payload import dictionary_size  # noqa: E402
import demo_report  # noqa: E402
import fat_disk  # noqa: E402
import qemu_launch  # noqa: E402

CC = "arm-none-eabi-gcc"
ARCH = ["-marm", "-march=armv4t", "-mfloat-abi=soft", "-fno-short-enums"]
QEMU_ARGS = ["-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-no-reboot",
             "-semihosting-config", "enable=on,target=native"]
ICOUNT = ["-icount", "shift=0,sleep=off"]
EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    return {m[2]: int(m[0], 16) for m in (l.split() for l in out.splitlines()) if len(m) == 3}


def boot_log(kernel_arg, log, extra=()):
    with open(log, "w") as f:
        subprocess.run(qemu_launch.command(QEMU_ARGS + list(extra) + ["-kernel", kernel_arg], 300), stdout=f,
                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, check=False)
    text = open(log).read()
    readings = demo_report.parse_report(text, demo_report.BENCH_PREFIX).fields
    if "clock" not in readings:
        sys.exit(f"benchmark: no clock reading in {log}:\n{text[-2000:]}")
    if readings.get("result", "00000000") != "00000000":
        sys.exit(f"benchmark: the reference decode failed, see {log}")
    return text


def boot_clock(kernel_arg, log):
    text = boot_log(kernel_arg, log)
    return int(demo_report.parse_report(text, demo_report.BENCH_PREFIX).fields["clock"], 16) / 100.0


def boot_instructions(kernel_arg, log):
    """Instructions under -icount shift=0 (one per nanosecond of virtual time): from reset to
    the clock head for a kernel, before to after the decode for a reference."""
    text = boot_log(kernel_arg, log, ICOUNT)
    def value(name):
        return int(re.search(rf"{name}=([0-9a-f]+)", text).group(1), 16)
    frequency = value("frequency")
    if "counter-after=" in text:
        ticks = value("counter-after") - value("counter-before")
    else:
        ticks = value("counter")
    return ticks * 1_000_000_000 // frequency


def stock_liblzma(work):
    """Debian's armel liblzma.a, unpacked once into the build tree: (path, package version)."""
    root = f"{work}/stock-liblzma"
    lib = f"{root}/usr/lib/arm-linux-gnueabi/liblzma.a"
    if not os.path.exists(lib):
        download = f"{work}/stock-download"
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        run(["apt-get", "download", "liblzma-dev:armel"], cwd=download, capture_output=True)
        debs = [d for d in os.listdir(download) if d.endswith("_armel.deb")]
        if len(debs) != 1:
            sys.exit("benchmark: 'apt-get download liblzma-dev:armel' gave no package")
        shutil.rmtree(root, ignore_errors=True)
        run(["dpkg", "-x", f"{download}/{debs[0]}", root])
        version = subprocess.run(["dpkg-deb", "-f", f"{download}/{debs[0]}", "Version"],
                                 check=True, capture_output=True, text=True).stdout.strip()
        open(f"{root}/version", "w").write(version + "\n")
        shutil.rmtree(download)
    return lib, open(f"{root}/version").read().strip()


def assemble(source, work):
    name = os.path.splitext(os.path.basename(source))[0]
    run([CC] + ARCH + ["-c", os.path.join(ROOT, "tools/bench", source), "-o", f"{work}/{name}.o"])
    run(["arm-none-eabi-objcopy", "-O", "binary", f"{work}/{name}.o", f"{work}/{name}.bin"])
    return open(f"{work}/{name}.bin", "rb").read()


def probe_copy(image, code, dest):
    """A copy of the PE image with `code` over its entry point. The section that holds the
    entry is found through the section table, so the write lands where the loader will run."""
    data = bytearray(open(image, "rb").read())
    pe = struct.unpack_from("<I", data, 0x3c)[0]
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"benchmark: {image} is not a PE file")
    sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    entry = struct.unpack_from("<I", data, opt + 16)[0]
    for i in range(sections):
        vsize, va, raw_size, raw = struct.unpack_from("<4I", data, opt + opt_size + 40 * i + 8)
        if va <= entry and entry + len(code) <= va + min(vsize, raw_size):
            offset = raw + entry - va
            data[offset:offset + len(code)] = code
            open(dest, "wb").write(bytes(data))
            return
    sys.exit(f"benchmark: entry point {entry:#x} of {image} is in no section's file bytes")


def uefi_clock(disk, run_dir, log):
    """Boots EDK2 whose startup.nsh runs the probe and then the image; returns the clock at
    the probe and at kernel entry, in seconds."""
    shutil.copyfile(EDK2_VARS, f"{run_dir}/AAVMF32_VARS.fd")  # a fresh variable store each run
    console = f"{log}.semihosting"
    if os.path.exists(console):
        os.unlink(console)
    cmd = ["-M", "virt", "-cpu", "cortex-a15", "-m", "512", "-no-reboot",
           "-chardev", f"file,id=semihost,path={console}",
           "-semihosting-config", "enable=on,target=native,chardev=semihost",
           "-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
           "-drive", f"if=pflash,format=raw,file={run_dir}/AAVMF32_VARS.fd",
           "-drive", f"if=none,id=d0,format=raw,file={disk}",
           "-device", "virtio-blk-device,drive=d0"]
    with open(log, "w") as f:
        subprocess.run(qemu_launch.command(cmd, 120), stdout=f, stderr=subprocess.STDOUT,
                       stdin=subprocess.DEVNULL, check=False)
    text = open(console).read() if os.path.exists(console) else ""
    readings = demo_report.parse_report(text, demo_report.BENCH_PREFIX).fields
    if not ("start" in readings and "clock" in readings):
        sys.exit(f"benchmark: no clock readings in {console} (serial in {log}):\n{text[-2000:]}")
    return int(readings["start"], 16) / 100.0, int(readings["clock"], 16) / 100.0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--kernel", help="kernel binary (default: the bundled demo kernel)")
    ap.add_argument("--zero-fill", help="bytes of zero-initialised memory the kernel needs after "
                    "its image (required with --kernel)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = ap.parse_args()
    work = args.build
    os.makedirs(work, exist_ok=True)

    kernel = args.kernel
    zero_fill = args.zero_fill
    if kernel and zero_fill is None:
        sys.exit("benchmark: --kernel needs --zero-fill BYTES (the kernel's zero-initialised memory)")
    if not kernel:
        zero_fill = re.search(r"^#define DEMO_STACK_BYTES +([0-9]+)",
                              open(os.path.join(ROOT, "demo_kernel", "demo_layout.h")).read(),
                              re.M).group(1)
        run(["cmake", "--preset", "default"], cwd=ROOT, stdout=subprocess.DEVNULL)
        run(["cmake", "--build", os.path.join(ROOT, "build"), "--target", "demo_kernel"],
            stdout=subprocess.DEVNULL)
        kernel = os.path.join(ROOT, "build", "demo_kernel", "demo_kernel.bin")

    # The kernel with the clock head over its first bytes: the same decode work, and the
    # emulator stops at the kernel's first instruction.
    head = assemble("clock_head.S", work)
    body = open(kernel, "rb").read()
    if len(body) <= len(head):
        sys.exit("benchmark: kernel smaller than the clock head")
    bench_kernel = f"{work}/bench_kernel.bin"
    open(bench_kernel, "wb").write(head + body[len(head):])

    img_build = f"{work}/image"
    run(["cmake", "-S", ROOT, "-B", img_build, "-G", "Ninja",
         f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/arm-none-eabi.cmake",
         f"-DORVEK_KERNEL={bench_kernel}", f"-DORVEK_KERNEL_ZERO_FILL={zero_fill}",
         f"-DORVEK_DEPS_DIR={ROOT}/build/deps"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", img_build, "--target", "orvek"], stdout=subprocess.DEVNULL)
    image = f"{img_build}/orvek.img"
    elf = f"{img_build}/images/orvek/orvek.elf"
    payload_xz = f"{img_build}/images/orvek/payload.xz"

    # The reference program, linked with the image's own liblzma build and payload.
    incbin = f"{work}/reference_payload.S"
    open(incbin, "w").write(f'''    .section .payload, "a"
    .balign 4
    .global kernel_payload, kernel_payload_end
kernel_payload:
    .incbin "{payload_xz}"
    .byte 0, 0, 0, 0
kernel_payload_end:
''')
    lzma_inc = os.path.join(ROOT, "build", "deps", "xz-utils", "src", "liblzma", "api")

    def reference(library, elf):
        run([CC] + ARCH + ["-O2", "-ffreestanding", "-nostartfiles", "-nostdlib", "-static",
                           f"-I{lzma_inc}", "-T", os.path.join(ROOT, "tools/bench/xz_reference.ld"),
                           os.path.join(ROOT, "tools/bench/xz_reference_start.S"),
                           os.path.join(ROOT, "tools/bench/xz_reference.c"), incbin, library,
                           "-Wl,--start-group", "-lc", "-lgcc", "-Wl,--end-group",
                           "-Wl,--no-enum-size-warning,--gc-sections,-z,noexecstack", "-ffunction-sections",
                           "-o", elf])
        return elf

    # The same program with Debian's stock armel liblzma (the same upstream version as the
    # source package the image builds from; a Linux library, ARMv5TE, -O2, fast CRC).
    ref_elf = reference(f"{img_build}/liblzma_decoder.a", f"{work}/xz_reference.elf")
    stock_lib, stock_version = stock_liblzma(work)
    stock_elf = reference(stock_lib, f"{work}/xz_reference_stock.elf")

    # The UEFI path: the shell starts the probe (a copy of the image that only reads the clock
    # and returns), then the image itself.
    uefi_dir = f"{work}/uefi"
    os.makedirs(uefi_dir, exist_ok=True)
    probe = f"{uefi_dir}/probe.efi"
    probe_copy(image, assemble("clock_probe.S", work), probe)
    script = f"{uefi_dir}/startup.nsh"
    open(script, "w").write("@echo -off\r\nfs0:\\probe.efi\r\nfs0:\\orvek.efi\r\n")
    disk = f"{uefi_dir}/disk.img"
    fat_disk.make(disk, {"probe.efi": Path(probe), "orvek.efi": Path(image),
                         "startup.nsh": Path(script)})

    image_times, ref_times, uefi_times, startup_times = [], [], [], []
    for i in range(args.runs):
        # The clock head alone: what the emulator spends before reset, which the reset path's
        # time holds and the UEFI time does not.
        startup_times.append(boot_clock(f"{work}/clock_head.bin", f"{work}/startup-{i}.log"))
        image_times.append(boot_clock(image, f"{work}/image-{i}.log"))
        ref_times.append(boot_clock(ref_elf, f"{work}/reference-{i}.log"))
        start, entry = uefi_clock(disk, uefi_dir, f"{uefi_dir}/uefi-{i}.log")
        uefi_times.append(entry - start)

    n_image = boot_instructions(image, f"{work}/image-icount.log")
    n_ref = boot_instructions(ref_elf, f"{work}/reference-icount.log")
    n_stock = boot_instructions(stock_elf, f"{work}/stock-icount.log")

    sym = symbols(elf)
    file_size = os.path.getsize(image)
    payload = sym["payload_size_word"] - sym["kernel_payload"]
    xz_ref = len(subprocess.run(["xz", "--arm", "--lzma2=preset=9e", "-c", kernel], check=True,
                                capture_output=True).stdout)
    ram_beyond = sym["heap_limit"] - sym["__file_end"]
    dict_bytes = dictionary_size(len(body))
    qemu_version = subprocess.run([qemu_launch.QEMU, "--version"], capture_output=True,
                                  text=True).stdout.splitlines()[0]

    t_img, t_ref = min(image_times), min(ref_times)
    print(f"kernel                       {kernel} ({len(body)} bytes)")
    print(f"payload                      {payload} bytes")
    print(f"xz --arm --lzma2=preset=9e   {xz_ref} bytes  (payload/xz = {payload / xz_ref:.4f})")
    print(f"image outside the payload    {file_size - payload - 4} bytes ({(file_size - payload - 4) / 1024:.1f} KiB)")
    print(f"RAM beyond the loaded file   {ram_beyond} bytes (BSS, stack, heap) + {dict_bytes} bytes dictionary"
          f" = {ram_beyond + dict_bytes} bytes")
    print(f"emulator                     {qemu_version}, -M virt -cpu cortex-a15")
    print(f"reset to kernel entry        {t_img:.2f} s  (runs: {', '.join(f'{t:.2f}' for t in image_times)})")
    print(f"reference liblzma decode     {t_ref:.2f} s  (runs: {', '.join(f'{t:.2f}' for t in ref_times)})")
    print(f"time ratio image/reference   {t_img / t_ref:.3f}")
    t_uefi, t_start = min(uefi_times), min(startup_times)
    print(f"UEFI start to kernel entry   {t_uefi:.2f} s  (runs: {', '.join(f'{t:.2f}' for t in uefi_times)})"
          f"  EDK2 AAVMF32, -m 512")
    print("                             from a probe the shell starts right before the image: the")
    print("                             shell loading the 2 MiB file from the FAT disk, the stub, exit")
    print("                             from boot services, decompression; resolution 0.01 s")
    print(f"emulator start-up            {t_start:.2f} s  (runs: {', '.join(f'{t:.2f}' for t in startup_times)})"
          "  in the reset path's time, not in the UEFI time")
    print(f"time ratio UEFI/reset path   {t_uefi / t_img:.3f}")
    print("instructions                 -icount shift=0,sleep=off, generic timer (one tick per 1e9/CNTFRQ)")
    print(f"  reset to kernel entry      {n_image:,}  ({n_image / len(body):.2f} per kernel byte)")
    print(f"  own liblzma decode         {n_ref:,}  ({n_ref / len(body):.2f} per byte; the image's other "
          f"work {n_image - n_ref:,}, {100 * (n_image - n_ref) / n_image:.2f}%)")
    print(f"  stock liblzma decode       {n_stock:,}  ({n_stock / len(body):.2f} per byte)  "
          f"Debian liblzma-dev:armel {stock_version}")
    print(f"  ratio image/stock          {n_image / n_stock:.3f}  (own decode/stock {n_ref / n_stock:.3f})")

if __name__ == "__main__":
    main()
