/*
 * Serves GET /ip on an IPv4 loopback port, answering each request with the next scripted Answer,
 * or with a copy of the fallback once the script is empty. A whole answer is set in one go. A
 * trickle answer keeps the message open while a Clock timer appends one byte per tick. Impl owns
 * the server and every trickling message, and its destructor stops timers and disconnects handlers
 * before dropping references, so no callback touches a released message.
 */
#include "support/echo_server.h"

#include <libsoup/soup.h>

#include <list>
#include <stdexcept>

namespace kivaro::test {

struct EchoServer::Impl {
  // One endless answer: the held message reference, the timer that feeds it, and the "finished"
  // handler id to disconnect at teardown.
  struct Trickle {
    SoupServerMessage* msg;
    TimerHandle timer;
    gulong finishedId = 0;
  };
  SoupServer* server = nullptr;
  std::list<std::shared_ptr<Trickle>> trickles;

  ~Impl() {
    for (auto& t : trickles) {
      // The timer goes first so no tick can append to a message whose reference is about to be
      // dropped.
      t->timer.reset();
      if (t->finishedId) g_signal_handler_disconnect(t->msg, t->finishedId);
      g_object_unref(t->msg);
    }
    trickles.clear();
    if (server) {
      soup_server_disconnect(server);
      g_object_unref(server);
    }
  }
};

EchoServer::EchoServer(Clock& clock, Answer fallback)
    : clock_(clock), fallback_(std::move(fallback)), impl_(std::make_unique<Impl>()) {
  impl_->server = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(impl_->server, "/ip", reinterpret_cast<SoupServerCallback>(&handle), this,
                          nullptr);
  GError* error = nullptr;
  // Port 0 lets the system choose a free port; a failed listen throws with the GError text.
  if (!soup_server_listen_local(impl_->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string m = error->message;
    g_error_free(error);
    throw std::runtime_error("echo server: " + m);
  }
  // The port comes from the first listening URI, which exists after a successful IPv4-only listen.
  GSList* uris = soup_server_get_uris(impl_->server);
  int port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  url_ = "http://127.0.0.1:" + std::to_string(port) + "/ip";
}

EchoServer::~EchoServer() = default;

// Every request counts in requests_, whole or trickling.
void EchoServer::handle(void*, void* m, const char*, void*, void* p) {
  auto* self = static_cast<EchoServer*>(p);
  auto* msg = static_cast<SoupServerMessage*>(m);
  ++self->requests_;
  // The fallback is copied so it can repeat, while a scripted answer is consumed.
  Answer a = self->fallback_;
  if (!self->script_.empty()) {
    a = std::move(self->script_.front());
    self->script_.pop_front();
  }
  // One exchange per connection, as a public echo service would typically do for a probe.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                               "close");
  if (a.kind == Answer::Kind::whole) {
    soup_server_message_set_status(msg, static_cast<guint>(a.status), nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, a.body.data(),
                                     a.body.size());
    return;
  }
  // Headers now, then a byte at a time, for as long as the client listens.
  soup_server_message_set_status(msg, 200, nullptr);
  soup_message_headers_set_encoding(soup_server_message_get_response_headers(msg),
                                    SOUP_ENCODING_CHUNKED);
  soup_message_headers_set_content_type(soup_server_message_get_response_headers(msg), "text/plain",
                                        nullptr);
  auto t = std::make_shared<Impl::Trickle>();
  // The extra reference keeps the message alive after this handler returns, until Impl is
  // destroyed.
  t->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  self->impl_->trickles.push_back(t);
  std::weak_ptr<Impl::Trickle> weak = t;
  // With G_CONNECT_SWAPPED the heap-allocated weak_ptr arrives as the only used argument; when the
  // exchange finishes the timer stops. The destroy notify deletes that weak_ptr when the handler
  // is disconnected.
  t->finishedId = g_signal_connect_data(
      msg, "finished", G_CALLBACK(+[](gpointer data) {
        if (auto tr = static_cast<std::weak_ptr<Impl::Trickle>*>(data)->lock()) tr->timer.reset();
      }),
      new std::weak_ptr<Impl::Trickle>(weak),
      +[](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Impl::Trickle>*>(data); },
      G_CONNECT_SWAPPED);
  // Each tick appends one byte and unpauses the message so libsoup writes it. Chunked encoding
  // announces no length, so the answer never completes.
  t->timer = self->clock_.every(a.every, [weak] {
    auto tr = weak.lock();
    if (!tr) return;
    soup_message_body_append(soup_server_message_get_response_body(tr->msg), SOUP_MEMORY_STATIC,
                             "1", 1);
    soup_server_message_unpause(tr->msg);
  });
}

}  // namespace kivaro::test
