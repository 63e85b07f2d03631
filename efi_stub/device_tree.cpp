// The device-tree update and the hand-off: the tree is built, then the boot services are left,
// the runtime virtual map set and the boot core entered. Everything allocated here is released
// on every failure up to a refused exit; once the boot services are gone nothing is printed,
// allocated or freed, and the only firmware call left is SetVirtualAddressMap.
#include "device_tree.h"

#include <string.h>

#include <libfdt.h>

#include "boot_core_calls.h"
#include "boot_data_names.h"
#include "command_line.h"
#include "console.h"
#include "efi_calls.h"
#include "exit_boot_services.h"
#include "load_files.h"
#include "memory.h"
#include "processor_checks.h"
#include "secure_boot.h"
#include "string_search.h"
#include "stub_state.h"

uint32_t load_be32(const void *pointer) {
    return fdt32_ld(static_cast<const fdt32_t *>(pointer));  // byte-wise: any alignment
}

void *find_firmware_device_tree(uint32_t *size) {
    void *tree = find_config_table(EFI_DTB_TABLE_GUID);
    if (!tree) return nullptr;
    if (fdt_check_header(tree) != 0) {
        log_stub_error("Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = load_be32(static_cast<uint8_t *>(tree) + 4);
    return tree;
}

namespace {

// The load option naming device-tree files, searched as UTF-16 in the raw load options.
constexpr CHAR16 dtb_option[] = u"dtb=";

// Fills the given tree buffer from the source tree, or with an empty tree when there is none.
// false when the tree cannot be built (after its own message, if it has one).
bool rebuild_tree(void *tree, const void *source, uint32_t source_size) {
    if (source) {
        if (fdt_check_header(source) != 0) {
            log_stub_error("Device Tree header not valid!\n");
            return false;
        }
        if (source_size != 0 && source_size < load_be32(static_cast<const uint8_t *>(source) + 4)) {
            log_stub_error("Truncated device tree! foo!\n");
            return false;
        }
        return fdt_open_into(source, tree, int(tree_buffer_size)) == 0;
    }
    if (fdt_create_empty_tree(tree, int(tree_buffer_size)) != 0) return false;
    const int root = fdt_path_offset(tree, "/");
    fdt_setprop_u32(tree, root, "#address-cells", 2);
    fdt_setprop_u32(tree, root, "#size-cells", 2);
    return true;
}

// The kernel gets a tree without memory reservations.
void empty_reservation_block(void *tree) {
    for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; i--) fdt_del_mem_rsv(tree, i);
}

// "/chosen" with the command line, the system table and the memory-map placeholders, which the
// exit fills in place: each placeholder has exactly its final value's length.
bool write_chosen(void *tree, const char *command_line) {
    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    if (chosen < 0) chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0) return false;

    if (command_line && command_line[0] != '\0') {
        const size_t length = strlen(command_line);
        if (fdt_setprop(tree, chosen, "bootargs", command_line, int(length + 1)) != 0) return false;
    }
    // Adding "bootargs" may have moved the node.
    chosen = fdt_subnode_offset(tree, 0, "chosen");

    const fdt32_t system_table[2] = {0, cpu_to_fdt32(uint32_t(uintptr_t(uefi_system_table)))};
    uint8_t unset[8];
    memset(unset, 0xff, sizeof unset);
    return fdt_setprop(tree, chosen, PROP_UEFI_SYSTEM_TABLE, system_table, 8) == 0 &&
           fdt_setprop(tree, chosen, PROP_UEFI_MMAP_START, unset, 8) == 0 &&
           fdt_setprop(tree, chosen, PROP_UEFI_MMAP_SIZE, unset, 4) == 0 &&
           fdt_setprop(tree, chosen, PROP_UEFI_MMAP_DESC_SIZE, unset, 4) == 0 &&
           fdt_setprop(tree, chosen, PROP_UEFI_MMAP_DESC_VER, unset, 4) == 0;
}

// The packed tree the kernel gets, in the buffer at tree: the source (or an empty tree) without
// memory reservations, with the stub's "/chosen" properties. false when it cannot be built,
// after the messages of the step that failed, if it has any.
bool build_kernel_tree(void *tree, const void *source, uint32_t source_size,
                       const char *command_line) {
    if (!rebuild_tree(tree, source, source_size)) return false;
    empty_reservation_block(tree);
    if (!write_chosen(tree, command_line)) return false;
    fdt_pack(tree);
    return true;
}

// With the boot services gone: records the processor state and jumps into the boot core with
// the packed tree's size.
[[noreturn]] void enter_boot_core(uint32_t kernel_dest, uint32_t tree_address) {
    record_handoff_processor_mode();
    uefi_handoff_entry(kernel_dest, efi::pointer(tree_address),
                       load_be32(static_cast<uint8_t *>(efi::pointer(tree_address)) + 4));
}

}  // namespace

EFI_STATUS build_tree_and_hand_off(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                                   uint32_t kernel_dest, const char *command_line) {
    uint32_t source_address = 0, source_size = 0;
    bool source_is_file = false;
    uint32_t descriptor_size = 0, descriptor_version = 0;
    exit_context context{};
    uint32_t tree_address = 0;

    if (!no_vamap_flag) {
        const EFI_STATUS status =
            alloc_virtual_map_buffer(&context.virtual_map, &descriptor_size, &descriptor_version,
                                     &context.virtual_map_capacity);
        if (status != EFI_SUCCESS) {
            log_stub_error("Unable to retrieve UEFI memory map.\n");
            log_stub_error("Failed to update FDT and exit boot services\n");
            return status;
        }
    }

    if (query_secure_boot_state() == secure_boot_disabled) {
        const EFI_STATUS status =
            load_files_from_option(image, dtb_option, efi::utf16_bytes(dtb_option), 0xffffffff,
                                   0xffffffff, &source_address, &source_size);
        if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
            log_stub_error("Failed to load device tree!\n");
            goto common_cleanup;
        }
        source_is_file = source_address != 0;
    } else if (command_line && contains_string(command_line, "dtb=")) {
        log_stub_error("Ignoring DTB from command line.\n");
    }

    if (source_is_file) {
        log_stub_message(LEVEL_INFO "Using DTB from command line\n");
    } else {
        source_address = uint32_t(uintptr_t(find_firmware_device_tree(&source_size)));
        if (source_address)
            log_stub_message(LEVEL_INFO "Using DTB from configuration table\n");
        else
            log_stub_message(LEVEL_INFO "Generating empty DTB\n");
    }

    log_stub_message(LEVEL_INFO "Exiting boot services...\n");

    if (allocate_pages_below(tree_buffer_size, &tree_address, 0xffffffff) != EFI_SUCCESS) {
        log_stub_error("Unable to allocate memory for new device tree.\n");
        goto common_cleanup;
    }

    context.tree_address = efi::pointer(tree_address);
    if (!build_kernel_tree(context.tree_address, efi::pointer(source_address), source_size,
                           command_line)) {
        log_stub_error("Unable to construct new device tree.\n");
        goto tree_cleanup;
    }
    if (leave_boot_services(image_handle, &context, on_final_memory_map) != EFI_SUCCESS) {
        log_stub_error("Exit boot services failed.\n");
        goto tree_cleanup;
    }

    // The boot services are gone: nothing is printed, allocated or freed from here on.
    if (!no_vamap_flag) set_runtime_virtual_map(&context, descriptor_size, descriptor_version);
    enter_boot_core(kernel_dest, tree_address);

tree_cleanup:
    release_pages(tree_buffer_size, tree_address);
common_cleanup:
    if (source_is_file) release_pages(source_size, source_address);
    if (!no_vamap_flag) efi::free_pool(context.virtual_map);
    log_stub_error("Failed to update FDT and exit boot services\n");
    return EFI_LOAD_ERROR;
}
