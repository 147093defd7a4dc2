#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kivaro {

// At most `limit` bytes of a small file (a pid file, a /proc entry), none when it cannot be read.
std::optional<std::string> readSmallFile(const std::filesystem::path& path, size_t limit);

// What the pid file records about the sing-box it names: the pid and the process's start time
// (clock ticks after boot), so that a pid reused after a crash or a reboot is not taken for it.
struct PidRecord {
  int pid = 0;
  std::optional<uint64_t> startTime;  // none in a file written by an older version
};

// The start time of process `pid` (field 22 of /proc/<pid>/stat), none when it is gone.
std::optional<uint64_t> processStartTime(int pid);

// "<pid> <start time>", or the pid alone when the start time cannot be read.
std::string pidFileText(int pid);

// The record in a pid file's text (surrounding white space allowed), none when it is not one.
std::optional<PidRecord> parsePidFile(const std::string& text);

// Whether the live process `record` names is the sing-box installed at `installed`, started at
// the recorded time: named "sing-box", running that file (or a replaced version of it) and,
// when a start time was recorded, started then. A process that gained capabilities cannot be
// inspected through /proc/<pid>/exe by its own user; its command line and start time must
// match instead.
bool isInstalledSingBox(const PidRecord& record, const std::filesystem::path& installed);

}  // namespace kivaro
