# libfdt from Debian's armel binary package (libfdt-dev:armel), unpacked by the build.
set(LIBFDT_ROOT "${ORVEK_DEPS_DIR}/libfdt/usr")
add_library(libfdt STATIC IMPORTED GLOBAL)
set_target_properties(libfdt PROPERTIES
    IMPORTED_LOCATION "${LIBFDT_ROOT}/lib/arm-linux-gnueabi/libfdt.a"
    INTERFACE_INCLUDE_DIRECTORIES "${LIBFDT_ROOT}/include")
