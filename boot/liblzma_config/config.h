// Build configuration of the XZ decoder inside the boot image, in place of the one xz's configure
// would write. The image decodes one .xz stream with a CRC-32 (or no) check whose block holds
// LZMA2, alone or behind the ARM branch filter; everything else stays out, so streams with other
// checks are refused as unsupported rather than decoded unverified.
#ifndef ORVEK_LIBLZMA_CONFIG_H
#define ORVEK_LIBLZMA_CONFIG_H

// Decoders only. LZMA2 is built on the LZMA1 decoder's code (lzma_decoder.c), but an .xz block
// cannot name LZMA1 itself, so the filter table leaves it out: a block that does is refused as
// unsupported.
#define HAVE_DECODER_LZMA2 1
#define HAVE_DECODER_ARM 1

// CRC-32 is the payload's check; CRC-64 and SHA-256 are left out on purpose.
#define HAVE_CHECK_CRC32 1

// Size-optimised variants: the CRC-32 table (256 words) is computed on first use into
// zero-initialised data instead of 8 KiB of constants, and the LZMA decoder keeps its loops
// rolled (a 6 KiB decode loop at the build's -O3 instead of 13 KiB, for the small caches of
// older cores).
#define HAVE_SMALL 1

// No threads: mythread_once becomes a plain flag. No constructors either: nothing in the image
// runs them, so the CRC table is built on first use.
#undef MYTHREAD_POSIX
#undef HAVE_FUNC_ATTRIBUTE_CONSTRUCTOR

// newlib's headers, used freestanding: only the types, limits and memory/string routines.
#define HAVE_STDBOOL_H 1
#define HAVE__BOOL 1
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define SIZEOF_SIZE_T __SIZEOF_SIZE_T__

// A static library inside one image: no exported symbol set, no symbol versions.
#define HAVE_VISIBILITY 0

// ARMv4T has no unaligned loads; liblzma then reads multi-byte fields byte by byte.
#undef TUKLIB_FAST_UNALIGNED_ACCESS

// No assert(): the image has no assertion handler, and the decoder's results carry every error.
#ifndef NDEBUG
#define NDEBUG 1
#endif

#endif
