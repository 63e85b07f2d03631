"""Real UEFI firmware for the tests of the image's UEFI path: EDK2 for 32-bit ARM (Debian's
qemu-efi-arm) and U-Boot's UEFI implementation (Debian's u-boot-qemu), both run as black boxes.

The image reaches both from a FAT disk on a virtio disk. EDK2 starts it either by its boot
manager, as the removable-media default \\EFI\\BOOT\\BOOTARM.EFI, or from its shell through a
startup.nsh that runs it with a command line and echoes the shell's %lasterror% after it;
U-Boot loads it from the disk and runs bootefi. A run ends when the console shows that the
firmware has control again (the shell's prompt after the script, the boot manager's next
option, U-Boot's prompt after bootefi) or reported a processor exception, when the demo
kernel ends QEMU through semihosting, or at its time limit.

What a run returns: the serial console (raw, and as plain text without the firmware's terminal
escapes), the stub's "EFI stub: " lines, the statuses the firmware reported and the demo
kernel's report when one came.
"""
import dataclasses
import re
import shutil
import struct
import subprocess
import time
from pathlib import Path

import harness as h

GROUP = "uefi"
EDK2_CODE = Path("/usr/share/AAVMF/AAVMF32_CODE.fd")
EDK2_VARS = Path("/usr/share/AAVMF/AAVMF32_VARS.fd")
MEMORY_MIB = 512

EFI_LOAD_ERROR = 0x80000001
EFI_UNSUPPORTED = 0x80000003
EFI_NOT_FOUND = 0x8000000E

# The boot manager's removable-media default for 32-bit ARM, and where the shell finds the
# image (the disk is the only file system, so it is FS0).
BOOT_PATH = "EFI/BOOT/BOOTARM.EFI"
SHELL_NAME = "orvek.efi"
SHELL_PATH = f"fs0:\\{SHELL_NAME}"

STATUS_MARK = "orvek-status"
SCRIPT_END = "orvek-script-end"
STUB_PREFIX = "EFI stub: "
UBOOT_LOAD = "${kernel_addr_r}"

# Terminal escapes the firmware writes: CSI sequences, and cursor save and restore.
_ESCAPE = re.compile(r"\x1b(?:\[[0-9;=?]*[A-Za-z]|[78])")


def plain(text):
    """Console text as a reader sees it: no terminal escapes, lines ending in \\n."""
    return _ESCAPE.sub("", text).replace("\r\n", "\n").replace("\r", "\n")


# ---- disks and images --------------------------------------------------------------------------

def pe_fields(data):
    """(Machine, Subsystem, AddressOfEntryPoint) of a PE32 file's bytes."""
    pe = struct.unpack_from("<I", data, 0x3c)[0]
    if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    opt = pe + 24
    entry = struct.unpack_from("<I", data, opt + 16)[0]
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    return machine, subsystem, entry


def returning_copy(img, status, dest):
    """A copy of `img` whose entry point returns `status` at once (ldr r0, [pc]; bx lr; the
    word): a control that shows the firmware reports what the entry code returned. The
    loaded copy has the file's layout, so the entry's file offset is its relative address."""
    data = bytearray(Path(img).read_bytes())
    entry = pe_fields(data)[2]
    struct.pack_into("<3I", data, entry, 0xe59f0000, 0xe12fff1e, status)
    Path(dest).write_bytes(bytes(data))
    return Path(dest)


# ---- results -----------------------------------------------------------------------------------

@dataclasses.dataclass
class UefiRun:
    run: h.Run
    text: str  # the serial console as plain text
    stub_lines: list  # the lines that hold "EFI stub: ", from that prefix on
    statuses: list  # what the shell's %lasterror% said after each command, as ints
    boot_manager: list  # the boot manager's steps: (option, step, status text or None)
    report: object  # demo_report.Report of the demo kernel, or None when it printed nothing

    def describe(self):
        return (f"{self.run.describe()}\n--- plain serial\n{self.text[-4000:]}\n"
                f"--- statuses {[hex(s) for s in self.statuses]} boot manager "
                f"{self.boot_manager} ({self.run.seconds:.1f} s)")


# "BdsDxe: <step> Boot0001 "<description>" from <device path>[: <status text>]"; the step is
# loading, failed to load (the firmware refused the file), starting, failed to start (the
# started image returned an error status).
_BDS = re.compile(r'^BdsDxe: (loading|failed to load|starting|failed to start) '
                  r'(Boot[0-9A-F]{4}) "[^"]*" from [^:\n]+(?:: (.+))?$', re.M)


def _result(run):
    text = plain(run.serial)
    stub = [line[line.find(STUB_PREFIX):] for line in text.splitlines() if STUB_PREFIX in line]
    statuses = [int(m.group(1), 16) for m in
                re.finditer(rf"{STATUS_MARK} (0x[0-9A-Fa-f]+)$", text, re.M)]
    bds = [(m.group(2), m.group(1), m.group(3)) for m in _BDS.finditer(text)]
    report = h.parse_report(run.console) if h.PREFIX in run.console else None
    return UefiRun(run, text, stub, statuses, bds, report)


# ---- EDK2 --------------------------------------------------------------------------------------

# The shell prints its prompt only once the script has ended, however it ended; a processor
# exception leaves the firmware hung after its register dump.
EDK2_EXCEPTION = r"Exception PC at "
EDK2_SHELL_END = rf"Shell> |FS\d+:\\\S*> |{EDK2_EXCEPTION}"
# The boot manager has finished with an option and turned to the next one.
EDK2_BOOT_MANAGER_END = (r"BdsDxe: failed to (?:start|load) [^\n]*\n(?:.*\n)*?"
                         rf"BdsDxe: (?:loading|failed to load) |{EDK2_EXCEPTION}")


def shell_script(commands):
    """startup.nsh text: each command followed by the echo of its %lasterror%, then the end
    marker. Echo is off, so the markers appear only as output, never as an echoed command."""
    lines = ["@echo -off"]
    for command in commands:
        lines += [command, f"echo {STATUS_MARK} %lasterror%"]
    lines.append(f"echo {SCRIPT_END}")
    return "\r\n".join(lines) + "\r\n"


def edk2_args(run_dir, disk, virtualization=False, initrd=None, kernel=None):
    """QEMU options for EDK2 on the virt machine: its code, a fresh copy of its variable store
    in `run_dir`, the disk; `initrd` and `kernel` go to QEMU's own loader (fw_cfg)."""
    vars_copy = Path(run_dir) / "AAVMF32_VARS.fd"
    shutil.copyfile(EDK2_VARS, vars_copy)
    machine = "virt,virtualization=on" if virtualization else "virt"
    args = ["-M", machine, "-cpu", "cortex-a15", "-m", str(MEMORY_MIB),
            "-drive", f"if=pflash,format=raw,readonly=on,file={EDK2_CODE}",
            "-drive", f"if=pflash,format=raw,file={vars_copy}",
            "-drive", f"if=none,id=d0,format=raw,file={disk}",
            "-device", "virtio-blk-device,drive=d0"]
    if kernel is not None:
        args += ["-kernel", str(kernel)]
    if initrd is not None:
        args += ["-initrd", str(initrd)]
    return args


def placeholder_kernel(run_dir):
    """A file for -kernel, which this firmware build needs before it offers -initrd through
    Load File 2; it is never meant to run."""
    path = Path(run_dir) / "placeholder-kernel"
    path.write_bytes(b"\0" * 4096)
    return path


def run_edk2(name, cmdline=None, files=None, boot_manager=False, shell=True, img="orvek",
             virtualization=False, initrd=None, extra_commands=(), timeout=60, group=GROUP,
             devices=(), tpm=False, dialogue=None, before_commands=()):
    """Boots EDK2 with the image on a FAT disk and returns a UefiRun.

    cmdline: text after the image's path on the shell's command line (shell=True).
    files: more files for the disk (FAT path -> Path, bytes or text), e.g. a dtb= or initrd=
    file. boot_manager: put the image at \\EFI\\BOOT\\BOOTARM.EFI, where the boot manager
    starts it by itself; when the image returns, the boot manager goes on to the shell.
    shell: put the image at the root and a startup.nsh that runs it (then `extra_commands`).
    before_commands: shell commands the script runs before the image (e.g. a setvar).
    img: the image's name (harness.image) or a Path. virtualization: the machine starts the
    firmware in HYP mode; this firmware build then stops right after its banner (an exception
    loop in HYP mode, seen at PC 0x4), so such a run only times out. initrd: a file given to QEMU as -initrd,
    with a placeholder -kernel; the shell faults while that loader is present, so such a run
    starts the image by the boot manager only, without a command line.
    devices: more QEMU options (e.g. ["-device", "ramfb"]). tpm: a TPM 2.0 from swtpm, which
    this firmware turns into the TCG2 protocol. dialogue: callable(harness.Console) that drives
    the serial console while the run goes on (e.g. answers a prompt with a key).
    The run ends at the shell prompt (after the script), when the boot manager has gone on to
    the next option (no shell), at a processor exception the firmware reports, when QEMU ends
    (the demo kernel's semihosting exit) or at `timeout`."""
    if initrd is not None and shell:
        raise ValueError("the firmware's shell faults while QEMU's kernel loader is present")
    if not (shell or boot_manager):
        raise ValueError("nothing would start the image")
    d = h.out_dir(group)
    src = img if isinstance(img, Path) else h.image(img)
    disk_files = dict(files or {})
    if boot_manager:
        disk_files[BOOT_PATH] = src
    if shell:
        disk_files[SHELL_NAME] = src
        command = SHELL_PATH + (f" {cmdline}" if cmdline else "")
        disk_files["startup.nsh"] = shell_script([*before_commands, command, *extra_commands])
    run_dir = d / name
    run_dir.mkdir(exist_ok=True)
    disk = h.fat_disk(run_dir / "disk.img", disk_files)
    kernel = placeholder_kernel(run_dir) if initrd is not None else None
    args = edk2_args(run_dir, disk, virtualization, initrd, kernel) + list(devices)
    end = EDK2_SHELL_END if shell else EDK2_BOOT_MANAGER_END
    run = _run_qemu(group, name, args, run_dir, tpm, timeout=timeout, stop_on_serial=end,
                    grace=1.0, dialogue=dialogue)
    return _result(run)


class Swtpm:
    """Debian's swtpm as the machine's TPM 2.0, its state in `run_dir`: a context manager that
    starts it on a control socket and stops it afterwards. args() are the QEMU options for it
    (the virt machine's sysbus TPM)."""

    def __init__(self, run_dir):
        self.dir = Path(run_dir)
        self.sock = self.dir / "swtpm.sock"
        self.proc = None

    def __enter__(self):
        state = self.dir / "tpm-state"
        shutil.rmtree(state, ignore_errors=True)
        state.mkdir()
        self.sock.unlink(missing_ok=True)
        log = open(self.dir / "swtpm.log", "wb")
        self.proc = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}", "--ctrl",
             f"type=unixio,path={self.sock}", "--terminate"], stdout=log, stderr=log)
        log.close()
        for _ in range(100):
            if self.sock.exists():
                break
            time.sleep(0.05)
        return self

    def args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.sock}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def _run_qemu(group, name, args, run_dir, tpm, **kw):
    """harness.run_qemu, with swtpm as the machine's TPM when `tpm`."""
    if not tpm:
        return h.run_qemu(group, name, args, **kw)
    with Swtpm(run_dir) as swtpm:
        return h.run_qemu(group, name, args + swtpm.args(), **kw)


# ---- U-Boot ------------------------------------------------------------------------------------

def run_uboot(name, cmdline=None, files=None, img="orvek", virtualization=False, timeout=30,
              group=GROUP, devices=(), tpm=False, commands=()):
    """Boots U-Boot with the image as orvek.img on a FAT disk, stops its autoboot, loads the
    image (so bootefi knows its size) and runs it with bootefi and U-Boot's own tree; the
    command line goes in bootargs. The run ends at U-Boot's prompt after bootefi, when QEMU
    ends, or at `timeout`. virtualization: the machine starts U-Boot, and so the image, in
    HYP mode. devices: more QEMU options; tpm: a TPM 2.0 from swtpm on the machine's sysbus
    TPM (as for run_edk2); commands: more U-Boot commands before bootefi (each waits for the
    prompt). Returns a UefiRun; `statuses` holds what U-Boot's "## Application failed, r = N"
    said (N is the status without its error bit)."""
    d = h.out_dir(group)
    src = img if isinstance(img, Path) else h.image(img)
    run_dir = d / name
    run_dir.mkdir(exist_ok=True)
    disk = h.fat_disk(run_dir / "disk.img", {"orvek.img": src, **(files or {})})
    machine = "virt,virtualization=on" if virtualization else "virt"
    args = ["-M", machine, "-cpu", "cortex-a15", "-m", str(MEMORY_MIB), "-bios", str(h.UBOOT),
            "-drive", f"if=none,id=d0,format=raw,file={disk}",
            "-device", "virtio-blk-device,drive=d0", *devices]
    commands = [f"setenv bootargs '{cmdline}'" if cmdline else "setenv bootargs",
                f"load virtio 0 {UBOOT_LOAD} orvek.img", *commands]

    def dialogue(con):
        h.uboot_commands(con, commands)
        con.send(f"bootefi {UBOOT_LOAD} ${{fdtcontroladdr}}\n")

    # bootefi's own echo is followed by the image's output, then U-Boot's words and a prompt.
    end = r"bootefi [^\n]*\n(?:.*\n)*?=> "
    run = _run_qemu(group, name, args, run_dir, tpm, timeout=timeout, dialogue=dialogue,
                    stop_on_serial=end, grace=0.5)
    result = _result(run)
    result.statuses = [int(n) for n in re.findall(r"^## Application failed, r = (\d+)$",
                                                   result.text, re.M)]
    return result
