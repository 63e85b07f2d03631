#!/usr/bin/python3
"""Benchmark of the boot image for one kernel: sizes, memory, and the time from reset to kernel
entry against a bare-metal program that only runs the same liblzma on the same stream, both
under the same qemu-system-arm in one run. Prints figures; asserts nothing.

Times come from the semihosting clock (centiseconds since the emulator started), read by the
first instructions of the kernel (patched in for the run) and by the reference after its decode.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from make_payload import dictionary_size  # noqa: E402

CC = "arm-none-eabi-gcc"
ARCH = ["-marm", "-march=armv4t", "-mfloat-abi=soft", "-fno-short-enums"]
QEMU = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-nographic",
        "-no-reboot", "-semihosting-config", "enable=on,target=native"]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def symbols(elf):
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    return {m[2]: int(m[0], 16) for m in (l.split() for l in out.splitlines()) if len(m) == 3}


def boot_clock(kernel_arg, log):
    with open(log, "w") as f:
        subprocess.run(["timeout", "300"] + QEMU + ["-kernel", kernel_arg], stdout=f,
                       stderr=subprocess.STDOUT, check=False)
    text = open(log).read()
    m = re.search(r"orvek-bench: clock=([0-9a-f]{8})", text)
    if not m:
        sys.exit(f"benchmark: no clock reading in {log}:\n{text[-2000:]}")
    if "result=" in text and not re.search(r"result=00000000", text):
        sys.exit(f"benchmark: the reference decode failed, see {log}")
    return int(m.group(1), 16) / 100.0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--kernel", help="kernel binary (default: the bundled demo kernel)")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    args = ap.parse_args()
    work = args.build
    os.makedirs(work, exist_ok=True)

    kernel = args.kernel
    if not kernel:
        run(["cmake", "--preset", "default"], cwd=ROOT, stdout=subprocess.DEVNULL)
        run(["cmake", "--build", os.path.join(ROOT, "build"), "--target", "demo_kernel"],
            stdout=subprocess.DEVNULL)
        kernel = os.path.join(ROOT, "build", "tests", "demo_kernel", "demo_kernel.bin")

    # The kernel with the clock head over its first bytes: the same decode work, and the
    # emulator stops at the kernel's first instruction.
    run([CC] + ARCH + ["-c", os.path.join(ROOT, "tools/bench/clock_head.S"), "-o", f"{work}/clock_head.o"])
    run(["arm-none-eabi-objcopy", "-O", "binary", f"{work}/clock_head.o", f"{work}/clock_head.bin"])
    head = open(f"{work}/clock_head.bin", "rb").read()
    body = open(kernel, "rb").read()
    if len(body) <= len(head):
        sys.exit("benchmark: kernel smaller than the clock head")
    bench_kernel = f"{work}/bench_kernel.bin"
    open(bench_kernel, "wb").write(head + body[len(head):])

    img_build = f"{work}/image"
    run(["cmake", "-S", ROOT, "-B", img_build, "-G", "Ninja",
         f"-DCMAKE_TOOLCHAIN_FILE={ROOT}/cmake/arm-none-eabi.cmake",
         f"-DORVEK_KERNEL={bench_kernel}", f"-DORVEK_DEPS_DIR={ROOT}/build/deps"], stdout=subprocess.DEVNULL)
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
    ref_elf = f"{work}/xz_reference.elf"
    run([CC] + ARCH + ["-O2", "-ffreestanding", "-nostartfiles", "-nostdlib", "-static",
                       f"-I{lzma_inc}", "-T", os.path.join(ROOT, "tools/bench/xz_reference.ld"),
                       os.path.join(ROOT, "tools/bench/xz_reference_start.S"),
                       os.path.join(ROOT, "tools/bench/xz_reference.c"), incbin,
                       f"{img_build}/liblzma_decoder.a", "-Wl,--start-group", "-lc", "-lgcc",
                       "-Wl,--end-group", "-Wl,--no-enum-size-warning,--gc-sections", "-ffunction-sections", "-o", ref_elf])

    image_times, ref_times = [], []
    for i in range(args.runs):
        image_times.append(boot_clock(image, f"{work}/image-{i}.log"))
        ref_times.append(boot_clock(ref_elf, f"{work}/reference-{i}.log"))

    sym = symbols(elf)
    file_size = os.path.getsize(image)
    payload = sym["payload_size_word"] - sym["kernel_payload"]
    xz_ref = len(subprocess.run(["xz", "--arm", "--lzma2=preset=9e", "-c", kernel], check=True,
                                capture_output=True).stdout)
    ram_beyond = sym["heap_limit"] - sym["__file_end"]
    dict_bytes = dictionary_size(len(body))
    qemu_version = subprocess.run(["qemu-system-arm", "--version"], capture_output=True,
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


if __name__ == "__main__":
    main()
