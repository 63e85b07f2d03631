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


if __name__ == "__main__":
    unittest.main()
