// The project's own vendor GUIDs: configuration tables published for the kernel and the
// initial RAM disk's vendor media device path.
#pragma once

#include "efi_base.h"

constexpr EFI_GUID ORVEK_EFI_MEMRESERVE_LIST_GUID =
    efi_guid("888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2");
constexpr EFI_GUID ORVEK_EFI_EXIT_MEMORY_MAP_GUID =
    efi_guid("800f683f-d08b-423a-a293-965c3c6fe2b4");
constexpr EFI_GUID ORVEK_EFI_INITRD_MEDIA_GUID = efi_guid("5568e427-68fc-4f3d-ac74-ca555231cc68");
constexpr EFI_GUID ORVEK_EFI_FRAMEBUFFER_RECORD_GUID =
    efi_guid("e03fc20a-85dc-406e-b90e-4ab502371d95");
constexpr EFI_GUID ORVEK_EFI_EVENT_LOG_COPY_GUID = efi_guid("b7799cb0-eca2-4943-9667-1fae07b747fa");
constexpr EFI_GUID ORVEK_EFI_RNG_SEED_GUID = efi_guid("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b");
constexpr EFI_GUID ORVEK_EFI_PROCESSOR_MODE_GUID = efi_guid("ef79e4aa-3c3d-4989-b902-07a943e550d2");
