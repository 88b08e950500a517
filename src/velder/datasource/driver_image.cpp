// The PostgreSQL driver module's bytes inside the single-file executable
// (driver_loader.cpp loads them). VELDER_DRIVER_IMAGE names the build's copy.
#ifndef VELDER_DRIVER_IMAGE
#error "VELDER_DRIVER_IMAGE names the module to embed"
#endif

asm(".section .rodata.velder_driver_image,\"a\"\n"
    ".balign 64\n"
    ".globl velder_driver_image\n"
    ".hidden velder_driver_image\n"
    "velder_driver_image:\n"
    ".incbin \"" VELDER_DRIVER_IMAGE
    "\"\n"
    ".globl velder_driver_image_end\n"
    ".hidden velder_driver_image_end\n"
    "velder_driver_image_end:\n"
    ".previous\n");
