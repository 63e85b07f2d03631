// Whether UEFI Secure Boot is in force, worked out from the firmware's variables. The device-tree
// step loads device-tree files from the command line only when it is off.
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)

enum secure_boot_state : int32_t {
    secure_boot_unknown = 1,  // "SecureBoot" could not be read, for a reason other than absence
    secure_boot_disabled = 2,
    secure_boot_enabled = 3,
};

// Reads "SecureBoot", then "SetupMode", then, when neither says off, "MokSBStateRT" (a value a
// preceding boot loader may leave: 1 in a volatile variable turns the checks off). Changes
// nothing; prints an error for the unknown state and an info line for the enabled one.
secure_boot_state query_secure_boot_state();

#pragma GCC visibility pop
