/*
 * Serves the files of one directory through a libsoup server on a loopback port, answering byte
 * ranges itself according to the mode set by setRanges. The constructor registers the static
 * handle for every path with this object as user data, so the object must stay at its address
 * while the server lives. On each request, handle reads the whole file, parses Range with
 * parseRanges, and updates the per-file request and byte counters that bytesSent and requests read
 * back.
 */
#include "support/range_file_server.h"

#include <libsoup/soup.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kivaro::test {

struct RangeFileServer::Impl {
  SoupServer* server = nullptr;
};

namespace {

// Takes ownership of error and frees it before throwing; a null error gives the message "unknown".
[[noreturn]] void fail(GError* error) {
  std::string message = error ? error->message : "unknown";
  if (error) g_error_free(error);
  throw std::runtime_error("RangeFileServer: " + message);
}

// "bytes=a-b,c-d" into inclusive pairs; empty when it is not that shape.
std::vector<std::pair<std::uint64_t, std::uint64_t>> parseRanges(const char* header,
                                                                 std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::string h = header ? header : "";
  if (h.rfind("bytes=", 0) != 0) return {};
  std::size_t pos = 6;
  while (pos < h.size()) {
    std::size_t comma = h.find(',', pos);
    std::string one = h.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    std::size_t dash = one.find('-');
    // A missing dash, or a suffix form such as -500, rejects the whole header.
    if (dash == std::string::npos || dash == 0) return {};
    std::uint64_t a = std::stoull(one.substr(0, dash));
    // An open end runs to the last byte: with size 1000, bytes=0-99,500- gives (0,99) and
    // (500,999).
    std::uint64_t b = dash + 1 < one.size() ? std::stoull(one.substr(dash + 1)) : size - 1;
    // One reversed or past-the-end range rejects them all, so the file is then sent whole.
    if (a > b || b >= size) return {};
    out.emplace_back(a, b);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

RangeFileServer::RangeFileServer(std::filesystem::path dir, const std::string& certPem,
                                 const std::string& keyPem)
    : dir_(std::move(dir)), impl_(std::make_unique<Impl>()) {
  GError* error = nullptr;
  GTlsCertificate* cert = nullptr;
  if (!certPem.empty()) {
    cert = g_tls_certificate_new_from_files(certPem.c_str(), keyPem.c_str(), &error);
    if (!cert) fail(error);
  }
  impl_->server = soup_server_new("tls-certificate", cert, nullptr);
  if (cert) g_object_unref(cert);
  // A null path registers the handler for every request path. The captureless lambda converts to
  // the C callback type and forwards to handle.
  soup_server_add_handler(
      impl_->server, nullptr,
      [](SoupServer* s, SoupServerMessage* m, const char* p, GHashTable* q, gpointer self) {
        handle(s, m, p, q, self);
      },
      this, nullptr);
  // Port 0 lets the system choose a free port, which is read back from the first listening URI
  // below.
  int options = SOUP_SERVER_LISTEN_IPV4_ONLY | (cert ? SOUP_SERVER_LISTEN_HTTPS : 0);
  if (!soup_server_listen_local(impl_->server, 0, static_cast<SoupServerListenOptions>(options),
                                &error))
    fail(error);
  GSList* uris = soup_server_get_uris(impl_->server);
  std::string port = std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  origin_ = cert ? "https://localhost:" + port : "http://127.0.0.1:" + port;
}

// Stops listening before dropping the server reference.
RangeFileServer::~RangeFileServer() {
  soup_server_disconnect(impl_->server);
  g_object_unref(impl_->server);
}

std::uint64_t RangeFileServer::bytesSent(const std::string& file) const {
  auto it = sent_.find(file);
  return it == sent_.end() ? 0 : it->second;
}

int RangeFileServer::requests(const std::string& file) const {
  auto it = requests_.find(file);
  return it == requests_.end() ? 0 : it->second;
}

void RangeFileServer::handle(void*, void* msgPtr, const char* path, void*, void* selfPtr) {
  auto* self = static_cast<RangeFileServer*>(selfPtr);
  auto* msg = static_cast<SoupServerMessage*>(msgPtr);
  std::string name = std::string(path).substr(1);
  std::filesystem::path file = self->dir_ / name;
  std::error_code ec;
  // Only a plain file directly in dir_ is served. A name with a slash, or one naming a directory
  // or nothing, gets 404 and is not counted.
  if (name.empty() || name.find('/') != std::string::npos ||
      !std::filesystem::is_regular_file(file, ec)) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  ++self->requests_[name];
  std::string data = readFile(file);
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  auto ranges = parseRanges(soup_message_headers_get_one(request, "Range"), data.size());
  // libsoup would cut a 200 answer to the ranges itself; this server decides.
  soup_message_headers_remove(request, "Range");

  // With no usable Range, or in ignore mode, the whole file is sent and counted.
  if (ranges.empty() || self->ranges_ == Ranges::ignore) {
    self->sent_[name] += data.size();
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, data.data(),
                                     data.size());
    return;
  }
  if (self->ranges_ == Ranges::outOfBounds) {
    // outOfBounds answers with one byte just past the first asked range, or byte 0 when that is
    // past the end: with size 1000, 0-99 gives 100-100 and 900-999 gives 0-0.
    std::uint64_t start = ranges.front().second + 1 < data.size() ? ranges.front().second + 1 : 0;
    ranges = {{start, start}};
  }
  std::string total = std::to_string(data.size());
  // Each call adds the range's length to sent_, so bytes are counted as each Content-Range is
  // built, once per part.
  auto range = [&](const std::pair<std::uint64_t, std::uint64_t>& r) {
    self->sent_[name] += r.second - r.first + 1;
    return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.second) + "/" + total;
  };
  soup_server_message_set_status(msg, 206, nullptr);
  if (ranges.size() == 1) {
    soup_message_headers_replace(headers, "Content-Range", range(ranges[0]).c_str());
    soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY,
                                     data.data() + ranges[0].first,
                                     ranges[0].second - ranges[0].first + 1);
    return;
  }
  const std::string boundary = "range-file-server-boundary";
  std::string body;
  for (const auto& r : ranges) {
    // Each part opens with CRLF, the boundary and its own headers; a closing delimiter ending in
    // -- finishes the body below.
    body += "\r\n--" + boundary +
            "\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range(r) + "\r\n\r\n";
    body.append(data, r.first, r.second - r.first + 1);
  }
  body += "\r\n--" + boundary + "--\r\n";
  std::string type = "multipart/byteranges; boundary=" + boundary;
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

}  // namespace kivaro::test
