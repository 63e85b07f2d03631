// A UEFI memory map read the way the firmware lays it out: map_size bytes of descriptors,
// descriptor_size bytes apart (the stride GetMemoryMap reports, which may exceed
// sizeof(EFI_MEMORY_DESCRIPTOR)). Every walk of a map goes through this view, so that none
// steps by sizeof or reads past the map.
//
// Only whole descriptors count: bytes at the end short of a stride are not read. A stride below
// the structure's size, 0 included, cannot hold a descriptor; such a map reads as empty rather
// than as descriptors that overlap each other and the bytes beyond the map.
//
// Header-only and freestanding (no library, no firmware call), for the boot core as well.
#pragma once

#include "efi_base.h"

namespace efi {

class memory_map_view {
public:
    class iterator {
    public:
        constexpr iterator(UINT8 *at, UINTN stride) : at_(at), stride_(stride) {}
        EFI_MEMORY_DESCRIPTOR &operator*() const {
            return *reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(at_);
        }
        EFI_MEMORY_DESCRIPTOR *operator->() const {
            return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(at_);
        }
        iterator &operator++() {
            at_ += stride_;
            return *this;
        }
        constexpr bool operator==(const iterator &other) const { return at_ == other.at_; }
        constexpr bool operator!=(const iterator &other) const { return at_ != other.at_; }

    private:
        UINT8 *at_;
        UINTN stride_;
    };

    // Whether descriptors can lie this far apart.
    static constexpr bool usable_stride(UINTN descriptor_size) {
        return descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR);
    }

    memory_map_view(void *map, UINTN map_size, UINTN descriptor_size)
        : base_(static_cast<UINT8 *>(map)),
          stride_(descriptor_size),
          count_(usable_stride(descriptor_size) ? map_size / descriptor_size : 0) {}

    // Whole descriptors in the map; 0 for an unusable stride.
    UINTN size() const { return count_; }
    bool empty() const { return count_ == 0; }
    UINTN stride() const { return stride_; }

    // i below size().
    EFI_MEMORY_DESCRIPTOR &operator[](UINTN i) const {
        return *reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(base_ + i * stride_);
    }

    // A copy of descriptor i (below size()), read without assuming any alignment: a map that a
    // device tree points to may lie anywhere, and ARM cores fault on unaligned 64-bit loads.
    EFI_MEMORY_DESCRIPTOR copy(UINTN i) const {
        EFI_MEMORY_DESCRIPTOR descriptor;
        __builtin_memcpy(&descriptor, base_ + i * stride_, sizeof descriptor);
        return descriptor;
    }

    iterator begin() const { return iterator(base_, stride_); }
    iterator end() const { return iterator(base_ + count_ * stride_, stride_); }

private:
    UINT8 *base_;
    UINTN stride_;
    UINTN count_;
};

}  // namespace efi
