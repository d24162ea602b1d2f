// Carries the message table in the executable's ".nt_msgtable" section, where
// the layer's event viewer finds it. The bytes are those of msgtable.bin, the
// same file the Windows build compiles into its RT_MESSAGETABLE resource.
__asm__(".pushsection .nt_msgtable,\"a\",@progbits\n"
        ".incbin \"" ZMSGTABLE_BIN "\"\n"
        ".popsection\n");
