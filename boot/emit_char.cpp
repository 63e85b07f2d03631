// The shipped image has no console of its own: every message is produced in order through
// emit_char, which drives no device.
#include "boot_core.h"

extern "C" void emit_char(char) {}
