// The GTK module's file, carried inside the program: the program stays one file, which an update
// replaces whole, so the module it loads is always the one it was built with.

__asm__(
    ".section .rodata.marlune_gtk_module,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl marlune_gtk_module_image\n"
    ".type marlune_gtk_module_image, @object\n"
    "marlune_gtk_module_image:\n"
    ".incbin \"" MARLUNE_GTK_MODULE_FILE
    "\"\n"
    ".globl marlune_gtk_module_image_end\n"
    "marlune_gtk_module_image_end:\n"
    ".previous\n");
