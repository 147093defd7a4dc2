#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/clock.h"
#include "core/async/task.h"

namespace kivaro {

// No answer could be had at all: connection refused or dropped, TLS, a time-out, too many
// redirects, a body over the size limit. (An answer with any status is not this.)
class HttpTransportError : public std::runtime_error {
 public:
  enum class Kind { connect, timeout, tooManyRedirects, bodyTooLarge, other, cancelled };
  HttpTransportError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute
  Headers headers;
  std::optional<std::string> body;  // sent with `contentType` when present
  std::string contentType = "application/json";
};

struct HttpResponse {
  int status = 0;
  std::string body;
  std::string contentType;  // media type only, e.g. "application/json"
  std::string finalUrl;     // after redirects
};

struct HttpClientOptions {
  Millis connectTimeout{10000};
  // Longest silence while waiting for the headers or for the next piece of the body.
  Millis receiveTimeout{20000};
  int maxRedirects = 5;
  // Bodies longer than this fail with bodyTooLarge instead of filling memory.
  size_t maxBodyBytes = 32u << 20;
  Headers defaultHeaders;
};

// Plain http only to the loopback (local builds and tests), https anywhere; nothing else.
bool allowedHttpTarget(std::string_view url);
// "scheme://host:port" of an absolute URL (the default port filled in); empty when unparsable.
std::string httpOrigin(std::string_view url);

// Bounds of one download beyond the client's own settings.
struct DownloadLimits {
  std::optional<Millis> silence{};    // longest silence; default: the client's receiveTimeout
  std::optional<Millis> total{};      // the whole exchange, however steadily data trickles in
  std::optional<int64_t> maxBytes{};  // a longer body fails with bodyTooLarge
};

// The one HTTP client (libsoup 3 on the GLib loop). Time-outs run on the injected clock.
class HttpClient {
 public:
  HttpClient(Clock& clock, HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends and reads the whole answer. Throws HttpTransportError when there is no answer.
  // `total` bounds the whole exchange, however steadily data trickles in.
  Task<HttpResponse> send(HttpRequest request, std::optional<Millis> total = std::nullopt);

  // Streams the body into a new file at `path`, created exclusively: a file or link already
  // there is an error, never written through. A download that fails or is abandoned removes
  // what it wrote. Progress gets (received, total or <= 0). A non-2xx status throws
  // HttpStatusError before the file is created.
  using Progress = std::function<void(int64_t received, int64_t total)>;
  Task<HttpResponse> download(HttpRequest request, std::string path, Progress progress,
                              DownloadLimits limits = {});

  // Abandons every connection (pending requests fail as cancelled).
  void close();

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Impl;
  Clock& clock_;
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// An answer outside 200–299 from download(): the status and the (small) body.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status, std::string body)
      : std::runtime_error("HTTP status " + std::to_string(status)),
        status_(status),
        body_(std::move(body)) {}
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

}  // namespace kivaro
