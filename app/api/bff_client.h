#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/bff_client_errors.h"
#include "api/models.h"
#include "core/async/clock.h"
#include "core/async/task.h"
#include "core/config.h"
#include "core/http/http_client.h"
#include "core/json.h"
#include "platform/keyring_store.h"

namespace kivaro {

struct AccountCreated {
  std::string accountNumber;
  Me me;
};

struct RedeemOutcome {
  int months = 0;
  Me me;
};

// The one backend client and the only holder of the credentials. Operations run on the loop and
// may interleave at their awaits; the object must outlive every operation started on it.
//
// Failures: the typed refusals of bff_client_errors.h for the statuses each operation maps;
// HttpFailure for any other status; HttpTransportError when no answer came; ParseError for an
// answer that does not fit its record; KeyringError when storing a credential fails.
class BffClient {
 public:
  static constexpr const char* kTokenKey = "kivaro_session";
  static constexpr const char* kAccountNumberKey = "kivaro_account_number";
  static constexpr const char* kDeviceIdKey = "kivaro_device_id";

  BffClient(Clock& clock, std::shared_ptr<KeyringStore> keyring,
            std::string baseUrl = std::string(AppConfig::bffBaseUrl));
  ~BffClient();
  BffClient(const BffClient&) = delete;
  BffClient& operator=(const BffClient&) = delete;

  const std::optional<std::string>& token() const { return token_; }
  const std::optional<std::string>& accountNumber() const { return accountNumber_; }
  const std::optional<std::string>& deviceId() const { return deviceId_; }
  const std::string& baseUrl() const { return baseUrl_; }
  const HttpClientOptions& httpOptions() const;

  // --- credentials ---
  // Reads token and number (SecureStorageUnavailableException on a keyring failure), then
  // settles the device id, whose failures never surface.
  Task<void> loadToken();
  Task<void> clearToken();
  // clearToken, then forgets the account number. The device id stays.
  Task<void> clearIdentity();
  Task<void> _setToken(std::string token);
  Task<void> _setAccountNumber(std::string number);
  // The held id, else the stored one, else a new stored one; none when the keyring fails.
  Task<std::optional<std::string>> _ensureDeviceId();
  // A random version-4 UUID from getrandom(2), lower case.
  static std::string newDeviceId();

  // --- transport helpers ---
  // "Authorization" while a token is held and "X-Device-Id" while an id is held.
  Headers _authed() const;
  // Standard URI reference resolution against the base URL.
  std::string absoluteUrl(std::string_view pathOrUrl) const;
  // absoluteUrl, for an address the backend handed out to be fetched: it must lie on the
  // service's own origin, over https (plain http only for a loopback origin). Throws
  // std::invalid_argument otherwise.
  std::string serviceUrl(std::string_view pathOrUrl) const;
  static int _retryAfter(const Json& body);
  static DeviceNotRegisteredException _conflict(const Json& body);

  // --- account calls ---
  Task<Me> loginAccount(std::string accountNumber);
  Task<Me> me();
  Task<void> registerDevice();

  // --- other endpoints ---
  Task<AccountCreated> createAccount();
  Task<DevicesResponse> listDevices();
  Task<void> revokeDevice(std::string id);
  Task<std::vector<ServerInfo>> servers();
  // The sing-box configuration, a JSON object, unchanged.
  Task<Json> subscription(bool adblock, std::optional<std::string> location);
  Task<OtpStart> linkEmailStart(std::string email);
  Task<void> linkEmailVerify(std::string code, std::string requestId);
  Task<void> unlinkEmail();
  Task<OtpStart> recoveryStart(std::string email);
  // The recovered account number; nothing is stored.
  Task<std::string> recoveryVerify(std::string code, std::string requestId);
  Task<RedeemOutcome> redeem(std::string code);
  Task<FreePlanStart> startFreePlan();
  Task<void> deleteAccount();
  // None when the backend has no release for the platform (404).
  Task<std::optional<AppUpdateInfo>> latestAppUpdate(std::string platform = "android",
                                                     std::optional<std::string> arch = {},
                                                     std::optional<std::string> abi = {});
  // Streams the release file into a new file at `savePath` (see HttpClient::download); the
  // silence allowed defaults to two minutes.
  Task<void> downloadAppUpdate(std::string path, std::string savePath,
                               HttpClient::Progress progress, DownloadLimits limits = {});

  // Abandons every request in flight (they fail as cancelled).
  void close();

 private:
  struct Reply {
    int status = 0;
    Json body;
    bool ok() const { return status >= 200 && status < 300; }
  };
  using Query = std::vector<std::pair<std::string, std::string>>;

  Task<Reply> _send(std::string method, std::string path, Query query, std::optional<Json> body,
                    bool authed);
  [[noreturn]] static void _fail(Reply& reply);
  // Percent-encodes all but the unreserved characters.
  static std::string escapeComponent(std::string_view text);

  std::unique_ptr<HttpClient> http_;
  std::shared_ptr<KeyringStore> keyring_;
  std::string baseUrl_;
  std::optional<std::string> token_;
  std::optional<std::string> accountNumber_;
  std::optional<std::string> deviceId_;
};

}  // namespace kivaro
