// Arbitrary bytes into every backend record reader: the only acceptable failure is ParseError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/error_body.h"
#include "api/models.h"

using namespace kivaro;

namespace {

// Runs one reader and swallows only ParseError. Any other exception escapes LLVMFuzzerTestOneInput
// and is reported as a crash, so a reader failing any other way is caught.
template <typename F>
void expectParseErrorAtMost(F&& f) {
  try {
    f();
  } catch (const ParseError&) {
  }
}

// Each reader gets the same document in its own guard, so one reader's ParseError never keeps the
// later ones from running. The accessors after a successful read run on whatever fields that
// reader accepted.
void feed(const Json& j) {
  expectParseErrorAtMost([&] {
    Me me = Me::fromJson(j);
    (void)me.entitled();
    if (me.freePlan) (void)(me.freePlan->renewable() || me.freePlan->exhausted());
  });
  expectParseErrorAtMost([&] { MeDevices::fromJson(j); });
  expectParseErrorAtMost([&] { MeFreePlan::fromJson(j); });
  expectParseErrorAtMost([&] { OtpStart::fromJson(j); });
  expectParseErrorAtMost([&] { FreePlanStart::fromJson(j); });
  expectParseErrorAtMost([&] { DevicesResponse::fromJson(j); });
  expectParseErrorAtMost([&] { DeviceInfo::fromJson(j); });
  expectParseErrorAtMost([&] {
    // Serialises the accepted record and reads it back, so toJson is exercised on every shape
    // fromJson lets through.
    ServerInfo s = ServerInfo::fromJson(j);
    (void)s.flagEmoji();
    (void)ServerInfo::fromJson(s.toJson()).toJson().dump();
  });
  expectParseErrorAtMost([&] { serverListFromJson(j); });
  expectParseErrorAtMost([&] { AppUpdateInfo::fromJson(j); });
  (void)retryAfterSeconds(j);
  (void)attemptsLeftOf(j);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // With no callback and exceptions off, text that is not JSON gives a discarded value instead of
  // throwing, and only the decodeBody path below sees it.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_discarded()) feed(j);
  // The client's own decoder, as it sees an answer body.
  feed(decodeBody(text, "application/json"));
  (void)parseIso8601(text);
  return 0;
}
