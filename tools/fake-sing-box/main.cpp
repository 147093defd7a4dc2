// Behaves like sing-box from the outside: `run -c FILE` checks that FILE is a JSON object,
// prints log lines and runs until SIGTERM. Environment variables make it misbehave:
//   FAKE_SING_BOX_LINES=N            print "line 1" .. "line N" (stderr) instead of the banner
//   FAKE_SING_BOX_BOTH_STREAMS=1     alternate those lines between stdout and stderr
//   FAKE_SING_BOX_CRLF=1             end lines with CR LF
//   FAKE_SING_BOX_BAD_UTF8=1         also print a line with bytes that are not UTF-8
//   FAKE_SING_BOX_EXIT_AFTER_MS=T    exit on its own after T ms ...
//   FAKE_SING_BOX_EXIT_CODE=C        ... with code C (default 1)
//   FAKE_SING_BOX_IGNORE_TERM=1      ignore SIGTERM (only SIGKILL ends it)
//   FAKE_SING_BOX_RECORD=FILE        write the working directory and arguments, one a line,
//                                    and "stopped" once SIGTERM has ended it
//   FAKE_SING_BOX_TUN=1              with CAP_NET_ADMIN: make the tun inbound's device (its
//                                    "interface_name", up, with its addresses) and send UDP
//                                    marked with route.default_mark to the first outbound's
//                                    server every FAKE_SING_BOX_SEND_MS (default 20) ms
#include <signal.h>
#include <unistd.h>

#include "tunnel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t terminated = 0;

void onTerm(int) {
  terminated = 1;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool flag(const char* name) {
  const char* v = env(name);
  return v && std::strcmp(v, "1") == 0;
}

void say(FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputs(flag("FAKE_SING_BOX_CRLF") ? "\r\n" : "\n", stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    say(stdout, "sing-box version 0.0.0-fake");
    return 0;
  }
  if (argc != 4 || std::strcmp(argv[1], "run") != 0 || std::strcmp(argv[2], "-c") != 0) {
    say(stderr, "usage: sing-box run -c FILE");
    return 2;
  }
  if (const char* record = env("FAKE_SING_BOX_RECORD")) {
    std::ofstream out(record, std::ios::trunc);
    char cwd[4096];
    out << (getcwd(cwd, sizeof cwd) ? cwd : "?") << '\n';
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  }

  const std::string path = argv[3];
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    say(stderr, "FATAL[0000] open " + path + ": " + std::strerror(errno));
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.str());
    if (!doc.is_object()) throw std::runtime_error("configuration is not an object");
  } catch (const std::exception& e) {
    say(stderr, "FATAL[0000] decode config at " + path + ": " + e.what());
    return 1;
  }

  signal(SIGTERM, flag("FAKE_SING_BOX_IGNORE_TERM") ? SIG_IGN : onTerm);

  if (const char* n = env("FAKE_SING_BOX_LINES")) {
    bool both = flag("FAKE_SING_BOX_BOTH_STREAMS");
    for (int i = 1, count = std::atoi(n); i <= count; ++i)
      say(both && i % 2 ? stdout : stderr, "line " + std::to_string(i));
  } else {
    say(stderr, "INFO[0000] sing-box started");
  }
  if (flag("FAKE_SING_BOX_BAD_UTF8")) say(stderr, "bad \xff\xfe bytes \xc3");

  // Held for the life of the process: the device goes when it does.
  std::optional<fake_sing_box::Tunnel> tunnel;
  if (flag("FAKE_SING_BOX_TUN") && !fake_sing_box::hasNetAdmin()) {
    say(stderr, "WARN[0000] inbound/tun: no CAP_NET_ADMIN, no device");
  } else if (flag("FAKE_SING_BOX_TUN")) {
    std::string error;
    const char* every = env("FAKE_SING_BOX_SEND_MS");
    auto opened = fake_sing_box::Tunnel::open(doc, every ? std::atoi(every) : 20, error);
    if (!opened) {
      say(stderr, "FATAL[0000] start inbound/tun: " + error);
      return 1;
    }
    tunnel.emplace(std::move(*opened));
    say(stderr, "INFO[0000] inbound/tun: started at " + tunnel->name());
  }

  using Clock = std::chrono::steady_clock;
  const char* exitAfter = env("FAKE_SING_BOX_EXIT_AFTER_MS");
  auto deadline = Clock::now() + std::chrono::milliseconds(exitAfter ? std::atol(exitAfter) : 0);
  while (!terminated) {
    if (tunnel) tunnel->tick();
    if (exitAfter && Clock::now() >= deadline) {
      const char* code = env("FAKE_SING_BOX_EXIT_CODE");
      return code ? std::atoi(code) : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  say(stderr, "INFO[0000] sing-box stopped");
  if (const char* record = env("FAKE_SING_BOX_RECORD"))
    std::ofstream(record, std::ios::app) << "stopped\n";
  return 0;
}
