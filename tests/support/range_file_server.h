#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace kivaro::test {

// A loopback file server inside the test process (libsoup, default GLib context) for delta
// downloads: serves the files of one directory with byte ranges answered by its own code (a
// multipart answer for several ranges, as common servers write it), over HTTP or, given a
// certificate, HTTPS. It counts the bytes of file data it sends per file.
class RangeFileServer {
 public:
  enum class Ranges {
    honour,       // 206 with the ranges asked for
    ignore,       // 200 with the whole file, like a server without range support
    outOfBounds,  // 206 with a range nobody asked for
  };

  // certPem/keyPem: paths of a certificate and its key for HTTPS; empty for HTTP.
  RangeFileServer(std::filesystem::path dir, const std::string& certPem = {},
                  const std::string& keyPem = {});
  ~RangeFileServer();
  RangeFileServer(const RangeFileServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  const std::string& origin() const { return origin_; }
  void setRanges(Ranges r) { ranges_ = r; }
  std::uint64_t bytesSent(const std::string& file) const;
  int requests(const std::string& file) const;

 private:
  static void handle(void* server, void* msg, const char* path, void* query, void* self);
  std::filesystem::path dir_;
  Ranges ranges_ = Ranges::honour;
  std::map<std::string, std::uint64_t> sent_;
  std::map<std::string, int> requests_;
  std::string origin_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivaro::test
