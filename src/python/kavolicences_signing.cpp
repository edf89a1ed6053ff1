// kavolicences: signing and checking JSON documents and package files, the
// version properties of Windows executables and the data stuffed into
// their signatures, and the agent's dynamic JSON configurations. Keys and signatures go through the package layer's signer
// and checker, configurations through base/json_config.h, so scripts and
// native commands sign and configure alike.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "base/conversions.h"
#include "base/files.h"
#include "base/json_config.h"
#include "base/paths.h"
#include "packaging/cert_chain.h"
#include "packaging/package.h"
#include "packaging/signer.h"
#include "packaging/x509.h"
#include "packaging/zip_utils.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/openssl.h"
#include "platform/pe_stuff.h"
#include "platform/pe_version.h"
#include "python/kavolicences_functions.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_converter.h"
#include "python/python_engine.h"
#include "resources/crypto_messages.h"
#include "resources/python_messages.h"
#include "resources/signer_messages.h"

namespace kavo::kavolicences {
namespace {

Json ParseJsonOrFail(std::string_view text, std::string_view message) {
  std::optional<Json> document = JsonTryParse(text);
  if (!document) throw Exception(std::string(message));
  return std::move(*document);
}

// A signed document's text with every number as it is written (an integer
// beyond 64 bits as its digits), as sign-json and check-json read their
// files: a script and the commands sign and check the same values.
JsonExactReading ReadSignedJsonOrFail(std::string_view text) {
  std::optional<JsonExactReading> reading = JsonTryParseExact(text);
  if (!reading) throw Exception(std::string(kRsBadJsonData));
  return std::move(*reading);
}

// The private key of key data: a certificate with its key, else a key
// alone (whose failure to load is the error reported).
PrivateKeyPtr LoadSigningKey(std::string_view key_data, const std::string& password) {
  try {
    const X509CertificatePtr holder =
        X509Certificate::CreateFromData(key_data, CertContent::kCertWithPrivateKey, password);
    if (holder->HasPrivateKey()) return PrivateKey::CreateFromPKey(EvpPkeyUpRef(holder->GetPrivateKey()));
  } catch (const Exception&) {
    // Not a certificate with its key: tried as a key alone below.
  }
  return PrivateKey::Create(std::string(key_data), CertContent::kPrivateKeyOnly, password);
}

// A key or certificate file, read whole: such files are small.
std::string ReadKeyFile(const std::string& file_name) {
  struct stat st {};
  if (::stat(file_name.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > PemFile::kMaxFileSize) {
    throw EPEMFile(FormatStr(kMsgErrorLoadingPemFile, file_name, kMsgFileTooLarge));
  }
  return ReadWholeFile(file_name, kCertificateBundleFile);
}

// The first PEM block of a text, its last line end included; "" when none.
std::string FirstPemBlock(std::string_view text) {
  const size_t begin = text.find("-----BEGIN");
  if (begin == std::string_view::npos) return {};
  const size_t end_marker = text.find("-----END", begin);
  if (end_marker == std::string_view::npos) return {};
  size_t end = text.find('\n', end_marker);
  end = end == std::string_view::npos ? text.size() : end + 1;
  return std::string(text.substr(begin, end - begin));
}

// The signer of sign_package: the key text (the certificate file's first
// PEM block followed by the key file, or the certificate file alone when
// both are one file) loaded as a certificate with its key, and the chain of
// the certificate file (PEM, else PKCS#12).
KavoSigner SignerFromFiles(const std::string& certificate_path, const std::string& private_key_path,
                           const std::string& password) {
  // Every copy of key material is wiped, whichever way this ends.
  std::string key_text;
  ScopedWipe wipe_key_text(key_text);
  std::string certificate_data = ReadKeyFile(certificate_path);
  ScopedWipe wipe_certificate_data(certificate_data);
  if (private_key_path != certificate_path) {
    key_text = FirstPemBlock(certificate_data);
    std::string key_file = ReadKeyFile(private_key_path);
    ScopedWipe wipe_key_file(key_file);
    key_text += key_file;
  } else {
    key_text = certificate_data;
  }
  X509CertificatePtr holder;
  try {
    holder = X509Certificate::CreateFromData(key_text, CertContent::kCertWithPrivateKey, password);
  } catch (const Exception&) {
    throw EKavoBadKeyPassword(std::string(kRsBadKeyDataOrBadKeyPassword));
  }
  if (!holder->HasPrivateKey()) throw EKavoBadKeyPassword(std::string(kRsBadKeyDataOrBadKeyPassword));
  X509CertificatesChain chain;
  if (IsExistingFile(certificate_path)) {
    if (IsPemData(certificate_data)) {
      chain.InitFromPEMFile(certificate_path);
    } else {
      chain = LoadPkcs12CertificatesChain(certificate_data, password);
      for (const X509CertificatePtr& cert : chain) cert->SetFileName(certificate_path);
    }
  }
  return KavoSigner(PrivateKey::CreateFromPKey(EvpPkeyUpRef(holder->GetPrivateKey())), std::move(chain));
}

std::string_view ArchitectureOf(uint16_t machine) {
  switch (machine) {
    case 0x014c: return "x86";
    case 0x8664: return "x64";
    case 0xaa64: return "arm64";
    case 0x01c0:
    case 0x01c4: return "arm";
    default: return "unknown";
  }
}

std::string VersionNumbers(const std::optional<std::array<uint16_t, 4>>& version) {
  if (!version) return {};
  return FormatUtf8("%.%.%.%", (*version)[0], (*version)[1], (*version)[2], (*version)[3]);
}

// Runs `work`; a native failure reaches Python as `exception_type` with
// `prefix` before its message (install_json_config raises ValueError, the
// executable-stuff functions prefix what failed).
template <typename Work>
PyObject* FailureAs(PyObject* exception_type, std::string_view prefix, Work&& work) {
  try {
    return work();
  } catch (const std::exception& error) {
    if (!RestorePythonError(error)) PyErr_SetObject(exception_type, NewPyStr(std::string(prefix) + error.what()).get());
    return nullptr;
  }
}

// The Windows signature checks: the argument is parsed as on Windows, then
// refused.
PyObject* NotImplementedOnThisOs(PyObject* args, PyObject* kwargs, const char* format, const char* keyword) {
  const char* keywords[] = {keyword, nullptr};
  const char* file_name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, KeywordList(keywords), &file_name)) return nullptr;
  PyErr_SetObject(PyExc_Exception, NewPyStr(kRsNotImplementedOnThisOs).get());
  return nullptr;
}

// A file name handed over as a buffer: a zero byte inside would make the
// system open another file than the one named.
std::string FileNameOf(std::string_view name) {
  const size_t zero = name.find('\0');
  if (zero != std::string_view::npos) throw Exception(FormatUtf8(kRsFileNameWithZeroByte, name.substr(0, zero)));
  return std::string(name);
}

}  // namespace

PyObject* SignJsonData(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"json_data",     "key_pem", "key_pwd", "cert_pem", "include_signer_certificates",
                                   "signature_date", "join_signed_attributes", nullptr};
  PyBufferHolder json_data, key_pem, cert_pem;
  const char* key_pwd = nullptr;
  int include_certificates = 1;
  const char* signature_date = nullptr;
  int join_attributes = 0;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "s*s*|zs*pzp:sign_json_data(json_data:str, key_pem:str, key_pwd:str=None, cert_pem:str=None, "
          "include_signer_certificates:bool=True, signature_date:str=None, join_signed_attributes:bool=True) -> str",
          KeywordList(keywords), json_data.get(), key_pem.get(), &key_pwd, cert_pem.get(), &include_certificates,
          &signature_date, &join_attributes)) {
    return nullptr;
  }
  JsonExactReading reading = ReadSignedJsonOrFail(json_data.view());
  // Signing never changes a value: "-0" would be signed and written as 0.
  if (reading.odd_number_is_integer)
    throw Exception(FormatUtf8(kRsJsonDataNumberNotKept, reading.odd_number_path, reading.odd_number,
                               JsonToText(JsonParse(reading.odd_number))));
  Json& document = reading.value;
  std::string password = TextOf(key_pwd);
  ScopedWipe wipe(password);
  PrivateKeyPtr key = LoadSigningKey(key_pem.view(), password);
  KavoSigner signer(std::move(key), LoadCertificatesFromPem(cert_pem.view()));
  const DateTime date = Iso8601ToDateTimeDef(TextOf(signature_date), {}, 0);
  // The signer policy of the checks (check-json, verify_json_data), its
  // dates judged now: a date the script gives is the script's to choose,
  // as verify_json_data does not judge it.
  signer.RequireFit(SignerUse::kAny, false, 0, kMsgJsonDataToSign);
  signer.SignDocument(document, {}, include_certificates != 0, join_attributes != 0, date);
  return StringToPy(JsonToExactText(document)).release();
}

PyObject* VerifyJsonData(PyObject* args) {
  PyBufferHolder json_data, cert_pem;
  if (!PyArg_ParseTuple(args, "s*s*:verify_json_data(jsondatat:str, certpem:str)->boolean", json_data.get(),
                        cert_pem.get())) {
    return nullptr;
  }
  const JsonExactReading reading = ReadSignedJsonOrFail(json_data.view());
  // The signature would be checked on the value this parser keeps of a
  // name given twice; the caller's own reader may keep the other.
  if (const std::optional<std::string> repeated = JsonRepeatedMemberName(json_data.view()))
    throw Exception(std::string(kRsErrorInVerifyJsonData) + FormatUtf8(kRsRepeatedMemberName, *repeated));
  // Nor on a number another text of the same value would give.
  if (!reading.odd_number.empty())
    throw Exception(std::string(kRsErrorInVerifyJsonData) + FormatUtf8(kRsNumberNotAsWritten, reading.odd_number));
  KavoSignatureChecker checker(cert_pem.view());
  std::string reason;
  if (!checker.CheckSignedDocument(reading.value, reason, 0, {}, true)) {
    throw Exception(std::string(kRsErrorInVerifyJsonData) + reason);
  }
  return PyBoolRef(true).release();
}

PyObject* StuffExeCertificate(PyObject* args) {
  PyBufferHolder file_name, stuffed_file_name, data;
  if (!PyArg_ParseTuple(args, "s*s*s*:stuff_exe_certificate(filename:str, stuffed_filename:str, data:bytes)->boolean",
                        file_name.get(), stuffed_file_name.get(), data.get())) {
    return nullptr;
  }
  return FailureAs(PyExc_Exception, kRsErrorStuffingExe, [&] {
    const std::string source = FileNameOf(file_name.view());
    const std::string target = FileNameOf(stuffed_file_name.view());
    // The bytes go as they are: the stuffing layer escapes them, and
    // unescapes them when they are read back.
    StuffPeFile(source, target, data.view());
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || st.st_size < 1) {
      // Only what this call wrote: StuffPeFile renamed it into place.
      ::unlink(target.c_str());
      throw Exception(std::string(kRsStuffedTargetEmpty));
    }
    return PyBoolRef(true).release();
  });
}

PyObject* GetExeCertificateStuff(PyObject* args) {
  PyBufferHolder file_name;
  if (!PyArg_ParseTuple(args, "s*:get_exe_certificate_stuff(exefilename:str) -> bytes", file_name.get())) {
    return nullptr;
  }
  return FailureAs(PyExc_Exception, kRsErrorGettingStuffFromExe,
                   [&] { return BytesToPy(ReadPeStuff(FileNameOf(file_name.view()))).release(); });
}

PyObject* GetExeConfigDescriptions(PyObject* args) {
  PyBufferHolder file_name;
  if (!PyArg_ParseTuple(args, "s*:get_exe_config_descriptions", file_name.get())) return nullptr;
  return FailureAs(PyExc_Exception, kRsErrorGettingStuffFromExe, [&] {
    const std::optional<Json> stuff = JsonTryParse(ReadPeStuff(FileNameOf(file_name.view())));
    StringArray descriptions;
    if (stuff && stuff->is_structured()) {
      for (const Json& config : *stuff) descriptions.push_back(JsonConfigSummary(JsonToText(config)));
    }
    return StringArrayToPyList(descriptions, false).release();
  });
}

PyObject* GetPefileProperties(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"exe_filename", nullptr};
  const char* file_name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:get_pefile_properties(exe_filename: str) -> dict",
                                   KeywordList(keywords), &file_name)) {
    return nullptr;
  }
  struct stat st {};
  if (::stat(file_name, &st) != 0) throw EFOpenError("Unable to open file \"" + std::string(file_name) + "\"");
  const std::optional<PeVersionInfo> info = ReadPeVersionInfo(file_name);
  if (!info) throw Exception(FormatUtf8(kRsNoVersionInformation, file_name));
  Json properties = Json::object();
  char* full = ::realpath(file_name, nullptr);
  properties["FullFileName"] = full != nullptr ? std::string(full) : std::string(file_name);
  std::free(full);
  properties["FileSize"] = static_cast<int64_t>(st.st_size);
  properties["FileVersionNum"] = VersionNumbers(info->file_version);
  properties["ProductVersionNum"] = VersionNumbers(info->product_version);
  properties["IsWin64"] = info->pe32_plus;
  properties["Arch"] = ArchitectureOf(info->machine);
  for (const auto& [name, value] : info->strings) properties[name] = value;
  return DocVariantToPy(properties, true).release();
}

PyObject* ApplyJsonConfigByConfigName(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"json_config_data", "config_name", "check_hash", "cleanup_config", "ini_filename",
                                   nullptr};
  PyBufferHolder data;
  const char* config_name = nullptr;
  const char* check_hash = nullptr;
  int cleanup = 0;
  const char* ini_filename = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "s*|zzpz:apply_json_config_by_config_name(json_config_data:str, "
                                   "config_name:str=None, check_hash: str=None; cleanup_config: bool=False, "
                                   "ini_filename:str=None) -> bool",
                                   KeywordList(keywords), data.get(), &config_name, &check_hash, &cleanup,
                                   &ini_filename)) {
    return nullptr;
  }
  if (data.view().empty()) throw Exception(std::string(kRsEmptyJsonConfigData));
  const std::string name = TextOf(config_name);
  if (name.empty()) throw Exception(std::string(kRsNoConfigName));
  const Json list = ParseJsonOrFail(data.view(), kRsBadJsonConfigList);
  if (!list.is_array()) throw Exception(std::string(kRsBadJsonConfigList));
  const std::string ini = ini_filename != nullptr && *ini_filename != '\0' ? ini_filename : KavoIniFilename();
  const Json* config = nullptr;
  for (const Json& item : list) {
    const Json& item_name = JsonMember(item, "name");
    if (item.is_object() && item_name.is_string() && item_name.get<std::string>() == name) {
      config = &item;
      break;
    }
  }
  if (config == nullptr) throw Exception(FormatUtf8(kRsConfigNameNotFound, name));
  const std::string content = JsonValueToText(JsonMember(*config, "content"));
  const std::string hash = Sha256Hex(content);
  if (check_hash != nullptr && *check_hash != '\0' && hash != check_hash) {
    throw Exception(FormatUtf8(kRsBadConfigurationHash, check_hash, hash));
  }
  ParseJsonOrFail(content, kRsBadJsonConfugData);
  return PyBoolRef(ApplyJsonConfig(content, ini, cleanup != 0)).release();
}

PyObject* InstallJsonConfigCertificates(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"json_config_data", "config_name", "authorized_certs_dir", nullptr};
  PyBufferHolder data;
  const char* config_name = nullptr;
  const char* certs_dir = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "s*|zz:install_json_config_certificates(json_config_data: str, "
                                   "config_name:str=None, authorized_certs_dir:str=None) -> List[str]",
                                   KeywordList(keywords), data.get(), &config_name, &certs_dir)) {
    return nullptr;
  }
  if (data.view().empty()) throw Exception(std::string(kRsEmptyJsonConfigData));
  const std::string name = TextOf(config_name);
  if (name.empty()) throw Exception(std::string(kRsNoConfigName));
  Json document = ParseJsonOrFail(data.view(), kRsBadJsonDict);
  if (!document.is_object()) throw Exception(std::string(kRsBadJsonDict));
  return StringArrayToPyList(kavo::InstallJsonConfigCertificates(document, name, TextOf(certs_dir), false), false)
      .release();
}

PyObject* InstallJsonConfig(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"json_config_data", "config_name", "priority", nullptr};
  PyBufferHolder data;
  const char* config_name = nullptr;
  int priority = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "s*|zi:install_json_config(json_config_data: str, config_name:str=None, "
                                   "priority:int=None) -> str\r\ninstall the json config file and embedded "
                                   "certificates",
                                   KeywordList(keywords), data.get(), &config_name, &priority)) {
    return nullptr;
  }
  return FailureAs(PyExc_ValueError, "", [&] {
    if (data.view().empty()) throw Exception(std::string(kRsEmptyJsonConfigData));
    ParseJsonOrFail(data.view(), kRsBadJsonConfigData);
    return StringToPy(kavo::InstallJsonConfig(data.view(), TextOf(config_name), priority)).release();
  });
}

PyObject* RemoveJsonConfig(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"config_name", nullptr};
  const char* config_name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "s:remove_json_config(config_name:str=None) -> str\r\nremove the json config "
                                   "file and associated certificates",
                                   KeywordList(keywords), &config_name)) {
    return nullptr;
  }
  return StringArrayToPyList(kavo::RemoveJsonConfig(config_name), false).release();
}

PyObject* SignPackage(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"package_filename", "certificate_path", "private_key_path", "keypassword",
                                   "keep_signature_date", "excludes_full", "excludes", nullptr};
  const char* package_filename = nullptr;
  const char* certificate_path = nullptr;
  const char* private_key_path = nullptr;
  const char* key_password = nullptr;
  int keep_signature_date = 0;
  PyObject* excludes_full = nullptr;
  PyObject* excludes = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "ssss|pOO:sign_package(package_filename,certificate_path,private_key_path,"
                                   "keypassword,keep_signature_date,excludes_full,excludes)->str",
                                   KeywordList(keywords), &package_filename, &certificate_path, &private_key_path,
                                   &key_password, &keep_signature_date, &excludes_full, &excludes)) {
    return nullptr;
  }
  const std::vector<std::string> excluded_files = StringArrayFromPy(excludes_full);
  const std::vector<std::string> exclude_masks = StringArrayFromPy(excludes);
  const KavoPackagePtr package = KavoPackage::Create("", "0", "base");
  package->ReadControl(package_filename);
  std::string password = key_password;
  ScopedWipe wipe(password);
  KavoSigner signer = SignerFromFiles(certificate_path, private_key_path, password);
  return StringToPy(package->SignPackage(signer, keep_signature_date != 0, excluded_files, exclude_masks)).release();
}

PyObject* CheckExeSigningCertificate(PyObject* args, PyObject* kwargs) {
  return NotImplementedOnThisOs(args, kwargs, "s:check_exe_signing_certificate(exe_filename: str) -> tuple(str,str)",
                                "exe_filename");
}

PyObject* CheckMsiSignature(PyObject* args, PyObject* kwargs) {
  return NotImplementedOnThisOs(args, kwargs, "s:check_msi_signature(msi_filename: str) -> tuple(str,str)",
                                "msi_filename");
}

}  // namespace kavo::kavolicences
