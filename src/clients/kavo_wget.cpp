#include "clients/kavo_wget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "base/conversions.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/peer_cache.h"
#include "clients/http_utils.h"
#include "clients/session_state.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/html_text.h"
#include "platform/json.h"
#include "platform/http_hooks.h"
#include "platform/log_file.h"
#include "platform/path_parts.h"
#include "platform/unicode.h"
#include "platform/uri.h"
#include "resources/http_messages.h"

namespace kavo {
namespace {

// The most of a server's error page appended to a download's error.
constexpr size_t kMaxErrorBodyBytes = 2000;
constexpr int64_t kDownloadKeepAliveMs = 30000;
constexpr int kDownloadMaxRedirects = 4;
constexpr size_t kCopyBlock = size_t{1} << 20;

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

Uri ParseOrRaise(const std::string& url) {
  std::optional<Uri> uri = ParseUri(url);
  if (!uri) throw EHttpError(MaskUriPassword(url) + std::string(kRsNotValidUrl));
  return *uri;
}

// The digest a hexadecimal text of this length is (none without a text);
// raises for any other length.
std::optional<HashAlgo> DigestForHash(const std::string& hash_hexa) {
  if (hash_hexa.empty()) return std::nullopt;
  const std::optional<HashAlgo> algo = HashAlgoOfHexDigest(hash_hexa);
  if (!algo) throw EKavoException(FormatUtf8(kRsWgetUnknownHash, hash_hexa));
  return algo;
}

// The server's answer as plain text on one line (the message keeps to one
// line: it is also shown as a progress line), cut on a character boundary
// so that a binary or huge body does not flood a terminal.
std::string ErrorBodyText(const HttpResponse& response) {
  std::string text = HtmlToOneLine(response.GetText());
  if (text.size() > kMaxErrorBodyBytes) {
    text.resize(Utf8PrefixSize(text, kMaxErrorBodyBytes));
    text += "...";
  }
  return text;
}

bool IsLocalHost(const std::string& host) {
  return host.empty() || EqualsNoCase(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

// The local file a "file" URL names; raises when it names another host.
std::string LocalFileOfUrl(const Uri& uri, const std::string& url) {
  if (!IsLocalHost(uri.host)) throw EHttpError(MaskUriPassword(url) + std::string(kRsNotValidUrl));
  return uri.FilePath();
}

struct stat StatOf(const std::string& path, bool& exists) {
  struct stat st {};
  exists = stat(path.c_str(), &st) == 0;
  return st;
}

void RemoveIfThere(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    KAVO_LOG(kWarning, "Cannot remove %: %", path, ErrnoText(errno));
}

// A download replaces its destination by a rename, which would put a
// regular file in place of a device (/dev/null, run as root) or a socket;
// and a FIFO left as ".part" would block the opening. Both must be absent,
// regular files or links (a link is replaced, never written through).
void CheckDestination(const std::string& dest) {
  for (const std::string& path : {dest, dest + ".part"}) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
      throw EKavoException(FormatUtf8(kRsWgetDestNotRegular, path));
  }
}

// Hands the content of a regular file to `take`, block by block.
void ForEachBlock(const std::string& path, const std::function<void(std::string_view)>& take) {
  UniqueFd in = OpenRegularFile(path);
  std::string buffer(kCopyBlock, '\0');
  for (;;) {
    const ssize_t n = read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EInOutError(FormatUtf8("Unable to read file \"%\": %", path, ErrnoText(errno)));
    if (n == 0) break;
    take(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
}

// Copies a local file over `dest` through a temporary file beside it: a
// failed copy leaves nothing. With a digest the copy is hashed as it is
// written and takes its place only when it matches; on a mismatch the
// destination is deleted too, as after a transfer.
[[noreturn]] void ThrowTooLarge(const std::string& url, int64_t max_size) {
  throw EDownloadTooLarge(FormatUtf8(kRsWgetTooLarge, MaskUriPassword(url), max_size));
}

// The file of a copy, as its date was set: what KavoWgetServerDate
// holds besides the date.
void DescribeDatedFile(const struct stat& st, int64_t last_modified, KavoWgetServerDate& date) {
  date = {last_modified, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)};
}

// The copy gets its source's date, as a transfer gets the server's (never
// later than now): a copy dated when it was made would differ from its
// source on every later comparison of their dates.
void CopyLocalFile(const std::string& url, const std::string& source, const std::string& dest,
                   std::optional<HashAlgo> algo, const std::string& hash_hexa, int64_t max_size,
                   KavoWgetServerDate* date) {
  // Read before the bytes: a source replaced meanwhile looks changed to
  // the next comparison, never the other way round.
  struct stat source_st {};
  const int64_t modified = ::stat(source.c_str(), &source_st) == 0 ? source_st.st_mtim.tv_sec : 0;
  ReplacementFile out(dest, 0644);
  std::optional<Hasher> hasher;
  if (algo) hasher.emplace(*algo);
  int64_t copied = 0;
  ForEachBlock(source, [&](std::string_view block) {
    copied += static_cast<int64_t>(block.size());
    if (max_size >= 0 && copied > max_size) ThrowTooLarge(url, max_size);
    out.Write(block);
    if (hasher) hasher->Update(block);
  });
  if (hasher) {
    const std::string computed = hasher->FinalHex();
    const std::string expected = AsciiLowerText(hash_hexa);
    if (computed != expected) {
      RemoveIfThere(dest);
      throw EKavoException(FormatUtf8(kRsWgetHashMismatch, MaskUriPassword(url), computed, expected));
    }
  }
  if (modified > 0) {
    const timespec times[2] = {{static_cast<time_t>(std::min(modified, UnixNow())), 0},
                               {static_cast<time_t>(std::min(modified, UnixNow())), 0}};
    struct stat copy {};
    if (::futimens(out.fd(), times) != 0) {
      KAVO_LOG(kWarning, "Cannot set the modification time of %: %", out.TempPath(), ErrnoText(errno));
    } else if (date && ::fstat(out.fd(), &copy) == 0) {
      DescribeDatedFile(copy, modified, *date);
    }
  }
  out.Commit();
}

void SetModificationTime(const std::string& path, int64_t unix_time) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unix_time);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    KAVO_LOG(kWarning, "Cannot set the modification time of %: %", path, ErrnoText(errno));
}

// The answer body of a download, into "<dest>.part", digested as it is
// written. A 206 answer appends to what the part holds; any other success
// starts it again. The part is open, and locked, by the caller.
class PartFileSink : public HttpBodySink {
 public:
  // `fd`: the part, open for writing; `max_size`: the most bytes the whole
  // file may have (-1: no bound); `to_disk`: Close flushes the part to the
  // disk.
  PartFileSink(std::string url, std::string part, int fd, std::optional<HashAlgo> algo, int64_t max_size,
               bool to_disk)
      : url_(std::move(url)), part_(std::move(part)), fd_(fd), algo_(algo), max_size_(max_size), to_disk_(to_disk) {}
  // A transfer cut midway keeps every byte received in the part, for the
  // resume.
  ~PartFileSink() override {
    if (!begun_) return;
    try {
      Flush();
    } catch (const std::exception& e) {
      KAVO_LOG(kWarning, "Cannot keep the bytes received in %: %", part_, e.what());
    }
  }

  bool Begin(const HttpResponse& head) override {
    if (head.status != 200 && head.status != 206) return false;  // an error page: kept in memory
    const bool append = head.status == 206;
    struct stat st {};
    held_ = append && fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    // A size announced beyond the bound is refused before a byte is taken
    // (compared without a sum: a server's length may be near the largest
    // number there is).
    if (max_size_ >= 0 && head.content_length > 0 && (held_ > max_size_ || head.content_length > max_size_ - held_))
      ThrowTooLarge(url_, max_size_);
    pending_.clear();
    pending_.reserve(kCopyBlock + 64 * 1024);
    if ((!append && ftruncate(fd_, 0) != 0) || lseek(fd_, 0, append ? SEEK_END : SEEK_SET) < 0)
      throw EFCreateError(FormatUtf8("Unable to write file \"%\": %", part_, ErrnoText(errno)));
    begun_ = true;
    if (algo_) hasher_.emplace(*algo_);
    // A resumed part is digested once, before its new bytes; a restarted
    // one has nothing to digest.
    if (append && hasher_) FeedExisting();
    return true;
  }

  // The transport hands the body over in small pieces (16 KiB): they are
  // gathered into blocks, so that writing and digesting cost a call per
  // block.
  void Write(std::string_view data) override {
    held_ += static_cast<int64_t>(data.size());
    if (max_size_ >= 0 && held_ > max_size_) ThrowTooLarge(url_, max_size_);
    pending_.append(data);
    if (pending_.size() >= kCopyBlock) Flush();
  }

  // Writes out what is pending and flushes the part to the disk when
  // asked to; the digest of its content in lower case (empty without a
  // digest).
  std::string Close() {
    Flush();
    begun_ = false;
    if (to_disk_ && fsync(fd_) != 0 && errno != EINVAL)
      throw EInOutError(FormatUtf8("Unable to write file \"%\": %", part_, ErrnoText(errno)));
    return hasher_ ? hasher_->FinalHex() : std::string();
  }

 private:
  void FeedExisting() {
    ForEachBlock(part_, [&](std::string_view block) { hasher_->Update(block); });
  }

  void Flush() {
    if (pending_.empty()) return;
    if (!WriteAll(fd_, pending_))
      throw EInOutError(FormatUtf8("Unable to write file \"%\": %", part_, ErrnoText(errno)));
    if (hasher_) hasher_->Update(pending_);
    // The block goes to the disk while the next ones arrive, so that the
    // flush before the rename has little left to wait for. A failure here
    // only loses that head start.
    if (to_disk_) {
      const off_t end = lseek(fd_, 0, SEEK_CUR);
      if (end > 0) sync_file_range(fd_, end - static_cast<off_t>(pending_.size()),
                                   static_cast<off_t>(pending_.size()), SYNC_FILE_RANGE_WRITE);
    }
    pending_.clear();
  }

  std::string url_;
  std::string part_;
  std::string pending_;
  int fd_;
  std::optional<HashAlgo> algo_;
  std::optional<Hasher> hasher_;
  bool begun_ = false;
  int64_t max_size_;
  bool to_disk_;
  int64_t held_ = 0;  // bytes of the file so far, a resumed part's included
};

// What a direct transfer needs of the caller's options to open a
// connection.
struct ConnectionArgs {
  std::string url;
  std::string http_proxy;
  std::string user_agent;
  std::string verify_cert;
  std::string client_certificate_path;
  std::string client_private_key_path;
  int64_t timeout_ms = 0;
  OnGetPrivateKeyPassword key_password;
  OnAuthorize on_authorize;
};

// From KavoWgetOptions or KavoWgetTryOptions.
template <typename Options>
ConnectionArgs ConnectionArgsOf(const std::string& url, const Options& options) {
  return ConnectionArgs{url,
                        options.http_proxy,
                        options.user_agent,
                        options.verify_cert,
                        options.client_certificate_path,
                        options.client_private_key_path,
                        options.timeout_ms,
                        options.on_get_private_key_password,
                        options.on_authorize};
}

HttpTransportOptions ConnectionOptions(const ConnectionArgs& args, const std::string& proxy) {
  HttpTransportOptions options;
  options.proxy = proxy;
  options.tls = InitHttpTlsContext(args.url, args.verify_cert, args.client_certificate_path,
                                   args.client_private_key_path, args.key_password, proxy)
                    .value_or(HttpTlsOptions{});
  options.timeout_ms = args.timeout_ms;
  options.max_redirects = kDownloadMaxRedirects;
  options.user_agent = args.user_agent;
  options.on_authorize = AuthorizerOrDefault(args.on_authorize);
  return options;
}

// Sends `request` on a connection of its own; when the proxy refuses the
// connection and the caller has a handler, the handler may change or
// clear the proxy and the request goes once more through what it left.
HttpResponse SendWithProxyRetry(const ConnectionArgs& args, const OnProxyConnectionRefused& on_refused,
                                const HttpRequest& request, const HttpTransportOptions& extra) {
  auto send = [&](const std::string& proxy) {
    HttpTransportOptions options = ConnectionOptions(args, proxy);
    options.keep_alive_ms = extra.keep_alive_ms;
    options.max_receive_bytes_per_second = extra.max_receive_bytes_per_second;
    HttpTransport transport(std::move(options));
    return transport.Send(request);
  };
  try {
    return send(args.http_proxy);
  } catch (const EHttpProxyRefused&) {
    if (!on_refused) throw;
    std::optional<Uri> proxy = ParseUri(args.http_proxy);
    on_refused(proxy);
    return send(proxy ? proxy->ToString() : std::string());
  }
}

// The header lines of a request: the session's cookies first.
HttpHeaders CookieHeaders(const std::shared_ptr<KavoSession>& session, const std::string& url) {
  if (!session) return {};
  return ParseHttpHeaderLines(session->GetCookieManager()->GetCookieHeader(url));
}

void StoreCookies(const std::shared_ptr<KavoSession>& session, const std::string& url,
                  const HttpResponse& response) {
  if (session) session->GetCookieManager()->SetCookiesFromHeaders(url, response.raw_headers);
}

// The last "/" segment of the URL's path, for the progress caption.
std::string LastSegment(const Uri& uri) {
  return LeafOf(uri.RequestPath());
}

bool KavoWgetLocalFile(const Uri& uri, std::string& dest_file_name, const std::string& hash_hexa,
                       int64_t max_size, KavoWgetServerDate* date) {
  const std::string url = uri.ToString();
  if (dest_file_name.empty()) throw EKavoException(FormatUtf8(kRsWgetDestEmpty, MaskUriPassword(url)));
  const std::string name = LeafOf(dest_file_name);
  if (name.empty() || SanitizeFileName(name) != name)
    throw EKavoException(FormatUtf8(kRsWgetDestNotSafe, dest_file_name));
  const std::string source = LocalFileOfUrl(uri, url);
  if (source == dest_file_name) throw EKavoException(FormatUtf8(kRsWgetSameFile, source));
  const std::optional<HashAlgo> algo = DigestForHash(hash_hexa);
  CheckDestination(dest_file_name);
  CopyLocalFile(url, source, dest_file_name, algo, hash_hexa, max_size, date);
  return IsExistingFile(dest_file_name);
}

// The direct transfer: DestFileName + ".part", resumed with a digest,
// verified, renamed. The part is locked from before the request until
// after the rename: another run's clean-up leaves it alone however slowly
// it grows, and a second transfer to the same file waits for this one.
void DirectTransfer(const Uri& uri, const std::string& dest, const KavoWgetOptions& options,
                    std::optional<HashAlgo> algo, KavoWgetPrintHook& hook) {
  const std::string url = uri.ToString();
  const std::string part = dest + ".part";
  const std::string expected = AsciiLowerText(options.hash_hexa);

  const UniqueFd part_fd = OpenLockedFile(part, O_WRONLY | O_CREAT, 0644, true);
  struct stat part_stat {};
  if (fstat(part_fd.get(), &part_stat) != 0 || !S_ISREG(part_stat.st_mode))
    throw EKavoException(FormatUtf8(kRsWgetDestNotRegular, part));
  // Done by the transfer this one waited for.
  if (algo && part_stat.st_size == 0 && IsExistingFile(dest) && HashFile(dest, *algo) == expected) {
    RemoveIfThere(part);
    return;
  }
  try {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = CookieHeaders(options.session, url);
    if (const std::string language = GetHttpAcceptLanguage(); !language.empty())
      request.headers.emplace_back("Accept-Language", language);
    for (auto& header : ParseHttpHeaderLines(options.extra_headers)) request.headers.push_back(std::move(header));
    if (uri.user.empty() && uri.password.empty() && !options.bearer_token.empty())
      request.headers.emplace_back("Authorization", "Bearer " + options.bearer_token);
    request.on_progress = hook.Callback();

    // Without a digest nothing is resumed: the bytes already there could
    // not be told apart from another version of the file.
    if (algo && part_stat.st_size > 0)
      request.headers.emplace_back("Range", FormatUtf8("bytes=%-", static_cast<int64_t>(part_stat.st_size)));

    PartFileSink sink(url, part, part_fd.get(), algo, options.max_size, options.flush_before_rename);
    request.sink = &sink;

    const ConnectionArgs args = ConnectionArgsOf(url, options);
    HttpTransportOptions extra;
    extra.keep_alive_ms = kDownloadKeepAliveMs;
    extra.max_receive_bytes_per_second = options.limit_bandwidth * 1048576;

    HttpResponse response = SendWithProxyRetry(args, options.on_proxy_connection_refused, request, extra);
    if (response.status == 416 && algo) {
      // The part is longer than the file (another version of it, or
      // complete already but not renamed): start again from the first
      // byte, which the sink does for a whole answer.
      request.headers.erase(std::remove_if(request.headers.begin(), request.headers.end(),
                                           [](const auto& h) { return EqualsNoCase(h.first, "Range"); }),
                            request.headers.end());
      response = SendWithProxyRetry(args, options.on_proxy_connection_refused, request, extra);
    }
    StoreCookies(options.session, url, response);
    if (response.status != 200 && response.status != 206) {
      std::string message =
          FormatUtf8(kRsWgetBadStatus, MaskUriPassword(url), response.status, HttpStatusReason(response.status));
      if (const std::string body = ErrorBodyText(response); !body.empty()) message += " " + body;
      throw EHTTPException(std::move(message), response);
    }
    const std::string computed = sink.Close();
    if (algo && computed != expected) {
      // A complete file with another digest is not a part to resume.
      RemoveIfThere(part);
      RemoveIfThere(dest);
      throw EKavoException(FormatUtf8(kRsWgetHashMismatch, MaskUriPassword(url), computed, expected));
    }
    // The server's time, but never one later than now: a clock ahead (or
    // a hostile answer) must not make the file look newer than anything
    // to come.
    const int64_t modified = response.LastModified();
    if (modified > 0) SetModificationTime(part, std::min(modified, UnixNow()));
    KavoWgetServerDate date;
    if (struct stat st {}; options.server_date && modified > 0 && fstat(part_fd.get(), &st) == 0)
      DescribeDatedFile(st, modified, date);
    // The file replaced is held until after the rename and let go on
    // another thread: freeing a large one (an index before) is not waited
    // for. A path descriptor opens nothing a device would notice.
    UniqueFd replaced(open(dest.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (rename(part.c_str(), dest.c_str()) != 0)
      throw EInOutError(FormatUtf8("Cannot rename \"%\" to \"%\": %", part, dest, ErrnoText(errno)));
    CloseInBackground(std::move(replaced));
    if (options.server_date) *options.server_date = date;
  } catch (const std::exception& e) {
    // Under the lock still: what is removed is this transfer's part, never
    // one another transfer took up since. A part is kept for a resume
    // only when a digest can tell its bytes apart, and never with bytes
    // beyond the bound.
    struct stat now {};
    const bool empty = fstat(part_fd.get(), &now) == 0 && now.st_size == 0;
    if (!algo || empty || dynamic_cast<const EDownloadTooLarge*>(&e) != nullptr) RemoveIfThere(part);
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// KavoWgetPrintHook

KavoWgetPrintHook::KavoWgetPrintHook(OnWgetPrintProgress on_print_progress, std::string message, void* context)
    : on_print_progress_(std::move(on_print_progress)), context_(context) {
  if (message.empty()) message = std::string(kRsWgetDownloadingDefault);
  step_ = ProgressNotifier()->StartProgress(message, "");
  proxy_ = std::make_unique<HttpProgressNotificationProxy>(message, step_);
}

KavoWgetPrintHook::~KavoWgetPrintHook() = default;

void KavoWgetPrintHook::OnHttpClientProgress(const HttpProgress& progress) {
  current_size_ = progress.downloaded;
  expected_size_ = progress.download_total;
  bytes_per_second_ = progress.bytes_per_second;
  if (proxy_) proxy_->OnProgress(progress);
  if (on_print_progress_) {
    KAVO_LOG(kDebug, kRsWgetHookCall, reinterpret_cast<uintptr_t>(context_));
    on_print_progress_(current_size_, expected_size_, bytes_per_second_, MaskUriPassword(progress.url), context_);
  }
}

void KavoWgetPrintHook::Show(const std::string& text) {
  if (step_) step_->Progress(text, -1, -1);
}

void KavoWgetPrintHook::Finish() { proxy_.reset(); }

// ---------------------------------------------------------------------------
// KavoWget

// The download through the peer download cache: the destination, the
// cache store and the peers first; the origin, by the direct transfer with
// every option of the call (session, headers, certificates, proxy, bearer,
// bandwidth), only when none of them has the file. Peers are never asked
// for a file without a digest.
bool PeerCacheWget(const Uri& uri, std::string& dest_file_name, const KavoWgetOptions& options,
                   std::optional<HashAlgo> algo) {
  const std::string url = uri.ToString();
  KAVO_LOG(kDebug, kRsWgetHookCreate, reinterpret_cast<uintptr_t>(options.context));
  KavoWgetPrintHook hook(options.on_print_progress, FormatUtf8(kRsWgetDownloading, LastSegment(uri)),
                         options.context);
  const int64_t start_time = UnixNow();
  PeerDownloadRequest request;
  request.url = url;
  request.dest_file = dest_file_name;
  request.hash_hexa = AsciiLowerText(options.hash_hexa);
  request.expected_size = options.expected_size;
  request.max_bytes_per_second = options.limit_bandwidth * 1048576;
  request.on_progress = hook.Callback();
  request.fetch_origin = [&] { DirectTransfer(uri, dest_file_name, options, algo, hook); };
  PeerDownloadResult result;
  try {
    result = options.peer_cache->Download(request);
  } catch (const std::exception& e) {
    hook.Show(FormatUtf8(kRsWgetDownloadError, e.what()));
    hook.Finish();
    throw;
  }
  const std::string source_type = result.SourceType();
  const std::string steps = Json(result.StepNames()).dump();
  if (options.on_print_progress) {
    options.on_print_progress(hook.current_size(), hook.expected_size(), hook.bytes_per_second(),
                              FormatUtf8(kRsWgetPeerCacheProgress, MaskUriPassword(url), options.hash_hexa,
                                         source_type, steps),
                              options.context);
  } else {
    // Never on standard output: it carries the command's result (--json).
    KAVO_LOG(kDebug, "KavoWget %: % %", MaskUriPassword(url), source_type, FormatUtf8(kRsWgetPeerCacheSteps, steps));
    hook.Show(source_type);
    hook.Show(FormatUtf8(kRsWgetPeerCacheSteps, steps));
  }
  hook.Finish();
  if (const HttpAuditCallback audit = OnWgetAudit())
    audit(source_type, result.source, MaskUriPassword(url), hook.current_size(), start_time, UnixNow());
  return IsExistingFile(dest_file_name);
}

bool KavoWget(const std::string& url, std::string& dest_file_name, const KavoWgetOptions& options) {
  return KavoWget(ParseOrRaise(url), dest_file_name, options);
}

bool KavoWget(const Uri& uri, std::string& dest_file_name, const KavoWgetOptions& options) {
  const std::string url = uri.ToString();
  if (options.server_date) *options.server_date = {};
  if (uri.IsFile())
    return KavoWgetLocalFile(uri, dest_file_name, options.hash_hexa, options.max_size, options.server_date);
  if (uri.scheme != "http" && uri.scheme != "https")
    throw EHttpError(MaskUriPassword(url) + std::string(kRsNotValidUrl));

  const std::optional<HashAlgo> algo = DigestForHash(options.hash_hexa);
  CheckDestination(dest_file_name);
  if (options.peer_cache) return PeerCacheWget(uri, dest_file_name, options, algo);

  // A destination that has the digest already needs no transfer.
  if (algo && IsExistingFile(dest_file_name) &&
      HashFile(dest_file_name, *algo) == AsciiLowerText(options.hash_hexa)) {
    KAVO_LOG(kDebug, "KavoWget %: % has the expected digest already", MaskUriPassword(url), dest_file_name);
    return true;
  }

  KAVO_LOG(kDebug, kRsWgetHookCreate, reinterpret_cast<uintptr_t>(options.context));
  KavoWgetPrintHook hook(options.on_print_progress, FormatUtf8(kRsWgetDownloading, LastSegment(uri)),
                         options.context);
  const int64_t start_time = UnixNow();
  try {
    DirectTransfer(uri, dest_file_name, options, algo, hook);
  } catch (const std::exception& e) {
    hook.Show(FormatUtf8(kRsWgetDownloadError, e.what()));
    hook.Finish();
    throw;
  }
  const int64_t end_time = UnixNow();
  hook.Finish();
  if (const HttpAuditCallback audit = OnWgetAudit())
    audit(std::string(kRsWgetAuditDefault), uri.host, MaskUriPassword(url), hook.current_size(), start_time,
          end_time);
  return IsExistingFile(dest_file_name);
}

// ---------------------------------------------------------------------------
// KavoWgetTry

namespace {

// The answer the local file system gives for a "file" URL.
void LocalFileAnswer(const Uri& uri, const std::string& url, HttpResponse& response) {
  response.Clear();
  response.url = url;
  try {
    const std::string path = LocalFileOfUrl(uri, url);
    bool exists = false;
    const struct stat st = StatOf(path, exists);
    if (!exists || !S_ISREG(st.st_mode)) {
      response.status = 404;
      return;
    }
    if (access(path.c_str(), R_OK) != 0) {
      response.status = 403;
      return;
    }
    response.status = 200;
    response.content_length = st.st_size;
    response.headers.emplace_back("Content-Length", std::to_string(st.st_size));
  } catch (const std::exception& e) {
    response.status = kHttpClientSideError;
    response.body = e.what();
  }
}

}  // namespace

bool KavoWgetTry(const std::string& url, HttpResponse& response, const KavoWgetTryOptions& options) {
  KAVO_LOG(kDebug, kRsWgetTryLog, MaskUriPassword(url));
  response.Clear();
  const Uri uri = ParseOrRaise(url);
  if (uri.IsFile()) {
    LocalFileAnswer(uri, url, response);
    return !response.IsClientError();
  }
  HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  request.keep_alive = false;
  request.headers = CookieHeaders(options.session, url);
  request.headers.emplace_back("Accept-Encoding", "identity");
  if (const std::string language = GetHttpAcceptLanguage(); !language.empty())
    request.headers.emplace_back("Accept-Language", language);
  const ConnectionArgs args = ConnectionArgsOf(url, options);
  HttpTransportOptions extra;
  response = SendWithProxyRetry(args, options.on_proxy_connection_refused, request, extra);
  response.url = url;
  StoreCookies(options.session, url, response);
  return !response.IsClientError();
}

// ---------------------------------------------------------------------------
// One-shot requests

HttpResponse HttpGetRequest(const std::string& url, const std::string& http_proxy, const std::string& method,
                            const std::string& user_agent, const std::string& verify_cert,
                            const std::shared_ptr<KavoSession>& session, HttpOneShotOptions extra,
                            int64_t timeout_ms) {
  const Uri uri = ParseOrRaise(url);
  if (uri.IsFile()) {
    HttpResponse response;
    LocalFileAnswer(uri, url, response);
    return response;
  }
  extra.user_agent = user_agent;
  extra.accept_language = GetHttpAcceptLanguage();
  if (session) {
    std::shared_ptr<KavoCookieManager> cookies = session->GetCookieManager();
    extra.cookie_header = [cookies](std::string_view u) { return cookies->GetCookieHeader(u); };
    extra.store_cookies = [cookies](std::string_view u, std::string_view h) { cookies->SetCookiesFromHeaders(u, h); };
  }
  return kavo::HttpGetRequest(url, http_proxy, method, verify_cert, timeout_ms, extra);
}

HttpResponse HttpSendData(const std::string& url, const std::string& data, const std::string& method,
                          const std::string& http_proxy, const std::string& user, const std::string& password,
                          const std::string& user_agent, const std::string& data_type,
                          const std::string& verify_cert, const std::shared_ptr<KavoCookieManager>& cookie_manager,
                          HttpOneShotOptions extra, int64_t timeout_ms) {
  extra.user = user;
  extra.password = password;
  extra.user_agent = user_agent;
  extra.accept_language.clear();
  if (cookie_manager) {
    extra.cookie_header = [cookie_manager](std::string_view u) { return cookie_manager->GetCookieHeader(u); };
    extra.store_cookies = [cookie_manager](std::string_view u, std::string_view h) {
      cookie_manager->SetCookiesFromHeaders(u, h);
    };
  }
  return kavo::HttpSendData(url, data, method, http_proxy, data_type, verify_cert, timeout_ms, extra);
}

}  // namespace kavo
