/*
 * Wraps single GIO file operations as tasks. Each one makes a GFile for the path, awaits the
 * asynchronous call through gioCall, then finishes it and passes any GError to throwIfError.
 * deleteFile and makeDirectories treat certain errors as success.
 */
#include "core/files.h"

#include <gio/gio.h>

#include <utility>

#include "core/async/gerror.h"
#include "core/async/gio_awaiter.h"
#include "core/async/gobject_ptr.h"

namespace kivaro {

namespace {

GObjectPtr<GFile> fileAt(const std::string& path) {
  return GObjectPtr<GFile>(g_file_new_for_path(path.c_str()));
}

}  // namespace

Task<void> deleteFile(std::string path) {
  auto file = fileAt(path);
  auto res = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_file_delete_async(file.get(), G_PRIORITY_DEFAULT, c, cb, d);
  });
  GError* error = nullptr;
  // A missing file counts as deleted: its NOT_FOUND error is cleared before the check.
  if (!g_file_delete_finish(file.get(), res, &error) &&
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND))
    g_clear_error(&error);
  throwIfError(error);
}

Task<void> makeDirectories(std::string path) {
  auto dir = fileAt(path);
  // Two attempts at most. For /a/b/c with only /a present, the first attempt fails with NOT_FOUND,
  // the recursion makes /a/b, and the second attempt makes c; a NOT_FOUND on the second attempt is
  // thrown.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto res = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      g_file_make_directory_async(dir.get(), G_PRIORITY_DEFAULT, c, cb, d);
    });
    GError* error = nullptr;
    if (g_file_make_directory_finish(dir.get(), res, &error)) co_return;
    // Any EXISTS error counts as success, so calling this for a directory that is already there is
    // harmless.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS)) {
      g_error_free(error);
      co_return;
    }
    // A missing parent is made first, then this one is tried once more.
    GObjectPtr<GFile> parent(g_file_get_parent(dir.get()));
    if (attempt == 0 && parent.get() && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) {
      g_error_free(error);
      gchar* parentPath = g_file_get_path(parent.get());
      std::string up = parentPath ? parentPath : "";
      g_free(parentPath);
      co_await makeDirectories(std::move(up));
      continue;
    }
    throwIfError(error);
  }
}

Task<void> copyFile(std::string from, std::string to) {
  auto src = fileAt(from);
  auto dst = fileAt(to);
  auto res = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    // OVERWRITE replaces an existing destination; no progress callback is passed.
    g_file_copy_async(src.get(), dst.get(), G_FILE_COPY_OVERWRITE, G_PRIORITY_DEFAULT, c, nullptr,
                      nullptr, cb, d);
  });
  GError* error = nullptr;
  g_file_copy_finish(src.get(), res, &error);
  throwIfError(error);
}

Task<void> replaceFileContents(std::string path, std::string contents) {
  auto file = fileAt(path);
  // GIO writes a temporary beside the file and renames it over the old one when done.
  auto res = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    // No etag and no backup are requested, so an existing file is replaced without first checking
    // whether it changed.
    g_file_replace_contents_async(file.get(), contents.data(), contents.size(), nullptr, FALSE,
                                  G_FILE_CREATE_REPLACE_DESTINATION, c, cb, d);
  });
  GError* error = nullptr;
  g_file_replace_contents_finish(file.get(), res, nullptr, &error);
  throwIfError(error);
}

}  // namespace kivaro
