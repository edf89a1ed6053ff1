// Downloads, the download audit hook and the peer download cache
// (kavolicences): kavowget, set_wget_audit_callback, peercache_init,
// peercache_start, peercache_status, peercache_set_secret, peercache_free,
// interfaces_cache_flush and localpeercache_args.
//
// kavowget lets other Python threads run while the file arrives; the
// progress and audit hooks take the interpreter lock only for the time of
// their Python call, from whatever thread the download runs on. The peer
// download process is always taken as a shared_ptr under its lock
// (base/peer_cache.h), so peercache_free never frees it under a download.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/peer_cache.h"
#include "base/settings.h"
#include "clients/kavo_wget.h"
#include "platform/http_hooks.h"
#include "platform/log_file.h"
#include "platform/network_interfaces.h"
#include "platform/openssl.h"
#include "python/kavolicences_functions.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_converter.h"
#include "python/python_engine.h"
#include "resources/python_wget_messages.h"

namespace kavo::kavolicences {

const char kDocLocalPeercacheArgs[] =
    "localpeercache_args(url:str, hash:str, ca_certificate_file, certificate_file, private_key_file, "
    "ignore_certificate_errors: bool=True, http_proxy:str=None, bearer_token:str=None)->Dict\r\n"
    "When the local peer cache holds the file of this digest: the URL under which it serves it "
    "(direct_uri) and the header line that authorizes it (direct_bearer); else None";
const char kDocInterfacesCacheFlush[] =
    "interfaces_cache_flush()\r\n"
    "Forgets the network interfaces and addresses read before: the next query reads them afresh";

namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The audit state: the registered callable (one reference held) and the
// hook that was set before it. Read and written with the interpreter lock
// held.
PyObject* g_audit_callable = nullptr;
HttpAuditCallback g_saved_audit;

// The verify text of a download from verify_cert: not given or None "1";
// a str as it is; any other object "1" when true, "0" when false.
std::string VerifyText(PyObject* verify_cert) {
  if (verify_cert == nullptr || verify_cert == Py_None) return "1";
  if (PyUnicode_Check(verify_cert)) return StringFromPy(verify_cert);
  const int truth = PyObject_IsTrue(verify_cert);
  if (truth < 0) CheckPythonError();
  return truth ? "1" : "0";
}

// The client certificate, its key and the key's password from a cert
// list or tuple.
struct ClientCert {
  std::string certificate;
  std::string key;
  std::string password;
  ~ClientCert() { WipeSecret(password); }
};

ClientCert ClientCertFrom(PyObject* cert) {
  ClientCert out;
  if (cert == nullptr || cert == Py_None) return out;
  StringArray items = StringArrayFromPy(cert);
  if (items.size() < 2) {
    for (std::string& item : items) WipeSecret(item);
    throw EArgumentException(std::string(kRsPyWgetCertTooShort));
  }
  out.certificate = items[0];
  out.key = items[1];
  if (items.size() > 2) out.password = items[2];
  for (std::string& item : items) WipeSecret(item);
  return out;
}

// The progress hook of a download: (received, total, speed, url) to the
// callable in `context`, under the interpreter lock. What the callable
// returns is dropped (it cannot stop the download); what it raises goes
// on into the download. (A signal handler that raises, on the main
// thread, ends the transfer's wait itself: python/peer_waits.h.)
void CallProgress(int64_t received, int64_t total, int64_t speed, const std::string& url, void* context) {
  // The program has ended: the transfer has no one left to serve.
  if (InterpreterShutThisThreadOut()) WaitForTheProcessEnd();
  KAVO_LOG(kDebug, "PrintHook(received=%, total=%, speed=%: url=%, progress_callback=%", received, total, speed, url,
           reinterpret_cast<uintptr_t>(context));
  if (context == nullptr) return;
  GilGuard lock;
  PyRef text = NewPyStr(url);
  PyRef result = PyRef::Steal(PyObject_CallFunction(static_cast<PyObject*>(context), "LLLO",
                                                    static_cast<long long>(received), static_cast<long long>(total),
                                                    static_cast<long long>(speed), text.get()));
  if (!result) CheckPythonError();
}

// The audit hook while a callable is registered. What the callable raises
// is printed and dropped: a failing audit never fails the download. A
// KeyboardInterrupt or a SystemExit is no failure of the callable but the
// program's end, and goes on.
void CallAudit(const std::string& source_type, const std::string& source, const std::string& url, int64_t bytes,
               int64_t start_time, int64_t end_time) {
  if (InterpreterShutThisThreadOut()) WaitForTheProcessEnd();
  HttpAuditCallback saved;
  {
    GilGuard lock;
    if (g_audit_callable != nullptr) {
      PyRef args = PyRef::Steal(Py_BuildValue("(NNNLLL)", NewPyStr(source_type).release(),
                                              NewPyStr(source).release(), NewPyStr(url).release(),
                                              static_cast<long long>(bytes), static_cast<long long>(start_time),
                                              static_cast<long long>(end_time)));
      PyRef result = args ? PyRef::Steal(PyObject_CallObject(g_audit_callable, args.get())) : PyRef();
      if (!result) {
        if (PyErr_ExceptionMatches(PyExc_Exception) == 0) CheckPythonError();
        PyErr_Print();
      }
    }
    saved = g_saved_audit;
  }
  if (saved) saved(source_type, source, url, bytes, start_time, end_time);
}

int64_t FileSizeOrMinusOne(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<int64_t>(size);
}

}  // namespace

PyObject* KavoWgetPy(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"url",           "target",          "http_proxy",   "connect_timeout",
                                   "download_timeout", "verify_cert",  "cert",         "resume",
                                   "hashhexa",      "cache_dir",       "limit_bandwidth", "use_peer_cache",
                                   "progress_callback", "stats",       "bearer_token", "try_local_peercache",
                                   nullptr};
  const char* url = nullptr;
  const char* target = "";
  const char* http_proxy = nullptr;
  int connect_timeout = -1;
  int download_timeout = -1;
  PyObject* verify_cert = nullptr;
  PyObject* cert = nullptr;
  int resume = 1;
  const char* hashhexa = "";
  const char* cache_dir = nullptr;
  int limit_bandwidth = 0;
  int use_peer_cache = 1;
  PyObject* progress_callback = nullptr;
  PyObject* stats = nullptr;
  const char* bearer_token = nullptr;
  int try_local_peercache = 0;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "s|sziiOOpszipOOzp:kavowget(url:str, target:str=None, http_proxy=None, connect_timeout:int=10, "
          "download_timeout:int=None, verify_cert:str=None, cert:list=None, resume:bool=True, hashhexa:str=None, "
          "cache_dir:str=None, limit_bandwidth:int=None, use_peer_cache:bool=True, "
          "progress_callback:[Callable[[received:int, total:int, speed, url:str],bool]]=None, stats: list=None, "
          "bearer_token:str=None, try_local_peercache: bool=False ) -> str",
          KeywordList(keywords), &url, &target, &http_proxy, &connect_timeout, &download_timeout, &verify_cert, &cert,
          &resume, &hashhexa, &cache_dir, &limit_bandwidth, &use_peer_cache, &progress_callback, &stats,
          &bearer_token, &try_local_peercache)) {
    return nullptr;
  }
  // download_timeout, resume and cache_dir are accepted for the scripts
  // that pass them; the download has no use for them.
  (void)download_timeout;
  (void)resume;
  (void)cache_dir;
  KAVO_LOG(kDebug, "pylicences.kavowget()");
  const ClientCert client = ClientCertFrom(cert);
  const int64_t timeout_ms = connect_timeout < 1 ? 60000 : connect_timeout;
  const std::shared_ptr<KavoMGetProcess> process =
      use_peer_cache || try_local_peercache ? CurrentPeerCacheProcess() : nullptr;
  const std::string verify = VerifyText(verify_cert);
  void* context = progress_callback != nullptr && PyCallable_Check(progress_callback) == 1
                      ? static_cast<void*>(progress_callback)
                      : nullptr;
  const std::string bearer = bearer_token != nullptr ? bearer_token : "";
  std::string path = target;
  const int64_t start = UnixNow();
  bool done = false;
  // Set when the file came from the local peer cache: the statistics are
  // those of that attempt, not of the process's previous download.
  std::optional<PeerDownloadResult> local_hit;

  if (process && try_local_peercache) {
    KAVO_LOG(kDebug, "try local peer cache");
    // The local server's certificate is its own: the file is checked by
    // its digest.
    if (const auto lookup = process->LocalLookup(url, hashhexa)) {
      KAVO_LOG(kDebug, "local peer cache args: % %", lookup->first, "Authorization: Bearer ...");
      KavoWgetOptions local;
      local.hash_hexa = hashhexa;
      local.verify_cert = "0";
      local.timeout_ms = timeout_ms;
      local.on_print_progress = CallProgress;
      local.context = context;
      local.bearer_token = lookup->second.substr(std::string_view("Authorization: Bearer ").size());
      WithoutGil([&] {
        KAVO_LOG(kDebug, "Local wget");
        try {
          done = KavoWget(lookup->first, path, local);
          KAVO_LOG(kDebug, "Local wget result: %", done);
          if (done) local_hit = process->RecordLocalHit(lookup->first);
        } catch (const std::exception& e) {
          // The program's end (Ctrl-C, sys.exit in the callable) is no
          // failure of the attempt.
          if (CarriesPythonError(e)) throw;
          KAVO_LOG(kWarning, "Unable to get local peer file %: %", url, e.what());
          done = false;
        }
      });
      if (!done) path = target;
    }
  }
  if (!done) {
    KAVO_LOG(kDebug, "kavowget(%, %)", url, path);
    KavoWgetOptions options;
    options.hash_hexa = hashhexa;
    options.http_proxy = http_proxy != nullptr ? http_proxy : "";
    options.verify_cert = verify;
    options.client_certificate_path = client.certificate;
    options.client_private_key_path = client.key;
    options.timeout_ms = timeout_ms;
    options.on_get_private_key_password = DefaultOnGetPrivateKeyPassword();
    options.peer_cache = use_peer_cache ? process : nullptr;
    options.on_print_progress = CallProgress;
    options.context = context;
    options.bearer_token = bearer;
    options.limit_bandwidth = limit_bandwidth;
    done = WithoutGil([&] { return KavoWget(url, path, options); });
    KAVO_LOG(kDebug, "kavowget result: %", done);
  }

  if (stats != nullptr && PyList_Check(stats)) {
    Json entry = Json::object();
    const bool through_cache = local_hit || (process && use_peer_cache);
    if (through_cache) {
      const PeerDownloadResult last = local_hit ? *local_hit : process->LastResult();
      entry["interface"] = process->InterfaceText();
      entry["steps"] = last.StepNames();
      entry["source"] = last.SourceType();
    } else {
      entry["source"] = "Direct";
    }
    entry["url"] = url;
    entry["size"] = FileSizeOrMinusOne(path);
    entry["total_time"] = UnixNow() - start;
    PyRef item = DocVariantToPy(entry, true);
    if (PyList_Append(stats, item.get()) < 0) CheckPythonError();
  }
  return done ? StringToPy(path).release() : PyNoneRef().release();
}

PyObject* SetWgetAuditCallback(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"callback", nullptr};
  PyObject* callback = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "O:set_wget_audit_callback(callback: Callable[[source_type, source, url:str, "
                                   "total_downloaded, startime, endtime: int], None]) -> None",
                                   KeywordList(keywords), &callback)) {
    return nullptr;
  }
  if (callback != Py_None) {
    if (callback != g_audit_callable) {
      // The hook in place before the first callable; while one is
      // registered the hook in place is our own.
      if (g_audit_callable == nullptr) g_saved_audit = OnWgetAudit();
      Py_INCREF(callback);
      Py_XDECREF(g_audit_callable);
      g_audit_callable = callback;
      SetOnWgetAudit(CallAudit);
    }
  } else if (g_audit_callable != nullptr) {
    Py_CLEAR(g_audit_callable);
    SetOnWgetAudit(g_saved_audit);
    g_saved_audit = nullptr;
  }
  return PyNoneRef().release();
}

PyObject* PeercacheInit(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"host_uuid", "inifilename", "secret", "interface_name", nullptr};
  const char* host_uuid = nullptr;
  const char* ini_file_name = nullptr;
  const char* secret = nullptr;
  const char* interface_name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss|ss:peercache_init(host_uuid, inifilename, secret, interface_name: str)->bool",
                                   KeywordList(keywords), &host_uuid, &ini_file_name, &secret, &interface_name)) {
    return nullptr;
  }
  KavoSettings settings;
  settings.LoadFromIni(ini_file_name, "global");
  if (secret != nullptr) settings.peercache_secret = secret;
  if (interface_name != nullptr) settings.GetPeercacheSettings().interface_name = interface_name;
  const bool ready = PeerCacheInit(host_uuid, settings.GetPeercacheSettings(), settings.peercache_secret, "");
  return BooleanToPy(ready).release();
}

PyObject* PeercacheStart(PyObject* /*args*/) { return BooleanToPy(PeerCacheStartCurrent()).release(); }

PyObject* PeercacheStatus(PyObject* /*args*/) {
  const Json status = PeerCacheStatus();
  if (status.is_null()) return PyNoneRef().release();
  return DocVariantToPy(status, true).release();
}

PyObject* PeercacheSetSecret(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"secret", nullptr};
  const char* secret = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:peercache_set_secret(secret: str)", KeywordList(keywords),
                                   &secret)) {
    return nullptr;
  }
  const std::optional<bool> restarted = PeerCacheSetSecret(secret);
  return restarted ? BooleanToPy(*restarted).release() : PyNoneRef().release();
}

PyObject* PeercacheFree(PyObject* /*args*/) { return BooleanToPy(PeerCacheFree()).release(); }

PyObject* InterfacesCacheFlush(PyObject* /*args*/) {
  // The peer cache reads its interface afresh before each download: the
  // process-wide cache is the one to empty.
  FlushNetworkInterfacesCache();
  return PyNoneRef().release();
}

PyObject* LocalPeercacheArgs(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"url",          "hash",          "ca_certificate_file",
                                   "certificate_file", "private_key_file", "ignore_certificate_errors",
                                   "http_proxy",   "bearer_token",  nullptr};
  static const std::string& format = *new std::string(std::string("ss|Ozzpzz:") + kDocLocalPeercacheArgs);
  const char* url = nullptr;
  const char* hash = nullptr;
  PyObject* ca_certificate_file = nullptr;
  const char* certificate_file = nullptr;
  const char* private_key_file = nullptr;
  int ignore_certificate_errors = 1;
  const char* http_proxy = nullptr;
  const char* bearer_token = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), KeywordList(keywords), &url, &hash,
                                   &ca_certificate_file, &certificate_file, &private_key_file,
                                   &ignore_certificate_errors, &http_proxy, &bearer_token)) {
    return nullptr;
  }
  // The lookup answers from this machine's own cache and server: the
  // request options (certificates, proxy, bearer) of a transfer do not
  // change its answer.
  const std::shared_ptr<KavoMGetProcess> process = CurrentPeerCacheProcess();
  const auto lookup = process ? process->LocalLookup(url, hash) : std::nullopt;
  if (!lookup) return PyNoneRef().release();
  Json answer = Json::object();
  answer["direct_uri"] = lookup->first;
  answer["direct_bearer"] = lookup->second;
  return DocVariantToPy(answer, true).release();
}

}  // namespace kavo::kavolicences
