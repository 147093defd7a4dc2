// devbackend: a local backend speaking the service protocol on loopback.
//   devbackend [--port N] [--state FILE] [--releases DIR] [--trial-days N]
// The first line on stdout is the origin it listens on; e-mail codes follow as they are sent.
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "backend.h"
#include "control.h"
#include "server.h"

using namespace devbackend;

namespace {

const char kUsage[] =
    "usage: devbackend [--port N] [--state FILE] [--releases DIR] [--trial-days N]\n"
    "  --port N         loopback port, 0 for a free one (default 8787)\n"
    "  --state FILE     keep accounts and prepaid codes in FILE across restarts\n"
    "  --releases DIR   serve releases from DIR/releases.json and the files beside it\n"
    "  --trial-days N   paid days a new account starts with (default 7; 0: none)\n";

// Accepts only a whole decimal within [min, max]; empty text, trailing characters or a value out
// of range print the usage and exit with status 2, e.g. "80x" or "70000" for --port.
int number(const char* text, int min, int max) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < min || v > max) {
    std::fprintf(stderr, "devbackend: bad number '%s'\n%s", text, kUsage);
    std::exit(2);
  }
  return static_cast<int>(v);
}

// Every option except --help takes exactly one value; a last option with no value, even an unknown
// one, is reported as incomplete before its name is checked.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "devbackend: unknown or incomplete option '%s'\n%s", argv[i], kUsage);
      std::exit(2);
    }
    const char* value = argv[++i];
    if (arg == "--port")
      o.port = number(value, 0, 65535);
    else if (arg == "--state")
      o.stateFile = value;
    else if (arg == "--releases")
      o.releasesDir = value;
    else if (arg == "--trial-days")
      o.trialDays = number(value, 0, 36500);
    else {
      std::fprintf(stderr, "devbackend: unknown option '%s'\n%s", arg.c_str(), kUsage);
      std::exit(2);
    }
  }
  return o;
}

// Removing the source stops this handler after the first delivery; quitting the loop makes main
// return 0.
gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  Backend backend(parse(argc, argv));
  try {
    // A state file that cannot be loaded ends startup with status 1 rather than running without
    // it.
    backend.loadState();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devbackend: %s is not a usable state file (%s)\n",
                 backend.options.stateFile->c_str(), e.what());
    return 1;
  }
  // Five codes (1, 1, 3, 6 and 12 months) are seeded only when there are no codes at all, used or
  // unused.
  if (backend.prepaid.toJson().empty())
    for (int months : {1, 1, 3, 6, 12}) backend.prepaid.add(months);

  Control control;
  Server server(backend, control);
  try {
    // With port 0 the server picks a free port, which is why the origin it returns is what gets
    // printed, not the option.
    backend.origin = server.listen(backend.options.port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devbackend: cannot listen on port %d: %s\n", backend.options.port,
                 e.what());
    return 1;
  }
  std::printf("%s\n", backend.origin.c_str());
  // Flushed at once so a process reading the pipe gets the origin before anything else is written.
  std::fflush(stdout);
  try {
    // A failed save is only reported; the server keeps running.
    backend.saveState();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devbackend: cannot save state: %s\n", e.what());
  }

  // Only unused codes are listed, with "month" pluralised for anything but 1.
  for (const Json& c : backend.prepaid.toJson())
    if (c["usedBy"].is_null())
      std::printf("prepaid code %s (%d month%s)\n", c["code"].get<std::string>().c_str(),
                  c["months"].get<int>(), c["months"].get<int>() == 1 ? "" : "s");
  std::printf("control paths under %s%s\n", backend.origin.c_str(), Control::kPrefix);
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  // Blocks until SIGTERM or SIGINT quits the loop.
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
