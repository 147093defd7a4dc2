/*
 * Writes and copies files into a folder so that the target changes in one step. Each write goes
 * through a Temporary, a hidden file created with mode 0600 beside the target. It is filled, then
 * committed: chmod, fsync, close, a rename over the target, and an fsync of the folder. If
 * anything throws before the rename, the Temporary's destructor closes and unlinks the partial
 * file. replaceFileIn fills it from a string, and copyFileInto splices another file in
 * asynchronously through GIO.
 */
#include "vpn/folder_files.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixoutputstream.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/async/gerror.h"
#include "core/async/gio_awaiter.h"
#include "core/async/gobject_ptr.h"

namespace kivaro {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void failErrno(const std::string& what, const fs::path& path) {
  // errno is read first, so building the message cannot change it.
  int e = errno;
  throw std::system_error(e, std::generic_category(), what + " " + path.string());
}

// A new private file beside the target, removed again unless committed.
class Temporary {
 public:
  Temporary(const FolderHandle& folder, const std::string& name)
      : folder_(folder), target_(folder.path() / name) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Names take the form .<name>.<ten random characters>. O_EXCL turns a clash into EEXIST, which
    // retries with a new name, up to 100 times. Any other error throws at once, and O_NOFOLLOW
    // refuses a symlink at that name.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      std::string candidate = "." + name + ".";
      // sizeof kChars counts the terminating NUL, so the range ends before it and covers the 62
      // characters.
      for (int i = 0; i < 10; ++i) candidate += kChars[g_random_int_range(0, sizeof kChars - 1)];
      fd_ = ::openat(folder.fd(), candidate.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) name_ = candidate;
      if (fd_ < 0 && errno != EEXIST) failErrno("cannot create", target_);
    }
    if (fd_ < 0) failErrno("cannot create", target_);
  }
  Temporary(const Temporary&) = delete;
  ~Temporary() {
    if (fd_ >= 0) ::close(fd_);
    // committed_ is set right after a successful rename, so a failing folder fsync does not unlink
    // the new file.
    if (!committed_) ::unlinkat(folder_.fd(), name_.c_str(), 0);
  }

  int fd() const { return fd_; }

  void write(std::string_view content) {
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd_, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failErrno("cannot write", target_);
      done += static_cast<size_t>(n);
    }
  }

  // Mode, then the bytes on disk, then the name: a crash leaves the old file or the new one.
  void commit(const std::string& name, mode_t mode) {
    if (::fchmod(fd_, mode) != 0) failErrno("cannot set the mode of", target_);
    if (::fsync(fd_) != 0) failErrno("cannot write", target_);
    // fd_ becomes -1 before close, so the destructor never closes the descriptor a second time,
    // even if close fails.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) failErrno("cannot write", target_);
    if (::renameat(folder_.fd(), name_.c_str(), folder_.fd(), name.c_str()) != 0)
      failErrno("cannot replace", target_);
    committed_ = true;
    // Flushes the folder so that the rename itself survives a power cut.
    if (::fsync(folder_.fd()) != 0) failErrno("cannot write", folder_.path());
  }

 private:
  // Held by reference: the Temporary must not outlive the handle it was built on.
  const FolderHandle& folder_;
  fs::path target_;
  std::string name_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

void replaceFileIn(const FolderHandle& folder, const std::string& name, std::string_view content,
                   mode_t mode) {
  Temporary tmp(folder, name);
  tmp.write(content);
  tmp.commit(name, mode);
}

void replaceFile(const fs::path& path, std::string_view content, mode_t mode) {
  FolderHandle folder = openPrivateFolder(path.parent_path());
  replaceFileIn(folder, path.filename().string(), content, mode);
}

Task<void> copyFileInto(fs::path from, const FolderHandle& folder, std::string name, mode_t mode) {
  Temporary tmp(folder, name);
  GObjectPtr<GFile> source(g_file_new_for_path(from.c_str()));
  auto opened = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_file_read_async(source.get(), G_PRIORITY_DEFAULT, c, cb, d);
  });
  GError* error = nullptr;
  GObjectPtr<GFileInputStream> in(g_file_read_finish(source.get(), opened, &error));
  throwIfError(error);
  // FALSE leaves the descriptor open, so the Temporary still owns it; commit fsyncs and closes it
  // after the splice.
  GObjectPtr<GOutputStream> out(g_unix_output_stream_new(tmp.fd(), FALSE));
  auto spliced = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_output_stream_splice_async(out.get(), G_INPUT_STREAM(in.get()),
                                 G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE, G_PRIORITY_DEFAULT, c, cb, d);
  });
  g_output_stream_splice_finish(out.get(), spliced, &error);
  throwIfError(error);
  tmp.commit(name, mode);
}

}  // namespace kivaro
