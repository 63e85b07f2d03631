// The firmware calls the stub makes from many places, kept out of line so that each is one
// copy in the image; efi_calls.h says what each assumes.
#include "efi_calls.h"
#include "stub_state.h"  // the system table pointer, hidden: reached without the GOT

namespace efi {

result<void *> allocate_pool(EFI_MEMORY_TYPE type, UINTN size) {
    void *block = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(type, size, &block);
    return {status, status == EFI_SUCCESS ? block : nullptr};
}

EFI_STATUS free_pool(void *block) { return boot_services()->FreePool(block); }

EFI_STATUS install_configuration_table(const EFI_GUID &guid, void *table) {
    return boot_services()->InstallConfigurationTable(&guid, table);
}

EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                          UINTN *descriptor_size, UINT32 *descriptor_version) {
    return boot_services()->GetMemoryMap(size, map, key, descriptor_size, descriptor_version);
}

EFI_STATUS handle_protocol_interface(EFI_HANDLE handle, const EFI_GUID &guid, void **out) {
    return boot_services()->HandleProtocol(handle, &guid, out);
}

EFI_STATUS locate_protocol_interface(const EFI_GUID &guid, void **out) {
    return boot_services()->LocateProtocol(&guid, nullptr, out);
}

}  // namespace efi
