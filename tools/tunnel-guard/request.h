#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace guard {

// The longest request, its newline included. Nothing longer is ever read into memory.
inline constexpr size_t kMaxRequestBytes = 64;

struct Request {
  enum class Kind { arm, disarm, status, invalid };
  Kind kind = Kind::invalid;
  std::string interface;  // arm
  uint32_t mark = 0;      // arm
  bool allowLan = false;  // arm
  std::string error;      // invalid: why, for the answer
};

// One line without its newline. Only the fixed verbs with well-formed arguments pass; anything
// else is invalid with a short reason.
Request parseRequest(std::string_view line);

// An interface name the kernel would take: 1-15 of [A-Za-z0-9_.-], not "." or "..".
bool validInterfaceName(std::string_view name);

// Splits a connection's bytes into requests. A line that grows past kMaxRequestBytes without
// its newline ends the connection.
class RequestReader {
 public:
  enum class Result { more, tooLong };

  template <typename Emit>
  Result feed(const char* data, size_t n, Emit&& emit) {
    for (size_t i = 0; i < n; ++i) {
      if (data[i] == '\n') {
        emit(parseRequest(partial_));
        partial_.clear();
        continue;
      }
      // The newline counts towards the limit, so a line of kMaxRequestBytes - 1 still fits.
      if (partial_.size() + 1 >= kMaxRequestBytes) return Result::tooLong;
      partial_.push_back(data[i]);
    }
    return Result::more;
  }

 private:
  std::string partial_;
};

}  // namespace guard
