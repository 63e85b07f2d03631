# Test images: the demo kernel with the boot core's messages on the semihosting console, and
# one fixture per fatal error. Each fixture must halt with its exact message.
set(test_images "${CMAKE_BINARY_DIR}/test-images")
file(MAKE_DIRECTORY "${test_images}")

# The fault fixtures fail before the kernel runs, so a smaller kernel keeps them quick to build.
function(orvek_test_image name)
    orvek_add_image(test_${name}
        KERNEL "${DEMO_KERNEL_BIN}" ZERO_FILL "${DEMO_KERNEL_ZERO_FILL}" DEPENDS demo_kernel
        OUTPUT "${test_images}/${name}.img" SEMIHOST ${ARGN})
endfunction()

orvek_test_image(semihost)
orvek_test_image(flipped DAMAGED_PAYLOAD PAYLOAD_ARGS --flip-byte 100000)
orvek_test_image(truncated DAMAGED_PAYLOAD PAYLOAD_ARGS --truncate 4096)
orvek_test_image(bad-magic DAMAGED_PAYLOAD PAYLOAD_ARGS --flip-byte 0)
# payload_size_word disagrees with the stream: past RAM, wrapping round 4 GiB, a page too large.
orvek_test_image(size-huge DAMAGED_PAYLOAD PAYLOAD_ARGS --size-word 0x7fffffff)
orvek_test_image(size-wraps DAMAGED_PAYLOAD PAYLOAD_ARGS --size-word 0xfffff000)
orvek_test_image(size-long DAMAGED_PAYLOAD PAYLOAD_ARGS --size-delta 4096)
orvek_test_image(crc64 PAYLOAD_ARGS --check crc64)
orvek_test_image(heap-exhausted HEAP_SIZE 0x2000)
orvek_test_image(divzero DEFINES ORVEK_TEST_DIVIDE_BY_ZERO)

add_subdirectory(tests/qemu)
add_subdirectory(tests/cpu)
