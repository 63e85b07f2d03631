// Steps of the main sequence whose own code does not exist yet, under the names and signatures
// the real ones will have. Each does nothing and reports it the way its step's caller expects:
// the optional steps (graphics, TPM log, initial RAM disk, random seed) as "nothing there", the
// required ones (command line, device tree and hand-off) as a failure with an error message, so
// the sequence goes on or cleans up exactly as it will with the real step.
//
// The definitions are weak: an object that defines the real step replaces them at link time.
// Once command_line.h exists the command line step and its option flag come from there.
#pragma once

#include <stdint.h>

#include "efi.h"

struct framebuffer_record;
struct initrd_range_record;

#if __has_include("command_line.h")
#include "command_line.h"
#endif
#include "graphics.h"
#include "rng_seed.h"
#include "tpm_event_log.h"

#pragma GCC visibility push(hidden)

#if !__has_include("command_line.h")
// Set when no runtime virtual map is to be built: by the option "efi=novamap", or by the main
// sequence when the firmware cannot change to a virtual map. Only ever set, never cleared.
extern uint8_t no_vamap_flag;

// Pending: prints an error and fails with EFI_UNSUPPORTED; *line_out is not written.
EFI_STATUS fetch_command_line(EFI_LOADED_IMAGE_PROTOCOL *image, char **line_out);
#endif

// Pending: EFI_SUCCESS, as when there is no initial RAM disk at all.
EFI_STATUS load_and_publish_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit,
                                   uint32_t hard_limit, initrd_range_record **record_out);

// Pending: prints an error and fails with EFI_UNSUPPORTED. The real one does not return on
// success.
EFI_STATUS build_tree_and_hand_off(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                                   uint32_t kernel_dest, const char *command_line);

#pragma GCC visibility pop
