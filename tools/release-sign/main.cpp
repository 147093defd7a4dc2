// release-sign: makes release signing keys and signs, checks and unsigns AppImages.
//
//   release-sign generate KEYFILE        new key into KEYFILE (created, mode 600); prints the
//                                        public key
//   release-sign public-key KEYFILE      prints the public key of KEYFILE
//   release-sign sign KEYFILE FILE --build-number N --arch ARCH --kind KIND
//                                        signs FILE in place as that release
//   release-sign verify FILE KEY... [--build-number N] [--arch ARCH] [--kind KIND]
//                                        exit 0 when one of the public KEYs (hex) signed FILE
//                                        (as the release the options name); prints which
//                                        release it was signed as
//   release-sign unsign FILE             zeroes FILE's signature, as before signing (to compare a
//                                        rebuild with a published release)
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "update/release_signature.h"

using namespace kivaro::release;

namespace {

// Every error ends the process here with status 1, so no caller continues past fail; usage() exits
// with 2 instead.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "release-sign: " << message << "\n";
  std::exit(1);
}

// Reads errno when called, so it must come before anything else that can change errno.
std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The key file must be readable by its owner only and hold a "secret " line and a "public " line,
// and the public line must match the key derived from the secret.
PrivateKey readKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(errnoText(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errnoText(path));
  // Like ssh: a secret others can read is not used.
  if (st.st_mode & 077) fail(path + " can be read by others: chmod 600 it");
  // A single read of at most 4096 bytes; anything after that in the file is not seen.
  std::string text(4096, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) fail(errnoText(path));
  text.resize(size_t(n));
  std::optional<PrivateKey> secret;
  std::optional<PublicKey> pub;
  std::istringstream lines(text);
  // Lines are matched by prefix at position 0, so comment lines starting with "#" are skipped;
  // when a prefix repeats, the last such line wins.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("secret ", 0) == 0) secret = parseKeyHex(line.substr(7));
    if (line.rfind("public ", 0) == 0) pub = parseKeyHex(line.substr(7));
  }
  if (!secret) fail(path + " holds no signing key");
  // The public line is what scripts/package pins; it must belong to the secret.
  if (!pub || *pub != publicKeyOf(*secret))
    fail(path + ": its public key does not belong to its secret key");
  return *secret;
}

// Holds an open regular file and its size at open time; any failure to open or stat ends the
// program, and the destructor closes the descriptor.
struct File {
  int fd = -1;
  uint64_t size = 0;
  std::string path;

  File(const std::string& p, int flags) : path(p) {
    fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd < 0) fail(errnoText(p));
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(errnoText(p));
    if (!S_ISREG(st.st_mode)) fail(p + " is not a regular file");
    size = uint64_t(st.st_size);
  }
  ~File() { ::close(fd); }

  // Returns fewer bytes than asked when the file ends inside the range, and none on a read error,
  // leaving it to the caller to judge the result.
  std::vector<uint8_t> read(ByteRange range) const {
    std::vector<uint8_t> out(size_t(range.size));
    ssize_t n = ::pread(fd, out.data(), out.size(), off_t(range.offset));
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
  }
  ByteRange section() const {
    // The section is found through reads of the file itself. One of any size but kSectionSize is
    // refused, so later code can rely on that size.
    auto found = locateSection([this](ByteRange r) { return read(r); }, size);
    if (!found) fail(path + " has no " + std::string(kSectionName) + " section");
    if (found->size != kSectionSize)
      fail(path + ": its " + std::string(kSectionName) + " section has the wrong size");
    return *found;
  }
  // The digest that is signed, and the section's present content (of a section of the one
  // size: no other is ever read).
  std::pair<Digest, std::vector<uint8_t>> digest(ByteRange section) const {
    // The whole file is streamed in 64 KiB chunks into a SignedDigest built for this section
    // range. A read that returns 0 or fails before `size` bytes ends the program.
    SignedDigest d(section);
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t at = 0; at < size;) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), off_t(at));
      if (n <= 0) fail(errnoText(path));
      d.update({buf.data(), size_t(n)});
      at += uint64_t(n);
    }
    std::vector<uint8_t> content = d.sectionBytes();
    return {d.finish(), content};
  }
  // Writes the whole range at its offset and fsyncs before returning; a short write counts as
  // failure.
  void write(ByteRange range, const uint8_t* bytes) const {
    if (::pwrite(fd, bytes, size_t(range.size), off_t(range.offset)) != ssize_t(range.size) ||
        ::fsync(fd) != 0)
      fail(errnoText(path));
  }
};

// Makes a fresh key from getrandom. O_EXCL refuses an existing file, so no key is ever
// overwritten, and mode 0600 is what readKey later demands.
int generate(const std::string& path) {
  PrivateKey key{};
  if (::getrandom(key.data(), key.size(), 0) != ssize_t(key.size())) fail(errnoText("getrandom"));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail(errnoText(path));
  std::string text =
      "# Kivaro release signing key (Ed25519). Keep it secret: whoever has it can ship a\n"
      "# program that every client pinning the public key installs.\n"
      "public " +
      toHex(publicKeyOf(key)) + "\nsecret " + toHex(key) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) fail(errnoText(path));
  std::cout << toHex(publicKeyOf(key)) << "\n";
  return 0;
}

// The release options: --build-number N, --arch ARCH, --kind KIND, each at most once; every
// other argument is left in `rest`.
struct IdentityOptions {
  std::optional<uint64_t> buildNumber;
  std::optional<std::string> arch, kind;
};

// Example: {"K", "F", "--arch", "x86_64"} gives rest {"K", "F"} with arch set. An option given as
// the last argument has no value and fails.
IdentityOptions identityOptions(const std::vector<std::string>& args,
                                std::vector<std::string>& rest) {
  IdentityOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "--build-number" && a != "--arch" && a != "--kind") {
      rest.push_back(a);
      continue;
    }
    if (i + 1 >= args.size()) fail(a + " needs a value");
    const std::string& value = args[++i];
    if (a == "--build-number") {
      // At most 18 digits keeps the value below 10^18, well under the uint64_t limit, so stoull
      // cannot overflow. A second --build-number is refused by the same check.
      if (o.buildNumber || value.empty() || value.size() > 18 ||
          value.find_first_not_of("0123456789") != std::string::npos)
        fail("not a build number: " + value);
      o.buildNumber = std::stoull(value);
    } else {
      auto& field = a == "--arch" ? o.arch : o.kind;
      if (field) fail(a + " given twice");
      field = value;
    }
  }
  return o;
}

std::string describe(const ReleaseIdentity& identity) {
  return "build " + std::to_string(identity.buildNumber) + ", " + identity.arch + ", " +
         identity.kind;
}

// The identity is checked before the key is read or the file opened. The digest covers the file
// with its section as it is now. The signed section is written in place, then verified with the
// key's own public key against the exact identity.
int sign(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  const IdentityOptions o = identityOptions(args, rest);
  if (rest.size() != 2 || !o.buildNumber || !o.arch || !o.kind)
    fail("sign needs KEYFILE FILE --build-number N --arch ARCH --kind KIND");
  const ReleaseIdentity identity{*o.buildNumber, *o.arch, *o.kind};
  if (!representable(identity))
    fail("--arch and --kind take short names of lower-case letters, digits and _");
  const PrivateKey key = readKey(rest[0]);
  const std::string& path = rest[1];
  File file(path, O_RDWR);
  const ByteRange section = file.section();
  auto [digest, content] = file.digest(section);
  auto signedContent = signedSection(key, digest, identity);
  file.write(section, signedContent.data());
  const PublicKey pub = publicKeyOf(key);
  ReleaseIdentity signedAs;
  if (verifySection(signedContent, digest, {&pub, 1}, &signedAs) != Verdict::valid ||
      signedAs != identity)
    fail(path + ": the signature just made does not verify");
  return 0;
}

// Exits 0 only when some given key signed the file and every option given matches what it was
// signed as. A missing or malformed section or a bad signature prints the verdict and exits 1.
int verify(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  const IdentityOptions o = identityOptions(args, rest);
  if (rest.size() < 2) fail("verify needs FILE PUBLIC-KEY...");
  const std::string& path = rest[0];
  std::vector<PublicKey> keys;
  // Each argument must first parse as key hex at all; parsePublicKeyHex then also refuses a
  // degenerate key, and the two failures get distinct messages.
  for (auto hex = rest.begin() + 1; hex != rest.end(); ++hex) {
    if (!parseKeyHex(*hex)) fail("not a public key: " + *hex);
    auto key = parsePublicKeyHex(*hex);
    if (!key) fail("a degenerate public key, which anyone can sign for: " + *hex);
    keys.push_back(*key);
  }
  File file(path, O_RDONLY);
  auto found = locateSection([&](ByteRange r) { return file.read(r); }, file.size);
  Verdict verdict = Verdict::missing;
  ReleaseIdentity signedAs;
  // A section of the wrong size is reported as malformed without being digested; no section at all
  // leaves the verdict at missing.
  if (found && found->size != kSectionSize) {
    verdict = Verdict::malformed;
  } else if (found) {
    auto [digest, content] = file.digest(*found);
    verdict = verifySection(content, digest, keys, &signedAs);
  }
  if (verdict != Verdict::valid) {
    std::cout << path << ": " << toString(verdict) << "\n";
    return 1;
  }
  // An option left out matches any value, so with no options any valid signature counts as asked.
  const bool asAsked = (!o.buildNumber || *o.buildNumber == signedAs.buildNumber) &&
                       (!o.arch || *o.arch == signedAs.arch) &&
                       (!o.kind || *o.kind == signedAs.kind);
  std::cout << path << ": " << (asAsked ? "valid" : "valid for another release") << " ("
            << describe(signedAs) << ")\n";
  return asAsked ? 0 : 1;
}

// Overwrites the section with kSectionSize zero bytes; section() has already checked that this is
// its size.
int unsign(const std::string& path) {
  File file(path, O_RDWR);
  const ByteRange section = file.section();
  std::vector<uint8_t> zeros(kSectionSize, 0);
  file.write(section, zeros.data());
  return 0;
}

void usage() {
  std::cerr << "usage: release-sign generate KEYFILE\n"
               "       release-sign public-key KEYFILE\n"
               "       release-sign sign KEYFILE FILE --build-number N --arch ARCH --kind KIND\n"
               "       release-sign verify FILE PUBLIC-KEY... [--build-number N] [--arch ARCH]"
               " [--kind KIND]\n"
               "       release-sign unsign FILE\n";
  std::exit(2);
}

}  // namespace

// Commands with a fixed argument count are matched on that count. sign and verify get every
// argument after the command and check them themselves. Anything else ends in usage() with status
// 2.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) usage();
  const std::string& command = args[0];
  if (command == "generate" && args.size() == 2) return generate(args[1]);
  if (command == "public-key" && args.size() == 2) {
    std::cout << toHex(publicKeyOf(readKey(args[1]))) << "\n";
    return 0;
  }
  if (command == "sign") return sign({args.begin() + 1, args.end()});
  if (command == "verify") return verify({args.begin() + 1, args.end()});
  if (command == "unsign" && args.size() == 2) return unsign(args[1]);
  usage();
}
