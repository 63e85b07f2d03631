# orvek_add_image(NAME KERNEL <bin> OUTPUT <img> [ZERO_FILL <n>] [HEAP_SIZE <n>] [SEMIHOST]
#                 [DAMAGED_PAYLOAD] [DEFINES <d>...] [PAYLOAD_ARGS <arg>...] [DEPENDS <target>...])
#
# Builds one boot image around a kernel binary: compresses it with xz, links the boot core,
# the stub and the payload at 0, turns the ELF into the flat file and checks every layout
# relation of the result. SEMIHOST routes the boot core's character output to the semihosting
# console (test images only); the shipped image's output drives nothing. DAMAGED_PAYLOAD marks
# a fault fixture whose stream or size word is broken on purpose (PAYLOAD_ARGS --flip-byte,
# --truncate, --size-word, --size-delta).

set(ORVEK_BOOT_CORE_SOURCES
    image/boot_header.S
    boot/start.S
    boot/cpu/cpu_table.S
    boot/cpu/armv4.S
    boot/cpu/armv6.S
    boot/cpu/armv7.S
    boot/cpu/fa526.S
    boot/cpu/protection_unit.S
    boot/cpu/section_table.S
    boot/hyp_stub.S
    boot/uefi_handoff.S
    boot/probe_memory_start.cpp
    boot/boot_data_check.cpp
    boot/xz_index.cpp
    boot/decompress.cpp
    boot/memory_descriptions.cpp
    boot/dictionary.cpp
    boot/heap.cpp
    boot/halt.cpp)

function(orvek_add_image name)
    cmake_parse_arguments(PARSE_ARGV 1 img "SEMIHOST;DAMAGED_PAYLOAD" "KERNEL;OUTPUT;ZERO_FILL;HEAP_SIZE"
                          "DEFINES;PAYLOAD_ARGS;DEPENDS")
    if(NOT img_KERNEL OR NOT img_OUTPUT)
        message(FATAL_ERROR "orvek_add_image(${name}): KERNEL and OUTPUT are required")
    endif()
    if(NOT img_ZERO_FILL)
        set(img_ZERO_FILL 0)
    endif()
    if(NOT img_HEAP_SIZE)
        set(img_HEAP_SIZE 0x10000)
    endif()

    set(work "${CMAKE_BINARY_DIR}/images/${name}")
    set(payload_xz "${work}/payload.xz")
    set(payload_asm "${work}/payload.S")
    add_custom_command(
        OUTPUT "${payload_xz}" "${payload_asm}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${work}"
        COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/make_payload.py"
                --kernel "${img_KERNEL}" --xz-out "${payload_xz}" --asm-out "${payload_asm}"
                --zero-fill "${img_ZERO_FILL}" ${img_PAYLOAD_ARGS}
        DEPENDS "${img_KERNEL}" "${CMAKE_SOURCE_DIR}/tools/make_payload.py" ${img_DEPENDS}
        COMMENT "Compressing the kernel for ${name}"
        VERBATIM)
    set_source_files_properties("${payload_asm}" PROPERTIES OBJECT_DEPENDS "${payload_xz}")

    set(sources ${ORVEK_BOOT_CORE_SOURCES})
    if(img_SEMIHOST)
        list(APPEND sources boot/emit_char_semihost.cpp)
    else()
        list(APPEND sources boot/emit_char.cpp)
    endif()
    list(TRANSFORM sources PREPEND "${CMAKE_SOURCE_DIR}/")
    set(check_args "")
    if(img_DAMAGED_PAYLOAD)
        set(check_args --damaged-payload)
    endif()

    # The stub's objects are shared by every image (compiled once, for ARMv7 with hidden
    # visibility, see the top-level CMakeLists.txt).
    add_executable(${name}.elf ${sources} "${payload_asm}" $<TARGET_OBJECTS:efi_stub_objects>)
    target_include_directories(${name}.elf PRIVATE
        "${CMAKE_SOURCE_DIR}/image" "${CMAKE_SOURCE_DIR}/boot" "${CMAKE_SOURCE_DIR}/efi_stub/uefi")
    target_compile_definitions(${name}.elf PRIVATE ORVEK_HEAP_SIZE=${img_HEAP_SIZE} ${img_DEFINES})
    target_compile_options(${name}.elf PRIVATE ${ORVEK_TARGET_FLAGS}
        $<$<COMPILE_LANGUAGE:CXX>:${ORVEK_CXX_FLAGS}>)
    set(ld_script "${work}/image.ld")
    add_custom_command(
        OUTPUT "${ld_script}"
        COMMAND ${CMAKE_C_COMPILER} -E -P -x c -I "${CMAKE_SOURCE_DIR}/image"
                -DORVEK_HEAP_SIZE=${img_HEAP_SIZE} "${CMAKE_SOURCE_DIR}/image/image.ld.S"
                -o "${ld_script}"
        DEPENDS "${CMAKE_SOURCE_DIR}/image/image.ld.S" "${CMAKE_SOURCE_DIR}/image/image_constants.h"
        VERBATIM)
    add_custom_target(${name}_ld DEPENDS "${ld_script}")
    target_link_options(${name}.elf PRIVATE
        ${ORVEK_ARCH_FLAGS} -nostartfiles -nostdlib -pie
        "LINKER:--no-dynamic-linker,-T,${ld_script}"
        "LINKER:--gc-sections,--no-enum-size-warning,--hash-style=sysv,--build-id=none,-z,noexecstack"
        "LINKER:-Map=${work}/${name}.map")
    target_link_libraries(${name}.elf PRIVATE
        lzma_decoder libfdt -Wl,--start-group c gcc -Wl,--end-group)
    set_target_properties(${name}.elf PROPERTIES
        LINK_DEPENDS "${ld_script}" RUNTIME_OUTPUT_DIRECTORY "${work}")
    add_dependencies(${name}.elf ${name}_ld)

    # The probe and the checks before the move belong to the code that runs ahead of the
    # offset-table fix-up and so may not rely on it: the stub's rule holds for their objects.
    set(before_fixup_objects
        "$<FILTER:$<TARGET_OBJECTS:${name}.elf>,INCLUDE,/(probe_memory_start|boot_data_check|xz_index)\\.cpp\\.obj$>")
    add_custom_command(TARGET ${name}.elf POST_BUILD
        COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/check_stub_objects.py"
                ${before_fixup_objects}
        COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/fix_v4bx.py" "$<TARGET_FILE:${name}.elf>"
        COMMAND ${CMAKE_OBJCOPY} -O binary "$<TARGET_FILE:${name}.elf>" "${img_OUTPUT}"
        COMMAND /usr/bin/python3 "${CMAKE_SOURCE_DIR}/tools/check_image.py"
                --elf "$<TARGET_FILE:${name}.elf>" --image "${img_OUTPUT}"
                --kernel "${img_KERNEL}" --heap-size "${img_HEAP_SIZE}"
                --zero-fill "${img_ZERO_FILL}" ${check_args}
        COMMENT "Checking the layout of ${img_OUTPUT}"
        COMMAND_EXPAND_LISTS
        VERBATIM)
    add_custom_target(${name} ALL DEPENDS ${name}.elf)
endfunction()
