// Bump heap over decompressor_heap, the decoder's working memory. No free list and no header per
// block: memory comes back only when every block has been released.
#include "boot_core.h"
#include "dictionary.h"

static_assert(sizeof(void *) == sizeof(uint32_t), "heap addresses are 32-bit");

extern "C" {

uint32_t heap_start;
uint32_t heap_end;     // 0: no bound
uint32_t heap_cursor;  // 0 until the first allocation
uint32_t live_block_count;

void *bump_alloc(uint32_t size) {
    if ((size & 0x80000000u) != 0) {
        return nullptr;  // a negative request
    }
    const uint32_t cursor = heap_cursor != 0 ? heap_cursor : heap_start;
    // Worked in 64 bits so that a heap near the top of the address space cannot wrap round.
    const uint64_t block = (static_cast<uint64_t>(cursor) + 7) & ~static_cast<uint64_t>(7);
    const uint64_t next = block + size;
    // The cursor moves even for a refused request, so every later request is refused too until
    // the heap is emptied.
    heap_cursor = next > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(next);
    if (next > 0xffffffffu || (heap_end != 0 && next >= heap_end)) {
        return nullptr;  // a block must end strictly below heap_end
    }
    ++live_block_count;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(block));
}

void bump_release(void *) {
    if (live_block_count == 0) {
        return;  // more releases than blocks: nothing is live that could be counted down
    }
    if (--live_block_count == 0) {
        heap_cursor = heap_start;
    }
}

}  // extern "C"
