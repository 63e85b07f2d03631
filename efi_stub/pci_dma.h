// Stopping early PCI bus-master DMA before the stub leaves the firmware, so that no device keeps
// writing into memory the kernel is about to take over.
#pragma once

#include "efi.h"

#pragma GCC visibility push(hidden)

// Disconnects the drivers of every PCI device off bus 0 that is not a VGA-compatible display
// controller, then clears Bus Master Enable on every PCI-to-PCI bridge. Whatever fails is
// reported or skipped: the caller goes on in every case.
void stop_pci_dma();

#pragma GCC visibility pop
