#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process/process_runner.h"
#include "support/temp_dir.h"

namespace kivaro::test {

// Writes an executable shell script: "#!/bin/sh" and `body`.
void writeScript(const std::filesystem::path& path, const std::string& body);

// A process runner that starts stand-ins in place of named programs ("uname" → a script) and
// remembers every program it was asked to start, with its arguments.
class StandinRunner : public ProcessRunner {
 public:
  std::shared_ptr<Process> start(const ProcessOptions& options) override;
  void startDetached(const ProcessOptions& options) override;
  // How many times `program` (the name asked for, argv[0]) was started.
  size_t count(const std::string& program) const;

  std::map<std::string, std::filesystem::path> programs;
  std::vector<std::vector<std::string>> started;
  std::vector<std::vector<std::string>> detached;
};

// A --releases folder for the local backend with one Linux release.
class ReleaseFolder {
 public:
  // Writes the release file and a manifest naming it; `extra` adds or overrides manifest
  // fields ("zsyncFile", "minSupportedBuild", "sha256", "arch").
  void publish(const std::string& file, const std::string& content, int64_t buildNumber,
               const Json& extra = Json::object(), const std::string& version = "2.4.0");
  std::string path() const { return dir_.str(); }
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

 private:
  TempDir dir_;
};

// Lower-case hex SHA-256 of `bytes`.
std::string sha256Hex(const std::string& bytes);

// A small executable that passes for a release: a script that runs `body`, padded with
// comment lines to about `size` bytes so that a transfer takes several pieces.
std::string fakeAppImage(const std::string& body, size_t size = 4096);

}  // namespace kivaro::test
