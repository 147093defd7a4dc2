// HTTP(S) for zsync2: whole small files and byte ranges of the target, over libsoup with the
// system's certificate store (or a given one), bounded redirects, sizes and time-outs.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

typedef struct _SoupSession SoupSession;

namespace zsync2 {

struct HttpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ByteRange {
  std::uint64_t start, end;  // [start, end)
};

class Http {
 public:
  static constexpr int kMaxRedirects = 5;
  static constexpr unsigned kTimeoutSeconds = 30;

  // caFile: PEM certificates to trust instead of the system's; empty for the system's.
  explicit Http(const std::string& caFile);
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // The body of url, at most maxBytes; `finalUrl` is where it came from after redirects.
  std::string get(const std::string& url, std::size_t maxBytes, std::string* finalUrl);

  // Asks for the ranges of the file at url (whose length is `total`) in one request and hands
  // every piece received to sink(offset, data, size). Answers false when the server ignored the
  // ranges and sent the whole file instead: then sink got all of it, from offset 0.
  using Sink = std::function<void(std::uint64_t, const char*, std::size_t)>;
  bool getRanges(const std::string& url, const std::vector<ByteRange>& ranges, std::uint64_t total,
                 const Sink& sink);

  std::uint64_t bytesReceived() const { return received_; }
  int requests() const { return requests_; }

 private:
  struct Message;
  Message send(const std::string& url, const std::string& range);

  SoupSession* session_;
  std::uint64_t received_ = 0;
  int requests_ = 0;
};

// url resolved against base; only http and https, and never from https down to http.
std::string resolveUrl(const std::string& base, const std::string& url);

}  // namespace zsync2
