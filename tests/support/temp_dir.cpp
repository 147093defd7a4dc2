/*
 * A per-test temporary directory that is deleted with its contents, plus helpers that read and
 * write whole files as raw bytes.
 */
#include "support/temp_dir.h"

#include <glib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivaro::test {

TempDir::TempDir() {
  GError* error = nullptr;
  // The XXXXXX is replaced with unique characters and the directory is made under the system temp
  // dir.
  gchar* dir = g_dir_make_tmp("kivaro-test-XXXXXX", &error);
  if (!dir) throw std::runtime_error(error ? error->message : "mkdtemp failed");
  path_ = dir;
  g_free(dir);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
  // Truncates any existing content.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace kivaro::test
