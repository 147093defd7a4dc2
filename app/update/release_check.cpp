/*
 * Checks a downloaded release before it may be installed. The file is read through GIO on the
 * loop, and the signature section is located from the ELF header, the section table and the
 * section names. The whole file is then hashed in pieces, with that section counted as zeros.
 * refuseUnsignedRelease runs checkReleaseSignature and then refuseReleaseIdentity, and turns each
 * outcome into a logged refusal or nothing. Every read goes through one Reader whose seek and read
 * share the stream's position, so each read is awaited before the next one starts.
 */
#include "update/release_check.h"

#include <gio/gio.h>

#include "core/async/gerror.h"
#include "core/async/gio_awaiter.h"
#include "core/async/gobject_ptr.h"
#include "core/config.h"
#include "core/log.h"
#include "core/service_origin.h"

namespace kivaro {

namespace {

// 64 KiB: the most of the file that one digest read holds at a time.
constexpr std::size_t kPiece = 1 << 16;

struct Reader {
  GObjectPtr<GFileInputStream> in;

  Task<std::vector<uint8_t>> read(release::ByteRange range) {
    GError* error = nullptr;
    if (!g_seekable_seek(G_SEEKABLE(in.get()), goffset(range.offset), G_SEEK_SET, nullptr, &error))
      throwIfError(error);
    // Sized for the whole range up front; an empty range skips the asynchronous read and comes
    // back empty.
    std::vector<uint8_t> out(std::size_t(range.size));
    gsize got = 0;
    if (!out.empty()) {
      auto done = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_input_stream_read_all_async(G_INPUT_STREAM(in.get()), out.data(), out.size(),
                                      G_PRIORITY_DEFAULT, c, cb, d);
      });
      g_input_stream_read_all_finish(G_INPUT_STREAM(in.get()), done, &got, &error);
      throwIfError(error);
    }
    // Near the end of the file read_all delivers fewer bytes than asked for, so the result shrinks
    // to what arrived.
    out.resize(got);
    co_return out;
  }
};

}  // namespace

std::vector<release::PublicKey> parseReleaseKeys(std::string_view list) {
  std::vector<release::PublicKey> keys;
  while (!list.empty()) {
    // The last entry has no ';' after it, so find gives npos and the minimum makes the entry run
    // to the end. For "A;;B;" the pieces are "A", "" and "B", and the empty one fails to parse and
    // is skipped.
    const std::size_t end = std::min(list.find(';'), list.size());
    if (auto key = release::parsePublicKeyHex(list.substr(0, end))) keys.push_back(*key);
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return keys;
}

std::vector<release::PublicKey> pinnedReleaseKeys() {
  return parseReleaseKeys(AppConfig::releaseKeys);
}

// Unsigned files pass only when this build pins no key and its service origin is loopback.
ReleaseExpectation expectationOfThisBuild(int64_t offeredBuild, int64_t runningBuild) {
  return {offeredBuild, runningBuild, std::string(AppConfig::architecture),
          AppConfig::releaseBuild ? "release" : "local",
          AppConfig::releaseKeys.empty() && isLoopbackOrigin(AppConfig::bffBaseUrl)};
}

Task<release::Verdict> checkReleaseSignature(std::string path, std::vector<release::PublicKey> keys,
                                             release::ReleaseIdentity* signedAs) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  auto opened = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_file_read_async(file.get(), G_PRIORITY_DEFAULT, c, cb, d);
  });
  GError* error = nullptr;
  Reader reader{GObjectPtr<GFileInputStream>(g_file_read_finish(file.get(), opened, &error))};
  throwIfError(error);
  auto queried = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_file_input_stream_query_info_async(reader.in.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                         G_PRIORITY_DEFAULT, c, cb, d);
  });
  GObjectPtr<GFileInfo> info(
      g_file_input_stream_query_info_finish(reader.in.get(), queried, &error));
  throwIfError(error);
  const uint64_t size = uint64_t(g_file_info_get_size(info.get()));

  // Where the signature lies: the ELF header, its section table, the section names.
  std::vector<uint8_t> header =
      co_await reader.read({0, std::min<uint64_t>(release::kElfHeaderSize, size)});
  auto tableRange = release::sectionTable(header, size);
  if (!tableRange) co_return release::Verdict::missing;
  // No length check here: sectionNames refuses a table whose length differs from count times entry
  // size, so a short read still ends as missing.
  std::vector<uint8_t> table = co_await reader.read(*tableRange);
  auto namesRange = release::sectionNames(header, table, size);
  if (!namesRange) co_return release::Verdict::missing;
  std::vector<uint8_t> names = co_await reader.read(*namesRange);
  if (names.size() != namesRange->size) co_return release::Verdict::missing;
  // A section that is found but has no bytes in the file comes back as an empty range, which the
  // size check below turns into malformed.
  auto section = release::findSection(table, names, size);
  if (!section) co_return release::Verdict::missing;
  // The section has one size; any other is refused before a byte of it is read.
  if (section->size != release::kSectionSize) co_return release::Verdict::malformed;

  // The whole file in pieces, never all of it in memory.
  release::SignedDigest digest(*section);
  // A 150000-byte file is read as 65536, 65536 and 18928 bytes. An empty piece means the file
  // ended early and stops the loop.
  for (uint64_t at = 0; at < size; at += kPiece) {
    std::vector<uint8_t> piece = co_await reader.read({at, std::min<uint64_t>(kPiece, size - at)});
    if (piece.empty()) break;
    digest.update(piece);
  }
  // If the file shrank before the section was read in full, these bytes fall short and
  // verifySection calls the release malformed.
  std::vector<uint8_t> content = digest.sectionBytes();
  co_return release::verifySection(content, digest.finish(), keys, signedAs);
}

// Target first, then the offered build, then newer than the running one; only the first failing
// check is logged and returned.
std::optional<UpdateError> refuseReleaseIdentity(const release::ReleaseIdentity& signedAs,
                                                 const ReleaseExpectation& expected) {
  const std::string signedBuild = std::to_string(signedAs.buildNumber);
  if (signedAs.arch != expected.arch || signedAs.kind != expected.kind) {
    logWarning("update refused: the downloaded release is signed for " + signedAs.arch + " " +
               signedAs.kind + " builds, not this " + expected.arch + " " + expected.kind +
               " build");
    return UpdateError::of(UpdateError::Kind::releaseOtherTarget);
  }
  // Compared as unsigned: a negative record or running number never makes a file newer.
  if (expected.offeredBuild < 0 || signedAs.buildNumber != uint64_t(expected.offeredBuild)) {
    logWarning("update refused: the downloaded release is signed as build " + signedBuild +
               ", not the offered build " + std::to_string(expected.offeredBuild));
    return UpdateError::of(UpdateError::Kind::releaseNotOffered);
  }
  // A negative running number skips this check. With running build 41, signed 41 is refused and 42
  // passes.
  if (expected.runningBuild >= 0 && signedAs.buildNumber <= uint64_t(expected.runningBuild)) {
    logWarning("update refused: the downloaded release is build " + signedBuild +
               ", not newer than the running build " + std::to_string(expected.runningBuild));
    return UpdateError::of(UpdateError::Kind::releaseNotNewer);
  }
  return std::nullopt;
}

Task<std::optional<UpdateError>> refuseUnsignedRelease(std::string path,
                                                       std::vector<release::PublicKey> keys,
                                                       ReleaseExpectation expected) {
  if (keys.empty()) {
    if (expected.unsignedAllowed) {
      logWarning(
          "no release key is pinned in this lab build: the update is installed without a "
          "signature check");
      co_return std::nullopt;
    }
    logWarning("update refused: this build pins no release key to check the release with");
    co_return UpdateError::of(UpdateError::Kind::signatureMissing);
  }
  release::ReleaseIdentity signedAs;
  // A GlibError from reading the file is not caught here and reaches the caller.
  const release::Verdict verdict = co_await checkReleaseSignature(path, std::move(keys), &signedAs);
  switch (verdict) {
    case release::Verdict::valid:
      if (auto refused = refuseReleaseIdentity(signedAs, expected)) co_return refused;
      logInfo("update signature verified (build " + std::to_string(signedAs.buildNumber) + ")");
      co_return std::nullopt;
    case release::Verdict::missing:
      logWarning("update refused: the downloaded release carries no signature");
      co_return UpdateError::of(UpdateError::Kind::signatureMissing);
    case release::Verdict::malformed:
      logWarning("update refused: the downloaded release's signature is malformed");
      co_return UpdateError::of(UpdateError::Kind::signatureMalformed);
    case release::Verdict::untrusted:
      logWarning(
          "update refused: the downloaded release is not signed by a key this build "
          "trusts");
      co_return UpdateError::of(UpdateError::Kind::signatureUntrusted);
  }
  // Reached only by a verdict outside the four listed, which is refused as malformed.
  co_return UpdateError::of(UpdateError::Kind::signatureMalformed);
}

}  // namespace kivaro
