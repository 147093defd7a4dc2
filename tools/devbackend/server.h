#pragma once

#include <libsoup/soup.h>

#include <string>

#include "backend.h"
#include "control.h"

namespace devbackend {

// libsoup's server on loopback: turns messages into Requests, applies forced faults, answers.
class Server {
 public:
  Server(Backend& backend, Control& control);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1 (port 0: a free one) and gives the origin, "http://127.0.0.1:PORT".
  std::string listen(int port);

 private:
  struct Delayed;
  struct Waiting;
  struct Paced;
  static void onStarted(SoupServer*, SoupServerMessage* msg, gpointer self);
  static void onRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                        gpointer self);
  static gboolean onDelayOver(gpointer data);

  Request toRequest(SoupServerMessage* msg, const char* path);
  Response serve(const Request& r);
  void answer(SoupServerMessage* msg, const Request& r, const Response& response);
  // Answers, cuts or defers; true when the message is left paused (or taken over) by this.
  bool respond(SoupServerMessage* msg, Request r, const std::optional<Forced>& forced);
  void hold(SoupServerMessage* msg, Request r, std::optional<Forced> forced);
  // Answers with a release file in steps, stopping where `pace` says.
  void answerPaced(SoupServerMessage* msg, const Request& r, const Response& response,
                   PacedFile pace);

  Backend& backend_;
  Control& control_;
  SoupServer* server_;
};

}  // namespace devbackend
