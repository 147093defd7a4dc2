/*
 * Answers update queries and serves release files from the configured folder. `latest` reads
 * releases.json on every call, keeps the highest build for the requested platform (and arch when
 * both sides give one), checks that its file exists and answers with its paths and SHA-256. The
 * digest comes from the manifest or is computed and cached per path, reused while mtime and size
 * stay the same. `file` maps a name under /releases/ to a file in the folder and sends it from
 * disk.
 */
#include "releases.h"

#include <glib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace devbackend {
namespace fs = std::filesystem;

namespace {

// A bare file name inside the folder: nothing that could climb out of it or reach a hidden file.
bool safeName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

std::string Releases::digest(const fs::path& p) {
  auto mtime = fs::last_write_time(p);
  auto size = fs::file_size(p);
  auto& cached = digests_[p.string()];
  if (!cached.sha256.empty() && cached.mtime == mtime && cached.size == size) return cached.sha256;
  std::ifstream in(p, std::ios::binary);
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  std::vector<char> buf(1 << 16);
  // The last partial block fails `read` but leaves `gcount` above zero, so it is still hashed.
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0)
    g_checksum_update(sum, reinterpret_cast<const guchar*>(buf.data()), in.gcount());
  // The hex string belongs to `sum` and is copied into the cache before `sum` is freed.
  cached = {mtime, size, g_checksum_get_string(sum)};
  g_checksum_free(sum);
  return cached.sha256;
}

Response Releases::latest(const Request& r) {
  auto platform = r.param("platform");
  if (!platform || platform->empty())
    fail(400, "bad_request", {{"message", "\"platform\" is required"}});
  auto arch = r.param("arch");
  // The platform is checked first, so its absence is a 400 even when no folder is set.
  if (!dir_) fail(404, "no_release");

  std::ifstream in(*dir_ / "releases.json");
  if (!in) fail(404, "no_release");
  std::stringstream text;
  text << in.rdbuf();
  Json manifest = Json::parse(text.str(), nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object() || !manifest.contains("releases") ||
      !manifest["releases"].is_array()) {
    std::fprintf(stderr, "devbackend: %s is not a release manifest\n",
                 (*dir_ / "releases.json").c_str());
    fail(500, "bad_manifest");
  }

  const Json* best = nullptr;
  for (const Json& rel : manifest["releases"]) {
    try {
      // A missing platform reads as empty and never matches, since an empty platform was refused
      // above.
      if (rel.value("platform", "") != *platform) continue;
      // An entry with no arch serves every arch; a non-string arch throws and the entry is
      // skipped.
      if (arch && rel.contains("arch") && rel["arch"].get<std::string>() != *arch) continue;
      if (!rel.at("buildNumber").is_number_integer() || !rel.at("version").is_string() ||
          !safeName(rel.at("file").get<std::string>()))
        throw std::invalid_argument("fields");
      // Only a strictly higher build replaces the best, so on a tie the earlier entry wins.
      if (!best || rel["buildNumber"].get<int64_t>() > (*best)["buildNumber"].get<int64_t>())
        best = &rel;
    } catch (const std::exception&) {
      // A malformed entry is logged and skipped instead of failing the whole answer.
      std::fprintf(stderr, "devbackend: skipping malformed release entry %s\n", rel.dump().c_str());
    }
  }
  if (!best) fail(404, "no_release");

  const Json& rel = *best;
  const std::string file = rel["file"];
  fs::path path = *dir_ / file;
  std::error_code ec;
  // The error_code overload turns an unreadable path into "missing" instead of throwing.
  if (!fs::is_regular_file(path, ec)) {
    std::fprintf(stderr, "devbackend: release file %s is missing\n", path.c_str());
    fail(404, "no_release");
  }
  Json answer = Json::object();
  answer["version"] = rel["version"];
  answer["buildNumber"] = rel["buildNumber"];
  answer["apkPath"] = "/releases/" + file;
  // A sha256 in the manifest is used as given, without reading the file.
  answer["sha256"] = rel.contains("sha256") ? rel["sha256"].get<std::string>() : digest(path);
  if (rel.contains("zsyncFile") && rel["zsyncFile"].is_string() &&
      safeName(rel["zsyncFile"].get<std::string>()))
    answer["zsyncPath"] = "/releases/" + rel["zsyncFile"].get<std::string>();
  // Without a manifest value, the minimum supported build is 1.
  answer["minSupportedBuild"] =
      rel.contains("minSupportedBuild") ? rel["minSupportedBuild"] : Json(1);
  return jsonResponse(200, answer);
}

Response Releases::file(const std::string& name) {
  // The name is checked before it is joined to the folder, so "../x" or ".hidden" is a 404.
  if (!dir_ || !safeName(name)) fail(404, "not_found");
  fs::path path = *dir_ / name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) fail(404, "not_found");
  Response out;
  out.contentType = "application/octet-stream";
  out.filePath = path.string();
  return out;
}

}  // namespace devbackend
