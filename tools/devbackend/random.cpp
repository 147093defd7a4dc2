/*
 * Takes all randomness from getrandom. `fill` loops until the buffer is full, retrying after EINTR
 * and throwing on any other error; the public functions shape those bytes into symbols from an
 * alphabet, digits, hex, base64 or a URL-safe token.
 */
#include "random.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace devbackend {
namespace {

void fill(unsigned char* out, size_t n) {
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances by what it got.
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

std::vector<unsigned char> bytes(size_t n) {
  std::vector<unsigned char> b(n);
  fill(b.data(), n);
  return b;
}

}  // namespace

std::string randomFrom(std::string_view alphabet, size_t length) {
  // Rejection sampling keeps every symbol equally likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  std::string out;
  while (out.size() < length) {
    unsigned char b;
    fill(&b, 1);
    if (b < limit) out += alphabet[b % alphabet.size()];
  }
  return out;
}

std::string randomDigits(size_t length) {
  return randomFrom("0123456789", length);
}

std::string randomHex(size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes(n)) {
    // Two hex characters per byte, so the result is 2n long.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string randomBase64(size_t n) {
  auto b = bytes(n);
  gchar* text = g_base64_encode(b.data(), b.size());
  std::string out = text;
  g_free(text);
  return out;
}

std::string randomToken() {
  // 32 bytes give 44 base64 characters ending in one "="; after the swaps and trimming, the token
  // has 43 URL-safe characters.
  std::string t = randomBase64(32);
  for (char& c : t) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

}  // namespace devbackend
