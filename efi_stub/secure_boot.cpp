// Each variable is read into one byte with a data size of 1, so a longer variable fails with
// EFI_BUFFER_TOO_SMALL and counts as unreadable.
#include "secure_boot.h"

#include "console.h"
#include "efi_calls.h"
#include "stub_state.h"

namespace {

EFI_STATUS read_byte(const CHAR16 *name, const EFI_GUID &vendor, UINT32 *attributes, UINT8 *value) {
    UINTN size = 1;
    return efi::get_variable(name, vendor, attributes, &size, value);
}

}  // namespace

secure_boot_state query_secure_boot_state() {
    UINT8 secure_boot = 0;
    EFI_STATUS status = read_byte(u"SecureBoot", EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND) return secure_boot_disabled;
    if (status != EFI_SUCCESS) {
        log_stub_error("Could not determine UEFI Secure Boot status.\n");
        return secure_boot_unknown;
    }

    // An unreadable "SetupMode" counts as 0: only a firmware that says it is in setup mode is off.
    UINT8 setup_mode = 0;
    read_byte(u"SetupMode", EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);

    if (secure_boot == 0 || setup_mode == 1) return secure_boot_disabled;

    // Only a volatile value counts: a non-volatile one could have been planted by anyone who
    // could write variables before this boot.
    UINT8 mok_state = 0;
    UINT32 attributes = 0;
    status = read_byte(u"MokSBStateRT", MOK_STATE_VENDOR_GUID, &attributes, &mok_state);
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return secure_boot_disabled;

    log_stub_message(LEVEL_INFO "UEFI Secure Boot is enabled.\n");
    return secure_boot_enabled;
}
