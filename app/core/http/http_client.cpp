/*
 * Sends HTTP requests through a libsoup session, with time limits on an injected clock, and
 * follows redirects by hand so each hop can be checked. send and download both call open, which
 * validates the address, sends the request and follows redirects until the headers of a final
 * answer arrive, leaving the message and body stream in an Exchange. They then read the body piece
 * by piece with readChunk. A Watchdog shared by these steps cancels the exchange's GCancellable
 * when a phase or the whole exchange runs too long, and throwTransport turns the resulting error
 * into an HttpTransportError whose kind reflects which bound fired.
 */
#include "core/http/http_client.h"

#include <glib/gstdio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cctype>

#include "core/async/gio_awaiter.h"
#include "core/async/gobject_ptr.h"

namespace kivaro {

std::string httpOrigin(std::string_view url) {
  const std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string scheme = g_uri_get_scheme(uri);
  for (char& c : scheme) c = g_ascii_tolower(c);
  const char* host = g_uri_get_host(uri);
  std::string lowerHost = host ? host : "";
  for (char& c : lowerHost) c = g_ascii_tolower(c);
  int port = g_uri_get_port(uri);
  if (port < 0) port = scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
  g_uri_unref(uri);
  return scheme + "://" + lowerHost + ":" + std::to_string(port);
}

// Plain http is for the loopback of local builds and tests only.
bool allowedHttpTarget(std::string_view url) {
  const std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  std::string scheme = g_uri_get_scheme(uri);
  for (char& c : scheme) c = g_ascii_tolower(c);
  const char* h = g_uri_get_host(uri);
  const std::string host = h ? h : "";
  g_uri_unref(uri);
  if (scheme == "https") return !host.empty();
  if (scheme != "http") return false;
  if (g_ascii_strcasecmp(host.c_str(), "localhost") == 0) return true;
  GInetAddress* address = g_inet_address_new_from_string(host.c_str());
  const bool loopback = address && g_inet_address_get_is_loopback(address);
  if (address) g_object_unref(address);
  return loopback;
}

struct HttpClient::Impl {
  SoupSession* session = nullptr;
  // Aborting first cancels any requests still in flight before the session reference is dropped.
  ~Impl() {
    if (session) {
      soup_session_abort(session);
      g_object_unref(session);
    }
  }
};

namespace {

using Kind = HttpTransportError::Kind;

// Bounds each phase of one exchange on the injected clock: connecting and writing the request,
// then every silence while waiting for the answer. Firing cancels the exchange.
class Watchdog {
 public:
  Watchdog(Clock& clock, GCancellable* cancellable) : clock_(clock), cancellable_(cancellable) {}
  // Each arm replaces the single phase timer, so only the latest phase bound is live, while total_
  // runs on its own.
  void arm(Millis limit, Kind kind) {
    timer_ = clock_.schedule(limit, [this, kind] {
      // The kind is recorded before cancelling so that throwTransport can report a time-out
      // instead of the bare cancellation GIO returns.
      fired_ = kind;
      g_cancellable_cancel(cancellable_);
    });
  }
  void disarm() { timer_.reset(); }
  // A bound on the whole exchange, besides the phase bounds.
  void armTotal(Millis limit) {
    total_ = clock_.schedule(limit, [this] {
      fired_ = Kind::timeout;
      g_cancellable_cancel(cancellable_);
    });
  }
  std::optional<Kind> fired() const { return fired_; }

 private:
  Clock& clock_;
  GCancellable* cancellable_;
  TimerHandle timer_, total_;
  std::optional<Kind> fired_;
};

std::string originOf(const std::string& url) {
  return httpOrigin(url);
}

bool allowedRedirectTarget(const std::string& url) {
  return allowedHttpTarget(url);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

[[noreturn]] void throwTransport(GError* error, const Watchdog& dog, const std::string& url) {
  std::string message = error ? error->message : "request failed";
  Kind kind = Kind::other;
  // A fired watchdog decides the kind and the message, because the GError it caused only says the
  // operation was cancelled.
  if (dog.fired()) {
    kind = *dog.fired();
    message = kind == Kind::timeout || kind == Kind::connect ? "timed out" : message;
    if (kind == Kind::connect) message = "connection timed out";
  } else if (error && error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED:
        kind = Kind::cancelled;
        break;
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        kind = Kind::connect;
        break;
      case G_IO_ERROR_TIMED_OUT:
        kind = Kind::timeout;
        break;
      default:
        break;
    }
  } else if (error && error->domain == G_RESOLVER_ERROR) {
    kind = Kind::connect;
  }
  if (error) g_error_free(error);
  // The URL carries no secrets (tokens travel in headers), so it may help the reader.
  throw HttpTransportError(kind, message + " (" + url + ")");
}

std::string mediaType(SoupMessage* msg) {
  const char* ct =
      soup_message_headers_get_content_type(soup_message_get_response_headers(msg), nullptr);
  return ct ? ct : "";
}

struct Exchange {
  GObjectPtr<SoupMessage> msg;
  GObjectPtr<GInputStream> stream;
  std::string url;
};

// A download's file until it is complete: a failed or abandoned one is closed and removed, so
// no part of an answer is left behind.
struct PendingFile {
  GFileOutputStream* stream;
  std::string path;
  bool committed = false;
  // Cancelling before closing makes the close skip a blocking flush; the stream still ends up
  // closed, and the partial file is then unlinked. The stream itself is owned elsewhere and is not
  // unreferenced here.
  ~PendingFile() {
    if (committed) return;
    GCancellable* discard = g_cancellable_new();
    g_cancellable_cancel(discard);
    g_output_stream_close(G_OUTPUT_STREAM(stream), discard, nullptr);
    g_object_unref(discard);
    g_unlink(path.c_str());
  }
};

// Trampoline from the signal to a std::function, which must outlive the handler connection.
void onWroteHeaders(SoupMessage*, gpointer data) {
  auto* arm = static_cast<std::function<void()>*>(data);
  (*arm)();
}

}  // namespace

HttpClient::HttpClient(Clock& clock, HttpClientOptions options)
    : clock_(clock), options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // libsoup's own time-outs run on real time; ours run on the injected clock instead.
  impl_->session = soup_session_new_with_options("timeout", 0u, "idle-timeout", 0u, nullptr);
}

HttpClient::~HttpClient() = default;

void HttpClient::close() {
  // Aborts whatever requests are in flight; the session itself stays until the client is
  // destroyed.
  if (impl_->session) soup_session_abort(impl_->session);
}

namespace {

// Sends one request, following at most `maxRedirects` redirects itself, and returns once the
// answer's headers are in. The watchdog keeps running for the body.
Task<void> open(SoupSession* session, const HttpClientOptions& options, HttpRequest request,
                Millis receiveTimeout, GCancellable* cancellable, Watchdog& dog, Exchange& out) {
  int redirects = 0;
  std::string url = request.url;
  // Checked here and not left to libsoup, which only complains in the log about a file: or
  // other address it cannot fetch.
  if (!allowedHttpTarget(url))
    throw HttpTransportError(Kind::other, "address without https refused (" + url + ")");
  for (;;) {
    // Each hop builds a fresh message with automatic redirects turned off, so every Location is
    // checked below before it is followed.
    GObjectPtr<SoupMessage> msg(soup_message_new(request.method.c_str(), url.c_str()));
    if (!msg.get()) throw HttpTransportError(Kind::other, "invalid URL: " + url);
    soup_message_add_flags(msg.get(), SOUP_MESSAGE_NO_REDIRECT);
    auto* headers = soup_message_get_request_headers(msg.get());
    // Defaults go first, and request headers replace any default of the same name.
    for (const auto& [name, value] : options.defaultHeaders)
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
    for (const auto& [name, value] : request.headers)
      soup_message_headers_replace(headers, name.c_str(), value.c_str());
    if (request.body) {
      GBytes* bytes = g_bytes_new(request.body->data(), request.body->size());
      soup_message_set_request_body_from_bytes(msg.get(), request.contentType.c_str(), bytes);
      g_bytes_unref(bytes);
    }
    // Once the request headers are written, the bound switches from connecting to waiting for the
    // answer. The std::function lives for this loop iteration, and the handler is disconnected
    // after the send completes.
    std::function<void()> connected = [&] { dog.arm(receiveTimeout, Kind::timeout); };
    gulong handler =
        g_signal_connect(msg.get(), "wrote-headers", G_CALLBACK(onWroteHeaders), &connected);
    // Each hop gets its own connect bound.
    dog.arm(options.connectTimeout, Kind::connect);
    auto res = co_await gioCall(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          soup_session_send_async(session, msg.get(), G_PRIORITY_DEFAULT, c, cb, d);
        },
        cancellable);
    g_signal_handler_disconnect(msg.get(), handler);
    GError* error = nullptr;
    GInputStream* stream = soup_session_send_finish(session, res, &error);
    if (!stream) throwTransport(error, dog, url);
    int status = static_cast<int>(soup_message_get_status(msg.get()));
    const char* location =
        soup_message_headers_get_one(soup_message_get_response_headers(msg.get()), "Location");
    // A redirect status without a Location header is returned as the final answer.
    if (isRedirect(status) && location) {
      g_object_unref(stream);
      // With maxRedirects 2, the third redirect throws.
      if (++redirects > options.maxRedirects) {
        dog.disarm();
        throw HttpTransportError(Kind::tooManyRedirects, "too many redirects (" + url + ")");
      }
      // Relative locations are resolved against the current hop's URL.
      gchar* next = g_uri_resolve_relative(url.c_str(), location, G_URI_FLAGS_NONE, nullptr);
      if (!next) throw HttpTransportError(Kind::other, "invalid redirect (" + url + ")");
      const std::string target = next;
      g_free(next);
      if (!allowedRedirectTarget(target)) {
        dog.disarm();
        throw HttpTransportError(Kind::other,
                                 "redirect to an address without https refused (" + url + ")");
      }
      const bool otherOrigin = originOf(target) != originOf(url);
      // What was typed into a form (an account number, an e-mail code) goes to the origin it
      // was meant for or nowhere.
      if (otherOrigin && request.body) {
        dog.disarm();
        throw HttpTransportError(
            Kind::other,
            "redirect to another origin refused for a request with a body (" + url + ")");
      }
      // Credentials are for the origin they were meant for, not wherever a redirect points.
      if (otherOrigin) {
        std::erase_if(request.headers, [](const auto& h) {
          return g_ascii_strcasecmp(h.first.c_str(), "Authorization") == 0;
        });
      }
      url = target;
      // 303 always turns into a GET without a body; 301 and 302 do so only for methods other than
      // GET and HEAD; 307 and 308 keep the method and the body.
      bool toGet = status == 303 || ((status == 301 || status == 302) && request.method != "GET" &&
                                     request.method != "HEAD");
      if (toGet) {
        request.method = "GET";
        request.body.reset();
      }
      continue;
    }
    // The receive bound now covers the wait for the first piece of the body.
    dog.arm(receiveTimeout, Kind::timeout);
    // The message gets its own reference because msg releases its reference at scope exit; the
    // stream's reference moves to out as it is.
    out.msg.p = SOUP_MESSAGE(g_object_ref(msg.get()));
    out.stream.p = stream;
    out.url = url;
    co_return;
  }
}

// Reads the next piece of the body; an empty result means the end.
Task<std::string> readChunk(GInputStream* stream, GCancellable* cancellable, const Watchdog& dog,
                            const std::string& url) {
  auto res = co_await gioCall(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_input_stream_read_bytes_async(stream, 65536, G_PRIORITY_DEFAULT, c, cb, d);
      },
      cancellable);
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(stream, res, &error);
  if (!bytes) throwTransport(error, dog, url);
  gsize n = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
  // data may be null for an empty read, so an empty string is built instead; n is zero then.
  std::string chunk(data ? data : "", n);
  g_bytes_unref(bytes);
  co_return chunk;
}

}  // namespace

Task<HttpResponse> HttpClient::send(HttpRequest request, std::optional<Millis> total) {
  // Held until the task ends, covering the whole exchange.
  TimerHandle onTheWire = clock_.hold();
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  Watchdog dog(clock_, cancellable.get());
  // The total bound, when given, runs alongside the phase bounds from before connecting until the
  // end.
  if (total) dog.armTotal(*total);
  Exchange ex;
  co_await open(impl_->session, options_, std::move(request), options_.receiveTimeout,
                cancellable.get(), dog, ex);
  HttpResponse response;
  response.status = static_cast<int>(soup_message_get_status(ex.msg.get()));
  response.contentType = mediaType(ex.msg.get());
  response.finalUrl = ex.url;
  for (;;) {
    std::string chunk = co_await readChunk(ex.stream.get(), cancellable.get(), dog, ex.url);
    if (chunk.empty()) break;
    // The limit is checked before appending: with maxBodyBytes 100 and 90 bytes kept, a 20-byte
    // piece throws.
    if (response.body.size() + chunk.size() > options_.maxBodyBytes) {
      dog.disarm();
      g_cancellable_cancel(cancellable.get());
      throw HttpTransportError(Kind::bodyTooLarge, "answer too large (" + ex.url + ")");
    }
    response.body += chunk;
    // Re-armed after every piece, so the receive bound limits each silence rather than the whole
    // body.
    dog.arm(options_.receiveTimeout, Kind::timeout);
  }
  dog.disarm();
  co_return response;
}

Task<HttpResponse> HttpClient::download(HttpRequest request, std::string path, Progress progress,
                                        DownloadLimits limits) {
  // limits.silence, when given, replaces receiveTimeout as the receive bound for this download.
  Millis limit = limits.silence.value_or(options_.receiveTimeout);
  TimerHandle onTheWire = clock_.hold();
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  Watchdog dog(clock_, cancellable.get());
  if (limits.total) dog.armTotal(*limits.total);
  Exchange ex;
  co_await open(impl_->session, options_, std::move(request), limit, cancellable.get(), dog, ex);
  HttpResponse response;
  response.status = static_cast<int>(soup_message_get_status(ex.msg.get()));
  response.contentType = mediaType(ex.msg.get());
  response.finalUrl = ex.url;
  // An answer outside 2xx is read for its error text. The loop stops once more than 65536 bytes
  // are kept, so at most 65536 bytes plus one 65536-byte piece, 131072 bytes, reach
  // HttpStatusError.
  if (response.status < 200 || response.status > 299) {
    std::string body;
    for (;;) {
      std::string chunk = co_await readChunk(ex.stream.get(), cancellable.get(), dog, ex.url);
      if (chunk.empty() || body.size() > 65536) break;
      body += chunk;
    }
    dog.disarm();
    throw HttpStatusError(response.status, body);
  }
  // The announced length feeds the early size check, the progress total and the completeness check
  // after the body.
  int64_t total =
      soup_message_headers_get_content_length(soup_message_get_response_headers(ex.msg.get()));
  auto tooLarge = [&] {
    dog.disarm();
    g_cancellable_cancel(cancellable.get());
    return HttpTransportError(Kind::bodyTooLarge, "answer too large (" + ex.url + ")");
  };
  // A too-large announced length fails before any file is created.
  if (limits.maxBytes && total > *limits.maxBytes) throw tooLarge();
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  auto res = co_await gioCall(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        // G_FILE_CREATE_NONE creates a new file and fails if one already exists, so an existing
        // file at path ends the download with an error instead of being overwritten.
        g_file_create_async(file.get(), G_FILE_CREATE_NONE, G_PRIORITY_DEFAULT, c, cb, d);
      },
      cancellable.get());
  GError* error = nullptr;
  GObjectPtr<GFileOutputStream> output(g_file_create_finish(file.get(), res, &error));
  if (!output.get()) throwTransport(error, dog, ex.url);
  // Declared after output, so it is destroyed first and closes a stream that is still referenced;
  // any exception from here on leaves no file.
  PendingFile pending{output.get(), path};
  int64_t received = 0;
  if (progress) progress(0, total);
  for (;;) {
    std::string chunk = co_await readChunk(ex.stream.get(), cancellable.get(), dog, ex.url);
    if (chunk.empty()) break;
    // Disarmed while checking and writing, so a slow disk does not count as network silence; the
    // total bound keeps running.
    dog.disarm();
    // maxBytes also covers the streamed bytes, for answers that announce no length or that send
    // more than they announced.
    if (limits.maxBytes && received + static_cast<int64_t>(chunk.size()) > *limits.maxBytes)
      throw tooLarge();
    auto wres = co_await gioCall(
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
          g_output_stream_write_all_async(G_OUTPUT_STREAM(output.get()), chunk.data(), chunk.size(),
                                          G_PRIORITY_DEFAULT, c, cb, d);
        },
        cancellable.get());
    if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(output.get()), wres, nullptr, &error))
      throwTransport(error, dog, ex.url);
    received += static_cast<int64_t>(chunk.size());
    if (progress) progress(received, total);
    dog.arm(limit, Kind::timeout);
  }
  dog.disarm();
  // A connection the server closes early ends the body like a complete one: only the announced
  // length tells a cut download from a whole one.
  const bool announced =
      soup_message_headers_get_encoding(soup_message_get_response_headers(ex.msg.get())) ==
      SOUP_ENCODING_CONTENT_LENGTH;
  // With Content-Length 1000 and only 600 bytes received, this throws and the partial file is
  // removed.
  if (announced && received != total)
    throw HttpTransportError(Kind::other, "download cut short: " + std::to_string(received) +
                                              " of " + std::to_string(total) + " bytes (" + ex.url +
                                              ")");
  auto cres = co_await gioCall(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        g_output_stream_close_async(G_OUTPUT_STREAM(output.get()), G_PRIORITY_DEFAULT, c, cb, d);
      },
      cancellable.get());
  if (!g_output_stream_close_finish(G_OUTPUT_STREAM(output.get()), cres, &error))
    throwTransport(error, dog, ex.url);
  // Set only after a successful close, so the file survives only when it is complete.
  pending.committed = true;
  co_return response;
}

}  // namespace kivaro
