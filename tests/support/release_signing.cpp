/*
 * Test helpers around the built release-sign tool: they generate a key, build a fake AppImage from
 * the built runtime plus seeded random bytes, sign it with a build identity, and find the
 * signature section in the result. Each tool call runs as a child process and is checked by its
 * exit code.
 */
#include "support/release_signing.h"

#include <glib.h>
#include <sys/wait.h>

#include <random>
#include <stdexcept>

#include "core/config.h"
#include "support/temp_dir.h"

namespace kivaro::test {

namespace fs = std::filesystem;

int runReleaseSign(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv{std::string(KIVARO_BINARY_DIR) +
                                "/tools/release-sign/release-sign"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  gchar* stdoutText = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                    &stdoutText, nullptr, &status, &error)) {
    // error is set whenever g_spawn_sync fails, so its message is copied before it is freed and
    // thrown.
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("release-sign: " + message);
  }
  if (out) *out = stdoutText ? stdoutText : "";
  g_free(stdoutText);
  // A child ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SigningKey makeSigningKey(const fs::path& dir, const std::string& name) {
  SigningKey key;
  key.file = dir / (name + ".key");
  std::string out;
  if (runReleaseSign({"generate", key.file.string()}, &out) != 0)
    throw std::runtime_error("release-sign generate failed");
  // The first stdout line is taken as the public key in hex, and parsing it checks that the tool
  // really printed one.
  key.publicHex = out.substr(0, out.find('\n'));
  auto parsed = release::parseKeyHex(key.publicHex);
  if (!parsed) throw std::runtime_error("release-sign printed no public key: " + out);
  key.publicKey = *parsed;
  return key;
}

std::string unsignedRelease(std::size_t payloadSize, unsigned seed) {
  std::string bytes = readFile(fs::path(KIVARO_BINARY_DIR) / "tools/appimage-runtime/runtime");
  if (bytes.empty()) throw std::runtime_error("the AppImage runtime is not built");
  std::mt19937 gen(seed);
  // Only the low byte of each 32-bit draw is appended, so one seed and size always give the same
  // payload.
  for (std::size_t i = 0; i < payloadSize; ++i) bytes += char(gen() & 0xff);
  return bytes;
}

release::ReleaseIdentity thisBuildsRelease(uint64_t buildNumber) {
  return {buildNumber, std::string(AppConfig::architecture),
          AppConfig::releaseBuild ? "release" : "local"};
}

std::string signRelease(const std::string& bytes, const SigningKey& key, const fs::path& dir,
                        const release::ReleaseIdentity& as) {
  // The bytes go through a fixed file name in dir, which the tool signs in place. The file is read
  // back and removed, so calls sharing a dir must not overlap.
  const fs::path file = dir / "to-sign.AppImage";
  writeFile(file, bytes);
  if (runReleaseSign({"sign", key.file.string(), file.string(), "--build-number",
                      std::to_string(as.buildNumber), "--arch", as.arch, "--kind", as.kind}) != 0)
    throw std::runtime_error("release-sign sign failed");
  std::string signedBytes = readFile(file);
  fs::remove(file);
  return signedBytes;
}

release::ByteRange signatureSection(const std::string& bytes) {
  // The reader lambda hands locateSection the requested span, cut short at the end of bytes and
  // empty when the offset is past it.
  auto found = release::locateSection(
      [&](release::ByteRange r) {
        std::vector<uint8_t> out;
        if (r.offset < bytes.size()) {
          const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data()) + r.offset;
          out.assign(begin, begin + std::min<uint64_t>(r.size, bytes.size() - r.offset));
        }
        return out;
      },
      bytes.size());
  if (!found) throw std::runtime_error("no signature section");
  return *found;
}

}  // namespace kivaro::test
