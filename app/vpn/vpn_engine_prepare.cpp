// Privilege and DNS-permission setup of LinuxVpnEngine: the private sing-box copy, its file
// capabilities and the polkit rules, granted through one elevated shell.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/files.h"
#include "vpn/folder_files.h"
#include "vpn/state_folder.h"
#include "vpn/vpn_engine_linux.h"

namespace kivaro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kActions =
    "org.freedesktop.resolve1.set-dns-servers;org.freedesktop.resolve1.set-domains;"
    "org.freedesktop.resolve1.set-default-route";
constexpr std::string_view kPklaDir = "/etc/polkit-1/localauthority/50-local.d";
constexpr std::string_view kRulesDir = "/etc/polkit-1/rules.d";
constexpr std::string_view kPklaFile =
    "/etc/polkit-1/localauthority/50-local.d/50-kivaro-resolved.pkla";
constexpr std::string_view kRulesFile = "/etc/polkit-1/rules.d/50-kivaro-resolved.rules";

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The last non-empty line of a program's output, bounded, for the log.
std::string lastLine(const std::string& text) {
  auto end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return {};
  auto begin = text.rfind('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(begin, std::min<size_t>(end + 1 - begin, 200));
}

// A shell script written over several lines for the reader, as the one line root runs: each
// line break and the indentation after it become one space. Each {name} is replaced by its
// value, which is not scanned again; a name without a value is a mistake in the script.
std::string shellLine(std::string_view script,
                      std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string line;
  for (size_t at = 0; at < script.size();) {
    size_t end = script.find('\n', at);
    if (end == std::string_view::npos) end = script.size();
    std::string_view part = script.substr(at, end - at);
    at = end + 1;
    part.remove_prefix(std::min(part.find_first_not_of(' '), part.size()));
    if (part.empty()) continue;
    if (!line.empty()) line += ' ';
    line += part;
  }
  std::string out;
  size_t at = 0;
  for (size_t open; (open = line.find('{', at)) != std::string::npos;) {
    const size_t close = line.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", open + 1);
    if (close == std::string::npos || close == open + 1 || line[close] != '}') {
      out.append(line, at, open + 1 - at);  // a brace of the shell's own
      at = open + 1;
      continue;
    }
    out.append(line, at, open - at);
    const std::string_view name(line.data() + open + 1, close - open - 1);
    const auto value = std::find_if(values.begin(), values.end(),
                                    [&](const auto& entry) { return entry.first == name; });
    if (value == values.end()) throw std::logic_error("no value for {" + std::string(name) + "}");
    out += value->second;
    at = close + 1;
  }
  out.append(line, at);
  return out;
}

}  // namespace

std::string LinuxVpnEngine::_shq(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

fs::path LinuxVpnEngine::pkexecProgram(
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    bool releaseBuild) {
  if (!releaseBuild && getenv) {
    auto given = getenv("KIVARO_PKEXEC_PROGRAM");
    if (given && !given->empty() && (*given)[0] == '/') return *given;
  }
  return kPkexec;
}

std::string LinuxVpnEngine::setcapStep(const fs::path& installed, std::string_view sha256,
                                       uintmax_t size, uid_t owner, std::string_view capabilities) {
  // The copy sits in a folder the user (and any program of theirs) can change, and the prompt
  // may stay open for minutes. So root works in a folder of its own beside it, reached through
  // its working directory rather than a path: it copies the bytes there, checks them against
  // the digest taken before the prompt, grants the capabilities to that copy, which the user
  // cannot write, and renames it into place. Whatever stands at the path meanwhile never gets
  // them. Only a regular file of the expected size is read, never through a link, without
  // waiting on a FIFO, no more than its size and for a bounded time: a device or a pipe put
  // there must neither hang root nor make it write without end.
  // The private folder and the copy in it are named after the program (".sing-box.XXXXXXXXXX"
  // holding "sing-box"); names from the installed path stay out of root's unquoted words.
  const std::string tmp = installed.filename() == kGuardName ? "kivaro-guard" : "sing-box";
  return shellLine(R"sh(
    (cd -P -- {folder}
     && [ "$(stat -c %u:%a .)" = {ownerAndMode} ]
     && d=$(stat -c %d:%i .)
     && s=$(mktemp -d .{tmp}.XXXXXXXXXX)
     && cd -P -- "$s"
     && [ "$(stat -c %u:%a .)" = "$(id -u):700" ]
     && [ "$(stat -c %d:%i ..)" = "$d" ]
     && { [ -f ../{name} ]
          && [ ! -h ../{name} ]
          && [ "$(stat -c %s -- ../{name})" = {bytes} ]
          && timeout -s KILL {seconds} dd if=../{name} of={tmp} bs=65536 count={bytes}
               iflag=count_bytes,nofollow,nonblock status=none
          && [ "$(stat -c %s {tmp})" = {bytes} ]
          && printf '%s  {tmp}\n' {sha256} | sha256sum -c --status
          && chmod 755 {tmp}
          && setcap '{capabilities}' {tmp}
          && mv -fT -- {tmp} ../{name};
          r=$?; rm -f -- {tmp}; cd .. && rmdir -- "$s"; exit $r; })
  )sh",
                   {{"folder", _shq(installed.parent_path().string())},
                    {"ownerAndMode", _shq(std::to_string(owner) + ":700")},
                    {"tmp", tmp},
                    {"name", _shq(installed.filename().string())},
                    {"bytes", _shq(std::to_string(size))},
                    {"seconds", std::to_string(kCopySeconds)},
                    {"sha256", _shq(std::string(sha256))},
                    {"capabilities", std::string(capabilities)}});
}

std::vector<std::string> LinuxVpnEngine::_dnsRuleInstallSteps(std::string_view user) {
  const std::string u(user);
  const std::string actions(kActions);
  const std::string pkla = "[kivaro: let " + u + " route DNS through the tunnel]\n" +
                           "Identity=unix-user:" + u + "\n" + "Action=" + actions + "\n" +
                           "ResultActive=yes\n";
  const std::string rules =
      "polkit.addRule(function(action, subject) {\n"
      "  if (\"" +
      actions +
      "\".split(\";\").indexOf(action.id) >= 0 &&\n"
      "      subject.user == \"" +
      u +
      "\" && subject.active && subject.local) {\n"
      "    return polkit.Result.YES;\n"
      "  }\n"
      "});\n";
  return {
      "mkdir -p " + std::string(kPklaDir) + " " + std::string(kRulesDir),
      "printf %s " + _shq(pkla) + " > " + std::string(kPklaFile),
      "printf %s " + _shq(rules) + " > " + std::string(kRulesFile),
  };
}

bool LinuxVpnEngine::isOwnUserName(const std::string& user) {
  // The name goes into root-owned rule files: only a plain login name passes.
  if (user.empty() || user.size() > 32) return false;
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  };
  for (char c : user)
    if (!plain(c)) return false;
  if (user[0] == '-' || user[0] == '.') return false;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  return user == found->pw_name;
}

Task<RunResult> LinuxVpnEngine::_runFirstLaunchable(
    std::vector<std::vector<std::string>> candidates) {
  std::string lastError = "cannot launch";
  for (auto& argv : candidates) {
    std::optional<RunResult> result;
    try {
      result = co_await _runner->run(_childOptions(argv));
    } catch (const LaunchError& e) {
      lastError = e.what();
    }
    if (result) co_return std::move(*result);
  }
  throw LaunchError(lastError);
}

Task<bool> LinuxVpnEngine::_sameBytes(fs::path a, fs::path b) {
  std::error_code ea, eb;
  auto sizeA = fs::file_size(a, ea);
  auto sizeB = fs::file_size(b, eb);
  if (ea || eb || sizeA != sizeB) co_return false;
  // (argument lists are built before co_await: GCC 12 miscompiles braced lists inside it)
  ProcessOptions cmp = _childOptions({"cmp", "-s", a.string(), b.string()});
  auto r = co_await _runner->run(cmp);
  co_return r.exitCode == 0;
}

Task<bool> LinuxVpnEngine::_hasNetAdmin(fs::path program) {
  const std::string path = program.string();
  std::optional<RunResult> r;
  try {
    std::vector<std::vector<std::string>> candidates{{"getcap", path}, {"/usr/sbin/getcap", path}};
    r = co_await _runFirstLaunchable(std::move(candidates));
  } catch (const LaunchError&) {
  }
  co_return r && r->out.find("cap_net_admin") != std::string::npos;
}

Task<bool> LinuxVpnEngine::_sameAsInstalled(fs::path bundled, fs::path installed) {
  std::error_code ec;
  if (!fs::exists(installed, ec)) co_return false;
  const bool same = co_await _sameBytes(installed, bundled);
  co_return same;
}

Task<bool> LinuxVpnEngine::_installCopy(const fs::path& bundled, const fs::path& installed,
                                        const FolderHandle& bin, bool same) {
  if (same) {
    const bool capable = co_await _hasNetAdmin(installed);
    co_return !capable;
  }
  // Copied beside and renamed over, so a copy still mapped by a running process is not hit.
  co_await copyFileInto(bundled, bin, installed.filename().string(), 0755);
  ProcessOptions chmod = _childOptions({"chmod", "755", installed.string()});
  co_await _runner->run(chmod);
  co_return true;  // a fresh copy carries no capabilities
}

Task<std::string> LinuxVpnEngine::_grantStep(fs::path bundled, fs::path installed,
                                             std::string_view capabilities) {
  // Taken before the prompt: only these bytes may receive the capabilities.
  const std::string digest = co_await sha256OfFile(bundled.string());
  std::error_code sizeError;
  const uintmax_t size = fs::file_size(bundled, sizeError);
  if (sizeError) throw std::system_error(sizeError, "cannot read " + bundled.string());
  co_return setcapStep(installed, digest, size, ::geteuid(), capabilities);
}

Task<bool> LinuxVpnEngine::_canConfigureResolved() {
  const std::string pid = std::to_string(::getpid());
  std::optional<RunResult> r;
  try {
    std::vector<std::vector<std::string>> candidates{
        {"pkcheck", "--action-id", "org.freedesktop.resolve1.set-dns-servers", "--process", pid},
        {"/usr/bin/pkcheck", "--action-id", "org.freedesktop.resolve1.set-dns-servers", "--process",
         pid}};
    r = co_await _runFirstLaunchable(std::move(candidates));
  } catch (const LaunchError&) {
    co_return true;  // no polkit to ask: nothing to install either
  }
  co_return r->exitCode == 0;
}

Task<bool> LinuxVpnEngine::prepareNeedsPrompt(bool withGuard) {
  auto self = shared_from_this();
  std::error_code ec;
  // Without the bundled program prepare fails before any prompt.
  if (!fs::exists(_bundledPath, ec)) co_return false;
  std::vector<std::pair<fs::path, fs::path>> copies{{_bundledPath, _installedPath()}};
  if (withGuard) copies.emplace_back(bundledGuardPath(), installedGuardPath());
  for (const auto& [bundled, installed] : copies) {
    // A copy that is missing, differs from the bundle or lacks its capability is granted anew.
    const bool same = co_await _sameAsInstalled(bundled, installed);
    if (!same) co_return true;
    const bool capable = co_await _hasNetAdmin(installed);
    if (!capable) co_return true;
  }
  const bool dnsAllowed = co_await _canConfigureResolved();
  co_return !dnsAllowed && isOwnUserName(_options.getenv("USER").value_or(""));
}

Task<bool> LinuxVpnEngine::prepare(bool withGuard) {
  auto self = shared_from_this();
  std::error_code ec;
  if (!fs::exists(_bundledPath, ec))
    throw std::runtime_error(
        "sing-box missing from the bundle — run native/libbox/build-linux.sh and rebuild");
  const fs::path bundledGuard = bundledGuardPath();
  if (withGuard && !fs::exists(bundledGuard, ec))
    throw std::runtime_error("kivaro-guard missing from the bundle");

  // Opened (and made private) at every use: a folder left open to others would hand the
  // capable copies to every local user.
  FolderHandle state = openPrivateFolder(_stateDir);
  FolderHandle bin = openPrivateSubfolder(state, "bin");
  const fs::path installed = _installedPath();
  const bool same = co_await _sameAsInstalled(_bundledPath, installed);
  // No sing-box of an earlier run may still use the file about to be replaced.
  if (!same) co_await _reapStale();
  const bool needCapability = co_await _installCopy(_bundledPath, installed, bin, same);
  bool needGuardCapability = false;
  if (withGuard) {
    const bool guardSame = co_await _sameAsInstalled(bundledGuard, installedGuardPath());
    needGuardCapability = co_await _installCopy(bundledGuard, installedGuardPath(), bin, guardSame);
  }

  const bool dnsAllowed = co_await _canConfigureResolved();
  bool needDns = !dnsAllowed;
  std::string user = _options.getenv("USER").value_or("");
  // A USER naming someone else, or carrying shell or JavaScript, must never reach a root-owned
  // rule: the DNS permission then cannot be granted from here.
  if (needDns && !isOwnUserName(user)) needDns = false;

  if (!needCapability && !needGuardCapability && !needDns) co_return true;

  // Everything missing goes into one prompt.
  std::vector<std::string> steps;
  if (needCapability)
    steps.push_back(co_await _grantStep(_bundledPath, installed, kSingBoxCapabilities));
  if (needGuardCapability)
    steps.push_back(co_await _grantStep(bundledGuard, installedGuardPath(), kGuardCapabilities));
  if (needDns)
    for (auto& step : _dnsRuleInstallSteps(user)) steps.push_back(std::move(step));
  ProcessOptions elevated = _childOptions({_pkexec.string(), kShell, "-c", joined(steps, " && ")});
  auto r = co_await _runner->run(elevated);
  // 126 is pkexec's word for a dismissed dialog: the person chose not to, nothing to report.
  // Any other failure (no authentication agent, not authorised, a step that failed) would
  // otherwise look like nothing happened.
  if (r.exitCode == 126) co_return false;
  if (r.exitCode != 0) {
    std::string reason = "the administrator step exited with " + std::to_string(r.exitCode);
    if (auto last = lastLine(r.err); !last.empty()) reason += ": " + last;
    throw ElevationFailedError(reason);
  }
  const bool capable = co_await _hasNetAdmin(installed);
  if (!capable)
    throw ElevationFailedError("sing-box lacks its capabilities after the administrator step");
  if (needGuardCapability) {
    const bool guardCapable = co_await _hasNetAdmin(installedGuardPath());
    if (!guardCapable)
      throw ElevationFailedError("kivaro-guard lacks its capability after the administrator step");
  }
  co_return true;
}

}  // namespace kivaro
