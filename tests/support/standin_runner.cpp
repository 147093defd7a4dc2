#include "support/standin_runner.h"

#include <glib.h>
#include <sys/stat.h>

namespace kivaro::test {

void writeScript(const std::filesystem::path& path, const std::string& body) {
  // Made executable after writing, so the file already exists when chmod runs.
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

std::shared_ptr<Process> StandinRunner::start(const ProcessOptions& options) {
  started.push_back(options.argv);
  ProcessOptions actual = options;
  if (!actual.argv.empty()) {
    auto it = programs.find(actual.argv[0]);
    if (it != programs.end()) actual.argv[0] = it->second.string();
  }
  return ProcessRunner::start(actual);
}

void StandinRunner::startDetached(const ProcessOptions& options) {
  detached.push_back(options.argv);
  // Detached starts are recorded but argv[0] is not swapped.
  ProcessRunner::startDetached(options);
}

size_t StandinRunner::count(const std::string& program) const {
  size_t n = 0;
  for (const auto& argv : started)
    if (!argv.empty() && argv[0] == program) ++n;
  return n;
}

void ReleaseFolder::publish(const std::string& file, const std::string& content,
                            int64_t buildNumber, const Json& extra, const std::string& version) {
  writeFile(dir_.path() / file, content);
  Json release = {
      {"platform", "linux"}, {"version", version}, {"buildNumber", buildNumber}, {"file", file}};
  // Keys from `extra` overwrite the base fields: {"version": "3.0"} replaces `version`.
  for (auto& [key, value] : extra.items()) release[key] = value;
  // The manifest is rewritten on every call, so it lists only the latest release.
  writeFile(dir_.path() / "releases.json", Json{{"releases", Json::array({release})}}.dump());
}

std::string sha256Hex(const std::string& bytes) {
  gchar* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = hex;
  g_free(hex);
  return out;
}

std::string fakeAppImage(const std::string& body, size_t size) {
  std::string out = "#!/bin/sh\n" + body + "\nexit 0\n";
  while (out.size() < size) out += "# padding of the stand-in release file\n";
  return out;
}

}  // namespace kivaro::test
