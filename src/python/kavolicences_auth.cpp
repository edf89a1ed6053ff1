// kavolicences: what scripts need to enrol users and servers. Time-based
// one-time codes (base/totp.h), QR codes for the console and as PNG images
// (platform/qr_code.h), the certificate authorities of TLS servers
// (packaging/server_chain.h), unpacking zip archives through the one
// safe-extract routine (platform/zip.h), the server side of HTTP Negotiate
// (platform/gssapi.h) and the listing of keytabs (platform/krb5_keytab.h).

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/string_array.h"
#include "base/totp.h"
#include "clients/openid_connect_client.h"
#include "platform/base64.h"
#include "platform/gssapi.h"
#include "platform/krb5_keytab.h"
#include "packaging/package_archive.h"
#include "packaging/package_unzip.h"
#include "packaging/server_chain.h"
#include "packaging/x509.h"
#include "packaging/zip_utils.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/qr_code.h"
#include "platform/zip.h"
#include "python/kavolicences_functions.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_converter.h"
#include "python/python_engine.h"
#include "resources/openid_messages.h"
#include "resources/system_messages.h"

namespace kavo::kavolicences {
namespace {

// The four glyphs of a console QR code: two modules of one column, the
// upper over the lower.
enum Glyph { kDarkDark, kDarkLight, kLightDark, kLightLight, kGlyphCount };

// The default glyphs, made once and kept for the process: one blank, the
// lower half block, the upper half block and the full block. A console
// shows them light on dark, so a dark module is drawn as a blank.
PyObject* DefaultGlyph(Glyph glyph) {
  static PyObject* glyphs[kGlyphCount] = {};
  if (glyphs[glyph] == nullptr) {
    static constexpr const char* kTexts[kGlyphCount] = {" ", "\u2584", "\u2580", "\u2588"};
    glyphs[glyph] = NewPyStr(kTexts[glyph]).release();
    if (glyphs[glyph] == nullptr) CheckPythonError();
  }
  return glyphs[glyph];
}

PyRef NewList(Py_ssize_t size) { return Made(PyRef::Steal(PyList_New(size))); }

// Sets slot `index` of a new list to `object`, adding the reference the
// list keeps.
void Put(PyObject* list, Py_ssize_t index, PyObject* object) {
  Py_INCREF(object);
  PyList_SET_ITEM(list, index, object);
}

// The stored name or its twin with slashes matches one of the patterns,
// without regard to case.
bool WantedMember(const std::string& name, const std::vector<std::string>& lower_patterns) {
  const std::string lower = AsciiLowerText(name);
  std::string slashed = lower;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  for (const std::string& pattern : lower_patterns)
    if (MatchesMask(lower, pattern) || MatchesMask(slashed, pattern)) return true;
  return false;
}

}  // namespace

PyObject* TotpCalculate(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"secret", "counter", nullptr};
  const char* secret = nullptr;
  int counter = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|i:totp_calculate(secret: str, counter: int = -1): int",
                                   KeywordList(keywords), &secret, &counter)) {
    return nullptr;
  }
  return IntegerToPy(kavo::TotpCalculate(secret, counter)).release();
}

PyObject* TotpValidate(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"secret", "token", "window_size", "timestamp", nullptr};
  const char* secret = nullptr;
  int token = -1;
  int window_size = 1;
  int timestamp = -1;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "si|ii:totp_validate(secret: str, token: int = -1, window_size=1, timestamp=-1): bool",
          KeywordList(keywords), &secret, &token, &window_size, &timestamp)) {
    return nullptr;
  }
  return BooleanToPy(kavo::TotpValidate(secret, token, window_size, timestamp)).release();
}

PyObject* TotpGenerateSecret(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"secret_len", nullptr};
  int secret_len = 20;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:totp_generate_secret(secret_len: int = 20): str",
                                   KeywordList(keywords), &secret_len)) {
    return nullptr;
  }
  return StringToPy(kavo::TotpGenerateSecret(secret_len)).release();
}

PyObject* TotpBuildRegisterUrl(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"issuer", "account_name", "secret", nullptr};
  const char* issuer = nullptr;
  const char* account_name = nullptr;
  const char* secret = nullptr;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "sss:totp_build_register_url(issuer: str, account_name: str, secret:str): str",
          KeywordList(keywords), &issuer, &account_name, &secret)) {
    return nullptr;
  }
  return StringToPy(kavo::TotpBuildRegisterUrl(issuer, account_name, secret)).release();
}

PyObject* BuildQrcodeConsole(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "TT", "TF", "FT", "FF", nullptr};
  const char* data = nullptr;
  // A glyph left out stays null and takes its default; one given is used
  // as it is, None included.
  PyObject* glyphs[kGlyphCount] = {};
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "s|OOOO:build_qrcode_console(data:str, TT=None,TF=None,FT=None,FF=None): List[List[]]",
          KeywordList(keywords), &data, &glyphs[kDarkDark], &glyphs[kDarkLight], &glyphs[kLightDark],
          &glyphs[kLightLight])) {
    return nullptr;
  }
  for (int glyph = 0; glyph < kGlyphCount; ++glyph)
    if (glyphs[glyph] == nullptr) glyphs[glyph] = DefaultGlyph(static_cast<Glyph>(glyph));

  const std::string_view text(data);
  const std::optional<QrCode> code = EncodeQrCode(text);
  if (!code) throw Exception(FormatUtf8(kMsgQrCannotEncode, text.size()));
  const int n = code->Size();
  const Py_ssize_t width = n + 2;
  PyObject* const blank = glyphs[kLightLight];
  auto full_row = [&] {
    PyRef row = NewList(width);
    for (Py_ssize_t x = 0; x < width; ++x) Put(row.get(), x, blank);
    return row;
  };
  PyRef rows = NewList(0);
  auto append = [&](PyRef row) {
    if (PyList_Append(rows.get(), row.get()) < 0) CheckPythonError();
  };
  append(full_row());
  for (int y = 0; y < n; y += 2) {
    PyRef row = NewList(width);
    Put(row.get(), 0, blank);
    for (int x = 0; x < n; ++x) {
      const bool upper = code->Dark(x, y);
      const bool lower = y + 1 < n && code->Dark(x, y + 1);
      const Glyph glyph = upper ? (lower ? kDarkDark : kDarkLight) : (lower ? kLightDark : kLightLight);
      Put(row.get(), x + 1, glyphs[glyph]);
    }
    Put(row.get(), width - 1, blank);
    append(std::move(row));
  }
  append(full_row());
  return rows.release();
}

PyObject* BuildQrcodePng(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "size", nullptr};
  const char* data = nullptr;
  int size = 6;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|i:def build_qrcode_png(data:str, size:int=6)->bytes: ...",
                                   KeywordList(keywords), &data, &size)) {
    return nullptr;
  }
  if (size < 1) throw EArgumentException(FormatUtf8(kMsgQrPixelSizeTooSmall, size));
  // No symbol, no image: None, for a text no symbol holds too, which is
  // not even tried when it is longer than the largest symbol holds.
  const std::string_view text(data);
  if (text.size() > kQrCodeMaxBytes) return PyNoneRef().release();
  const std::optional<QrCode> code = EncodeQrCode(text);
  if (!code) return PyNoneRef().release();
  return BytesToPy(QrCodePng(*code, size)).release();
}

// The doc strings of the certificate-authority functions, which their
// parse formats carry whole after the ":".
const char kDocGetPeerCertChainFromServer[] =
    "get_peer_cert_chain_from_server(url: str, server_ssl_dir: str, proxy: str=None, fail_if_exists:bool=false) "
    "-> str\r\n"
    "Connects to the TLS server of url and stores the certificate chain it presents as a PEM file in "
    "server_ssl_dir\r\n"
    "Returns: the path of the PEM file";
const char kDocGetStrippedDownServerCaBundlePath[] =
    "get_stripped_down_server_ca_bundle_path(url: str, proxy: str=None, max_age_secs:int=3600, "
    "ca_bundle_path:str=None) -> str\r\n"
    "Builds (or reuses while younger than max_age_secs) a CA file holding only the authorities of the "
    "server of url, taken from ca_bundle_path or the system bundle\r\n"
    "Returns: the path of that CA file, or of the system bundle when none could be built";
const char kDocGetServerCa[] =
    "get_server_ca(url: str, proxy: str=None) -> str\r\n"
    "Finds the root certificate authority of the TLS server of url\r\n"
    "Returns: the CA certificate as PEM text, or None";

PyObject* GetPeerCertChainFromServer(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"url", "server_ssl_dir", "http_proxy", "fail_if_exists", nullptr};
  static const std::string& format = *new std::string(std::string("ss|zp:") + kDocGetPeerCertChainFromServer);
  const char* url = nullptr;
  const char* server_ssl_dir = nullptr;
  const char* http_proxy = nullptr;
  int fail_if_exists = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), KeywordList(keywords), &url, &server_ssl_dir,
                                   &http_proxy, &fail_if_exists)) {
    return nullptr;
  }
  return StringToPy(kavo::GetPeerCertChainFromServerProxy(url, server_ssl_dir, fail_if_exists != 0,
                                                          TextOf(http_proxy)))
      .release();
}

PyObject* GetStrippedDownServerCaBundlePath(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"url", "http_proxy", "max_age_secs", "ca_bundle_path", nullptr};
  static const std::string& format = *new std::string(std::string("s|ziz:") + kDocGetStrippedDownServerCaBundlePath);
  const char* url = nullptr;
  const char* http_proxy = nullptr;
  int max_age_secs = 3600;
  const char* ca_bundle_path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), KeywordList(keywords), &url, &http_proxy,
                                   &max_age_secs, &ca_bundle_path)) {
    return nullptr;
  }
  return StringToPy(kavo::GetStrippedDownServerCABundlePathProxy(url, TextOf(http_proxy), max_age_secs,
                                                                 TextOf(ca_bundle_path), "", KavoBaseDir()))
      .release();
}

PyObject* ClearStrippedDownCaCache(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"force", nullptr};
  int force = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:clear_stripped_down_ca_cache(force: bool=False)->bool",
                                   KeywordList(keywords), &force)) {
    return nullptr;
  }
  return BooleanToPy(kavo::ClearStrippedDownCACache(force != 0, "")).release();
}

PyObject* GetServerCa(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"url", "http_proxy", nullptr};
  static const std::string& format = *new std::string(std::string("s|z:") + kDocGetServerCa);
  const char* url = nullptr;
  const char* http_proxy = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), KeywordList(keywords), &url, &http_proxy))
    return nullptr;
  const X509CertificatePtr ca = kavo::GetServerCA(url, TextOf(http_proxy), "", KavoBaseDir());
  return ca ? StringToPy(ca->AsPem()).release() : PyNoneRef().release();
}

const char kDocUnzip[] =
    "unzip(zipfn: str, target: Optional[str] = None, filenames: List[str] = None, extract_with_full_paths: bool = "
    "True): List[str]\r\n"
    "Extracts the members of zipfn whose names match one of the filenames patterns (all when not given) into "
    "target, with their folders or straight into it\r\n"
    "Returns: the paths of the extracted files";

PyObject* Unzip(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"zipfn", "target", "filenames", "extract_with_full_paths", nullptr};
  static const std::string& format = *new std::string(std::string("s|zOp:") + kDocUnzip);
  const char* zipfn = nullptr;
  const char* target = nullptr;
  PyObject* filenames = nullptr;
  int extract_with_full_paths = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), KeywordList(keywords), &zipfn, &target,
                                   &filenames, &extract_with_full_paths)) {
    return nullptr;
  }
  const std::string zip_file = zipfn;
  if (!IsExistingFile(zip_file)) throw EZipError(FormatUtf8(kRsZipFileDoesNotExist, zip_file));
  const ZipReader zip = ZipReader::OpenFile(zip_file);
  std::string folder = TextOf(target);
  if (folder.empty()) throw EInOutError(FormatUtf8(kMsgUnzipNoTarget, zip_file));
  if (folder.back() != '/') folder += '/';

  std::vector<uint64_t> selected;
  if (filenames == nullptr) {
    for (uint64_t index = 0; index < zip.Count(); ++index) selected.push_back(index);
  } else {
    std::vector<std::string> patterns;
    for (const std::string& pattern : StringArrayFromPy(filenames)) patterns.push_back(AsciiLowerText(pattern));
    for (const ZipEntry& entry : zip.Entries())
      if (WantedMember(entry.name, patterns)) selected.push_back(entry.index);
  }

  SafeExtractOptions options;
  options.flat = extract_with_full_paths == 0;
  // Other archives than packages may come from Windows tools, whose "\"
  // separates folders; no name of a package holds one (its one reading
  // below refuses them).
  options.backslash_separates = !zip.Find(kControlMember);
  options.remove_created_on_failure = true;
  // A package gets the one reading every word gives it: what is unpacked
  // here is what its check saw, and its files get no execute bits from
  // the archive.
  if (zip.Find(kControlMember)) {
    RequireOnePackageReading(zip, zip_file);
    options.keep_execute_bits = false;
    // As unzipping it for a check: the older format's signature members
    // are no files of the package.
    std::erase_if(selected, [&](uint64_t index) { return Contains(LegacySignatureFiles(), zip.Entry(index).name); });
  }
  std::vector<std::string> extracted;
  try {
    extracted = SafeExtractMembers(zip, selected, folder, options);
  } catch (const EZipMemberError& e) {
    KAVO_LOG(kError, "unzip: %", e.Message());
    throw EZipError(FormatUtf8(kRsFailedToUnzip, zip_file, folder, e.Member()));
  }
  return StringArrayToPyList(extracted, false).release();
}

}  // namespace kavo::kavolicences

namespace kavo::kavolicences {
namespace {

// A Negotiate token comes from a remote client: larger ones are refused
// before decoding (a Kerberos ticket with a large PAC stays far below).
constexpr size_t kMaxNegotiateToken = 64 * 1024;

void CheckKeytabExists(const std::string& path) {
  if (!IsExistingFile(path)) throw Exception(FormatUtf8(kRsKeytabFileDoesNotExist, path));
}

// The Base64 token of the "Authorization: Negotiate " line of `headers`
// (the name compared without regard to case), up to the end of its line;
// nullopt when no line carries one.
std::optional<std::string_view> NegotiateToken(std::string_view headers) {
  static constexpr std::string_view kName = "authorization: negotiate ";
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(start, end - start);
    if (line.size() >= kName.size() && EqualsNoCase(line.substr(0, kName.size()), kName)) {
      return line.substr(kName.size());
    }
    start = end + 1;
  }
  return std::nullopt;
}

// "DOMAIN\user" becomes "user@DOMAIN"; then the whole name in lower case.
std::string AuthUserName(std::string name) {
  if (const size_t slash = name.find('\\'); slash != std::string::npos) {
    name = name.substr(slash + 1) + "@" + name.substr(0, slash);
  }
  return AsciiLowerText(name);
}

}  // namespace

const char kDocComputeNegotiateServerAuthenticateHeader[] =
    "compute_negotiate_server_authenticate_header(keytab_path:str, input_headers:str)->Dict[str,str]\r\n"
    "Accepts the Kerberos token of the \"Authorization: Negotiate\" header of input_headers with the keys of "
    "keytab_path\r\n"
    "Returns: {\"auth_user\": user@domain, \"www_authenticate\": the answer header line}";

PyObject* ComputeNegotiateServerAuthenticateHeader(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"keytab_path", "input_headers", nullptr};
  static const std::string& format = *new std::string(std::string("zz:") + kDocComputeNegotiateServerAuthenticateHeader);
  const char* keytab_path = nullptr;
  const char* input_headers = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), KeywordList(keywords), &keytab_path,
                                   &input_headers)) {
    return nullptr;
  }
  const std::string keytab = TextOf(keytab_path);
  CheckKeytabExists(keytab);
  try {
    Gssapi();
  } catch (const EGssapi& error) {
    // The configured copy, the system's library, and why neither opened.
    throw Exception(FormatUtf8(kRsUnableToLoadGssapi, GssapiLibraryPath(), kGssapiDefaultLibrary, error.Message()));
  }
  // The last header line ends like the others.
  const std::string headers = TextOf(input_headers) + "\r";
  std::string user;
  std::string answer;
  if (const std::optional<std::string_view> encoded = NegotiateToken(headers)) {
    std::optional<std::string> token;
    if (encoded->size() <= kMaxNegotiateToken / 3 * 4 + 4) token = Base64Decode(*encoded);
    if (!token || token->empty()) {
      KAVO_LOG(kWarning, kMsgNegotiateRefused, "the token is no Base64 text of a size we accept");
    } else {
      try {
        const GssAcceptance accepted = GssAcceptWithKeytab(keytab, *token);
        user = AuthUserName(accepted.source_principal);
        answer = "WWW-Authenticate: Negotiate " + Base64Encode(accepted.output_token);
      } catch (const EGssapi& error) {
        KAVO_LOG(kWarning, kMsgNegotiateRefused, error.Message());
      }
    }
  }
  if (user.empty()) throw Exception(std::string(kRsNoAuthUser));
  PyRef result = Made(PyRef::Steal(PyDict_New()));
  for (const auto& [key, value] : {std::pair{"auth_user", &user}, std::pair{"www_authenticate", &answer}}) {
    PyRef text = StringToPy(*value);
    if (PyDict_SetItemString(result.get(), key, text.get()) < 0) CheckPythonError();
  }
  return result.release();
}

const char kDocKlist[] =
    "klist(keytab_path:str)->List[Dict[str,str]]\r\n"
    "Returns the entries of the keytab file in file order: principal, key_version, timestamp, enc_type, name_type "
    "and the key as bytes";

PyObject* Klist(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"keytab_path", nullptr};
  static const std::string& format = *new std::string(std::string("z:") + kDocKlist);
  const char* keytab_path = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), KeywordList(keywords), &keytab_path)) {
    return nullptr;
  }
  const std::string path = TextOf(keytab_path);
  CheckKeytabExists(path);
  KerberosKeyTab keytab;  // wipes its copy of the keys when it goes
  try {
    keytab.LoadFromFile(path);
  } catch (const EKerberosKeyTab& error) {
    KAVO_LOG(kWarning, "%", error.Message());
    throw Exception(FormatUtf8(kRsUnableToReadKeytab, path));
  }
  PyRef list = Made(PyRef::Steal(PyList_New(0)));
  for (const KerberosKeyTabEntry& entry : keytab.entries()) {
    PyRef item = Made(PyRef::Steal(PyDict_New()));
    const std::pair<const char*, PyRef> members[] = {
        {"principal", StringToPy(entry.principal)},
        {"key_version", Made(PyRef::Steal(PyLong_FromUnsignedLong(entry.kvno)))},
        {"timestamp", Made(PyRef::Steal(PyLong_FromUnsignedLong(entry.timestamp)))},
        {"enc_type", Made(PyRef::Steal(PyLong_FromUnsignedLong(entry.enctype)))},
        {"name_type", Made(PyRef::Steal(PyLong_FromUnsignedLong(entry.name_type)))},
        {"key", BytesToPy(entry.key)},
    };
    for (const auto& [key, value] : members)
      if (PyDict_SetItemString(item.get(), key, value.get()) < 0) CheckPythonError();
    if (PyList_Append(list.get(), item.get()) < 0) CheckPythonError();
  }
  return list.release();
}

}  // namespace kavo::kavolicences

namespace kavo::kavolicences {

PyObject* ListenOidcCodeState(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"port", "timeout", nullptr};
  int port = 8095;
  int timeout = 60;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "|ii:listen_oidc_code_state(port:int=8095, timeout: int=60)->Dict[str,str]",
                                   KeywordList(keywords), &port, &timeout)) {
    return nullptr;
  }
  // The wait is the client's callback_timeout: timeout is accepted as
  // scripts pass it and changes nothing.
  OpenIdConnectClient client;
  client.settings().redirect_uri = FormatUtf8("http://127.0.0.1:%", port);
  std::string code;
  if (!client.ListenCodeState(code, OpenIdConnectClient::CodeCallback::kAnyPathWithCode)) {
    throw Exception(std::string(kRsOpenIdNoAccessCode));
  }
  return StringToPy(code).release();
}

PyObject* JwtUnsafeParse(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"token", nullptr};
  const char* token = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "z:jwt_unsafe_parse(token: str)->Dict", KeywordList(keywords),
                                   &token)) {
    return nullptr;
  }
  Json payload;
  if (kavo::JwtUnsafeParse(TextOf(token), payload) != 0) throw Exception(std::string(kRsInvalidJwt));
  return VariantToPyObject(payload, true).release();
}

}  // namespace kavo::kavolicences
