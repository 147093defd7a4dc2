/*
 * Computes a file's SHA-256 by opening it asynchronously through GIO and feeding each read of up
 * to 64 KiB into a GChecksum until a read returns no bytes; the digest's hex text is the task's
 * result.
 */
#include "core/file_digest.h"

#include <gio/gio.h>

#include <memory>

#include "core/async/gerror.h"
#include "core/async/gio_awaiter.h"
#include "core/async/gobject_ptr.h"

namespace kivaro {

Task<std::string> sha256OfFile(std::string path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  auto opened = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    g_file_read_async(file.get(), G_PRIORITY_DEFAULT, c, cb, d);
  });
  // A failed open throws here, before the stream or the checksum exists.
  GError* error = nullptr;
  GObjectPtr<GFileInputStream> in(g_file_read_finish(file.get(), opened, &error));
  throwIfError(error);
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> sum(g_checksum_new(G_CHECKSUM_SHA256),
                                                             g_checksum_free);
  // Each piece is unreferenced right after hashing; an empty piece marks the end of the stream and
  // ends the loop.
  for (;;) {
    auto read = co_await gioCall([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      g_input_stream_read_bytes_async(G_INPUT_STREAM(in.get()), 1 << 16, G_PRIORITY_DEFAULT, c, cb,
                                      d);
    });
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(in.get()), read, &error);
    throwIfError(error);
    gsize n = 0;
    const void* data = g_bytes_get_data(bytes, &n);
    if (n > 0) g_checksum_update(sum.get(), static_cast<const guchar*>(data), n);
    g_bytes_unref(bytes);
    if (n == 0) break;
  }
  co_return std::string(g_checksum_get_string(sum.get()));
}

}  // namespace kivaro
