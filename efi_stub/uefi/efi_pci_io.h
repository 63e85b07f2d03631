// EFI_PCI_IO_PROTOCOL: configuration-space access and the device's location.
#pragma once

#include "efi_base.h"

// Describes the firmware's per-device PCI interface in its 32-bit layout, so that the stub can
// access configuration registers and ask where a device sits. Calls go through the Pci pair or
// GetLocation, with the protocol pointer as first argument; the other services are untyped
// pointers that only hold their slots.
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = efi_guid("4cf5b200-68b8-4ca5-9eec-b23e3f50029a");

// The low two bits give the item size as a power of two: EfiPciIoWidthFifoUint16 is 5, 5 & 3 is 1,
// so 2 bytes. Fifo widths keep the device address fixed, Fill widths the buffer address.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
    EfiPciIoWidthFifoUint8 = 4,
    EfiPciIoWidthFifoUint16 = 5,
    EfiPciIoWidthFifoUint32 = 6,
    EfiPciIoWidthFifoUint64 = 7,
    EfiPciIoWidthFillUint8 = 8,
    EfiPciIoWidthFillUint16 = 9,
    EfiPciIoWidthFillUint32 = 10,
    EfiPciIoWidthFillUint64 = 11,
    EfiPciIoWidthMaximum = 12,
};
EFI_CHECK_SIZE(EFI_PCI_IO_PROTOCOL_WIDTH, 4, 4);

struct EFI_PCI_IO_PROTOCOL;

// Memory and I/O space access pair; the stub never uses them.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    void *Read;
    void *Write;
};
EFI_CHECK_SIZE(EFI_PCI_IO_PROTOCOL_ACCESS, 8, 4);

typedef EFI_STATUS (*EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
                                                 EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                                 UINTN Count, void *Buffer);

// Configuration space: Offset in bytes, Count items of Width each.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
EFI_CHECK_SIZE(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS, 8, 4);

struct EFI_PCI_IO_PROTOCOL {
    void *PollMem;
    void *PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    void *CopyMem;
    void *Map;
    void *Unmap;
    void *AllocateBuffer;
    void *FreeBuffer;
    void *Flush;
    EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                              UINTN *DeviceNumber, UINTN *FunctionNumber);
    void *Attributes;
    void *GetBarAttributes;
    void *SetBarAttributes;
    // Needs 8-byte alignment, which offset 72 gives without a gap; RomImage then ends at 84 and
    // the structure is padded to 88.
    UINT64 RomSize;
    void *RomImage;
};
EFI_CHECK_SIZE(EFI_PCI_IO_PROTOCOL, 88, 8);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, Mem, 8);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, Io, 16);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, Pci, 24);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, CopyMem, 32);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, GetLocation, 56);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, RomSize, 72);
EFI_CHECK_OFFSET(EFI_PCI_IO_PROTOCOL, RomImage, 80);

// Configuration registers the stub reads and writes.
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
// Set it by reading and writing back 16 bits, which keeps the other command bits. A 32-bit write
// at 0x04 would also reach the status register at 0x06, where writing ones clears bits.
constexpr UINT16 EFI_PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr UINT32 PCI_CLASSCODE_SUBCLASS_OFFSET = 0x0a;  // sub-class, then base class at 0x0b
