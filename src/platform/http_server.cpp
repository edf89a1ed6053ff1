/*
 * Implements the lookups on a request, the file answer, and the start of a server whose code sits
 * in a shared library loaded on first use. A start obtains the module's entry function, raises the
 * descriptor limit, wraps the handler so that its exceptions become a fixed 500, and passes
 * options, wrapper and log hooks to the module. The module path and the entry function are shared
 * by the process and guarded by the one-time load lock. Once the entry function is cached, the
 * path is not read again.
 */
#include "platform/http_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>
#include <optional>

#include "platform/ascii.h"
#include "platform/descriptor_limit.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/load_once.h"
#include "platform/log_file.h"
#include "platform/path_parts.h"
#include "platform/shared_library.h"
#include "platform/uri.h"

namespace kavo {

// Returns the first match in the order of the fields. An absent field and an empty one look the
// same here; HasHeader tells them apart.
std::string HttpServerRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (EqualsNoCase(key, name)) return value;
  return {};
}

bool HttpServerRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers)
    if (EqualsNoCase(header.first, name)) return true;
  return false;
}

// Walks the pairs from left to right. Names are compared as sent, and only the value is decoded:
// for "a=1&B=x%20y", asking for "b" skips the first pair and returns "x y". A pair without "=" is
// all name and gives an empty value.
std::string HttpServerRequest::QueryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so the same pair would be read again
    // forever.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (EqualsNoCase(pair.substr(0, eq), name))
      return eq == std::string_view::npos ? std::string() : UriDecode(pair.substr(eq + 1));
  }
  return {};
}

void HttpServerResponse::SetFile(const std::string& path, std::string type) {
  struct stat status {};
  // The file is opened before any field changes, so when this raises the answer is still as it
  // was. The descriptor is shared because std::function must be able to copy the reader.
  auto fd = std::make_shared<UniqueFd>(OpenRegularFile(path, &status));
  this->status = 200;
  content_type = std::move(type);
  body.clear();
  stream_size = static_cast<uint64_t>(status.st_size);
  stream = [fd](uint64_t offset, size_t max, std::string& out) {
    const size_t start = out.size();
    out.resize(start + max);
    ssize_t n;
    // pread is given the offset each time and moves no file position; a read interrupted by a
    // signal is repeated.
    do {
      n = ::pread(fd->get(), out.data() + start, max, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    // Cuts off the unused room. With 10 bytes already in `out`, `max` 100 and 40 read, 50 remain;
    // after an error or at the end of the file the 10 are left and the answer ends.
    out.resize(start + static_cast<size_t>(n > 0 ? n : 0));
    // A file cut short meanwhile ends the answer early.
    return n > 0;
  };
}

namespace {

constexpr std::string_view kInternalServerError = "Internal Server Error";

using StartFunction = HttpServer* (*)(const HttpServerOptions*, HttpServerHandler*, const HttpServerModuleHooks*,
                                      std::string*);

// Under OneTimeLoadLock: fork() waits while the module is being opened.
std::optional<std::string> g_module_path;
StartFunction g_start = nullptr;

std::string ExecutableFolder() {
  std::string path(4096, '\0');
  // readlink writes no terminating zero, so the returned length decides where the path ends.
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0) return ".";
  path.resize(static_cast<size_t>(length));
  return FolderOf(path);
}

// Opened once and kept until the process ends: servers run its code.
StartFunction StartFunctionOfModule() {
  const std::unique_lock<std::mutex> lock = OneTimeLoadLock();
  if (g_start != nullptr) return g_start;
  const std::string path = g_module_path.value_or(ExecutableFolder().append("/").append(kHttpServerModuleName));
  SharedLibrary module = OpenLibraryFor<EHttpServerError>("the HTTP server module", path);
  ResolveFunction<EHttpServerError>("the HTTP server module", module, "KavoStartHttpServer", g_start);
  // Given up only once the function is resolved: until then an exception still lets the library
  // go, and afterwards g_start points into it, so it must stay loaded.
  module.Release();
  return g_start;
}

}  // namespace

void SetHttpServerModulePath(std::string path) {
  const std::unique_lock<std::mutex> lock = OneTimeLoadLock();
  g_module_path = std::move(path);
}

std::unique_ptr<HttpServer> StartHttpServer(const HttpServerOptions& options, HttpServerHandler handler) {
  const StartFunction start = StartFunctionOfModule();
  // A run with a listener has the hard limit: the server counts its share
  // of the soft one as it starts.
  RaiseDescriptorLimit();
  // The message of a handler's error stays in the log: the server may
  // answer other machines (the peer cache), and the text could tell them
  // about this one.
  HttpServerHandler guarded = [handler = std::move(handler)](HttpServerRequest& request,
                                                              HttpServerResponse& response) {
    try {
      handler(request, response);
    } catch (const std::exception& e) {
      KAVO_LOG(kError, "HTTP server: % % from % failed: %: %", request.method, request.path, request.remote_address,
               ExceptionClassName(e), e.what());
      // Starts from a fresh answer, because the handler may have set headers or a stream before it
      // failed, and a stream would be sent in place of the fixed text.
      response = HttpServerResponse();
      response.SetText(500, std::string(kInternalServerError));
    }
  };
  HttpServerModuleHooks hooks;
  hooks.debug = [](const std::string& line) { KAVO_LOG(kDebug, "HTTP server: %", line); };
  hooks.error = [](const std::string& line) { KAVO_LOG(kError, "HTTP server: %", line); };
  std::string error;
  // The wrapper and the hooks are locals of this call, so the module needs copies of its own for
  // whatever it uses after returning. It reports failure by a null server and the reason in
  // `error`, which is raised here as an exception.
  std::unique_ptr<HttpServer> server(start(&options, &guarded, &hooks, &error));
  if (!server) throw EHttpServerError(error);
  return server;
}

}  // namespace kavo
