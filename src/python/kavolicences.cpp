#include "python/kavolicences.h"

#include <vector>

#include "platform/log_file.h"
#include "python/kavolicences_functions.h"
#include "python/module_function.h"
#include "python/python_engine.h"

namespace kavo {
namespace {

using namespace kavolicences;  // NOLINT: the table names every function

// In the module's order. Functions join as they are implemented.
std::vector<ModuleFunction> RegistrationTable() {
  return {
      Positional<SerializeForSignature>("serialize_for_signature", "Returns json serialized data from json data"),
      Positional<RsaSign>("rsa_sign",
                          "rsa_sign(rsakeypem: bytes, password:bytes, data: bytes)->bytes\r\n"
                          "Signs data (RSA PKCS#1 v1.5 over SHA-256) with the PEM private key opened with password; "
                          "returns the signature in Base64"),
      Positional<RsaVerify>("rsa_verify",
                            "rsa_verify(data: bytes, signature: bytes, certpem:bytes)->bool\r\n"
                            "Checks the Base64 signature of data with the public key of the PEM certificate"),
      Positional<RsaDecrypt>("rsa_decrypt",
                             "rsa_decrypt(data: bytes, rsakeypem: bytes, password:bytes=None)->bytes\r\n"
                             "Decrypts what rsa_encrypt made (or RSA-OAEP data) with the PEM private key"),
      Positional<RsaEncrypt>("rsa_encrypt",
                             "rsa_encrypt(data: bytes, certpem:bytes)->bytes\r\n"
                             "Encrypts data for the holder of the private key of the PEM certificate"),
      Keywords<X509Fingerprint>("x509_fingerprint",
                                "x509_fingerprint(pem:bytes, md:str=\"sha1\") -> str\r\n"
                                "Returns the sha1 or sha256 fingerprint of the PEM certificate in hexadecimal"),
      Keywords<EncryptAesPkcs7>("encrypt_aes_pkcs7",
                                "encrypt_aes_pkcs7(data, key: bytes, iv: bytes=None, salt: str=\"quib\", "
                                "round:int=10000) -> bytes\r\n"
                                "Encrypts data with AES-256-CBC and PKCS#7 padding under the PBKDF2-HMAC-SHA256 "
                                "key of key and salt; without iv, a random one is put first"),
      Keywords<DecryptAesPkcs7>("decrypt_aes_pkcs7",
                                "decrypt_aes_pkcs7(data, key: bytes, iv: bytes=None, salt: str=\"quib\", "
                                "round:int=10000) -> bytes\r\n"
                                "Decrypts what encrypt_aes_pkcs7 made with the same key, salt and rounds"),
      Keywords<EncryptAesCbc>("encrypt_aes_cbc",
                              "encrypt_aes_cbc(data, key: bytes, iv: bytes=None) -> bytes\r\n"
                              "Encrypts data of 16 bytes or more with AES-CBC and ciphertext stealing, the key of "
                              "16, 24 or 32 bytes as given; without iv, a random one is put first"),
      Keywords<DecryptAesCbc>("decrypt_aes_cbc",
                              "decrypt_aes_cbc(data, key: bytes, iv: bytes=None) -> bytes\r\n"
                              "Decrypts what encrypt_aes_cbc made with the same key"),
      Keywords<RandomPassword>("random_password", "random_password(plen: int=64) -> str"),
      Keywords<RandomIdent>("random_ident", "random_ident(plen: int=64) -> str"),
      Keywords<MakeMonotonicId>("make_monotonic_id", "make_monotonic_id(appid: int=100) -> int"),
      Keywords<GetMonotonicStats>("get_monotonic_stats", "get_monotonic_stats() -> Dict"),
      Keywords<SignJsonData>("sign_json_data",
                             "sign_json_data(json_data:str, key_pem:str, key_pwd:str=None, cert_pem:str=None, "
                             "include_signer_certificates:bool=True, signature_date:str=None, "
                             "join_signed_attributes:bool=True) -> str"),
      Positional<VerifyJsonData>("verify_json_data", "json_data:str, cert_pem:str -> boolean"),
      Keywords<GetPefileProperties>("get_pefile_properties", "get_pefile_properties(exe_filename: str) -> dict"),
      Keywords<ApplyJsonConfigByConfigName>(
          "apply_json_config_by_config_name",
          "apply_json_config_by_config_name(json_config_data:str, config_name:str=None, check_hash: str=None; "
          "cleanup_config: bool=False, ini_filename:str=None) -> bool"),
      Keywords<InstallJsonConfigCertificates>(
          "install_json_config_certificates",
          "install_json_config_certificates(json_config_data: str, config_name:str=None, "
          "authorized_certs_dir:str=None) -> List[str]"),
      Keywords<InstallJsonConfig>("install_json_config",
                                  "install_json_config(json_config_data: str, config_name:str=None, "
                                  "priority:int=None) -> str\r\n"
                                  "install the json config file and embedded certificates"),
      Keywords<RemoveJsonConfig>("remove_json_config",
                                 "remove_json_config(config_name:str=None) -> str\r\n"
                                 "remove the json config file and associated certificates"),
      Keywords<SignPackage>("sign_package",
                            "sign_package(package_filename,certificate_path,private_key_path,keypassword,"
                            "keep_signature_date,excludes_full,excludes) -> str"),
      Keywords<CheckExeSigningCertificate>("check_exe_signing_certificate",
                                           "check_exe_signing_certificate(exe_filename: str) -> tuple(str,str)"),
      Keywords<CheckMsiSignature>("check_msi_signature", "check_msi_signature(msi_filename: str) -> tuple(str,str)"),
      Positional<KavoJsonLoads>("kavojsonloads", "kavojsonloads(json: str)->[dict,list]"),
      Positional<KavoJsonDumps>("kavojsondumps", "kavojsondumps(data:[dict,list])->str"),
      Positional<SnakeCase>("snakecase", "snakecase(s:str)->str"),
      Positional<MakeValidPackageName>("make_valid_package_name", "make_valid_package_name(s:str)->str"),
      Positional<RemoveAccents>("remove_accents", "remove_accents(s:str)->str"),
      Keywords<GetTemplateFilenames>(
          "get_template_filenames",
          "get_template_filenames(base_template_names:List[str], application_name:str=None, subdir: str=None, "
          "only_existing:bool=False) -> List[str]"),
      Keywords<RenderMustache>(
          "render_mustache",
          "render_mustache(template:str, data:dict, escape_for_html:bool=True, application_name:str=None)->str"),
      Keywords<Evaluate>("evaluate", "evaluate(expression:str, vars:dict=None)->Any[None,int,str,bool,float]"),
      Keywords<ReFind>("re_find", "re_find(pattern:str, astring:str)->List[str]"),
      Keywords<ReMatch>("re_match", "re_match(pattern:str, astring:str)->bool"),
  };
}

PyObject* g_module = nullptr;

}  // namespace

void InitialiseModule(PyObject* module, const char* name) {
  PyObject* modules = PyImport_GetModuleDict();
  if (modules == nullptr || PyDict_SetItemString(modules, name, module) < 0) CheckPythonError();
}

PyObject* GetKavoLicencesModule(bool initialise) {
  if (g_module != nullptr) return g_module;
  try {
    ActivePythonEngine();
    g_module = NewNativeModule(kKavoLicencesModuleName, "Native services of kavo-get for the agent's Python scripts",
                               RegistrationTable())
                   .release();
    if (g_module == nullptr) CheckPythonError();
    if (initialise) InitialiseModule(g_module, kKavoLicencesModuleName);
  } catch (const std::exception& error) {
    KAVO_LOG(kError, "Cannot build the module kavolicences: %", error.what());
    PyRef message = NewPyStr(error.what());
    PyErr_SetObject(PyExc_ImportError, message.get());
  }
  return g_module;
}

void ReleaseKavoLicencesModule() {
  if (g_module != nullptr && Py_IsInitialized() != 0) Py_DECREF(g_module);
  g_module = nullptr;
}

}  // namespace kavo
