/*
 * Runs a libsoup server on a loopback port the system picks, with one handler for every path. The
 * handler first records the request into requests_, then looks up the scripted answer by the
 * decoded path and replies, redirects, drops the connection or pauses the message. Paused messages
 * carry an extra reference in Impl::paused until answerHeld or the destructor releases them.
 */
#include "support/scripted_server.h"

#include <libsoup/soup.h>

#include <strings.h>
#include <stdexcept>

namespace kivaro::test {

// Keeps the libsoup types out of the header.
struct ScriptedServer::Impl {
  SoupServer* server = nullptr;
  // Each entry holds a reference taken when it was paused; answerHeld or the destructor drops it,
  // and answerHeld clears the list so the same reference is not dropped twice.
  std::vector<SoupServerMessage*> paused;
};

// Compares names case-insensitively; with duplicate headers the first one recorded wins.
std::optional<std::string> ScriptedServer::Request::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

ScriptedServer::ScriptedServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = soup_server_new(nullptr, nullptr);
  // A null path registers the handler for every path; `this` is passed as user data, so the object
  // must stay at one address, which the deleted copy constructor helps keep.
  soup_server_add_handler(
      impl_->server, nullptr,
      [](SoupServer* s, SoupServerMessage* m, const char* p, GHashTable* q, gpointer self) {
        handle(s, m, p, q, self);
      },
      this, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(impl_->server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("ScriptedServer: " + message);
  }
  GSList* uris = soup_server_get_uris(impl_->server);
  // The port comes from the first URI the server lists.
  origin_ = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

ScriptedServer::~ScriptedServer() {
  // Stops the server before the held messages' references are dropped.
  soup_server_disconnect(impl_->server);
  for (auto* m : impl_->paused) g_object_unref(m);
  g_object_unref(impl_->server);
}

void ScriptedServer::answerHeld(int status) {
  for (auto* m : impl_->paused) {
    soup_server_message_set_status(m, status, nullptr);
    soup_server_message_unpause(m);
    g_object_unref(m);
  }
  impl_->paused.clear();
}

void ScriptedServer::handle(void*, void* msgPtr, const char* path, void*, void* selfPtr) {
  auto* self = static_cast<ScriptedServer*>(selfPtr);
  auto* msg = static_cast<SoupServerMessage*>(msgPtr);
  Request r;
  r.method = soup_server_message_get_method(msg);
  r.path = path;
  if (const char* q = g_uri_get_query(soup_server_message_get_uri(msg))) r.query = q;
  SoupMessageHeadersIter it;
  const char *name, *value;
  soup_message_headers_iter_init(&it, soup_server_message_get_request_headers(msg));
  while (soup_message_headers_iter_next(&it, &name, &value)) r.headers.emplace_back(name, value);
  if (const char* ct = soup_message_headers_get_content_type(
          soup_server_message_get_request_headers(msg), nullptr))
    r.contentType = ct;
  // An empty body may give null data, so an empty string stands in before assigning `size` bytes.
  GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
  r.body.assign(data ? data : "", size);
  g_bytes_unref(body);
  self->requests_.push_back(std::move(r));

  // The decoded path must match exactly, with the query left out; any other path gets a JSON 404.
  auto found = self->answers_.find(path);
  Answer a = found != self->answers_.end() ? found->second : json(404, R"({"error":"not_found"})");
  switch (a.kind) {
    case Answer::Kind::reply:
      soup_server_message_set_status(msg, a.status, nullptr);
      // SOUP_MEMORY_COPY is used because `a` is a local copy that ends with this call.
      soup_server_message_set_response(msg, a.contentType.c_str(), SOUP_MEMORY_COPY, a.body.data(),
                                       a.body.size());
      break;
    case Answer::Kind::redirect:
      soup_server_message_set_status(msg, a.status, nullptr);
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location",
                                   a.location.c_str());
      break;
    case Answer::Kind::hang:
      // Never answered; the message is kept until the server goes.
      self->impl_->paused.push_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
      soup_server_message_pause(msg);
      break;
    case Answer::Kind::drop: {
      // The connection is taken from libsoup and closed, so the client gets no response at all.
      GIOStream* stream = soup_server_message_steal_connection(msg);
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
      break;
    }
  }
}

}  // namespace kivaro::test
