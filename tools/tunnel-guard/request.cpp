/*
 * Turns one request line into a Request. words() splits it at single spaces, the first word picks
 * the verb, and arm's arguments go through validInterfaceName, parseMark and a 0/1 check. Any
 * failure yields kind invalid with a reason in error.
 */
#include "request.h"

#include <vector>

namespace guard {

namespace {

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The <= makes an empty line or a trailing space still yield an empty word, so w[0] always
  // exists. A doubled space also yields an empty word, which then fails the argument counts.
  while (i <= line.size()) {
    size_t space = line.find(' ', i);
    if (space == std::string_view::npos) space = line.size();
    out.push_back(line.substr(i, space - i));
    i = space + 1;
  }
  return out;
}

bool parseMark(std::string_view text, uint32_t& mark) {
  // A leading zero is refused, so "0" and "007" fail. Ten digits can still pass 32 bits, which the
  // 64-bit sum catches: "4294967295" passes and "4294967296" does not.
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  mark = static_cast<uint32_t>(value);
  return true;
}

Request invalid(std::string reason) {
  Request r;
  r.error = std::move(reason);
  return r;
}

}  // namespace

bool validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Request parseRequest(std::string_view line) {
  // Exactly one space between words: a request is written by the client, never by hand.
  const auto w = words(line);
  if (w[0] == "status") {
    if (w.size() != 1) return invalid("status takes no arguments");
    Request r;
    r.kind = Request::Kind::status;
    return r;
  }
  if (w[0] == "disarm") {
    if (w.size() != 1) return invalid("disarm takes no arguments");
    Request r;
    r.kind = Request::Kind::disarm;
    return r;
  }
  if (w[0] == "arm") {
    if (w.size() != 4) return invalid("usage: arm <interface> <mark> <lan>");
    Request r;
    if (!validInterfaceName(w[1])) return invalid("bad interface");
    if (!parseMark(w[2], r.mark)) return invalid("bad mark");
    if (w[3] != "0" && w[3] != "1") return invalid("bad lan");
    r.kind = Request::Kind::arm;
    r.interface = std::string(w[1]);
    r.allowLan = w[3] == "1";
    return r;
  }
  return invalid("unknown command");
}

}  // namespace guard
