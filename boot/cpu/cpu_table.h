// Layout of one processor-table row (cpu_table.S): the main-ID value and mask, then one
// instruction per operation, which the dispatcher enters at the operation's slot offset. The
// CPU tests (tests/cpu) read the offsets through tools/c_defines.py; cpu_row stops the build on
// a row that does not match them.
#pragma once

#define CPU_ROW_ID_VALUE 0
#define CPU_ROW_ID_MASK 4
#define CPU_SLOT_ON 8      // enable_caches
#define CPU_SLOT_OFF 12    // disable_caches
#define CPU_SLOT_CLEAN 16  // clean_caches
#define CPU_ROW_SIZE 20
