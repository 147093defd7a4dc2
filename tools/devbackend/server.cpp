/*
 * Runs the test backend on libsoup and turns each incoming message into a Request, refusing bodies
 * over 64 KiB while they are still arriving. onStarted attaches size watchers to each message
 * before its body is read. onRequest then answers oversized bodies with 413 and hands control
 * paths to Control. Other requests go through Control's faults and holds before respond, which
 * serves through handleService, streams a file in paced steps, cuts the connection, hangs or
 * delays. Paused messages are kept alive by heap records (Delayed, Waiting, Paced) that are freed
 * on libsoup's "finished" signal, on release or on timeout. Control is the shared state they all
 * report to.
 */
#include "server.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace devbackend {
namespace {

// Bodies of the protocol are small; anything bigger is refused without keeping it.
constexpr goffset kMaxBody = 64 * 1024;
// Keys for data stored on each message: a flag set once its body has been refused, and a running
// byte count kept as a pointer-sized integer.
constexpr const char* kTooLarge = "devbackend-too-large";
constexpr const char* kReceived = "devbackend-received";

// Marks the message so toRequest and onRequest see the refusal, then stops keeping incoming chunks
// and drops those already kept, so an oversized body never sits in memory.
void refuseBody(SoupServerMessage* msg) {
  g_object_set_data(G_OBJECT(msg), kTooLarge, GINT_TO_POINTER(1));
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  soup_message_body_set_accumulate(body, FALSE);
  soup_message_body_truncate(body);
}

// Refuses early when a declared Content-Length is over the limit, before any body byte arrives;
// chunked bodies or bodies with no declared length are caught by onGotChunk instead.
void onGotHeaders(SoupServerMessage* msg, gpointer) {
  SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
  if (soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(h) > kMaxBody)
    refuseBody(msg);
}

// Counts received bytes per message, since a chunked body declares no length. For example, chunks
// of 40 KiB and then 30 KiB make 70 KiB, which is over 64 KiB, so the body is refused on the
// second chunk; the flag check keeps later chunks from truncating again.
void onGotChunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto total =
      GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(msg), kReceived)) + g_bytes_get_size(chunk);
  g_object_set_data(G_OBJECT(msg), kReceived, GSIZE_TO_POINTER(total));
  if (total > static_cast<gsize>(kMaxBody) && !g_object_get_data(G_OBJECT(msg), kTooLarge))
    refuseBody(msg);
}

// Every method other than GET and HEAD counts as state-changing, so the backend state is saved
// after it, even when the answer was an error.
bool mutates(const std::string& method) {
  return method != "GET" && method != "HEAD";
}

}  // namespace

// A message paused until its timer fires; `forced` holds a canned answer, or is empty when the
// real service should answer. `finished` is set by the signal if the caller leaves first.
struct Server::Delayed {
  Server* self;
  SoupServerMessage* msg;
  Request request;
  std::optional<Response> forced;
  bool finished = false;
  gulong finishedHandler = 0;
};

// Streams a mapped release file in steps; `stops` are byte offsets where sending pauses until
// Control's goOn is called.
struct Server::Paced {
  Server* self;
  SoupServerMessage* msg;
  GBytes* bytes;
  std::vector<int64_t> stops;
  size_t nextStop = 0;
  int64_t sent = 0;
  bool finished = false;

  int64_t total() const { return static_cast<int64_t>(g_bytes_get_size(bytes)); }
  // Hands the bytes up to the next stop (or the end) to libsoup, which writes what it has and
  // then waits for more.
  void sendOn() {
    // Skips stops already reached, then uses the next stop below the end as the limit and consumes
    // it. With total 1000, stops {300, 600} and sent 0, successive calls send up to 300, then 600,
    // then 1000, and then complete the body. A stop at or past the end is ignored, so the rest
    // goes in one step.
    int64_t upTo = total();
    while (nextStop < stops.size() && stops[nextStop] <= sent) ++nextStop;
    if (nextStop < stops.size() && stops[nextStop] < upTo) upTo = stops[nextStop++];
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (upTo > sent) {
      // A slice that refers to the mapped bytes, so each step needs no copy of the file data.
      GBytes* part = g_bytes_new_from_bytes(bytes, sent, upTo - sent);
      soup_message_body_append_bytes(body, part);
      g_bytes_unref(part);
    }
    sent = upTo;
    bool done = sent >= total();
    // Ending the body lets libsoup finish the message; until then it waits for more parts.
    if (done) soup_message_body_complete(body);
    // Publishes progress so tests can read, through Control, how far the answer got and whether it
    // is waiting.
    Control& c = self->control_;
    c.pacedSent = sent;
    c.pacedTotal = total();
    c.pacedWaiting = !done;
  }
};

// request-started fires before the body is read, which is early enough to hook the size watchers.
// The handler has no path, so it receives every request.
Server::Server(Backend& backend, Control& control)
    : backend_(backend),
      control_(control),
      server_(soup_server_new("server-header", "devbackend", nullptr)) {
  g_signal_connect(server_, "request-started", G_CALLBACK(onStarted), this);
  soup_server_add_handler(server_, nullptr, onRequest, this, nullptr);
}

// Closes the listeners before dropping the server object.
Server::~Server() {
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

// Throws runtime_error carrying GLib's message when it cannot bind. With port 0 the bound port is
// read back from the server's first URI; if there is no URI, the requested port is reported.
std::string Server::listen(int port) {
  GError* error = nullptr;
  if (!soup_server_listen_local(server_, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }
  GSList* uris = soup_server_get_uris(server_);
  int bound = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : port;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return "http://127.0.0.1:" + std::to_string(bound);
}

void Server::onStarted(SoupServer*, SoupServerMessage* msg, gpointer) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(onGotHeaders), nullptr);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(onGotChunk), nullptr);
}

// Header names are lowercased so lookups can ignore case; repeated headers are all kept in order.
// A missing query or a refused body leaves those fields empty, and a null data pointer for an
// empty body becomes an empty string.
Request Server::toRequest(SoupServerMessage* msg, const char* path) {
  Request r;
  r.method = soup_server_message_get_method(msg);
  r.path = path;
  if (const char* q = g_uri_get_query(soup_server_message_get_uri(msg))) r.query = q;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, soup_server_message_get_request_headers(msg));
  const char *name, *value;
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    r.headers.push_back({lower, value});
  }
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  // A refused body was never kept.
  GBytes* bytes =
      g_object_get_data(G_OBJECT(msg), kTooLarge) ? nullptr : soup_message_body_flatten(body);
  if (bytes) {
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    r.body.assign(data ? data : "", size);
    g_bytes_unref(bytes);
  }
  if (const char* host = soup_server_message_get_remote_host(msg)) r.peer = host;
  return r;
}

// A failed save is only logged: the caller still gets the service's answer, so a change can look
// successful without being on disk.
Response Server::serve(const Request& r) {
  Response out = handleService(backend_, r);
  if (mutates(r.method)) {
    try {
      backend_.saveState();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "devbackend: cannot save state: %s\n", e.what());
    }
  }
  return out;
}

// Logs first, then sets status and headers, replacing any header of the same name. A file answer
// maps the file read-only and appends its bytes, and a mapping failure turns the status into 500
// with no body. A Response with neither a file nor a content type sends only the status and
// headers.
void Server::answer(SoupServerMessage* msg, const Request& r, const Response& response) {
  control_.log(r, response.status);
  soup_server_message_set_status(msg, response.status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : response.headers)
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  if (!response.filePath.empty()) {
    GError* error = nullptr;
    GMappedFile* file = g_mapped_file_new(response.filePath.c_str(), FALSE, &error);
    if (!file) {
      std::fprintf(stderr, "devbackend: %s\n", error->message);
      g_error_free(error);
      soup_server_message_set_status(msg, 500, nullptr);
      return;
    }
    GBytes* bytes = g_mapped_file_get_bytes(file);
    soup_message_headers_set_content_type(headers, response.contentType.c_str(), nullptr);
    soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
    g_bytes_unref(bytes);
    g_mapped_file_unref(file);
  } else if (!response.contentType.empty()) {
    soup_server_message_set_response(msg, response.contentType.c_str(), SOUP_MEMORY_COPY,
                                     response.body.data(), response.body.size());
  }
}

// Nothing is logged when the file cannot be mapped; the caller gets a bare 500.
void Server::answerPaced(SoupServerMessage* msg, const Request& r, const Response& response,
                         PacedFile pace) {
  GError* error = nullptr;
  GMappedFile* file = g_mapped_file_new(response.filePath.c_str(), FALSE, &error);
  if (!file) {
    std::fprintf(stderr, "devbackend: %s\n", error->message);
    g_error_free(error);
    soup_server_message_set_status(msg, 500, nullptr);
    return;
  }
  control_.log(r, 200);
  auto* p = new Paced{this, msg, g_mapped_file_get_bytes(file), std::move(pace.stops)};
  g_mapped_file_unref(file);
  soup_server_message_set_status(msg, 200, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, response.contentType.c_str(), nullptr);
  if (pace.chunked)
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  else
    soup_message_headers_set_content_length(headers, p->total());
  // Without accumulation libsoup can drop each part once it is written. In the non-chunked case
  // the full Content-Length was already promised, so a caller stopped at a step sees a short body
  // until goOn.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  // The first step goes out at once. goOn then sends each later step and unpauses the message, and
  // it replaces any earlier paced answer's goOn.
  p->sendOn();
  control_.goOn = [p] {
    if (p->finished) return;
    p->sendOn();
    soup_server_message_unpause(p->msg);
  };
  // The answer ends (or the caller leaves): nothing is waiting any more.
  g_signal_connect_swapped(msg, "finished", G_CALLBACK(+[](Paced* p) {
                             // Runs once the answer ends or the caller leaves. Clearing goOn keeps
                             // later calls from reaching the record deleted just below.
                             p->finished = true;
                             Control& c = p->self->control_;
                             c.pacedWaiting = false;
                             c.goOn = nullptr;
                             g_bytes_unref(p->bytes);
                             delete p;
                           }),
                           p);
}

// Order matters here: size refusal comes first, then control paths, then faults and holds. A
// refused request gets 413 with Connection: close, and it goes into the test log only when it is
// not a control path.
void Server::onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                       gpointer data) {
  auto* self = static_cast<Server*>(data);
  Request r = self->toRequest(msg, path);

  if (g_object_get_data(G_OBJECT(msg), kTooLarge)) {
    r.body.clear();
    Response tooLarge = jsonResponse(413, {{"error", "body_too_large"}, {"limit", kMaxBody}});
    tooLarge.headers.push_back({"Connection", "close"});
    if (!Control::owns(r.path)) self->control_.log(r, 413);
    self->answer(msg, r, tooLarge);
    return;
  }
  // Control requests bypass faults and holds, and are saved after state-changing methods like
  // service requests.
  if (Control::owns(r.path)) {
    Response out = self->control_.handle(self->backend_, r);
    if (mutates(r.method)) {
      try {
        self->backend_.saveState();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "devbackend: cannot save state: %s\n", e.what());
      }
    }
    // Control answers are not part of the log that tests read.
    soup_server_message_set_status(msg, out.status, nullptr);
    if (!out.contentType.empty())
      soup_server_message_set_response(msg, out.contentType.c_str(), SOUP_MEMORY_COPY,
                                       out.body.data(), out.body.size());
    return;
  }

  // The fault is taken when the request arrives, even if the request is then held; on release the
  // held request replays that same fault.
  auto forced = self->control_.take(r);
  if (self->control_.holds(r)) {
    self->hold(msg, std::move(r), std::move(forced));
    return;
  }
  self->respond(msg, std::move(r), forced);
}

// Pacing is asked for only on unforced requests, and is used only for a 200 answer that carries a
// file.
bool Server::respond(SoupServerMessage* msg, Request r, const std::optional<Forced>& forced) {
  if (!forced) {
    Response out = serve(r);
    auto pace = control_.takePacing(r);
    if (pace && out.status == 200 && !out.filePath.empty()) {
      answerPaced(msg, r, out, std::move(*pace));
      return true;
    }
    answer(msg, r, out);
    return false;
  }
  switch (forced->kind) {
    case Forced::Kind::drop: {
      // Status 0 in the log marks a request that got no complete answer.
      control_.log(r, 0);
      // Cut off partway through the answer: a bare close before any byte would let an HTTP
      // client quietly resend on a kept-alive connection, and the fault would never show.
      GIOStream* stream = soup_server_message_steal_connection(msg);
      // The head promises 1000 bytes but only a few body bytes follow before the close, so the
      // caller sees a truncated answer rather than a clean disconnect.
      static const char kCut[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"st";
      g_output_stream_write_all(g_io_stream_get_output_stream(stream), kCut, sizeof kCut - 1,
                                nullptr, nullptr, nullptr);
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
      return true;
    }
    // Left paused with no timer and no record, so it stays unanswered until the caller gives up.
    case Forced::Kind::hang:
      control_.log(r, 0);
      soup_server_message_pause(msg);
      return true;
    case Forced::Kind::answer:
    case Forced::Kind::delayOnly:
      // With no delay the forced response is sent at once and the message is never paused.
      if (forced->delayMs == 0) {
        answer(msg, r, forced->response);
        return false;
      }
      // The extra reference keeps the message alive until the timer fires. The finished handler
      // records whether the caller left in the meantime.
      auto* d = new Delayed{this, msg, std::move(r), std::nullopt};
      if (forced->kind == Forced::Kind::answer) d->forced = forced->response;
      g_object_ref(msg);
      d->finishedHandler = g_signal_connect_swapped(
          msg, "finished", G_CALLBACK(+[](Delayed* d) { d->finished = true; }), d);
      soup_server_message_pause(msg);
      g_timeout_add(forced->delayMs, onDelayOver, d);
      return true;
  }
  return false;
}

// A held request waits paused; releasing its path gives it what it would have got on arrival.
struct Server::Waiting {
  Waiting(Server* self, SoupServerMessage* msg, Request request, std::optional<Forced> forced)
      : self(self), msg(msg), request(std::move(request)), forced(std::move(forced)) {
    g_object_ref(msg);
    finishedHandler = g_signal_connect_swapped(
        msg, "finished", G_CALLBACK(+[](Waiting* w) { w->finished = true; }), this);
  }
  ~Waiting() {
    g_signal_handler_disconnect(msg, finishedHandler);
    g_object_unref(msg);
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  Server* self;
  SoupServerMessage* msg;
  Request request;
  std::optional<Forced> forced;
  bool finished = false;
  gulong finishedHandler = 0;
};

// Method and path are copied before the request moves into the record. On release, a caller that
// has left still gets an unforced request served for its effects, and the request is logged as 0.
// Otherwise respond runs, and the message is unpaused only when respond did not itself leave it
// paused, as after a drop or a delay.
void Server::hold(SoupServerMessage* msg, Request r, std::optional<Forced> forced) {
  std::string method = r.method, path = r.path;
  auto w = std::make_shared<Waiting>(this, msg, std::move(r), std::move(forced));
  soup_server_message_pause(msg);
  control_.keep({method, path, [w] {
                   if (w->finished) {
                     // Like a delayed one: the caller gave up, the request still happens.
                     if (!w->forced) w->self->serve(w->request);
                     w->self->control_.log(w->request, 0);
                   } else if (!w->self->respond(w->msg, w->request, w->forced)) {
                     soup_server_message_unpause(w->msg);
                   }
                 }});
}

// The handler is disconnected first so it cannot touch the record deleted below. The service runs
// even for a caller that left. Returning G_SOURCE_REMOVE makes the timer fire once.
gboolean Server::onDelayOver(gpointer data) {
  auto* d = static_cast<Delayed*>(data);
  g_signal_handler_disconnect(d->msg, d->finishedHandler);
  // A caller that gave up meanwhile gets nothing; the request still happens, like on a server.
  Response out = d->forced ? *d->forced : d->self->serve(d->request);
  if (d->finished) {
    d->self->control_.log(d->request, 0);
  } else {
    d->self->answer(d->msg, d->request, out);
    soup_server_message_unpause(d->msg);
  }
  g_object_unref(d->msg);
  delete d;
  return G_SOURCE_REMOVE;
}

}  // namespace devbackend
