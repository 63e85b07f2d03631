// Fake PCI devices for the stub's host tests: each carries an EFI_PCI_IO_PROTOCOL on a handle of
// the fake firmware, with a location and a small configuration space. GetLocation, Pci.Read and
// Pci.Write are logged through fake_firmware::enter, so failure injection reaches them; a device
// can also be told to fail one of them on its own, which is easier to put in a table of devices.
#pragma once

#include <stdint.h>

#include <vector>

#include "efi.h"
#include "efi_pci_io.h"
#include "fake_firmware.h"

namespace fake {

namespace svc {
constexpr const char *PciGetLocation = "PciIo.GetLocation";
constexpr const char *PciRead = "PciIo.Pci.Read";
constexpr const char *PciWrite = "PciIo.Pci.Write";
}  // namespace svc

struct pci_config_write {
    UINT32 offset;
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    UINTN count;
    uint64_t value;  // the bytes written, little-endian
};

// All data public and the protocol first, so the interface pointer is the device.
struct fake_pci_device {
    EFI_PCI_IO_PROTOCOL protocol{};

    // Adds a handle carrying this device's protocol (or a NULL interface when with_interface
    // is false) to the firmware.
    fake_pci_device(fake_firmware &fw, UINTN bus, UINT16 class_code, UINT16 command,
                    bool with_interface = true);
    fake_pci_device(const fake_pci_device &) = delete;
    fake_pci_device &operator=(const fake_pci_device &) = delete;

    UINT16 config16(UINT32 offset) const;
    void set_config16(UINT32 offset, UINT16 value);
    UINT16 command() const { return config16(PCI_COMMAND_OFFSET); }

    // Statuses this device answers with instead of doing the access (EFI_SUCCESS: carry out).
    EFI_STATUS location_status = EFI_SUCCESS;
    EFI_STATUS class_read_status = EFI_SUCCESS;    // reads at 0x0a
    EFI_STATUS command_read_status = EFI_SUCCESS;  // reads at 0x04
    EFI_STATUS write_status = EFI_SUCCESS;

    UINTN segment = 0, bus = 0, device = 0, function = 0;
    EFI_HANDLE handle = nullptr;
    uint8_t config[256]{};
    std::vector<pci_config_write> writes;  // every write carried out, in order

    static EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus,
                                   UINTN *device, UINTN *function);
    static EFI_STATUS config_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                  UINT32 offset, UINTN count, void *buffer);
    static EFI_STATUS config_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                   UINT32 offset, UINTN count, void *buffer);
    // Bytes of count items of width at offset, or 0 when they do not lie in the space.
    uint32_t access_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count) const;
};

}  // namespace fake
