// Stand-ins for the steps not built yet; see pending_steps.h.
#include "pending_steps.h"

#include "console.h"

// Supplies link targets that touch none of their arguments, so output pointers keep what the
// caller put there. The required steps log and fail; the optional one succeeds silently.
#define PENDING __attribute__((weak))

#if !__has_include("command_line.h")
PENDING EFI_STATUS fetch_command_line(EFI_LOADED_IMAGE_PROTOCOL *, char **) {
    // The literal is split because "\x013" would be read as one hex escape.
    log_stub_message("\x01" "3" "ERROR: fetch_command_line() is not built yet\n");
    return EFI_UNSUPPORTED;
}
#endif

PENDING EFI_STATUS load_and_publish_initrd(EFI_LOADED_IMAGE_PROTOCOL *, uint32_t, uint32_t,
                                           initrd_range_record **) {
    return EFI_SUCCESS;
}

PENDING EFI_STATUS build_tree_and_hand_off(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *, uint32_t,
                                           const char *) {
    log_stub_message("\x01" "3" "ERROR: build_tree_and_hand_off() is not built yet\n");
    return EFI_UNSUPPORTED;
}
