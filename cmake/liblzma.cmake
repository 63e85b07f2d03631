# liblzma's XZ decoder, compiled from Debian's xz-utils source package with our own config.h
# (boot/liblzma_config) instead of xz's configure. scripts/fetch-debian-deps.sh unpacks the
# package, Debian's patches applied, to ${ORVEK_DEPS_DIR}/xz-utils.
#
# Only what lzma_stream_buffer_decode needs for one .xz stream with a CRC-32 (or no) check whose
# blocks hold LZMA2, alone or behind the ARM branch filter: no encoders, no threads, no other
# checks (a CRC-64 or SHA-256 stream is refused through LZMA_TELL_UNSUPPORTED_CHECK), no other
# filters, the size-optimised CRC and LZMA variants.
#
# The image build includes this after cmake/orvek_flags.cmake and gets the static library
# `lzma_decoder` in the image's code generation. A host test sets ORVEK_LZMA_FUNCTION_ONLY before
# the include and builds the same file list with orvek_add_lzma_decoder(name) and its own flags.

if(NOT DEFINED ORVEK_DEPS_DIR)
    message(FATAL_ERROR "liblzma.cmake: ORVEK_DEPS_DIR is not set")
endif()
set(ORVEK_XZ_DIR ${ORVEK_DEPS_DIR}/xz-utils)
if(NOT EXISTS ${ORVEK_XZ_DIR}/src/liblzma/api/lzma.h)
    message(FATAL_ERROR "liblzma.cmake: no xz-utils source tree at ${ORVEK_XZ_DIR}; "
                        "run scripts/fetch-debian-deps.sh ${ORVEK_DEPS_DIR}")
endif()

set(ORVEK_LZMA_CONFIG_DIR ${CMAKE_CURRENT_LIST_DIR}/../boot/liblzma_config)

# Paths below src/liblzma. Each file is here because the single-call stream decoder reaches it.
set(ORVEK_LZMA_SOURCES
    common/stream_buffer_decoder.c   # lzma_stream_buffer_decode
    common/stream_decoder.c          # stream header, blocks, index, footer
    common/stream_flags_common.c
    common/stream_flags_decoder.c
    common/block_decoder.c
    common/block_header_decoder.c
    common/block_util.c              # block sizes checked against the index
    common/filter_common.c
    common/filter_decoder.c          # the filter table: LZMA2, ARM
    common/filter_flags_decoder.c
    common/index_hash.c              # index verified by hashing, without building it
    common/vli_decoder.c
    common/vli_size.c
    common/common.c                  # allocator calls, coder chaining
    check/check.c
    check/crc32_small.c              # table built at run time
    lz/lz_decoder.c                  # allocates the dictionary
    lzma/lzma2_decoder.c
    lzma/lzma_decoder.c              # the LZMA decoder under LZMA2
    simple/simple_coder.c
    simple/simple_decoder.c
    simple/arm.c)

function(orvek_add_lzma_decoder name)
    set(lzma ${ORVEK_XZ_DIR}/src/liblzma)
    list(TRANSFORM ORVEK_LZMA_SOURCES PREPEND ${lzma}/ OUTPUT_VARIABLE sources)
    add_library(${name} STATIC ${sources})
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE C C_STANDARD 99 C_EXTENSIONS ON)
    target_compile_definitions(${name} PRIVATE HAVE_CONFIG_H)
    # Our config.h first: the source tree holds only xz's config.h.in.
    target_include_directories(${name} BEFORE PRIVATE ${ORVEK_LZMA_CONFIG_DIR})
    target_include_directories(${name} PRIVATE
        ${lzma}/common ${lzma}/check ${lzma}/lz ${lzma}/lzma ${lzma}/rangecoder ${lzma}/simple
        ${lzma}/delta ${ORVEK_XZ_DIR}/src/common)
    target_include_directories(${name} PUBLIC ${lzma}/api)
endfunction()

if(NOT ORVEK_LZMA_FUNCTION_ONLY)
    if(NOT DEFINED ORVEK_TARGET_FLAGS)
        message(FATAL_ERROR "liblzma.cmake: include cmake/orvek_flags.cmake first")
    endif()
    orvek_add_lzma_decoder(lzma_decoder)
    target_compile_options(lzma_decoder PRIVATE ${ORVEK_TARGET_FLAGS})
    # Size-optimised like the rest of the image, but for the three loops every decoded byte
    # goes through: measured in instructions per byte, -O2 with path splitting on the LZMA
    # decoder and -O2 on the CRC and the ARM filter save 11% for 0.8 KiB (docs/ARCHITECTURE.md,
    # "The build"). Path splitting is what counts: without it -O2 is slower than -Os.
    set(lzma ${ORVEK_XZ_DIR}/src/liblzma)
    set_source_files_properties(${lzma}/lzma/lzma_decoder.c TARGET_DIRECTORY lzma_decoder
        PROPERTIES COMPILE_OPTIONS "-O2;-fsplit-paths")
    set_source_files_properties(${lzma}/check/crc32_small.c ${lzma}/simple/arm.c
        TARGET_DIRECTORY lzma_decoder PROPERTIES COMPILE_OPTIONS -O2)
endif()
