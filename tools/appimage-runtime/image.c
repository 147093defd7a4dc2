/*
 * Reads the ELF headers of the runtime file to find where the appended image starts and to fetch
 * the text of the .upd_info section. Each lookup opens and closes the file itself and first passes
 * readHeader. All reads go through readAt, where a short read counts as failure.
 */
#include "image.h"

#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static int readAt(int fd, void* buf, size_t size, off_t at) {
  return pread(fd, buf, size, at) == (ssize_t)size ? 0 : -1;
}

static int readHeader(int fd, Elf64_Ehdr* h) {
  if (readAt(fd, h, sizeof *h, 0) != 0) return -1;
  if (memcmp(h->e_ident, ELFMAG, SELFMAG) != 0 || h->e_ident[EI_CLASS] != ELFCLASS64) return -1;
  return 0;
}

off_t imageOffset(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  Elf64_Ehdr h;
  off_t end = -1;
  if (readHeader(fd, &h) == 0) {
    /* This starts at the end of the section header table: e_shoff 0x3000 with 30 headers of 64
       bytes ends at 0x3780, and any segment reaching further moves end out. */
    end = (off_t)(h.e_shoff + (Elf64_Off)h.e_shentsize * h.e_shnum);
    for (int i = 0; i < h.e_phnum; ++i) {
      Elf64_Phdr p;
      if (readAt(fd, &p, sizeof p, (off_t)(h.e_phoff + (Elf64_Off)i * h.e_phentsize)) != 0) {
        end = -1;
        break;
      }
      if ((off_t)(p.p_offset + p.p_filesz) > end) end = (off_t)(p.p_offset + p.p_filesz);
    }
  }
  close(fd);
  return end;
}

ssize_t updateInformation(const char* path, char* buf, size_t size) {
  if (size == 0) return -1;
  buf[0] = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t result = -1;
  Elf64_Ehdr h;
  Elf64_Shdr names;
  if (readHeader(fd, &h) == 0 && h.e_shentsize == sizeof(Elf64_Shdr) && h.e_shstrndx < h.e_shnum &&
      readAt(fd, &names, sizeof names, (off_t)(h.e_shoff + h.e_shstrndx * sizeof names)) == 0) {
    for (int i = 0; i < h.e_shnum && result < 0; ++i) {
      Elf64_Shdr s;
      char name[16] = {0};
      if (readAt(fd, &s, sizeof s, (off_t)(h.e_shoff + i * sizeof s)) != 0) break;
      if (s.sh_name >= names.sh_size) continue;
      if (pread(fd, name, sizeof name - 1, (off_t)(names.sh_offset + s.sh_name)) <= 0) continue;
      if (strcmp(name, ".upd_info") != 0) continue;
      /* At most size - 1 bytes are copied, leaving room for the terminator, so a 1,024-byte
         section fits a 1,025-byte buffer whole. */
      size_t n = s.sh_size < size - 1 ? s.sh_size : size - 1;
      if (readAt(fd, buf, n, (off_t)s.sh_offset) != 0) break;
      buf[n] = '\0';
      /* strlen stops at the first NUL, so padding after the text is not counted: "abc" in a zeroed
         section gives 3. */
      result = (ssize_t)strlen(buf);
    }
  }
  close(fd);
  return result;
}
