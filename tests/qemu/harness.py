"""Shared pieces of the QEMU boot tests: one way to run QEMU, the checks every kernel entry
shares, and the fixtures that several modules build (trees, the boot shim, tag lists). The
demo kernel's report is read by tools/demo_report.py and disks are made by tools/fat_disk.py,
which the run script and the benchmark use too.

Every run is bounded twice (the `timeout` wrapper and a subprocess deadline), keeps its output
in files under the build tree and uses no network. The semihosting console goes to its own file,
so the guest's text is never mixed with QEMU's diagnostics or with the serial console.
"""
import dataclasses
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tools"))
import c_defines  # noqa: E402
import qemu_launch  # noqa: E402
# The tests reach these through the harness: h.PREFIX, h.parse_report, h.fat_disk.
from demo_report import PREFIX, parse_report  # noqa: E402,F401
from fat_disk import make as fat_disk  # noqa: E402,F401

BUILD = Path(os.environ.get("ORVEK_BUILD_DIR", HERE.parent.parent / "build")).resolve()
OUT = BUILD / "qemu-tests"

DTC = "/usr/bin/dtc"
AS = "arm-none-eabi-as"
OBJCOPY = "arm-none-eabi-objcopy"
NM = "arm-none-eabi-nm"
FDTGET = "/usr/bin/fdtget"
UBOOT = Path("/usr/lib/u-boot/qemu_arm/u-boot.bin")

RAM_START = 0x40000000  # the virt machine's RAM
RAM_SIZE = 256 << 20
# The image's shared numbers, as the image is built with them. (Architectural values such as
# mode bits stay the tests' own: a wrong one in the image's headers must not pass on both sides.)
CONSTANTS = c_defines.read("image/image_constants.h")
KERNEL_OFFSET = CONSTANTS["KERNEL_OFFSET"]

# What a successful boot of a semihosting test image prints before the kernel runs.
BOOT_MESSAGES = "Uncompressing Orvek... done, booting the kernel.\n"
HALT_PREFIX = "Uncompressing Orvek..."
HALT_SUFFIX = "\n\n -- System halted"


def image(name):
    """Path of a built image: "orvek" is the shipped build/orvek.img, others are test images."""
    if name == "orvek":
        return BUILD / "orvek.img"
    return BUILD / "test-images" / f"{name}.img"


def image_elf(name):
    target = "orvek" if name == "orvek" else f"test_{name}"
    return BUILD / "images" / target / f"{target}.elf"


def out_dir(group):
    d = OUT / group
    d.mkdir(parents=True, exist_ok=True)
    return d


# ---- running QEMU ------------------------------------------------------------------------------

@dataclasses.dataclass
class Run:
    name: str
    console: str  # semihosting console: the boot core's messages and the demo kernel's report
    serial: str  # the machine's UART (U-Boot's console)
    stderr: str  # QEMU's own diagnostics
    code: object  # QEMU's exit code; None when the harness stopped it (hang or deadline)
    stopped: bool  # the harness ended the run because `stop_on` was seen
    timed_out: bool  # the time limit ended the run
    files: dict
    seconds: float = None  # wall-clock time from QEMU's start to the end of the run

    def describe(self):
        return (f"run {self.name}: code={self.code} stopped={self.stopped} "
                f"timed_out={self.timed_out}\n--- console ({self.files['console']})\n"
                f"{self.console}\n--- serial\n{self.serial[-3000:]}\n--- stderr\n{self.stderr}")


def _read(path):
    try:
        return Path(path).read_bytes().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def _stop(proc):
    """Ends the `timeout` wrapper and QEMU under it: they run in a session of their own."""
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    except ProcessLookupError:
        pass


def run_qemu(group, name, args, timeout=60, stop_on=None, grace=1.0, dialogue=None,
             stop_on_serial=None):
    """Runs qemu-system-arm with `args` plus the fixed options of every test run.

    stop_on: console text after which the run counts as halted; the harness waits `grace`
    seconds more (output after the halt would still be caught) and then stops QEMU.
    stop_on_serial: a regex; the same for the serial output (firmware that returns to its
    prompt never ends by itself).
    dialogue: callable(Console) that drives the serial console through stdin.
    Returns a Run; every file the run wrote lies in build/qemu-tests/<group>/.
    """
    d = out_dir(group)
    files = {k: d / f"{name}.{k}" for k in ("console", "serial", "stderr", "cmd")}
    for f in files.values():
        f.unlink(missing_ok=True)
    cmd = qemu_launch.command(
        ["-no-reboot", "-chardev", f"file,id=semihost,path={files['console']}",
         "-semihosting-config", "enable=on,target=native,chardev=semihost", *args], timeout)
    files["cmd"].write_text(" ".join(map(str, cmd)) + "\n")

    started = time.monotonic()
    deadline = started + timeout + 10
    stopped = False
    serial_rx = re.compile(stop_on_serial) if stop_on_serial is not None else None
    with open(files["serial"], "wb") as serial_file, open(files["stderr"], "wb") as err_file:
        proc = subprocess.Popen(
            [str(c) for c in cmd], stdin=subprocess.PIPE if dialogue else subprocess.DEVNULL,
            stdout=subprocess.PIPE if dialogue else serial_file, stderr=err_file,
            start_new_session=True)
        try:
            if dialogue:
                console = Console(proc, serial_file, deadline)
                dialogue(console)
                console.drain(serial_rx, grace)
                stopped = console.stopped
            seen_at = None
            while not stopped and proc.poll() is None and time.monotonic() < deadline:
                if stop_on is not None and seen_at is None and stop_on in _read(files["console"]):
                    seen_at = time.monotonic()
                if (serial_rx is not None and seen_at is None and not dialogue
                        and serial_rx.search(_read(files["serial"]))):
                    seen_at = time.monotonic()
                if seen_at is not None and time.monotonic() - seen_at >= grace:
                    stopped = True
                    break
                time.sleep(0.05)
            ended_by_itself = proc.poll() is not None
            seconds = time.monotonic() - started
        finally:
            _stop(proc)
            for pipe in (proc.stdin, proc.stdout):
                if pipe:
                    pipe.close()
    code = proc.returncode if ended_by_itself else None
    # `timeout` exits with 124 (137 after its SIGKILL) when the limit ended QEMU.
    timed_out = not stopped and (code is None or code in (124, 137))
    if timed_out:
        code = None
    return Run(name=name, console=_read(files["console"]), serial=_read(files["serial"]),
               stderr=_read(files["stderr"]), code=code, stopped=stopped, timed_out=timed_out,
               files=files, seconds=seconds)


class Console:
    """The serial console of a running QEMU, driven through its stdin and stdout pipes."""

    def __init__(self, proc, log, deadline):
        self.proc, self.log, self.deadline = proc, log, deadline
        self.text = ""
        self.stopped = False  # drain() ended at its pattern, QEMU still running

    def _pump(self, wait):
        r, _, _ = select.select([self.proc.stdout], [], [], wait)
        if not r:
            return True
        data = os.read(self.proc.stdout.fileno(), 65536)
        if not data:
            return False
        self.log.write(data)
        self.log.flush()
        self.text += data.decode("utf-8", "replace")
        return True

    def expect(self, pattern, timeout=30, start=0):
        """Waits for the regex `pattern` in the serial output after offset `start`."""
        end = min(time.monotonic() + timeout, self.deadline)
        rx = re.compile(pattern)
        while True:
            m = rx.search(self.text, start)
            if m:
                return m
            left = end - time.monotonic()
            if left <= 0 or not self._pump(min(left, 0.2)):
                raise AssertionError(f"serial console: no {pattern!r} within {timeout} s; "
                                     f"last output:\n{self.text[-2000:]}")

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def drain(self, until=None, grace=1.0):
        """Reads the serial output until QEMU closes it (it has ended) or the deadline, or
        until `grace` seconds after the compiled regex `until` matched the output."""
        seen_at = None
        while time.monotonic() < self.deadline and self._pump(0.2):
            if until is not None and seen_at is None and until.search(self.text):
                seen_at = time.monotonic()
            if seen_at is not None and time.monotonic() - seen_at >= grace:
                self.stopped = True
                return


def virt(cpu="cortex-a15", machine="virt"):
    return ["-M", machine, "-cpu", cpu, "-m", str(RAM_SIZE >> 20)]


# ---- the kernel's entry state ----------------------------------------------------------------

def assert_kernel_entry(tc, run, entry, r1=None, r2=None, mode="svc", dtb="valid", atags="none",
                        async_mask=None, irq="masked", fiq="masked"):
    """The checks every successful boot shares: the demo kernel passed and was entered as the
    boot convention says, at `entry`. irq, fiq: the masks the kernel must find (only the UEFI
    hand-off keeps the caller's)."""
    rep = parse_report(run.console)
    msg = run.describe()
    tc.assertEqual(rep.verdict, "PASS", msg)
    tc.assertEqual(run.code, 0, msg)
    f = rep.fields
    tc.assertEqual(rep.num("r0"), 0, msg)
    if r1 is not None:
        tc.assertEqual(rep.num("r1"), r1, msg)
    if r2 is not None:
        tc.assertEqual(rep.num("r2"), r2, msg)
    tc.assertEqual(f.get("mode"), mode, msg)
    tc.assertEqual(f.get("irq"), irq, msg)
    tc.assertEqual(f.get("fiq"), fiq, msg)
    for line in ("sctlr", "hsctlr") if mode == "hyp" else ("sctlr",):
        state = rep.by_line.get(line, {})
        tc.assertEqual((line, state.get("mmu"), state.get("dcache")), (line, "off", "off"), msg)
    tc.assertEqual(rep.num("entry"), entry, msg)
    if async_mask is not None:
        tc.assertEqual(f.get("async"), async_mask, msg)
    tc.assertEqual(f.get("dtb"), dtb, msg)
    tc.assertEqual(f.get("atags"), atags, msg)
    tc.assertEqual(f.get("checksum"), "ok", msg)
    return rep


# ---- U-Boot's prompt -------------------------------------------------------------------------

def uboot_commands(con, commands):
    """Stops U-Boot's autoboot on the Console and runs each command to the next prompt."""
    con.expect(r"Hit any key to stop autoboot", timeout=60)
    con.send(" ")
    con.expect(r"=> ")
    for command in commands:
        start = len(con.text)
        con.send(command + "\n")
        con.expect(r"\n=> ", start=start)


# ---- fixtures --------------------------------------------------------------------------------

def machine_tree(group, machine="virt"):
    """The tree QEMU builds for the machine (-machine dumpdtb), as real boot data."""
    blob = out_dir(group) / f"{machine.replace(',', '-').replace('=', '-')}.dtb"
    blob.unlink(missing_ok=True)
    run = run_qemu(group, "dumpdtb", virt("cortex-a15", f"{machine},dumpdtb={blob}"), timeout=30)
    if not blob.exists():
        raise AssertionError("QEMU did not dump its tree\n" + run.describe())
    return blob


def compile_dts(source, group, name=None):
    """Compiles a tree (a file under dts/ or dts text) with Debian's dtc; returns the blob's path."""
    d = out_dir(group)
    if isinstance(source, Path):
        name = name or source.stem
        src = source
    else:
        src = d / f"{name}.dts"
        src.write_text(source)
    blob = d / f"{name}.dtb"
    subprocess.run([DTC, "-q", "-I", "dts", "-O", "dtb", "-o", str(blob), str(src)],
                   check=True, timeout=30)
    return blob


SHIM_SOURCE = HERE / "shim.S"
SHIM_ADDR = 0x4ff00000  # the top MiB of RAM: shim, then the boot data below it
BOOT_DATA_ADDR = 0x4fe00000
STAGE_ADDR = 0x4c000000  # where QEMU's loader leaves the image for the shim to copy


def shim_boot(group, name, img, addr, boot_data=None, boot_data_addr=BOOT_DATA_ADDR,
              machine_type=0x8e0, mode="svc"):
    """QEMU options that start the boot shim, which copies image `img` to `addr` and enters it
    with r1 = machine_type and r2 = boot_data_addr (0 when there is no boot data).

    boot_data: path of a blob QEMU's loader puts at boot_data_addr, or None.
    mode: "svc" leaves the state QEMU starts the CPU in; "svc-async" also unmasks
    asynchronous aborts. (User mode cannot be tested: QEMU's semihosting refuses the call
    that asks for supervisor mode.)"""
    size = (image(img).stat().st_size + 31) & ~31
    if addr < STAGE_ADDR + size and STAGE_ADDR < addr + size:
        raise ValueError(f"image address {addr:#x} overlaps the staging copy")
    d = out_dir(group)
    obj, shim = d / f"{name}.shim.o", d / f"{name}.shim.bin"
    r2 = boot_data_addr if boot_data is not None else 0
    modes = {"svc": 0, "svc-async": 1}
    subprocess.run([AS, "-march=armv7-a", "-o", str(obj), f"--defsym=IMAGE={addr}",
                    f"--defsym=STAGE={STAGE_ADDR}", f"--defsym=SIZE={size}",
                    f"--defsym=BOOT_DATA={r2}", f"--defsym=MACHINE_TYPE={machine_type}",
                    f"--defsym=MODE={modes[mode]}", str(SHIM_SOURCE)], check=True, timeout=30)
    subprocess.run([OBJCOPY, "-O", "binary", str(obj), str(shim)], check=True, timeout=30)
    args = ["-device", f"loader,file={image(img)},addr={STAGE_ADDR:#x},force-raw=on"]
    if boot_data is not None:
        args += ["-device", f"loader,file={boot_data},addr={boot_data_addr:#x},force-raw=on"]
    return args + ["-device", f"loader,file={shim},addr={SHIM_ADDR:#x},force-raw=on",
                   "-device", f"loader,addr={SHIM_ADDR:#x},cpu-num=0"]


def atag_list(mem_start, mem_size, cmdline):
    """A tag list: core, one memory bank, a command line, the end tag."""
    words = [5, 0x54410001, 0, 4096, 0]  # ATAG_CORE: flags, page size, root device
    words += [4, 0x54410002, mem_size, mem_start]  # ATAG_MEM
    text = cmdline.encode() + b"\0"
    text += b"\0" * (-len(text) % 4)
    words += [2 + len(text) // 4, 0x54410009]
    blob = struct.pack(f"<{len(words)}I", *words) + text
    return blob + struct.pack("<2I", 0, 0)  # ATAG_NONE


# ---- the image's own layout -------------------------------------------------------------------

def symbols(name):
    """Link-time addresses (image offsets) of the image's global symbols, from its ELF."""
    out = subprocess.run([NM, str(image_elf(name))], check=True, capture_output=True, text=True,
                         timeout=30).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms.setdefault(parts[2], int(parts[0], 16))
    return syms


def image_word(name, offset):
    with open(image(name), "rb") as f:
        f.seek(offset)
        return struct.unpack("<I", f.read(4))[0]


def payload_size(name, syms):
    data = image(name).read_bytes()
    return struct.unpack_from("<I", data, syms["payload_size_word"])[0]


def translation_log(log_path):
    """The instructions QEMU translated (-d in_asm), in order: address -> [(position, word)].

    An address can appear more than once when code there was overwritten and ran again."""
    seen = {}
    rx = re.compile(r"^0x([0-9a-f]{8}):\s+([0-9a-f]{8})\s")
    with open(log_path, errors="replace") as f:
        for n, line in enumerate(f):
            m = rx.match(line)
            if m:
                seen.setdefault(int(m.group(1), 16), []).append((n, int(m.group(2), 16)))
    return seen


def first_run(log, addr, word):
    """Position in the translation log where `word` was first translated at `addr`, or None."""
    hits = [n for n, w in log.get(addr, ()) if w == word]
    return min(hits) if hits else None
