#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "http.h"

namespace devbackend {

// Releases from a folder holding "releases.json" and the files it names:
//   {"releases": [{"platform": "linux", "arch": "x86_64", "version": "1.2.0",
//                  "buildNumber": 42, "file": "Kivaro.AppImage",
//                  "zsyncFile": "Kivaro.AppImage.zsync", "minSupportedBuild": 40,
//                  "sha256": "<optional: sent instead of the computed digest>"}]}
// The manifest is read on every request, so tests may write it after start.
class Releases {
 public:
  explicit Releases(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  // GET /api/app/latest
  Response latest(const Request& r);
  // GET /releases/<file>
  Response file(const std::string& name);

 private:
  std::string digest(const std::filesystem::path& p);

  std::optional<std::filesystem::path> dir_;
  struct Cached {
    std::filesystem::file_time_type mtime;
    uintmax_t size;
    std::string sha256;
  };
  std::map<std::string, Cached> digests_;
};

}  // namespace devbackend
