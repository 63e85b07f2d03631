// The random seed handed to the kernel: bytes from the firmware's RNG protocol, the "RandomSeed"
// variable and a seed an earlier boot stage left, packed into one configuration table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

#pragma GCC visibility push(hidden)

// Published under ORVEK_EFI_RNG_SEED_GUID in EfiACPIReclaimMemory; the kernel owns it from then
// on. An earlier stage's table under that GUID has the same layout.
struct rng_seed_record {
    uint32_t seed_length;  // bytes of seed_bytes obtained; the block may be longer
    uint8_t seed_bytes[];
};
static_assert(offsetof(rng_seed_record, seed_bytes) == 4, "seed bytes follow the length word");

// Bytes asked of the RNG protocol.
constexpr uint32_t rng_protocol_seed_size = 32;
// Longest earlier seed that is taken over; a longer one is left where it is.
constexpr uint32_t rng_takeover_limit = 512;

// Gathers the seed and installs the record. EFI_SUCCESS when one was installed, otherwise the
// status of the step that stopped it; the boot goes on either way. Silent only when there is
// neither an RNG protocol nor a "RandomSeed" variable; other failures print warnings.
EFI_STATUS publish_rng_seed();

// GetRNG with the stack below the caller zeroed first: some firmware's answer depends on stale
// stack it reads without writing. Every GetRNG of the stub goes through this.
EFI_STATUS get_rng_on_cleared_stack(EFI_RNG_PROTOCOL *rng, const EFI_RNG_ALGORITHM *algorithm,
                                    uint32_t size, uint8_t *buffer);

#pragma GCC visibility pop
