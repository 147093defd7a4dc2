// zsync2: builds a file described by a zsync control file (Debian's zsyncmake writes them) from
// a seed file and the byte ranges it lacks, fetched over HTTPS (or HTTP).
//
//   zsync2 [-q] [--ca-file FILE] [--deadline SECONDS] [--max-length BYTES] -i SEED -o OUT URL
//
// --max-length refuses a control file that describes a longer file, before anything is written.
// Every block found in SEED is reused; the missing ranges are fetched, several per request. The
// result is written to a temporary file beside OUT and renamed to OUT only once its SHA-1 matches
// the control file; exit status 0 means OUT is the file. A run that passes its deadline, or is
// stopped by SIGTERM, SIGINT or SIGHUP, removes the temporary file and exits with a failure.
#include <fcntl.h>
#include <nettle/sha1.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "block_match.h"
#include "control_file.h"
#include "http.h"

namespace {

using namespace zsync2;
namespace fs = std::filesystem;

constexpr std::size_t kMaxRangesPerRequest = 32;
constexpr std::uint64_t kMaxBytesPerRequest = 16u << 20;
// However slowly a server answers, a run ends by then.
constexpr unsigned kDefaultDeadlineSeconds = 20 * 60;

// The unfinished output, for the signal handler to remove; empty while there is none.
char gUnfinished[4096];

void onStop(int signal) {
  if (gUnfinished[0]) unlink(gUnfinished);
  const char* text = signal == SIGALRM ? "zsync2: deadline passed\n" : "zsync2: stopped\n";
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
  _exit(signal == SIGALRM ? 1 : 128 + signal);
}

const int kStopSignals[] = {SIGALRM, SIGTERM, SIGINT, SIGHUP};

// While alive, the stop signals wait: the handler never sees a half-noted temporary file.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

void installStopHandlers(unsigned deadlineSeconds) {
  struct sigaction action {};
  action.sa_handler = onStop;
  sigfillset(&action.sa_mask);
  for (int s : kStopSignals) sigaction(s, &action, nullptr);
  alarm(deadlineSeconds);
}

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void failErrno(const std::string& what) {
  throw Failure(what + ": " + std::strerror(errno));
}

// The output, written to a temporary file beside OUT; removed unless committed.
class Output {
 public:
  explicit Output(const fs::path& out) : out_(out) {
    fs::path dir = out.has_parent_path() ? out.parent_path() : fs::path(".");
    temp_ = (dir / ("." + out.filename().string() + ".zsync2-XXXXXX")).string();
    if (temp_.size() >= sizeof gUnfinished) throw Failure("path too long: " + out.string());
    SignalsHeld held;
    fd_ = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) failErrno("cannot create a file beside " + out.string());
    std::memcpy(gUnfinished, temp_.c_str(), temp_.size() + 1);
  }
  ~Output() {
    if (fd_ >= 0) close(fd_);
    SignalsHeld held;
    if (!committed_) unlink(temp_.c_str());
    gUnfinished[0] = '\0';
  }
  void resize(std::uint64_t length) {
    if (ftruncate(fd_, static_cast<off_t>(length)) != 0) failErrno("cannot size " + temp_);
  }
  void write(std::uint64_t at, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size) {
      ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failErrno("cannot write " + temp_);
      p += n;
      at += static_cast<std::uint64_t>(n);
      size -= static_cast<std::size_t>(n);
    }
  }
  std::array<std::uint8_t, 20> sha1(std::uint64_t length) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    std::vector<std::uint8_t> buf(1 << 16);
    for (std::uint64_t at = 0; at < length;) {
      ssize_t n = pread(fd_, buf.data(), std::min<std::uint64_t>(buf.size(), length - at),
                        static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failErrno("cannot read " + temp_);
      sha1_update(&ctx, static_cast<std::size_t>(n), buf.data());
      at += static_cast<std::uint64_t>(n);
    }
    std::array<std::uint8_t, 20> digest;
    sha1_digest(&ctx, digest.size(), digest.data());
    return digest;
  }
  void commit() {
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd_, 0666 & ~mask) != 0 || fsync(fd_) != 0) failErrno("cannot finish " + temp_);
    if (close(fd_) != 0) failErrno("cannot finish " + temp_);
    fd_ = -1;
    SignalsHeld held;
    if (rename(temp_.c_str(), out_.c_str()) != 0) failErrno("cannot rename to " + out_.string());
    committed_ = true;
    gUnfinished[0] = '\0';
  }

 private:
  fs::path out_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// The seed's bytes; a seed that cannot be read counts as empty.
std::vector<std::uint8_t> readSeed(const std::string& path, std::uint64_t limit) {
  std::vector<std::uint8_t> data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) <= limit) {
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
  }
  close(fd);
  return data;
}

// The missing blocks as byte ranges, neighbours merged.
std::vector<ByteRange> missingRanges(const ControlFile& cf, const std::vector<bool>& have) {
  std::vector<ByteRange> out;
  for (std::size_t i = 0; i < have.size(); ++i) {
    if (have[i]) continue;
    std::uint64_t start = std::uint64_t(i) * cf.blockSize;
    std::uint64_t end = start + cf.blockLength(i);
    if (!out.empty() && out.back().end == start)
      out.back().end = end;
    else
      out.push_back({start, end});
  }
  return out;
}

// Fetches the ranges into out, a batch per request; a long range goes in pieces so that no
// answer grows without bound. Answers false when the server sent the whole file instead (it is
// then all in out).
bool fetch(Http& http, const std::string& url, const ControlFile& cf,
           const std::vector<ByteRange>& ranges, Output& out) {
  std::vector<ByteRange> pieces;
  for (ByteRange r : ranges) {
    for (; r.end - r.start > kMaxBytesPerRequest; r.start += kMaxBytesPerRequest)
      pieces.push_back({r.start, r.start + kMaxBytesPerRequest});
    pieces.push_back(r);
  }
  auto sink = [&](std::uint64_t at, const char* p, std::size_t n) { out.write(at, p, n); };
  for (std::size_t i = 0; i < pieces.size();) {
    std::vector<ByteRange> batch;
    std::uint64_t bytes = 0;
    while (i < pieces.size() && batch.size() < kMaxRangesPerRequest &&
           bytes + (pieces[i].end - pieces[i].start) <= kMaxBytesPerRequest) {
      bytes += pieces[i].end - pieces[i].start;
      batch.push_back(pieces[i++]);
    }
    if (!http.getRanges(url, batch, cf.length, sink)) return false;
  }
  return true;
}

std::string hex(const std::array<std::uint8_t, 20>& d) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

int usage() {
  std::fprintf(stderr,
               "usage: zsync2 [-q] [--ca-file FILE] [--deadline SECONDS] [--max-length BYTES] -i "
               "SEED -o OUT URL\n");
  return 2;
}

int run(int argc, char** argv) {
  std::string seedPath, outPath, url, caFile;
  bool quiet = false;
  unsigned deadline = kDefaultDeadlineSeconds;
  std::uint64_t maxLength = kMaxTargetLength;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--max-length" && i + 1 < argc) {
      char* end = nullptr;
      const char* text = argv[++i];
      errno = 0;
      unsigned long long bytes = std::strtoull(text, &end, 10);
      if (!*text || *end || *text == '-' || errno || bytes > kMaxTargetLength) return usage();
      maxLength = bytes;
    } else if (a == "--deadline" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long seconds = std::strtoul(argv[++i], &end, 10);
      if (*end || seconds == 0 || seconds > kDefaultDeadlineSeconds) return usage();
      deadline = static_cast<unsigned>(seconds);
    } else if ((a == "-i" || a == "-o" || a == "--ca-file") && i + 1 < argc) {
      (a == "-i" ? seedPath : a == "-o" ? outPath : caFile) = argv[++i];
    } else if (a == "-q") {
      quiet = true;
    } else if (!a.empty() && a[0] != '-' && url.empty()) {
      url = a;
    } else {
      return usage();
    }
  }
  if (outPath.empty() || url.empty()) return usage();
  installStopHandlers(deadline);
  if (fs::is_directory(outPath)) throw Failure(outPath + " is a directory");

  Http http(caFile);
  std::string controlUrl;
  ControlFile cf = parseControlFile(http.get(url, kMaxControlFileSize, &controlUrl));
  if (cf.length > maxLength)
    throw Failure("the control file describes " + std::to_string(cf.length) +
                  " bytes, more than the " + std::to_string(maxLength) + " allowed");
  std::string target = resolveUrl(controlUrl, cf.url);

  Output out(outPath);
  out.resize(cf.length);
  std::vector<bool> have(cf.blocks.size(), false);
  std::uint64_t fromSeed = 0;
  MatchCost cost;
  if (!seedPath.empty()) {
    // A seed far larger than the target cannot hold much of it.
    std::vector<std::uint8_t> seed = readSeed(seedPath, cf.length * 4 + (64u << 20));
    cost = matchSeed(cf, seed, have, [&](std::size_t i, const std::uint8_t* data) {
      out.write(std::uint64_t(i) * cf.blockSize, data, cf.blockLength(i));
      fromSeed += cf.blockLength(i);
    });
    if (cost.stoppedEarly && !quiet)
      std::fprintf(stderr, "zsync2: the seed costs too much to match: fetching the rest\n");
  }

  std::uint64_t controlBytes = http.bytesReceived();
  std::vector<ByteRange> missing = missingRanges(cf, have);
  fetch(http, target, cf, missing, out);
  bool ok = out.sha1(cf.length) == cf.sha1;
  if (!ok && fromSeed > 0) {
    // A block taken from the seed matched only by its short checksums: fetch everything.
    if (!quiet) std::fprintf(stderr, "zsync2: checksum mismatch, fetching the whole file\n");
    fetch(http, target, cf, {{0, cf.length}}, out);
    fromSeed = 0;
    ok = out.sha1(cf.length) == cf.sha1;
  }
  if (!ok)
    throw Failure("the file built has SHA-1 " + hex(out.sha1(cf.length)) + ", not " + hex(cf.sha1));
  out.commit();
  if (!quiet)
    std::printf(
        "zsync2: %s: %llu bytes, %llu from the seed, %llu fetched (and %llu of control "
        "file) in %d requests, %llu hashed\n",
        outPath.c_str(), static_cast<unsigned long long>(cf.length),
        static_cast<unsigned long long>(fromSeed),
        static_cast<unsigned long long>(http.bytesReceived() - controlBytes),
        static_cast<unsigned long long>(controlBytes), http.requests(),
        static_cast<unsigned long long>(cost.hashedBytes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zsync2: %s\n", e.what());
    return 1;
  }
}
