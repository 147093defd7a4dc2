/*
 * Wraps one libsoup session for GET requests, following each redirect by hand through resolveUrl
 * so every hop stays http or https and never drops from https. send issues one request and hands
 * back the open body; get and getRanges read it through drain, which bounds its size, throws on a
 * stalled transfer and adds every byte read to received_. getRanges takes a whole-file answer, a
 * single range or a multipart/byteranges answer, and passes range data to the sink at its file
 * offset only after checking it lies within a range asked for.
 */
#include "http.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <memory>

namespace zsync2 {
namespace {

// Drops one GObject reference with g_object_unref, so a Ref<T> is released on every way out,
// throws included.
template <typename T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

// Appends the GError's message when there is one, frees the error, then throws; callers pass
// whatever error a GLib call filled in, or null.
[[noreturn]] void fail(const std::string& what, GError* error) {
  std::string text = what;
  if (error) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  throw HttpError(text);
}

std::string scheme(const std::string& url) {
  char* s = g_uri_parse_scheme(url.c_str());
  std::string out = s ? s : "";
  g_free(s);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// A server that trickles a byte now and then never trips the per-read time-out: below this
// rate over a whole window the transfer counts as stalled.
constexpr gint64 kStallWindowUs = 60 * G_USEC_PER_SEC;
constexpr std::uint64_t kStallBytes = 1024;

// Reads up to `limit` bytes; more than that is an error.
template <typename F>
void drain(GInputStream* in, std::uint64_t limit, std::uint64_t& received, F&& piece) {
  // Reads 64 KiB chunks until end of stream; each chunk is added to received, the caller's running
  // total, before the bound is checked, so bytes of a refused answer still count.
  std::vector<char> buf(1 << 16);
  std::uint64_t got = 0, windowBytes = 0;
  gint64 windowStart = g_get_monotonic_time();
  for (;;) {
    GError* error = nullptr;
    gssize n = g_input_stream_read(in, buf.data(), buf.size(), nullptr, &error);
    if (n < 0) fail("transfer failed", error);
    if (n == 0) return;
    got += static_cast<std::uint64_t>(n);
    received += static_cast<std::uint64_t>(n);
    windowBytes += static_cast<std::uint64_t>(n);
    // The rate is checked only when a read returns: 500 bytes in the 60 seconds since windowStart
    // throws, while 2000 bytes opens a new window.
    if (g_get_monotonic_time() - windowStart >= kStallWindowUs) {
      if (windowBytes < kStallBytes) throw HttpError("the transfer stalled");
      windowStart = g_get_monotonic_time();
      windowBytes = 0;
    }
    // The chunk that crosses the limit is never handed on, so piece sees at most limit bytes.
    if (got > limit) throw HttpError("the server sent more than was asked for");
    piece(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string resolveUrl(const std::string& base, const std::string& url) {
  GError* error = nullptr;
  char* resolved = g_uri_resolve_relative(base.c_str(), url.c_str(), G_URI_FLAGS_NONE, &error);
  if (!resolved) fail("bad URL \"" + url + "\"", error);
  std::string out = resolved;
  g_free(resolved);
  std::string to = scheme(out), from = scheme(base);
  if (to != "http" && to != "https") throw HttpError("only http and https URLs: " + out);
  if (from == "https" && to != "https") throw HttpError("refusing to leave https for " + out);
  return out;
}

// The answer to one request: msg holds the status and headers, body the unread response stream,
// both released when the Message goes.
struct Http::Message {
  Ref<SoupMessage> msg;
  Ref<GInputStream> body;
  std::string url;  // after redirects
};

// Request and idle time-outs are both kTimeoutSeconds.
Http::Http(const std::string& caFile) {
  session_ = soup_session_new_with_options("timeout", kTimeoutSeconds, "idle-timeout",
                                           kTimeoutSeconds, "user-agent", "zsync2", nullptr);
  // Ranges are byte offsets into the file itself, never into a compressed transfer.
  soup_session_remove_feature_by_type(session_, SOUP_TYPE_CONTENT_DECODER);
  if (!caFile.empty()) {
    GError* error = nullptr;
    GTlsDatabase* db = g_tls_file_database_new(caFile.c_str(), &error);
    if (!db) {
      // A throwing constructor runs no destructor, so the session is released here.
      g_object_unref(session_);
      fail("cannot read " + caFile, error);
    }
    // The session takes its own reference to the database, so the local one is dropped.
    g_object_set(session_, "tls-database", db, nullptr);
    g_object_unref(db);
  }
}

Http::~Http() {
  g_object_unref(session_);
}

// libsoup follows no redirect (NO_REDIRECT); this loop does, so each Location passes resolveUrl,
// and any Range header is sent again on every hop.
Http::Message Http::send(const std::string& start, const std::string& range) {
  std::string url = start;
  for (int hop = 0;; ++hop) {
    Ref<SoupMessage> msg(soup_message_new("GET", url.c_str()));
    if (!msg) throw HttpError("bad URL " + url);
    soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);
    if (!range.empty())
      soup_message_headers_replace(soup_message_get_request_headers(msg.get()), "Range",
                                   range.c_str());
    GError* error = nullptr;
    // Counts every request, redirect hops included.
    ++requests_;
    Ref<GInputStream> body(soup_session_send(session_, msg.get(), nullptr, &error));
    if (!body) fail("cannot fetch " + url, error);
    guint status = soup_message_get_status(msg.get());
    if (SOUP_STATUS_IS_REDIRECTION(status)) {
      const char* location =
          soup_message_headers_get_one(soup_message_get_response_headers(msg.get()), "Location");
      if (!location) throw HttpError("redirect without a location from " + url);
      // hop counts redirects already followed: one seen at hop 5 throws, so at most 5 are followed
      // and 6 requests sent.
      if (hop >= kMaxRedirects) throw HttpError("too many redirects from " + start);
      url = resolveUrl(url, location);
      continue;
    }
    // Only 200 and 206 pass; which of the two fits is for the caller to check.
    if (status != SOUP_STATUS_OK && status != SOUP_STATUS_PARTIAL_CONTENT)
      throw HttpError(url + " answered " + std::to_string(status));
    const char* encoding = soup_message_headers_get_one(
        soup_message_get_response_headers(msg.get()), "Content-Encoding");
    // Any encoding but identity means the body bytes are not the file's bytes, so offsets into it
    // would be wrong.
    if (encoding && g_ascii_strcasecmp(encoding, "identity") != 0)
      throw HttpError(url + " sent an encoded body");
    return {std::move(msg), std::move(body), url};
  }
}

std::string Http::get(const std::string& url, std::size_t maxBytes, std::string* finalUrl) {
  Message m = send(url, "");
  // No range was asked for, so a 206 is refused too; the body is read whole, bounded by maxBytes.
  if (soup_message_get_status(m.msg.get()) != SOUP_STATUS_OK)
    throw HttpError(url + " sent a part where the whole was asked for");
  std::string out;
  drain(m.body.get(), maxBytes, received_, [&](const char* p, std::size_t n) { out.append(p, n); });
  if (finalUrl) *finalUrl = m.url;
  return out;
}

bool Http::getRanges(const std::string& url, const std::vector<ByteRange>& ranges,
                     std::uint64_t total, const Sink& sink) {
  // Ranges are half-open, the header inclusive: {0,256} and {1024,1536} become
  // "bytes=0-255,1024-1535".
  std::string header = "bytes=";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i) header += ',';
    header += std::to_string(ranges[i].start) + '-' + std::to_string(ranges[i].end - 1);
  }
  Message m = send(url, header);
  SoupMessageHeaders* headers = soup_message_get_response_headers(m.msg.get());

  // 200 means the server ignored Range: the whole body goes to the sink from offset 0 and must be
  // exactly total bytes.
  if (soup_message_get_status(m.msg.get()) == SOUP_STATUS_OK) {
    goffset length = soup_message_headers_get_content_length(headers);
    // A Content-Length of zero or less is not compared; drain and the final count still hold the
    // body to total.
    if (length > 0 && static_cast<std::uint64_t>(length) != total)
      throw HttpError(url + " is not the file the control file describes");
    std::uint64_t at = 0;
    drain(m.body.get(), total, received_, [&](const char* p, std::size_t n) {
      sink(at, p, n);
      at += n;
    });
    if (at != total) throw HttpError(url + " ended early");
    return false;
  }

  // Every part must lie inside one of the ranges asked for and arrive whole.
  auto receivePart = [&](GInputStream* in, SoupMessageHeaders* partHeaders) {
    goffset first = 0, last = 0, length = 0;
    if (!soup_message_headers_get_content_range(partHeaders, &first, &last, &length))
      throw HttpError(url + " sent a part without a range");
    // A total length in Content-Range, when given as non-negative, must equal total, or the part
    // comes from some other file.
    if (first < 0 || last < first || (length >= 0 && static_cast<std::uint64_t>(length) != total))
      throw HttpError(url + " sent a bad range");
    std::uint64_t start = static_cast<std::uint64_t>(first),
                  end = static_cast<std::uint64_t>(last) + 1;
    // A part must fit inside one requested range, not merely overlap it: with [1024,1536) asked,
    // part 1100-1199 is taken and 1500-1599 is not.
    bool asked = std::any_of(ranges.begin(), ranges.end(),
                             [&](const ByteRange& r) { return start >= r.start && end <= r.end; });
    if (!asked) throw HttpError(url + " sent a range that was not asked for");
    std::uint64_t at = start;
    drain(in, end - start, received_, [&](const char* p, std::size_t n) {
      sink(at, p, n);
      at += n;
    });
    // A part shorter than its Content-Range throws; drain has already refused a longer one.
    if (at != end) throw HttpError(url + " cut a range short");
  };

  GHashTable* params = nullptr;
  const char* type = soup_message_headers_get_content_type(headers, &params);
  // Content-Type parameters are unused, so their table is freed at once.
  if (params) g_hash_table_destroy(params);
  // Without multipart/byteranges the answer is one range, whose Content-Range is in the main
  // headers.
  if (!type || g_ascii_strcasecmp(type, "multipart/byteranges") != 0) {
    receivePart(m.body.get(), headers);
    return true;
  }
  Ref<SoupMultipartInputStream> multipart(
      soup_multipart_input_stream_new(m.msg.get(), m.body.get()));
  for (std::size_t parts = 0;; ++parts) {
    GError* error = nullptr;
    // next_part gives null without an error after the last part, and null with an error for a
    // malformed multipart body.
    Ref<GInputStream> part(soup_multipart_input_stream_next_part(multipart.get(), nullptr, &error));
    if (!part) {
      if (error) fail("bad multipart answer from " + url, error);
      break;
    }
    // At most one part per range asked: with two ranges asked, a third part throws.
    if (parts >= ranges.size()) throw HttpError(url + " sent more parts than were asked for");
    // Headers of the part just opened, not of the whole answer.
    receivePart(part.get(), soup_multipart_input_stream_get_headers(multipart.get()));
  }
  return true;
}

}  // namespace zsync2
