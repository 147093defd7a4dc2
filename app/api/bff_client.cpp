/*
 * Implements the backend client's credential handling and its request path. Credentials are kept
 * in two places. The members token_, accountNumber_ and deviceId_ are what _authed() turns into
 * headers. The keyring holds the same values under the three key constants, so loadToken has to
 * run before authed calls if a stored session is to be used. Every call escapes its query,
 * resolves the target against baseUrl_, sends it through the one HttpClient and gets back a status
 * plus a decoded body. Each operation then maps the statuses it knows to typed exceptions and
 * hands the rest to _fail.
 */
#include "api/bff_client.h"

#include <glib.h>

#include "api/error_body.h"
#include "api/models_access.h"
#include "core/log.h"
#include "core/random.h"

namespace kivaro {

namespace {

// Settings given to the one HttpClient: 10 s to connect, 20 s to receive, at most 5 redirects, and
// JSON asked for by default.
HttpClientOptions transportSettings() {
  HttpClientOptions o;
  o.connectTimeout = Millis(10000);
  o.receiveTimeout = Millis(20000);
  o.maxRedirects = 5;
  o.defaultHeaders = {{"Accept", "application/json"}};
  return o;
}

// Removes whitespace (Unicode white space when the text is UTF-8) and "-".
std::string cleanAccountNumber(const std::string& typed) {
  std::string out;
  // Bytes that are not valid UTF-8 are filtered byte by byte with ASCII rules only, so non-ASCII
  // bytes pass unchanged; g_utf8_next_char below assumes valid text.
  if (!g_utf8_validate(typed.data(), gssize(typed.size()), nullptr)) {
    for (char c : typed)
      if (!g_ascii_isspace(c) && c != '-') out += c;
    return out;
  }
  // Walks one character at a time and copies each kept character's whole byte sequence; e.g. "12
  // 34-56" becomes "123456".
  for (const char* p = typed.data(); p < typed.data() + typed.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == '-' || g_unichar_isspace(c) || c == 0xFEFF) continue;
    out.append(p, g_utf8_next_char(p) - p);
  }
  return out;
}

}  // namespace

// Credentials start empty; loadToken fills them from the keyring.
BffClient::BffClient(Clock& clock, std::shared_ptr<KeyringStore> keyring, std::string baseUrl)
    : http_(std::make_unique<HttpClient>(clock, transportSettings())),
      keyring_(std::move(keyring)),
      baseUrl_(std::move(baseUrl)) {}

BffClient::~BffClient() = default;

const HttpClientOptions& BffClient::httpOptions() const {
  return http_->options();
}

void BffClient::close() {
  http_->close();
}

// ---------------------------------------------------------------------------------------------
// Credentials

Task<void> BffClient::loadToken() {
  // The token is read before the number. A keyring failure on either is rethrown as
  // SecureStorageUnavailableException carrying the keyring's code, and the device id is then not
  // attempted.
  try {
    token_ = co_await keyring_->read(kTokenKey);
    accountNumber_ = co_await keyring_->read(kAccountNumberKey);
  } catch (const KeyringError& e) {
    throw SecureStorageUnavailableException(e.code());
  }
  // This step sits outside the try because _ensureDeviceId swallows its own failures, so it never
  // throws to the caller.
  co_await _ensureDeviceId();
}

// The member is cleared before the removal is awaited, so even if removal fails, no later request
// carries the token.
Task<void> BffClient::clearToken() {
  token_.reset();
  co_await keyring_->remove(kTokenKey);
}

Task<void> BffClient::clearIdentity() {
  co_await clearToken();
  accountNumber_.reset();
  co_await keyring_->remove(kAccountNumberKey);
}

// Member first, then keyring: a failed write leaves the token in use for this session but not
// stored.
Task<void> BffClient::_setToken(std::string token) {
  token_ = token;
  co_await keyring_->write(kTokenKey, std::move(token));
}

Task<void> BffClient::_setAccountNumber(std::string number) {
  accountNumber_ = number;
  co_await keyring_->write(kAccountNumberKey, std::move(number));
}

// Memoised: once deviceId_ is set, later calls return it without touching the keyring.
Task<std::optional<std::string>> BffClient::_ensureDeviceId() {
  if (deviceId_) co_return deviceId_;
  try {
    auto stored = co_await keyring_->read(kDeviceIdKey);
    // An empty text identifies nothing; replace it like a missing one.
    if (stored && !stored->empty()) {
      deviceId_ = std::move(stored);
      co_return deviceId_;
    }
    // A new id is written before it is held. A failing write therefore leaves deviceId_ empty, and
    // the next call generates again instead of using an id the keyring lacks.
    std::string id = newDeviceId();
    co_await keyring_->write(kDeviceIdKey, id);
    deviceId_ = std::move(id);
    co_return deviceId_;
  } catch (...) {
    logSwallowed("reading or storing the device id");
    // Requests then go out without "X-Device-Id"; the next call tries again.
    deviceId_.reset();
  }
  co_return std::nullopt;
}

std::string BffClient::newDeviceId() {
  // The cuts below form groups of 8, 4, 4 and 4 digits; the last group takes the rest.
  std::string hex = randomHex(16);
  // Version 4 and the variant "10": the 13th digit is 4, the 17th one of 8, 9, a, b.
  hex[12] = '4';
  // Keeps the low two bits of the drawn digit and picks from "89ab". E.g. a drawn 'e' (14) gives
  // 14 & 3 = 2, so 'a'.
  hex[16] = "89ab"[g_ascii_xdigit_value(hex[16]) & 3];
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

// ---------------------------------------------------------------------------------------------
// Transport

Headers BffClient::_authed() const {
  Headers h;
  // Headers reflect the state at send time, so a request built after clearToken goes out without
  // Authorization.
  if (token_) h.emplace_back("Authorization", "Bearer " + *token_);
  if (deviceId_) h.emplace_back("X-Device-Id", *deviceId_);
  return h;
}

std::string BffClient::absoluteUrl(std::string_view pathOrUrl) const {
  std::string ref(pathOrUrl);
  // An embedded NUL is refused up front because the C-string call below would see only the prefix
  // before it.
  if (ref.find('\0') != std::string::npos) throw std::invalid_argument("not a URI reference");
  GError* error = nullptr;
  // ENCODED keeps percent-escapes as they are: "%2F" must not turn into a path separator.
  gchar* resolved =
      g_uri_resolve_relative(baseUrl_.c_str(), ref.c_str(), G_URI_FLAGS_ENCODED, &error);
  // GLib reports an unparseable reference as a null result plus an error; the error is freed and
  // only the fixed message is thrown.
  if (!resolved) {
    g_clear_error(&error);
    throw std::invalid_argument("not a URI reference");
  }
  std::string out(resolved);
  g_free(resolved);
  return out;
}

std::string BffClient::serviceUrl(std::string_view pathOrUrl) const {
  std::string url = absoluteUrl(pathOrUrl);
  if (!allowedHttpTarget(url) || httpOrigin(url) != httpOrigin(baseUrl_))
    throw std::invalid_argument("address outside the service refused: " + url);
  return url;
}

// Unreserved characters stay, everything else is percent-encoded (NUL included).
std::string BffClient::escapeComponent(std::string_view text) {
  // With no extra reserved characters allowed, only the unreserved set stays as is, so "a b&c"
  // becomes "a%20b%26c".
  char* escaped =
      g_uri_escape_bytes(reinterpret_cast<const guint8*>(text.data()), text.size(), nullptr);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

int BffClient::_retryAfter(const Json& body) {
  return retryAfterSeconds(body);
}

// The body is ignored; each 409 passed here becomes a plain DeviceNotRegisteredException.
DeviceNotRegisteredException BffClient::_conflict(const Json&) {
  return {};
}

Task<BffClient::Reply> BffClient::_send(std::string method, std::string path, Query query,
                                        std::optional<Json> body, bool authed) {
  std::string target = std::move(path);
  // Keys and values are escaped one by one in the given order. E.g. {{"location","de 1"}} on
  // "/api/subscription" gives "/api/subscription?location=de%201".
  for (size_t i = 0; i < query.size(); ++i) {
    target += i == 0 ? '?' : '&';
    target += escapeComponent(query[i].first) + "=" + escapeComponent(query[i].second);
  }
  HttpRequest request;
  request.method = std::move(method);
  // A target that absoluteUrl cannot resolve throws std::invalid_argument before anything is sent.
  request.url = absoluteUrl(target);
  if (authed) request.headers = _authed();
  // User input may hold invalid UTF-8; it is sent with replacement characters, not thrown on.
  if (body) request.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  HttpResponse response = co_await http_->send(std::move(request));
  // The body is decoded by its content type: the JSON value when it is JSON and parses, otherwise
  // the raw text as a JSON string.
  co_return Reply{response.status, decodeBody(response.body, response.contentType)};
}

// Moves the body into the exception, so the Reply must not be used afterwards. Being noreturn lets
// operations fall off their end after calling it.
void BffClient::_fail(Reply& reply) {
  throw HttpFailure(reply.status, std::move(reply.body));
}

// ---------------------------------------------------------------------------------------------
// Account calls

Task<Me> BffClient::loginAccount(std::string typed) {
  // The cleaned number is the one sent and the one stored, not the text as typed.
  std::string number = cleanAccountNumber(typed);
  Json body = Json::object();
  body["accountNumber"] = number;
  Reply r = co_await _send("POST", "/api/auth/account", {}, std::move(body), false);
  // 400 and 429 are mapped to typed refusals before any other non-2xx status goes to _fail.
  if (r.status == 400) throw InvalidAccountNumberException();
  if (r.status == 429) throw ThrottledException(_retryAfter(r.body));
  if (!r.ok()) _fail(r);
  // The whole answer is checked before anything is stored.
  std::string token = detail::bearerToken(r.body, "token");
  Me me = Me::fromJson(detail::requiredObject(r.body, "me"));
  co_await _setToken(std::move(token));
  // If storing the number fails, the token is already held and stored while the number is not.
  co_await _setAccountNumber(std::move(number));
  co_return me;
}

Task<Me> BffClient::me() {
  // Sent with credentials; fromJson throws ParseError when the body is not an object.
  Reply r = co_await _send("GET", "/api/me", {}, std::nullopt, true);
  if (!r.ok()) _fail(r);
  co_return Me::fromJson(r.body);
}

Task<void> BffClient::registerDevice() {
  // Without a device id there is nothing to register, so the call returns quietly instead of
  // failing.
  auto id = co_await _ensureDeviceId();
  if (!id) co_return;
  Json body = Json::object();
  body["deviceId"] = *id;
  Reply r = co_await _send("POST", "/api/devices", {}, std::move(body), true);
  if (r.status == 409) throw DeviceLimitReachedException();
  if (r.status == 403) throw AccountDisabledException();
  if (r.status == 429) throw ThrottledException(_retryAfter(r.body));
  if (!r.ok()) _fail(r);
}

}  // namespace kivaro
