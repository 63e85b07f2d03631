// The answers of check_payload_framing, the boot core's look at the payload's XZ framing that
// the UEFI stub asks for before it leaves the boot services. Shared by both sides.
#pragma once

enum payload_framing {
    payload_framing_ok = 0,
    payload_framing_corrupt = 1,      // not an XZ stream, or damaged
    payload_framing_unsupported = 2,  // settings the decoder does not support
};
