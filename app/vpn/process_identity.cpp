#include "vpn/process_identity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace kivaro {

namespace fs = std::filesystem;

namespace {

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

fs::path procOf(int pid) {
  return fs::path("/proc") / std::to_string(pid);
}

}  // namespace

std::optional<std::string> readSmallFile(const fs::path& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(limit, '\0');
  in.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

std::optional<uint64_t> processStartTime(int pid) {
  auto stat = readSmallFile(procOf(pid) / "stat", 4096);
  if (!stat) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses itself: count from the last ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // Fields 3 (state) to 22 (start time).
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  if (!allDigits(field) || field.size() > 19) return std::nullopt;
  return std::stoull(field);
}

std::string pidFileText(int pid) {
  std::string text = std::to_string(pid);
  if (auto start = processStartTime(pid)) text += " " + std::to_string(*start);
  return text;
}

std::optional<PidRecord> parsePidFile(const std::string& text) {
  const std::string t = trim(text);
  const auto space = t.find(' ');
  const std::string pidText = t.substr(0, space);
  if (!allDigits(pidText) || pidText.size() > 9) return std::nullopt;
  PidRecord record;
  record.pid = std::stoi(pidText);
  // 0 would address the process group.
  if (record.pid <= 0) return std::nullopt;
  if (space != std::string::npos) {
    const std::string startText = t.substr(space + 1);
    if (!allDigits(startText) || startText.size() > 19) return std::nullopt;
    record.startTime = std::stoull(startText);
  }
  return record;
}

bool isInstalledSingBox(const PidRecord& record, const fs::path& installed) {
  const fs::path proc = procOf(record.pid);
  auto comm = readSmallFile(proc / "comm", 64);
  if (!comm || trim(*comm) != "sing-box") return false;
  if (record.startTime && processStartTime(record.pid) != record.startTime) return false;

  std::error_code ec;
  const fs::path expected = fs::weakly_canonical(installed, ec);
  if (ec) return false;
  fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (!ec) {
    std::string running = exe.string();
    // The copy may have been replaced since that process started.
    const std::string deleted = " (deleted)";
    if (running.ends_with(deleted)) running.resize(running.size() - deleted.size());
    return running == expected.string();
  }
  // Unreadable for its own user once it gained capabilities: then the recorded start time
  // (checked above) and the program it was started as must do.
  if (!record.startTime ||
      (ec != std::errc::permission_denied && ec != std::errc::operation_not_permitted))
    return false;
  auto cmdline = readSmallFile(proc / "cmdline", 4096);
  if (!cmdline) return false;
  const std::string program = cmdline->substr(0, cmdline->find('\0'));
  return program == installed.string() || program == expected.string();
}

}  // namespace kivaro
