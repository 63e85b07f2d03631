// Devices on bus 0 keep their drivers, and so does the VGA console (whose output must survive to
// the kernel); everything behind a bridge loses its driver, and the bridges themselves stop
// forwarding bus-master cycles. Nothing here can stop the boot.
#include "pci_dma.h"

#include "console.h"
#include "efi_calls.h"
#include "efi_pci_io.h"
#include "stub_state.h"

namespace {

constexpr UINT16 class_vga_display = 0x0300;
constexpr UINT16 class_pci_bridge = 0x0604;

EFI_STATUS read_config16(EFI_PCI_IO_PROTOCOL *pci_io, UINT32 offset, UINT16 *value) {
    return efi::pci_config_read(pci_io, EfiPciIoWidthUint16, offset, 1, value);
}

// The handle's PCI I/O interface, or NULL when it has none.
EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL *pci_io = nullptr;
    if (efi::handle_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &pci_io) != EFI_SUCCESS)
        return nullptr;
    return pci_io;
}

void disconnect_if_off_root_bus(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL *pci_io = pci_io_of(handle);
    if (!pci_io) return;
    UINTN segment, bus, device, function;
    if (efi::get_pci_location(pci_io, &segment, &bus, &device, &function) != EFI_SUCCESS) return;
    if (bus == 0) return;
    UINT16 class_code;
    if (read_config16(pci_io, PCI_CLASSCODE_SUBCLASS_OFFSET, &class_code) != EFI_SUCCESS) return;
    if (class_code == class_vga_display) return;
    efi::disconnect_controller(handle);
}

// The location is not read: root ports on bus 0 are bridges too.
void stop_bridge_bus_mastering(EFI_HANDLE handle) {
    EFI_PCI_IO_PROTOCOL *pci_io = pci_io_of(handle);
    if (!pci_io) return;
    UINT16 class_code;
    if (read_config16(pci_io, PCI_CLASSCODE_SUBCLASS_OFFSET, &class_code) != EFI_SUCCESS ||
        class_code != class_pci_bridge)
        return;
    UINT16 command;
    if (read_config16(pci_io, PCI_COMMAND_OFFSET, &command) != EFI_SUCCESS) return;
    if (!(command & EFI_PCI_COMMAND_BUS_MASTER)) return;
    command &= UINT16(~EFI_PCI_COMMAND_BUS_MASTER);
    if (efi::pci_config_write(pci_io, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) !=
        EFI_SUCCESS)
        log_stub_error("Failed to disable PCI busmastering\n");
}

}  // namespace

void stop_pci_dma() {
    UINTN size = 0;
    EFI_STATUS status = efi::locate_handle(EFI_PCI_IO_PROTOCOL_GUID, &size, nullptr);
    if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
    if (status != EFI_BUFFER_TOO_SMALL) {
        log_stub_error("Failed to locate PCI I/O handles'\n");
        return;
    }

    efi::result<void *> block = efi::allocate_pool(EfiLoaderData, size);
    if (!block.ok()) {
        log_stub_error("Failed to allocate memory for 'pci_handle'\n");
        return;
    }
    EFI_HANDLE *pci_handle = static_cast<EFI_HANDLE *>(block.value);

    status = efi::locate_handle(EFI_PCI_IO_PROTOCOL_GUID, &size, pci_handle);
    if (status != EFI_SUCCESS) {
        log_stub_error("Failed to locate PCI I/O handles'\n");
        efi::free_pool(pci_handle);
        return;
    }
    const efi::span<EFI_HANDLE> handles(pci_handle, size / sizeof(EFI_HANDLE));

    // Every disconnect comes before any bridge stops mastering, so that drivers being stopped
    // can still quiesce their devices through the bridges above them.
    for (EFI_HANDLE handle : handles) disconnect_if_off_root_bus(handle);
    for (EFI_HANDLE handle : handles) stop_bridge_bus_mastering(handle);

    efi::free_pool(pci_handle);
}
