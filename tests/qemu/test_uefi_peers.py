"""The stub's optional steps against real firmware and real devices: graphics with QEMU's ramfb
under EDK2, the random seed from a virtio RNG (EDK2 and U-Boot) and from a "RandomSeed"
variable, the TPM event log and the PCR 9 measurements with swtpm (EDK2 and U-Boot), and the
early PCI DMA stop with a device behind a PCIe root port.

The demo kernel reports what the stub published: the screen record, the seed's length and first
bytes, the event-log copy and the firmware's final-events table with each PCR 9 event's tag and
SHA-256 digest. The digests are checked against SHA-256 recomputed here from what was measured:
the load options as the firmware passes them (the UTF-16 command line with its terminating NUL)
and the initrd file given to QEMU. For the PCI DMA stop it reports the command word of every
PCI function as it finds them after the exit, compared between boots with and without the stop.
"""
import functools
import hashlib
import re
import unittest

import harness as h
import uefi as u
from test_uefi import check_kernel

GROUP = "uefi-peers"
RAMFB = ["-device", "ramfb"]
VIRTIO_RNG = ["-device", "virtio-rng-device"]
SEED_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
PROTOCOL_SEED_BYTES = 32
LOAD_OPTIONS_TAG, INITRD_TAG = 0x8f3b22ed, 0x8f3b22ec
LOAD_OPTIONS_LABEL = "LOADED_IMAGE::LoadOptions\\x00"
INITRD_LABEL = "Orvek\\x20initrd\\x00"
MISSING_MODE = (1234, 567)
# An RNG behind a root port (bus 1) and one on bus 0 itself, whose driver the stop leaves alone.
PCI_DEVICES = ["-device", "pcie-root-port,id=rp0,chassis=1", "-device", "virtio-rng-pci,bus=rp0",
               "-device", "virtio-rng-pci,bus=pcie.0"]
PCI_BRIDGE_CLASS = 0x0604
PCI_COMMAND_BUS_MASTER = 1 << 2

MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\w*)$", re.M)
NO_MODE = "EFI stub: ERROR: Couldn't find requested mode"


def boot(name, **kw):
    kw.setdefault("timeout", 90)
    return u.run_edk2(name, group=GROUP, **kw)


def warnings_or_errors(res):
    return [line for line in res.stub_lines if "WARNING" in line or "ERROR" in line]


def tpm_events(report):
    """The kernel's "tpm-event=SOURCE ..." lines: [(source, {key: value})]."""
    out = []
    for line in report.lines:
        if line.startswith("tpm-event="):
            words = line.split()
            out.append((words[0].partition("=")[2],
                        dict(w.partition("=")[::2] for w in words[1:] if "=" in w)))
    return out


def pci_functions(report):
    """The kernel's "pci ..." lines: (bus, dev, fn) -> {key: value}."""
    out = {}
    for line in report.lines:
        words = line.split()
        if words and words[0] == "pci":
            f = dict(w.partition("=")[::2] for w in words[1:])
            out[int(f["bus"]), int(f["dev"]), int(f["fn"])] = f
    return out


@functools.lru_cache(maxsize=None)
def pci_boots():
    """The PCI devices booted with the DMA stop and without it: {"stop": run, "plain": run},
    run once."""
    return {"stop": boot("pci-dma-stop", cmdline="efi=disable_early_pci_dma,debug", devices=PCI_DEVICES),
            "plain": boot("pci-dma-plain", cmdline="efi=debug", devices=PCI_DEVICES)}


def load_options_digest(text):
    return hashlib.sha256(text.encode("utf-16-le") + b"\0\0").hexdigest()


@functools.lru_cache(maxsize=None)
def listed_modes():
    """The mode list boot, run once: the modes the firmware offers with ramfb,
    [(number, current, usable, width, height)], and the run. A key ends the 10-second wait."""
    def key(con):
        con.expect(r"Press any key to continue \(or wait 10 seconds\)", timeout=80)
        con.send("\r")

    res = boot("graphics-list", cmdline="video=efifb:list", devices=RAMFB, dialogue=key)
    modes = [(int(m[1]), m[2] == "*", m[3] == " ", int(m[4]), int(m[5]))
             for m in MODE_LINE.finditer(res.text)]
    return modes, res


class Graphics(unittest.TestCase):
    def check_record(self, res, width, height):
        msg = res.describe()
        rep, found = check_kernel(self, res)
        fb = found.get("framebuffer")
        self.assertIsNotNone(fb, msg)
        self.assertEqual((int(fb["width"]), int(fb["height"])), (width, height), msg)
        # ramfb's modes are 32-bit: 8 bits per channel, the stride 4 bytes a pixel.
        self.assertEqual(int(fb["depth"]), 32, msg)
        self.assertEqual(int(fb["stride"]), width * 4, msg)
        self.assertEqual(sorted(fb[c].split("/")[0] for c in ("red", "green", "blue", "reserved")),
                         ["8"] * 4, msg)
        base, size = int(fb["base"], 16), int(fb["stride"]) * height
        self.assertGreaterEqual(base, h.RAM_START, msg)
        self.assertLessEqual(base + size, h.RAM_START + (u.MEMORY_MIB << 20), msg)
        return rep, found

    def test_list_shows_the_modes_and_keeps_the_current_one(self):
        modes, res = listed_modes()
        msg = res.describe()
        self.assertIn(f"Available graphics modes are 0-{len(modes) - 1}\n"
                      "  * = current mode\n  - = unusable mode\n", res.text, msg)
        self.assertEqual([m[0] for m in modes], list(range(len(modes))), msg)
        current = [m for m in modes if m[1]]
        self.assertEqual(len(current), 1, msg)
        self.assertGreater(len(modes), 1, msg)
        self.assertIn("\nPress any key to continue (or wait 10 seconds)\n", res.text, msg)
        self.assertEqual(warnings_or_errors(res), [], msg)
        self.check_record(res, *current[0][3:])

    def test_mode_requests(self):
        # No request keeps the firmware's current mode; a resolution it offers is set; one it
        # lacks is refused with the current mode kept. Each boot also checks the RNG seed
        # (the two with virtio-rng) or its absence (no RNG, but a RandomSeed variable).
        modes, _ = listed_modes()
        current = next(m for m in modes if m[1])[3:]
        other = next(m for m in modes if not m[1] and m[2])[3:]
        seed = bytes.fromhex("0011223344556677c0ffee")
        setvar = f"setvar RandomSeed -guid {SEED_GUID} -bs -rt ={seed.hex()}"
        heads = []
        cases = [
            ("default", "efi=debug", VIRTIO_RNG, (), current, None),
            ("offered", "video=efifb:{}x{}".format(*other), VIRTIO_RNG, (), other, None),
            ("missing", "video=efifb:{}x{}".format(*MISSING_MODE), (), (setvar,), current, NO_MODE),
        ]
        for name, cmdline, rng, before, want, error in cases:
            with self.subTest(name):
                res = boot(f"graphics-{name}", cmdline=cmdline, devices=RAMFB + list(rng),
                           before_commands=before)
                msg = res.describe()
                self.assertEqual(warnings_or_errors(res), [error] if error else [], msg)
                rep, found = self.check_record(res, *want)
                record = found.get("rng-seed")
                self.assertIsNotNone(record, msg)
                if rng:
                    self.assertEqual(int(record["length"]), PROTOCOL_SEED_BYTES, msg)
                    heads.append(record["head"])
                else:
                    # The variable alone: its bytes, from the record's start.
                    self.assertEqual(res.statuses[:1], [0], msg)
                    self.assertEqual(int(record["length"]), len(seed), msg)
                    self.assertEqual(record["head"], seed[:8].hex(), msg)
        self.assertEqual(len(heads), 2)
        self.assertNotEqual(heads[0], heads[1], "two boots gave the same seed")
        self.assertNotIn("0" * 16, heads)


class Tpm(unittest.TestCase):
    def test_edk2_measures_the_load_options(self):
        # Shell with a command line, TPM, no graphics device, no RNG: the log copy is the
        # crypto-agile log and holds the load options' event, whose digest is that of the
        # UTF-16 line the shell passed; no framebuffer or seed record and no message.
        cmdline = "efi=debug console=ttyAMA0"
        res = boot("tpm-shell", cmdline=cmdline, tpm=True)
        msg = res.describe()
        self.assertEqual(warnings_or_errors(res), [], msg)
        rep, found = check_kernel(self, res)
        self.assertEqual(found.get("tpm-log", {}).get("format"), "2", msg)
        self.assertGreater(int(found["tpm-log"]["length"]), 0, msg)
        self.assertNotIn("framebuffer", found, msg)
        self.assertNotIn("rng-seed", found, msg)
        events = tpm_events(rep)
        self.assertEqual(events, [("log", {
            "pcr": "9", "type": "6", "size": "34", "tag": f"{LOAD_OPTIONS_TAG:#010x}",
            "label": LOAD_OPTIONS_LABEL,
            "sha256": load_options_digest(f"{u.SHELL_PATH} {cmdline}")})], msg)

    def test_edk2_measures_the_load_file2_initrd(self):
        # The initrd is measured after the log was copied: its event is not in the copy but in
        # the firmware's final-events table, with the digest of the file QEMU was given.
        initrd = bytes((i * 13 + 5) & 0xff for i in range(20000))
        path = h.out_dir(GROUP) / "tpm-initrd.bin"
        path.write_bytes(initrd)
        res = boot("tpm-initrd", boot_manager=True, shell=False, initrd=path, tpm=True)
        msg = res.describe()
        self.assertIn("EFI stub: Measured initrd data into PCR 9", res.stub_lines, msg)
        self.assertEqual(warnings_or_errors(res), [], msg)
        rep, found = check_kernel(self, res)
        self.assertEqual(found.get("tpm-log", {}).get("format"), "2", msg)
        self.assertIn("tpm-final-events", found, msg)
        initrd_events = [(src, e) for src, e in tpm_events(rep)
                         if e.get("tag") == f"{INITRD_TAG:#010x}"]
        self.assertEqual(initrd_events, [("final", {
            "pcr": "9", "type": "6", "size": "21", "tag": f"{INITRD_TAG:#010x}",
            "label": INITRD_LABEL, "sha256": hashlib.sha256(initrd).hexdigest()})], msg)
        # Every entry of both walks could be sized (no "bad offset=" line).
        self.assertEqual([e for _, e in tpm_events(rep) if "offset" in e], [], msg)

    def test_without_tpm_nothing_is_logged(self):
        # The graphics boots have no TPM: no log copy, no final events, no message.
        _, res = listed_modes()
        rep, found = check_kernel(self, res)
        self.assertNotIn("tpm-log", found, res.describe())
        self.assertEqual(tpm_events(rep), [], res.describe())

    def test_uboot_measures_the_load_options(self):
        # U-Boot finds swtpm's TIS device and offers TCG2 (and an RNG backed by the TPM).
        cmdline = "efi=debug console=ttyAMA0"
        res = u.run_uboot("uboot-tpm", cmdline=cmdline, tpm=True, timeout=60, group=GROUP)
        msg = res.describe()
        self.assertEqual(warnings_or_errors(res), [], msg)
        rep, found = check_kernel(self, res)
        self.assertEqual(found.get("tpm-log", {}).get("format"), "2", msg)
        self.assertEqual(tpm_events(rep), [("log", {
            "pcr": "9", "type": "6", "size": "34", "tag": f"{LOAD_OPTIONS_TAG:#010x}",
            "label": LOAD_OPTIONS_LABEL, "sha256": load_options_digest(cmdline)})], msg)


class Rng(unittest.TestCase):
    def test_uboot_seed_from_virtio_rng(self):
        res = u.run_uboot("uboot-rng", cmdline="efi=debug", devices=VIRTIO_RNG, timeout=60,
                          group=GROUP)
        msg = res.describe()
        self.assertEqual(warnings_or_errors(res), [], msg)
        rep, found = check_kernel(self, res)
        self.assertEqual(int(found.get("rng-seed", {}).get("length", -1)), PROTOCOL_SEED_BYTES,
                         msg)
        self.assertNotEqual(found["rng-seed"]["head"], "0" * 16, msg)
        self.assertNotIn("tpm-log", found, msg)

    def test_edk2_without_rng_no_seed_and_no_warning(self):
        # The mode list boot has neither an RNG device nor a RandomSeed variable.
        _, res = listed_modes()
        rep, found = check_kernel(self, res)
        self.assertNotIn("rng-seed", found, res.describe())
        self.assertEqual(warnings_or_errors(res), [], res.describe())


class PciDma(unittest.TestCase):
    def test_disable_early_pci_dma(self):
        # A root port on bus 0 with an RNG behind it on bus 1: the device's drivers are
        # disconnected and the bridge's bus mastering cleared before the exit, and the boot
        # goes on without a message of that step. The seed shows an RNG was in use.
        res = pci_boots()["stop"]
        msg = res.describe()
        self.assertEqual(warnings_or_errors(res), [], msg)
        self.assertNotIn("busmastering", res.text, msg)
        self.assertNotIn("pci_handle", res.text, msg)
        rep, found = check_kernel(self, res)
        self.assertEqual(int(found.get("rng-seed", {}).get("length", -1)), PROTOCOL_SEED_BYTES,
                         msg)

    def functions(self):
        """Both boots' PCI functions, {"stop": ..., "plain": ...}, after checking that each
        kernel passed and walked the machine's window, and that both saw the same functions:
        the root port on bus 0 and the RNG on bus 1 among them."""
        out = {}
        for name, res in pci_boots().items():
            msg = res.describe()
            rep, _ = check_kernel(self, res)
            ecam = rep.by_line.get("pci-ecam", {})
            self.assertGreater(int(ecam.get("buses", 0)), 1, msg)
            out[name] = pci_functions(rep)
        ident = lambda fns: {k: (f["vendor"], f["device"], f["class"]) for k, f in fns.items()}
        msg = "\n".join(f"{n}: {fns}" for n, fns in out.items())
        self.assertEqual(ident(out["stop"]), ident(out["plain"]), msg)
        bridges = [k for k, f in out["plain"].items() if int(f["class"], 16) == PCI_BRIDGE_CLASS]
        self.assertEqual([k[0] for k in bridges], [0], msg)
        self.assertEqual(out["plain"].get((1, 0, 0), {}).get("vendor"), "0x1af4", msg)
        return out, bridges[0], msg

    def test_bridge_bus_mastering_cleared(self):
        # The firmware lets the root port master for the device behind it; the stop clears
        # that bit alone and leaves the port's other command bits as the firmware set them.
        fns, port, msg = self.functions()
        plain, stop = (int(fns[n][port]["command"], 16) for n in ("plain", "stop"))
        self.assertTrue(plain & PCI_COMMAND_BUS_MASTER, msg)
        self.assertFalse(stop & PCI_COMMAND_BUS_MASTER, msg)
        self.assertEqual(stop, plain & ~PCI_COMMAND_BUS_MASTER, msg)

    def test_device_behind_bridge_disconnected(self):
        # The RNG's driver enables bus mastering on it; once disconnected, the driver has
        # given that up again (the firmware puts back the attributes it found), and no command
        # bit is set that the driver had not set. The RNG on bus 0 keeps its driver, and its
        # bus mastering; no other function of bus 0 changes either.
        fns, port, msg = self.functions()
        plain, stop = (int(fns[n][1, 0, 0]["command"], 16) for n in ("plain", "stop"))
        self.assertTrue(plain & PCI_COMMAND_BUS_MASTER, msg)
        self.assertFalse(stop & PCI_COMMAND_BUS_MASTER, msg)
        self.assertEqual(stop & ~plain, 0, msg)
        bus0_rng = [k for k, f in fns["plain"].items() if k[0] == 0 and f["vendor"] == "0x1af4"]
        self.assertEqual(len(bus0_rng), 1, msg)
        self.assertTrue(int(fns["plain"][bus0_rng[0]]["command"], 16) & PCI_COMMAND_BUS_MASTER, msg)
        for key in fns["plain"]:
            if key[0] == 0 and key != port:
                self.assertEqual(fns["stop"][key]["command"], fns["plain"][key]["command"], msg)


if __name__ == "__main__":
    unittest.main()
