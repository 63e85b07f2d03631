/* Header of the demo kernel image, shared by start.S, demo.c and demo_image.py (which reads
 * the DEMO_ defines below by name).
 *
 * The raw binary is: code and read-only data (header first), padding, then one little-endian
 * CRC-32 word, the trailer, over every byte before it. DEMO_HDR_IMAGE_LEN holds the trailer's
 * offset; the build patches it in before the checksum is taken. */
#ifndef DEMO_LAYOUT_H
#define DEMO_LAYOUT_H

#define DEMO_MAGIC 0x314b444f /* "ODK1" */
#define DEMO_HDR_MAGIC 4
#define DEMO_HDR_IMAGE_LEN 8
#define DEMO_HDR_STACK 12

/* Stack directly above the trailer: the zero fill the image declares. */
#define DEMO_STACK_BYTES 8192

/* Largest trailer offset the kernel believes (its own header may arrive damaged). */
#define DEMO_MAX_IMAGE_LEN 0x10000000

#endif
