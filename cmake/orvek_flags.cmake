# Code generation shared by every object of the image.
#  - A32 only, for ARMv4T and later, soft float: the image runs on every core of the processor table.
#  - 32-bit enums: Debian's armel libfdt is built that way.
#  - PIC: globals go through the GOT, which the start-up code adjusts to where the image runs.
#  - Size-optimised, one section per function and data object, so the link drops what nothing
#    reaches; only liblzma's per-byte loops are built for speed (cmake/liblzma.cmake).
set(ORVEK_ARCH_FLAGS -marm -march=armv4t -mfloat-abi=soft)
set(ORVEK_TARGET_FLAGS
    ${ORVEK_ARCH_FLAGS} -fno-short-enums -fPIC -ffreestanding -fno-common
    -ffunction-sections -fdata-sections -fno-stack-protector -fno-builtin-malloc
    -Os -g -Wall -Wextra)
set(ORVEK_CXX_FLAGS -std=gnu++17 -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-use-cxa-atexit -fno-asynchronous-unwind-tables)
