#pragma once
// The stand-alone HTTP functions: used where no central-server connection
// is involved (repositories, the wget commands, configuration from a URL,
// the server's repository rules, Python). Each call opens a connection of
// its own and closes it before returning, so they may run on several
// threads at once.
//
// - KavoWget: a URL into a file: the whole file, checked against a digest
//   when one is given, resumed when a part of it is there from an earlier
//   try, with progress;
// - KavoWgetTry: one HEAD request;
// - HttpGetRequest, HttpSendData: the one-shot requests of
//   platform/http.h with the session's cookies and the user's language.
//
// With a peer download process (options.peer_cache) the destination, the
// local cache store and the peers are tried first, and the direct transfer
// below fetches the origin only when none has the file; its source type
// and steps go to the print callback, else to the log and the progress
// display (never standard output).
//
// The whole-file download (KavoWget without a peer cache) works this way:
// - the bytes go to DestFileName + ".part", which gets the final name once
//   complete and, with a digest, verified; the file takes the answer's
//   Last-Modified as its modification time, or now when that is later;
// - the digest (MD5, SHA-1 or SHA-256 by the length of the hexadecimal
//   text: 32, 40 or 64) is computed as the bytes arrive, never by reading
//   the file again;
// - with a digest: a destination that already has it is kept without any
//   transfer; an existing ".part" is resumed with a Range request (a 200
//   answer starts it again from the first byte); a complete file whose
//   digest differs is deleted together with its ".part" (a kept corrupt
//   part would be resumed forever) and the mismatch raised; a transfer cut
//   midway leaves the ".part" for the next call;
// - without a digest: nothing is resumed and a failed transfer leaves no
//   ".part";
// - a transfer cut at its size bound (max_size) leaves no ".part" either:
//   what passed the bound is no part of the file;
// - the ".part" is locked (OpenLockedFile) from before the request until
//   it is renamed or removed: another run's clean-up leaves it alone
//   however slowly it grows, and a second transfer to the same
//   destination waits for the first (and takes its file when it has the
//   digest).
// URLs in messages and logs have their password masked (MaskUriPassword).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors.h"
#include "base/progress.h"
#include "clients/http_context.h"
#include "clients/http_cookies.h"
#include "clients/http_progress.h"
#include "platform/http.h"
#include "platform/uri.h"

namespace kavo {

class KavoSession;
// The peer download process (base/peer_cache.h); with one, the download
// asks the peer download cache before the origin.
class KavoMGetProcess;

// (current size, expected size, bytes per second, text, caller's context).
using OnWgetPrintProgress =
    std::function<void(int64_t current_size, int64_t expected_size, int64_t bytes_per_second,
                       const std::string& text, void* context)>;

// The progress hook of one download: relays the transport's progress to
// the process-wide notifier and, when given, to the caller's callback.
class KavoWgetPrintHook {
 public:
  // An empty `message` becomes "Downloading...".
  KavoWgetPrintHook(OnWgetPrintProgress on_print_progress, std::string message, void* context);
  ~KavoWgetPrintHook();
  KavoWgetPrintHook(const KavoWgetPrintHook&) = delete;
  KavoWgetPrintHook& operator=(const KavoWgetPrintHook&) = delete;

  void OnHttpClientProgress(const HttpProgress& progress);
  HttpProgressCallback Callback() {
    return [this](const HttpProgress& progress) { OnHttpClientProgress(progress); };
  }
  // Shows `text` on the hook's progress step.
  void Show(const std::string& text);
  // Ends the progress step (also done by the destructor).
  void Finish();

  int64_t current_size() const { return current_size_; }
  int64_t expected_size() const { return expected_size_; }
  int64_t bytes_per_second() const { return bytes_per_second_; }

 private:
  OnWgetPrintProgress on_print_progress_;
  std::shared_ptr<ProgressNotification> step_;
  std::unique_ptr<HttpProgressNotificationProxy> proxy_;
  void* context_;
  int64_t current_size_ = 0;
  int64_t expected_size_ = -1;
  int64_t bytes_per_second_ = 0;
};

// The server's Last-Modified of a file downloaded, as it was sent (for a
// "file" URL, its source's modification time), and the file it came with.
// The file itself is dated no later than now; a caller that compares the
// server's date again later needs the date as given.
struct KavoWgetServerDate {
  // Unix seconds; 0 when none came, or when the file did not come from
  // the server (a peer).
  int64_t last_modified = 0;
  // The file written, as it was renamed into place: device, inode, size
  // and modification time (a file put there since differs).
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t mtime = 0;
};

// Everything of a KavoWget call besides the URL and the destination.
struct KavoWgetOptions {
  // Empty, or the hexadecimal digest the file must have.
  std::string hash_hexa;
  // Proxy URL; empty, or a text that does not parse, for none.
  std::string http_proxy;
  std::string user_agent;  // empty: the tool's own
  // "0", "1" (system CA bundle) or a CA bundle file.
  std::string verify_cert = "1";
  // Its cookies for the URL are sent, the answer's stored back.
  std::shared_ptr<KavoSession> session;
  std::string client_certificate_path;
  std::string client_private_key_path;
  int64_t timeout_ms = 0;  // connection time-out
  OnGetPrivateKeyPassword on_get_private_key_password;
  OnAuthorize on_authorize;  // empty: DefaultOnAuthorize
  OnProxyConnectionRefused on_proxy_connection_refused;
  std::shared_ptr<KavoMGetProcess> peer_cache;
  OnWgetPrintProgress on_print_progress;
  void* context = nullptr;
  // Sent as "Authorization: Bearer ..." when the URL carries no
  // credentials.
  std::string bearer_token;
  int64_t limit_bandwidth = 0;  // MiB per second; 0: no limit
  // The file's size when the caller knows it (a packages index), else -1:
  // a peer may send no more.
  int64_t expected_size = -1;
  // The most bytes the file may have, else -1: a transfer that would pass
  // it (a Content-Length above it, or bytes beyond it, with what a resumed
  // part holds counted) is cut, its ".part" deleted whatever the digest,
  // and EDownloadTooLarge raised. A local file larger than that is not
  // copied.
  int64_t max_size = -1;
  // Further header lines (CR LF or LF between them).
  std::string extra_headers;
  // When not null, receives what the server said of the file's date
  // (KavoWgetServerDate).
  KavoWgetServerDate* server_date = nullptr;
  // false: a transfer renames the file into place without waiting for it
  // to reach the disk, and the caller flushes it (fsync) before it relies
  // on the file's surviving a crash. Copies and files a peer gave are
  // flushed whatever this says.
  bool flush_before_rename = true;
};

// A download that would pass its options.max_size.
KAVO_EXCEPTION(EDownloadTooLarge, EKavoException);

// Downloads `uri` into `dest_file_name`, which receives the name of the
// file written. Returns whether that file exists afterwards; failures
// raise. "file" URLs are copied from the local file system, through a
// temporary file checked against the digest like a transfer.
bool KavoWget(const Uri& uri, std::string& dest_file_name, const KavoWgetOptions& options = {});
// The same for a URL as text, parsed here: EHttpError when it is none.
bool KavoWget(const std::string& url, std::string& dest_file_name, const KavoWgetOptions& options = {});

// The options of KavoWgetTry (the download's, without what only a
// download uses).
struct KavoWgetTryOptions {
  std::string http_proxy;
  std::string user_agent;
  std::string verify_cert = "1";
  std::shared_ptr<KavoSession> session;
  std::string client_certificate_path;
  std::string client_private_key_path;
  int64_t timeout_ms = 0;
  OnGetPrivateKeyPassword on_get_private_key_password;
  OnAuthorize on_authorize;
  OnProxyConnectionRefused on_proxy_connection_refused;
};

// One HEAD request for `url` ("Accept-Encoding: identity"); `response`
// gets the answer. False only when the status is 400 to 499 or 666
// (redirections and server errors count as success).
bool KavoWgetTry(const std::string& url, HttpResponse& response, const KavoWgetTryOptions& options = {});

// The one-shot requests of platform/http.h with the session's (or the
// cookie manager's) cookies sent and stored back; HttpGetRequest adds the
// user's language and serves "file" URLs from the local file system.
HttpResponse HttpGetRequest(const std::string& url, const std::string& http_proxy, const std::string& method,
                            const std::string& user_agent, const std::string& verify_cert,
                            const std::shared_ptr<KavoSession>& session, HttpOneShotOptions extra,
                            int64_t timeout_ms);
HttpResponse HttpSendData(const std::string& url, const std::string& data, const std::string& method,
                          const std::string& http_proxy, const std::string& user, const std::string& password,
                          const std::string& user_agent, const std::string& data_type,
                          const std::string& verify_cert, const std::shared_ptr<KavoCookieManager>& cookie_manager,
                          HttpOneShotOptions extra, int64_t timeout_ms);

}  // namespace kavo
