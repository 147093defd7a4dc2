/*
 * Reads this process's descriptor count and resident memory from /proc.
 */
#include "support/process_figures.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kivaro::test {

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

long rssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace kivaro::test
