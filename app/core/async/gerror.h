#pragma once

#include <glib.h>

#include <stdexcept>
#include <string>

namespace kivaro {

// A GLib error as an exception: the message for people, the domain and code for callers that
// must tell failures apart (for example "cannot be launched" or "cancelled").
class GlibError : public std::runtime_error {
 public:
  GlibError(GQuark domain, int code, const std::string& message)
      : std::runtime_error(message), domain_(domain), code_(code) {}
  GQuark domain() const { return domain_; }
  int code() const { return code_; }
  bool matches(GQuark d, int c) const { return domain_ == d && code_ == c; }

 private:
  GQuark domain_;
  int code_;
};

// Throws (and frees) the error if one is set.
inline void throwIfError(GError* error) {
  if (!error) return;
  GlibError e(error->domain, error->code, error->message ? error->message : "");
  g_error_free(error);
  throw e;
}

}  // namespace kivaro
