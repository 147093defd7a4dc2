// zsync2 against control files from Debian's zsyncmake, served by a loopback file server with
// byte ranges; Debian's zsync rebuilds the same bytes from the same control files.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <signal.h>
#include <string.h>

#include "support/child_process.h"
#include "support/range_file_server.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using kivaro::test::RangeFileServer;
using kivaro::test::readFile;
using kivaro::test::runCommand;
using kivaro::test::ScriptedServer;
using kivaro::test::TempDir;

namespace {

// Block size given to zsyncmake with -b, so the fetch bounds below are in whole blocks: the target
// is 200 × 2048 + 777 = 410377 bytes.
constexpr std::size_t kBlock = 2048;

// Deterministic for a given seed, so the target and every seed built from it are the same on each
// run; each byte is the low 8 bits of one mt19937 draw.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Binary and truncating, so NUL bytes survive and an empty string leaves an empty seed file.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
}

// status stays -1 when the program could not be started or did not exit normally; output then
// holds the spawn error text instead.
struct Outcome {
  int status = -1;
  std::string output;
};

// Runs a program to its end while the loop serves the in-process file server.
Outcome runServing(const std::vector<std::string>& argv) {
  // g_subprocess_newv wants a null-terminated array; the pointers borrow from argv's strings,
  // which outlive the call.
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  // Stderr goes into the stdout pipe, so one string carries everything the program printed.
  GSubprocess* p = g_subprocess_newv(args.data(),
                                     static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                   G_SUBPROCESS_FLAGS_STDERR_MERGE),
                                     &error);
  if (!p) {
    std::string message = error->message;
    g_error_free(error);
    return {-1, message};
  }
  // Lives on this frame; the callback writes through a pointer to it, and the loop below does not
  // return until done is set, so that pointer stays valid.
  struct State {
    bool done = false;
    std::string out;
  } state;
  g_subprocess_communicate_utf8_async(
      p, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        char* out = nullptr;
        if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr,
                                                 nullptr) &&
            out)
          s->out = out;
        g_free(out);
        s->done = true;
      },
      &state);
  while (!state.done) g_main_context_iteration(nullptr, TRUE);
  // Communicate has only drained the pipe; waiting reaps the child so its exit status can be read.
  g_subprocess_wait(p, nullptr, nullptr);
  // A program ended by a signal reports -1, like one that never started.
  Outcome r{g_subprocess_get_if_exited(p) ? g_subprocess_get_exit_status(p) : -1, state.out};
  g_object_unref(p);
  return r;
}

// Each test gets a fresh temporary directory holding served/ with target.bin and its control file;
// the output directory is made by the tests themselves.
class Zsync2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    zsync2 = fs::path(KIVARO_BINARY_DIR) / "tools/zsync2/zsync2";
    ASSERT_TRUE(fs::exists(zsync2)) << zsync2;
    served = dir.path() / "served";
    fs::create_directories(served);
    // 200 whole blocks and a short last one.
    target = randomBytes(200 * kBlock + 777, 1);
    publish("target.bin", target);
  }

  // Puts a file and its control file (Debian's zsyncmake) into the served directory.
  void publish(const std::string& name, const std::string& data) {
    writeFile(served / name, data);
    // Run inside served with -u name, so the control file's URL is the bare relative name, which
    // the bad-answer test relies on when it swaps out "URL: target.bin".
    runCommand("cd '" + served.string() + "' && zsyncmake -b " + std::to_string(kBlock) + " -u " +
               name + " -o " + name + ".zsync " + name + " 2>/dev/null");
    ASSERT_TRUE(fs::exists(served / (name + ".zsync")));
  }

  Outcome zsync(const std::string& seed, const std::string& url,
                std::vector<std::string> extra = {}) {
    // Each call overwrites the same seed file, so consecutive calls never share a seed.
    writeFile(dir.path() / "seed", seed);
    std::vector<std::string> argv = {zsync2.string()};
    // Extra options go before -i, -o and the URL.
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (std::string a :
         std::vector<std::string>{"-i", (dir.path() / "seed").string(), "-o", out().string(), url})
      argv.push_back(a);
    return runServing(argv);
  }

  fs::path out() const { return dir.path() / "out" / "target.bin"; }

  // Nothing but the output may be left in its directory.
  std::vector<std::string> leftovers() const {
    // Any name besides the output, such as a temporary file, counts as left behind; the directory
    // must already exist or the iterator throws.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out().parent_path()))
      if (e.path() != out()) names.push_back(e.path().filename().string());
    return names;
  }

  TempDir dir;
  fs::path zsync2, served;
  std::string target;
};

TEST_F(Zsync2Test, ReusesTheSeedAndFetchesOnlyWhatItLacks) {
  std::string oneBlock = target;
  // Flips one byte inside block 57, so exactly one block of the target is missing from the seed.
  oneBlock[57 * kBlock + 100] ^= 0x5a;
  // Every target byte is still present at the same offset, only followed by 10000 more.
  std::string grown = target + randomBytes(10000, 2);
  // The seed ends at 400377, inside block 195, which starts at 399360; from there to the end is
  // 11017 bytes, within the 10000 + 4096 allowed.
  std::string truncated = target.substr(0, target.size() - 10000);
  struct Case {
    const char* name;
    std::string seed;
    std::uint64_t maxFetched;
  } cases[] = {
      {"identical", target, 0},     {"one changed block", oneBlock, kBlock},
      {"grown", grown, kBlock},     {"truncated", truncated, 10000 + 2 * kBlock},
      {"empty", "", target.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreated per case so leftovers and the output check see only this case's files.
    fs::remove_all(out().parent_path());
    fs::create_directories(out().parent_path());
    // A new server per case, so bytesSent counts only this case's traffic.
    RangeFileServer server(served);
    Outcome r = zsync(c.seed, server.origin() + "/target.bin.zsync");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(readFile(out()) == target);
    EXPECT_LE(server.bytesSent("target.bin"), c.maxFetched);
    EXPECT_TRUE(leftovers().empty());
    std::printf("%s: %llu of %zu bytes fetched\n", c.name,
                static_cast<unsigned long long>(server.bytesSent("target.bin")), target.size());
  }
  // Several missing stretches travel in one request.
  fs::remove(out());
  std::string scattered = target;
  // Four separate damaged blocks, yet the single request expected below must name all four
  // stretches.
  for (std::size_t b : {3, 40, 90, 150}) scattered[b * kBlock] ^= 1;
  RangeFileServer server(served);
  Outcome r = zsync(scattered, server.origin() + "/target.bin.zsync");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(readFile(out()) == target);
  EXPECT_EQ(server.requests("target.bin"), 1);
}

TEST_F(Zsync2Test, FetchesOverHttpsWithTheGivenCertificate) {
  fs::create_directories(out().parent_path());
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  // Self-signed P-256 certificate for localhost, valid one day, with an unencrypted key so the
  // server can load it directly.
  runCommand(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null");
  ASSERT_TRUE(fs::exists(cert));
  RangeFileServer server(served, cert, key);
  std::string seed = target;
  // Only block 10 differs, so once trusted the fetch stays within one block.
  seed[10 * kBlock] ^= 1;

  // Without trusting the test certificate the connection is refused.
  Outcome refused = zsync(seed, server.origin() + "/target.bin.zsync");
  // Without --ca-file the self-signed certificate is not trusted, so the run must fail before any
  // output appears.
  EXPECT_NE(refused.status, 0);
  EXPECT_FALSE(fs::exists(out()));

  Outcome r = zsync(seed, server.origin() + "/target.bin.zsync", {"--ca-file", cert});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(readFile(out()) == target);
  EXPECT_LE(server.bytesSent("target.bin"), kBlock);
}

TEST_F(Zsync2Test, AServerWithoutRangesGivesTheWholeFileNeverACorruptOne) {
  fs::create_directories(out().parent_path());
  RangeFileServer server(served);
  // The server does not honour range requests here; the result must still be the exact target with
  // nothing left over.
  server.setRanges(RangeFileServer::Ranges::ignore);
  std::string seed = target;
  seed[10 * kBlock] ^= 1;
  Outcome r = zsync(seed, server.origin() + "/target.bin.zsync");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(readFile(out()) == target);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Zsync2Test, BadAnswersEndInAFailureAndNoOutput) {
  fs::create_directories(out().parent_path());
  std::string control = readFile(served / "target.bin.zsync");
  auto withHeader = [&](const std::string& from, const std::string& to) {
    std::string c = control;
    // Replaces only the first occurrence, so each variant changes one header of the real control
    // file.
    c.replace(c.find(from), from.size(), to);
    return c;
  };
  // "SHA-1: " plus 40 hex digits is 47 characters, the whole value being replaced.
  std::string sha1Line = control.substr(control.find("SHA-1: "), 47);
  writeFile(served / "wrong-sha1.zsync",
            withHeader(sha1Line, "SHA-1: 0123456789abcdef0123456789abcdef01234567"));
  writeFile(served / "file-url.zsync", withHeader("URL: target.bin", "URL: file:///etc/passwd"));
  writeFile(served / "huge.zsync",
            withHeader("Length: " + std::to_string(target.size()), "Length: 99999999999999"));
  // Cutting the last 3 bytes leaves a control file whose block checksums end early.
  writeFile(served / "truncated.zsync", control.substr(0, control.size() - 3));
  writeFile(served / "garbage.zsync", randomBytes(5000, 3));

  std::string seed = target;
  seed[10 * kBlock] ^= 1;
  struct Case {
    const char* control;
    RangeFileServer::Ranges ranges;
  } cases[] = {
      {"wrong-sha1.zsync", RangeFileServer::Ranges::honour},
      {"file-url.zsync", RangeFileServer::Ranges::honour},
      {"huge.zsync", RangeFileServer::Ranges::honour},
      {"truncated.zsync", RangeFileServer::Ranges::honour},
      {"garbage.zsync", RangeFileServer::Ranges::honour},
      {"missing.zsync", RangeFileServer::Ranges::honour},
      {"target.bin.zsync", RangeFileServer::Ranges::outOfBounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    RangeFileServer server(served);
    server.setRanges(c.ranges);
    Outcome r = zsync(seed, server.origin() + "/" + c.control);
    // A failed update exits 1, distinct from the 2 expected for an unusable option value.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_FALSE(fs::exists(out()));
    EXPECT_TRUE(leftovers().empty());
  }
}

// The updater's cap on a release: a control file describing more is refused before the output
// is made or a range asked for.
TEST_F(Zsync2Test, AControlFileLongerThanTheCapIsRefusedBeforeAnythingIsWritten) {
  fs::create_directories(out().parent_path());
  const std::string length = std::to_string(target.size());
  // One byte under the length is refused and exactly the length passes, so the cap is inclusive.
  for (std::string cap : {std::to_string(target.size() - 1), length}) {
    SCOPED_TRACE(cap);
    RangeFileServer server(served);
    // An empty seed means every byte would have to be fetched, so zero bytes sent shows the
    // refusal came before any range request.
    Outcome r = zsync("", server.origin() + "/target.bin.zsync", {"--max-length", cap});
    const bool allowed = cap == length;
    EXPECT_EQ(r.status, allowed ? 0 : 1) << r.output;
    EXPECT_EQ(fs::exists(out()), allowed);
    EXPECT_TRUE(leftovers().empty());
    if (!allowed) {
      EXPECT_EQ(server.bytesSent("target.bin"), 0u);
      EXPECT_NE(r.output.find("more than the " + cap + " allowed"), std::string::npos) << r.output;
    }
  }
  // Malformed cap values are rejected with status 2.
  for (const char* bad : {"-1", "x", ""})
    EXPECT_EQ(zsync("", "http://127.0.0.1:9/z", {"--max-length", bad}).status, 2);
}

TEST_F(Zsync2Test, ManyIdenticalBlocksStillAllComeFromTheSeed) {
  // Far more equal blocks than are examined at one position of the seed.
  std::string zeros = randomBytes(50 * kBlock, 5) + std::string(300 * kBlock, '\0') +
                      randomBytes(50 * kBlock + 99, 6);
  // 300 equal zero blocks between two random stretches; with the seed identical to the file, not
  // one byte of it may be fetched.
  publish("zeros.bin", zeros);
  fs::create_directories(out().parent_path());
  RangeFileServer server(served);
  writeFile(dir.path() / "seed", zeros);
  Outcome r = runServing({zsync2.string(), "-i", (dir.path() / "seed").string(), "-o",
                          out().string(), server.origin() + "/zeros.bin.zsync"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(readFile(out()) == zeros);
  EXPECT_EQ(server.bytesSent("zeros.bin"), 0u);
}

// zsync2 started while the loop serves the in-process server; ends when the loop sees it end.
struct Running {
  // Stderr is silenced; the async wait's callback flips done, which wait() spins the main loop on,
  // so a Running must stay where it was built.
  explicit Running(const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    for (const auto& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    process = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDERR_SILENCE, nullptr);
    g_subprocess_wait_async(
        process, nullptr,
        [](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &done);
  }
  ~Running() { g_object_unref(process); }
  // The exit status, or 128 + the signal that ended it.
  int wait() {
    while (!done) g_main_context_iteration(nullptr, TRUE);
    // A signal death is reported as 128 plus its number, keeping it apart from ordinary exit
    // codes.
    return g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process)
                                               : 128 + g_subprocess_get_term_sig(process);
  }
  GSubprocess* process = nullptr;
  bool done = false;
};

TEST_F(Zsync2Test, StoppedOrPastItsDeadlineItLeavesNothingBehind) {
  // The control file comes at once; the ranges never do.
  ScriptedServer server;
  // The control file is answered at once, while any request for the file itself hangs, so zsync2
  // is caught mid-fetch.
  server.on("/target.bin.zsync", ScriptedServer::text(200, readFile(served / "target.bin.zsync")));
  server.on("/target.bin", ScriptedServer::hang());
  std::string seed = target;
  seed[10 * kBlock] ^= 1;
  writeFile(dir.path() / "seed", seed);
  fs::create_directories(out().parent_path());
  auto argv = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {zsync2.string()};
    a.insert(a.end(), extra.begin(), extra.end());
    for (std::string x : {std::string("-i"), (dir.path() / "seed").string(), std::string("-o"),
                          out().string(), server.origin() + "/target.bin.zsync"})
      a.push_back(x);
    return a;
  };
  // Counts requests for the file itself; comparing with an earlier count shows a new range request
  // has started.
  auto asked = [&] {
    return std::count_if(server.requests().begin(), server.requests().end(),
                         [](const auto& r) { return r.path == "/target.bin"; });
  };

  // For each signal: spin until zsync2 asks for a range, then signal it; it must die by that
  // signal and leave neither the output nor its temporary file.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const auto before = asked();
    Running z(argv({}));
    while (asked() == before && !z.done) g_main_context_iteration(nullptr, TRUE);
    // Its temporary file is there now, half written.
    EXPECT_FALSE(leftovers().empty());
    g_subprocess_send_signal(z.process, sig);
    EXPECT_EQ(z.wait(), 128 + sig);
    EXPECT_FALSE(fs::exists(out()));
    EXPECT_TRUE(leftovers().empty());
  }

  // Nobody stops it: its own deadline does.
  const auto before = asked();
  // With nothing answering the ranges, a one-second deadline ends the run with status 1, after it
  // has asked for at least one range.
  Running z(argv({"--deadline", "1"}));
  EXPECT_EQ(z.wait(), 1);
  EXPECT_GT(asked(), before);
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Zsync2Test, DebianZsyncRebuildsTheSameBytesFromTheSameControlFile) {
  fs::create_directories(out().parent_path());
  // Block 30 is replaced by 5000 random bytes, so every later block sits 2952 bytes off its
  // position in the target.
  std::string seed =
      target.substr(0, 30 * kBlock) + randomBytes(5000, 4) + target.substr(31 * kBlock);
  RangeFileServer server(served);
  Outcome ours = zsync(seed, server.origin() + "/target.bin.zsync");
  ASSERT_EQ(ours.status, 0) << ours.output;
  fs::path theirs = dir.path() / "debian.bin";
  // Debian's zsync, quiet, reads the same seed from the same server into its own file for
  // byte-for-byte comparison.
  Outcome debian = runServing({"zsync", "-q", "-i", (dir.path() / "seed").string(), "-o",
                               theirs.string(), server.origin() + "/target.bin.zsync"});
  ASSERT_EQ(debian.status, 0) << debian.output;
  EXPECT_TRUE(readFile(theirs) == readFile(out()));
  EXPECT_TRUE(readFile(out()) == target);
}

}  // namespace
