// Names of the /chosen properties through which the UEFI stub hands the firmware's memory map
// and system table to the boot core and the kernel. The stub adds them as placeholders and
// fills them at the exit from boot services (efi_stub/device_tree.cpp,
// efi_stub/exit_boot_services.cpp); the dictionary placement reads the map back
// (boot/dictionary.cpp); the kernel reads them all, so they are a format. The demo kernel's
// tests read them through tools/c_defines.py.
#pragma once

#define PROP_UEFI_SYSTEM_TABLE "orvek,uefi-system-table"      // 64-bit address
#define PROP_UEFI_MMAP_START "orvek,uefi-mmap-start"          // 64-bit address
#define PROP_UEFI_MMAP_SIZE "orvek,uefi-mmap-size"            // 32-bit, bytes
#define PROP_UEFI_MMAP_DESC_SIZE "orvek,uefi-mmap-desc-size"  // 32-bit, descriptor stride
#define PROP_UEFI_MMAP_DESC_VER "orvek,uefi-mmap-desc-ver"    // 32-bit
