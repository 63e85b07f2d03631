/*
 * Builds PCI devices whose configuration space is a plain 256-byte array, and answers the
 * protocol's calls from it. The constructor fills in the class code and command word, then
 * publishes the device on a new handle. Each protocol call first passes through the fake
 * firmware's enter, then checks the device's own failure status, then its arguments, and only then
 * touches data. Reads and writes share one bounds check, and a write that passes it is recorded as
 * well as stored.
 */
#include "fake_pci_io.h"

#include <string.h>

namespace fake {

namespace {

uint64_t ptr(const void *p) { return uint64_t(uint32_t(uintptr_t(p))); }

// Holds only while protocol sits at offset 0; a virtual function or a member placed before it
// would break the cast.
fake_pci_device *device_of(EFI_PCI_IO_PROTOCOL *self) {
    return reinterpret_cast<fake_pci_device *>(self);
}

}  // namespace

fake_pci_device::fake_pci_device(fake_firmware &fw, UINTN bus_number, UINT16 class_code,
                                 UINT16 command_word, bool with_interface)
    : bus(bus_number) {
    protocol.Pci.Read = &fake_pci_device::config_read;
    protocol.Pci.Write = &fake_pci_device::config_write;
    protocol.GetLocation = &fake_pci_device::get_location;
    // Set directly rather than through config_write, so the initial values do not appear in
    // writes.
    set_config16(PCI_CLASSCODE_SUBCLASS_OFFSET, class_code);
    set_config16(PCI_COMMAND_OFFSET, command_word);
    handle = fw.add_handle();
    fw.add_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, with_interface ? &protocol : nullptr);
}

// Low byte first: bytes 0x00, 0x03 read as 0x0300. The offset is not checked here and must be at
// most 254.
UINT16 fake_pci_device::config16(UINT32 offset) const {
    return UINT16(config[offset] | config[offset + 1] << 8);
}

void fake_pci_device::set_config16(UINT32 offset, UINT16 value) {
    config[offset] = uint8_t(value);
    config[offset + 1] = uint8_t(value >> 8);
}

uint32_t fake_pci_device::access_bytes(EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                       UINTN count) const {
    if (width > EfiPciIoWidthUint64) return 0;  // FIFO and fill forms are not modelled
    // The product is taken in 64 bits because a 32-bit one could wrap: 0x20000001 items of 8 bytes
    // would come out as 8 and pass the check below.
    const uint64_t bytes = uint64_t(1u << width) * count;
    // Two 16-bit items at 0xfe would end at 258, past the 256 bytes, and a 32-bit item at 6 is
    // misaligned; both give 0, as does a count of 0.
    if (bytes == 0 || uint64_t(offset) + bytes > sizeof config || offset % (1u << width)) return 0;
    return uint32_t(bytes);
}

EFI_STATUS fake_pci_device::get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus,
                                         UINTN *device, UINTN *function) {
    fake_firmware &fw = fake_firmware::current();
    EFI_STATUS status;
    if (fw.enter(svc::PciGetLocation, {ptr(self)}, &status)) return status;
    fake_pci_device *d = device_of(self);
    if (d->location_status != EFI_SUCCESS) return fw.finish(d->location_status);
    if (!segment || !bus || !device || !function) return fw.finish(EFI_INVALID_PARAMETER);
    *segment = d->segment;
    *bus = d->bus;
    *device = d->device;
    *function = d->function;
    return fw.finish(EFI_SUCCESS);
}

EFI_STATUS fake_pci_device::config_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                        UINT32 offset, UINTN count, void *buffer) {
    fake_firmware &fw = fake_firmware::current();
    EFI_STATUS status;
    if (fw.enter(svc::PciRead, {ptr(self), width, offset, count, ptr(buffer)}, &status))
        return status;
    fake_pci_device *d = device_of(self);
    // Matches the starting offset only: a 32-bit read at 0x08 also covers the class bytes but is
    // still carried out. The set status wins even over a null buffer or a bad range.
    if (offset == PCI_CLASSCODE_SUBCLASS_OFFSET && d->class_read_status != EFI_SUCCESS)
        return fw.finish(d->class_read_status);
    if (offset == PCI_COMMAND_OFFSET && d->command_read_status != EFI_SUCCESS)
        return fw.finish(d->command_read_status);
    const uint32_t bytes = d->access_bytes(width, offset, count);
    if (!bytes || !buffer) return fw.finish(EFI_INVALID_PARAMETER);
    memcpy(buffer, d->config + offset, bytes);
    return fw.finish(EFI_SUCCESS);
}

EFI_STATUS fake_pci_device::config_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                         UINT32 offset, UINTN count, void *buffer) {
    fake_firmware &fw = fake_firmware::current();
    EFI_STATUS status;
    if (fw.enter(svc::PciWrite, {ptr(self), width, offset, count, ptr(buffer)}, &status))
        return status;
    fake_pci_device *d = device_of(self);
    // Unlike the read statuses, this one applies at every offset, and a write it stops is neither
    // stored nor recorded.
    if (d->write_status != EFI_SUCCESS) return fw.finish(d->write_status);
    const uint32_t bytes = d->access_bytes(width, offset, count);
    if (!bytes || !buffer) return fw.finish(EFI_INVALID_PARAMETER);
    // Starts at zero so that a short write leaves the upper bytes clear. A write longer than 8
    // bytes is recorded by its first 8 only, though all of it reaches config.
    uint64_t value = 0;
    memcpy(&value, buffer, bytes < sizeof value ? bytes : sizeof value);
    d->writes.push_back({offset, width, count, value});
    memcpy(d->config + offset, buffer, bytes);
    return fw.finish(EFI_SUCCESS);
}

}  // namespace fake
