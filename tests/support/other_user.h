#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kivaro::test {

// A throwaway local account for tests about what other users can reach: created with useradd,
// removed with userdel. Creating one needs root; when that is impossible `available()` is false
// and `reason()` says why (tests skip with it).
class OtherUser {
 public:
  OtherUser();
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool available() const { return uid_ != 0; }
  const std::string& reason() const { return reason_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs `argv` as this user (no supplementary groups) and gives its exit code.
  int run(const std::vector<std::string>& argv) const;
  // Makes `path` belong to this user.
  void own(const std::string& path) const;

 private:
  std::string name_;
  std::string reason_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace kivaro::test
