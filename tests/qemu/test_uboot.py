"""U-Boot as the real boot loader: it loads the image, boots it with bootz and hands over its
own device tree."""
import re
import unittest

import harness as h

GROUP = "uboot"
LOAD_ADDR = 0x42000000
BOOTARGS = "orvek.uboot=1 console=none"


class UBoot(unittest.TestCase):
    def test_bootz(self):
        # name, how the image reaches RAM, image
        cases = [
            ("virtio-fat", "disk", "orvek"),
            ("loader", "loader", "semihost"),
        ]
        for name, how, img in cases:
            with self.subTest(name):
                args = h.virt() + ["-bios", h.UBOOT]
                commands = [f"setenv bootargs '{BOOTARGS}'", "printenv fdtcontroladdr"]
                if how == "disk":
                    disk = h.fat_disk(h.out_dir(GROUP) / f"{name}.disk",
                                      {"orvek.img": h.image(img)})
                    args += ["-drive", f"if=none,file={disk},format=raw,id=disk0",
                             "-device", "virtio-blk-device,drive=disk0"]
                    commands.append(f"load virtio 0 {LOAD_ADDR:#x} orvek.img")
                else:
                    args += ["-device", f"loader,file={h.image(img)},addr={LOAD_ADDR:#x},"
                             "force-raw=on"]
                state = {}

                def dialogue(con):
                    h.uboot_commands(con, commands)
                    state["fdt"] = int(con.expect(r"fdtcontroladdr=([0-9a-f]+)").group(1), 16)
                    if how == "disk":
                        con.expect(r"\d+ bytes read")
                    con.send(f"bootz {LOAD_ADDR:#x} - ${{fdtcontroladdr}}\n")

                run = h.run_qemu(GROUP, name, args, timeout=90, dialogue=dialogue)
                rep = h.assert_kernel_entry(self, run, entry=h.RAM_START + h.KERNEL_OFFSET)
                # U-Boot's own tree, with the command line U-Boot put into it, where U-Boot
                # says it handed it over (in place, or moved).
                handed = re.search(r"(?:Loading Device Tree to|Using Device Tree in place at) "
                                   r"([0-9a-f]+)", run.serial)
                self.assertIsNotNone(handed, run.describe())
                self.assertEqual(rep.num("r2"), int(handed.group(1), 16), run.describe())
                if "in place" in handed.group(0):
                    self.assertEqual(rep.num("r2"), state["fdt"], run.describe())
                self.assertEqual(rep.fields.get("bootargs"), BOOTARGS, run.describe())
                expected = h.BOOT_MESSAGES if img == "semihost" else ""
                self.assertEqual(run.console.split(h.PREFIX, 1)[0], expected, run.describe())

    def test_boot_data_in_the_way(self):
        # U-Boot hands over what it was told to: a tree moved (fdt move) into the kernel's
        # destination or into the place the image moves itself to, an initrd left (initrd_high)
        # inside the kernel's destination. The boot halts, naming what is in the way, before it
        # writes there. The image at 0x40200000 lies in the kernel's way, so it moves above it.
        kernel_dest = h.RAM_START + h.KERNEL_OFFSET
        initrd_addr = kernel_dest + 0x300000
        in_place = ["setenv fdt_high 0xffffffff", "setenv initrd_high 0xffffffff"]

        def moved_tree(to):
            return in_place + ["fdt addr ${fdtcontroladdr}", f"fdt move ${{fdtcontroladdr}} {to:#x} 0x100000"]

        # name, image address, commands, bootz arguments after the image, message
        cases = [
            ("tree-in-kernel", LOAD_ADDR, moved_tree(0x40100000), "- 0x40100000",
             "Device tree overlaps the kernel's destination"),
            ("tree-in-move", 0x40200000, moved_tree(0x40700000), "- 0x40700000",
             "Device tree overlaps the boot image's move destination"),
            ("initrd-in-kernel", LOAD_ADDR, in_place,
             f"{initrd_addr:#x}:0x1000 ${{fdtcontroladdr}}",
             "Initial RAM disk overlaps the kernel's destination"),
        ]
        for name, load, commands, bootz, message in cases:
            with self.subTest(name):
                args = h.virt() + ["-bios", h.UBOOT, "-device",
                                   f"loader,file={h.image('semihost')},addr={load:#x},force-raw=on"]
                if name.startswith("initrd"):
                    initrd = h.out_dir(GROUP) / "initrd.bin"
                    initrd.write_bytes(bytes(range(256)) * 16)
                    args += ["-device", f"loader,file={initrd},addr={initrd_addr:#x},force-raw=on"]

                def dialogue(con):
                    h.uboot_commands(con, [f"setenv bootargs '{BOOTARGS}'", *commands])
                    con.send(f"bootz {load:#x} {bootz}\n")

                # The halt comes before the image writes anything, moments after U-Boot starts
                # it; the grace leaves time for anything that should not follow.
                run = h.run_qemu(GROUP, name, args, timeout=90, dialogue=dialogue,
                                 stop_on_serial=r"Starting kernel \.\.\.", grace=5.0)
                self.assertTrue(run.stopped, run.describe())
                self.assertEqual(run.console, f"\n\n{message}{h.HALT_SUFFIX}", run.describe())


if __name__ == "__main__":
    unittest.main()
