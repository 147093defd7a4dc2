// The AppImage file itself: an ELF runtime with a squashfs image appended to it.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Where the appended image starts: the end of the ELF part, which is the furthest of the section
// header table and the program segments. -1 when the file is not a 64-bit ELF file.
off_t imageOffset(const char* path);

// The text in the ".upd_info" section (the update information), without trailing NUL padding,
// into buf (always terminated). Returns its length, or -1 when the section is missing.
ssize_t updateInformation(const char* path, char* buf, size_t size);
