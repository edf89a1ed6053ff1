/*
 * Builds the Python module kavolicences from a table that ties C++ functions to their Python names
 * and help texts, and offers a helper for small modules that hold a single type.
 * GetKavoLicencesModule creates the large module on first use, keeps it in g_module and returns
 * that pointer until ReleaseKavoLicencesModule drops it, while NewSingleTypeModule makes a new
 * module on each call and keeps nothing. Both can register their result through InitialiseModule,
 * which lets a Python import find it. The functions use the Python C API, so the calling thread
 * must hold the interpreter lock.
 */
#include "python/kavolicences.h"

#include <vector>

#include "platform/log_file.h"
#include "python/kavolicences_functions.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/python_engine.h"
#include "resources/cli_messages.h"

namespace kavo {
namespace {

using namespace kavolicences;  // NOLINT: the table names every function

// In the module's order. Functions join as they are implemented.
std::vector<ModuleFunction> RegistrationTable() {
  // The C++ function is a template argument, so a wrong identifier stops the build, whereas the
  // Python name and the help text are plain strings that nothing checks against it. When a
  // function's parameters or defaults change, the signature in its text has to be edited by hand.
  // Python scripts depend on the quoted name, which need not resemble the C++ one: KavoWgetPy is
  // published as kavowget, for example. Choose Positional or Keywords to suit the way the function
  // takes its arguments. The vector is built anew on each call.
  return {
      Positional<SerializeForSignature>("serialize_for_signature", "Returns json serialized data from json data"),
      Positional<GetCodeSigningZuvPem>("get_code_signing_zuv_pem",
                                       "-> str Returns PEM X509 Code signing certificate for ZUV"),
      Keywords<GetPeerCertChainFromServer>("get_peer_cert_chain_from_server", kDocGetPeerCertChainFromServer),
      Keywords<GetStrippedDownServerCaBundlePath>("get_stripped_down_server_ca_bundle_path",
                                                  kDocGetStrippedDownServerCaBundlePath),
      Keywords<GetServerCa>("get_server_ca", kDocGetServerCa),
      Keywords<ClearStrippedDownCaCache>("clear_stripped_down_ca_cache",
                                         "clear_stripped_down_ca_cache(force: bool=False)->bool"),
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
      Keywords<Unzip>("unzip", kDocUnzip),
      Keywords<RandomPassword>("random_password", "random_password(plen: int=64) -> str"),
      Keywords<RandomIdent>("random_ident", "random_ident(plen: int=64) -> str"),
      Keywords<MakeMonotonicId>("make_monotonic_id", "make_monotonic_id(appid: int=100) -> int"),
      Keywords<GetMonotonicStats>("get_monotonic_stats", "get_monotonic_stats() -> Dict"),
      Keywords<CpuInfosText>("cpu_infos_text",
                             "cpu_infos_text() -> str\r\n"
                             "Returns the number of logical processors, the processor's name and its cache size"),
      Keywords<SystemInfosSummary>("system_infos_summary",
                                   "system_infos_summary() -> Dict\r\n"
                                   "Returns host, user, operating system, processor, firmware, memory and disk "
                                   "figures of the machine"),
      Positional<GetBiosInfos>("get_bios_infos", "Return a dict SM Bios informations. Needs to be root/admin"),
      Positional<GetDmiInfos>("get_dmi_infos",
                              "Return a dict with all decoded Bios informations. Needs to be root/admin"),
      Keywords<GetBatteryInfos>("get_battery_infos",
                                "get_battery_infos(idx:int)->dict\r\n"
                                "Returns what is known of the battery idx: nothing on this platform"),
      Keywords<GetDjoinInfos>("get_djoin_infos",
                              "get_djoin_infos(filename: str, base64: str = None)->dict\r\n"
                              "Returns the machine, domain and domain controller of offline domain-join data, "
                              "from a provisioning file or its base64 text"),
      Keywords<CheckPasswordComplexity>(
          "check_password_complexity",
          "check_password_complexity(password: str, min_len: int) -> bool. Return True if password is string enough."),
      Keywords<SignJsonData>("sign_json_data",
                             "sign_json_data(json_data:str, key_pem:str, key_pwd:str=None, cert_pem:str=None, "
                             "include_signer_certificates:bool=True, signature_date:str=None, "
                             "join_signed_attributes:bool=True) -> str"),
      Positional<VerifyJsonData>("verify_json_data", "json_data:str, cert_pem:str -> boolean"),
      Positional<StuffExeCertificate>("stuff_exe_certificate", "filename:str, data:bytes -> boolean"),
      Positional<GetExeCertificateStuff>("get_exe_certificate_stuff", "exefilename:str -> data:bytes"),
      Positional<GetExeConfigDescriptions>("get_exe_config_descriptions", "exefilename:str -> list"),
      Keywords<GetPefileProperties>("get_pefile_properties", "get_pefile_properties(exe_filename: str) -> dict"),
      Positional<GetSystemCabundlePath>("get_system_cabundle_path",
                                        "get_system_cabundle_path() -> str\r\n"
                                        "Returns the CA bundle file TLS connections trust by default"),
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
      Positional<Uptime>("uptime", "uptime -> integer\r\nReturns the seconds since the machine booted"),
      Positional<BootupTimeUtc>("bootup_time_utc",
                                "bootup_time_utc()->int\r\nReturns the machine's boot time in Unix milliseconds"),
      Positional<HasRebooted>("has_rebooted",
                              "has_rebooted(last_bootup_time:int)->bool\r\n"
                              "Tells whether the machine booted again since last_bootup_time (from bootup_time_utc)"),
      Positional<IsWaitingForReboot>("is_waiting_for_reboot",
                                     "is_waiting_for_reboot()->List\r\n"
                                     "Returns why the machine waits for a reboot: empty when it does not"),
      Keywords<KavoserverLogin>("kavoserver_login",
                                "kavoserver_login(config_filename:str, user:str, password:str=None, cert:tuple=None, "
                                "login_token: str=None, get_token: bool=False, get_acls: bool=False, "
                                "otp_code:str=None, login_method=0) -> dict"),
      Keywords<KavoserverLogout>("kavoserver_logout", "kavoserver_logout(config_filename:str) -> bool"),
      Keywords<KavoserverRequest>("kavoserver_request",
                                  "kavoserver_request(config_filename, action:str, method:str=\"GET\", data:str=None, "
                                  "auth_context:dict=None, user:str=None, password:str=None, try_kerberos:bool=False, "
                                  "additional_headers:str=None, use_ssl_auth:bool=True, token: str=None) -> dict"),
      Keywords<ComputeNegotiateServerAuthenticateHeader>("compute_negotiate_server_authenticate_header",
                                                         kDocComputeNegotiateServerAuthenticateHeader),
      Keywords<Klist>("klist", kDocKlist),
      Keywords<SignPackage>("sign_package",
                            "sign_package(package_filename,certificate_path,private_key_path,keypassword,"
                            "keep_signature_date,excludes_full,excludes) -> str"),
      Keywords<EditKavoSources>("edit_kavo_sources",
                                "edit_kavo_sources(sources_dir: str, editor_for_packages: str=')"),
      Keywords<CheckExeSigningCertificate>("check_exe_signing_certificate",
                                           "check_exe_signing_certificate(exe_filename: str) -> tuple(str,str)"),
      Keywords<CheckMsiSignature>("check_msi_signature", "check_msi_signature(msi_filename: str) -> tuple(str,str)"),
      Keywords<KavoLocalLogin>("kavo_local_login", "kavo_local_login(user, password: str, timeoutms:int =-1 ) -> str"),
      Keywords<KavoLocalJsonGet>("kavo_local_json_get",
                                 "kavo_local_json_get(action:str, authtoken=', user=', password=', "
                                 "timeoutms:int =-1, data:str=None) -> dict"),
      Keywords<GetKavoBaseDirFunction>("get_kavo_base_dir", "get_kavo_base_dir()-> str"),
      Keywords<SetKavoBaseDirFunction>("set_kavo_base_dir", "set_kavo_base_dir(adir: str)"),
      Keywords<GetKavoConfigfilename>("get_kavo_configfilename", "get_kavo_configfilename()-> str"),
      Keywords<SetKavoConfigfilename>("set_kavo_configfilename", "set_kavo_configfilename(adir: str)"),
      Keywords<KavoWgetPy>(
          "kavowget",
          "kavowget(url:str, target:str=None, http_proxy=None, connect_timeout:int=10, download_timeout:int=None, "
          "verify_cert:str=None, cert:list=None, resume:bool=True, hashhexa:str=None, cache_dir:str=None, "
          "limit_bandwidth:int=None, use_peer_cache:bool=True, "
          "progress_callback:[Callable[[received:int, total:int, speed, url:str],bool]]=None, stats: list=None, "
          "bearer_token:str=None, try_local_peercache: bool=False ) -> str"),
      Keywords<LocalPeercacheArgs>("localpeercache_args", kDocLocalPeercacheArgs),
      Keywords<SetWgetAuditCallback>("set_wget_audit_callback",
                                     "set_wget_audit_callback(callback: Callable[[source_type, source, url:str, "
                                     "total_downloaded, startime, endtime: int], None]) -> None"),
      Keywords<PeercacheInit>("peercache_init",
                              "peercache_init(host_uuid, inifilename, secret, interface_name: str)->bool"),
      Positional<PeercacheStatus>("peercache_status", "peercache_status() -> dict"),
      Positional<PeercacheStart>("peercache_start", "peercache_start() -> bool"),
      Keywords<PeercacheSetSecret>("peercache_set_secret", "peercache_set_secret(secret: str)"),
      Positional<PeercacheFree>("peercache_free", "peercache_free()"),
      Positional<InterfacesCacheFlush>("interfaces_cache_flush", kDocInterfacesCacheFlush),
      Keywords<GetMacAddresses>("get_mac_addresses",
                                "get_mac_addresses(up_and_down: bool, flush_cache:bool=True) -> list[dict]"),
      Keywords<GetMainMacAddress>("get_main_mac_address",
                                  "get_main_mac_address(interface_name: str, filter: int, flush_cache:bool=True) -> dict"),
      Keywords<GetLocalIpAddress>("get_local_ip_address", "get_local_ip_address(remote: str)->str"),
      Keywords<GetIpAddresses>("get_ip_addresses",
                               "get_ip_addresses(kind:int=0) -> list[str]\r\n"
                               "Returns the machine's addresses of one kind: 0 any, 1 IPv4, 2 IPv6, 3 public IPv4, "
                               "4 private IPv4, 5 IPv4 from DHCP, 6 public and 7 private IPv4 from DHCP"),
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
      Keywords<TotpGenerateSecret>("totp_generate_secret", "totp_generate_secret(secret_len: int = 20): str"),
      Keywords<TotpBuildRegisterUrl>("totp_build_register_url",
                                     "totp_build_register_url(issuer: str, account_name: str, secret:str): str"),
      Keywords<TotpCalculate>("totp_calculate", "totp_calculate(secret: str, counter: int = -1): int"),
      Keywords<TotpValidate>("totp_validate",
                             "totp_validate(secret: str, token: int = -1, window_size=1, timestamp=-1): bool"),
      Keywords<BuildQrcodeConsole>("build_qrcode_console",
                                   "build_qrcode_console(data:str, TT=None,TF=None,FT=None,FF=None): List[List[]]"),
      Keywords<BuildQrcodePng>("build_qrcode_png", "def build_qrcode_png(data:str, size:int=6)->bytes: ..."),
      Keywords<ListenOidcCodeState>("listen_oidc_code_state",
                                    "listen_oidc_code_state(port:int=8095, timeout: int=60)->Dict[str,str]\r\n"
                                    "Waits on 127.0.0.1:port for one OpenID Connect authorization callback and "
                                    "returns its code; raises when none comes within the client's callback time-out"),
      Keywords<JwtUnsafeParse>("jwt_unsafe_parse",
                               "jwt_unsafe_parse(token: str)->Dict\r\n"
                               "Returns the payload of a JWT as a dict, without checking its signature or its "
                               "time claims; raises \"Invalid JWT\" when it cannot be read"),
  };
}

// The one reference this code owns to the built module; null means not built yet or already
// released. GetKavoLicencesModule sets it and ReleaseKavoLicencesModule clears it. No lock guards
// it, so both must run under the interpreter lock.
PyObject* g_module = nullptr;

}  // namespace

// Enters the module in sys.modules under the given name. An import statement looks there first, so
// scripts then get this object without any search for a file. An entry already present under that
// name is replaced.
void InitialiseModule(PyObject* module, const char* name) {
  // A borrowed reference to sys.modules, which belongs to the interpreter and must not be released
  // here.
  PyObject* modules = PyImport_GetModuleDict();
  // The null test has to come first, since the dictionary call cannot take a null dictionary.
  // PyDict_SetItemString adds a reference of its own and does not take over the caller's, so the
  // module remains the caller's to release. It returns -1 on failure, with a Python error pending
  // for CheckPythonError.
  if (modules == nullptr || PyDict_SetItemString(modules, name, module) < 0) CheckPythonError();
}

// Makes a module whose content is one type, published under type_name. With initialise set, the
// module is also registered for import and given a __version__; without it, the caller gets a bare
// module that import does not find by itself. The result is a new reference owned by the caller.
// Unlike GetKavoLicencesModule, this function has no handler, so a C++ exception raised on the way
// goes straight to the caller.
PyObject* NewSingleTypeModule(const char* name, const char* doc, const char* type_name, PyTypeObject* type,
                              bool initialise) {
  // The empty list means no functions. The PyRef owns the module while the remaining steps can
  // still fail, so an early exit by exception does not leak it.
  PyRef module = NewNativeModule(name, doc, {});
  if (!module) CheckPythonError();
  // A type object is itself a Python object, hence the cast. PyModule_AddObjectRef takes its own
  // reference and leaves the caller's count alone, which suits a static type. It does not prepare
  // the type as PyModule_AddType would, so a static type must have gone through PyType_Ready
  // before this call.
  if (PyModule_AddObjectRef(module.get(), type_name, reinterpret_cast<PyObject*>(type)) < 0) CheckPythonError();
  if (initialise) {
    // The name is the one the module was created with, so the key in sys.modules and the module's
    // own __name__ agree.
    InitialiseModule(module.get(), name);
    // The string stays owned by the PyRef, and the module adds a second reference to it. That is
    // why the Ref variant is used: PyModule_AddObject would take over the reference on success,
    // and the PyRef would then release it once too often.
    PyRef version = StringToPy(kBuildVersion);
    if (PyModule_AddObjectRef(module.get(), "__version__", version.get()) < 0) CheckPythonError();
  }
  // Gives up the PyRef's ownership without lowering the count, so the module outlives this scope
  // and the caller becomes responsible for it.
  return module.release();
}

// Returns the shared module, building it on the first call. The pointer is the one held in
// g_module and no reference is added for the caller, so code that keeps it beyond
// ReleaseKavoLicencesModule needs a Py_INCREF of its own. If the module cannot be built, the
// result is null with an ImportError pending, which is how a C API function reports failure, and
// g_module stays null, so a later call tries again.
PyObject* GetKavoLicencesModule(bool initialise) {
  // Once the module exists, the argument no longer matters: a first call with false followed by
  // one with true returns the same module and does not register it. The caller that needs the
  // import entry has to be the one that builds the module.
  if (g_module != nullptr) return g_module;
  // Exceptions are turned into a Python error here because a C++ exception must not unwind through
  // the interpreter's C code, from which an import may have called.
  try {
    // The result is not used; the call is made for its effect, ahead of the first use of the
    // Python C API. It stands inside the try so that a failure ends up as an ImportError like the
    // others.
    ActivePythonEngine();
    // The table is a temporary that is destroyed at the end of this statement, so whatever the
    // module's functions need later has to be kept by NewNativeModule. Calling release moves the
    // new reference into g_module, where it stays until ReleaseKavoLicencesModule.
    g_module = NewNativeModule(kKavoLicencesModuleName, "Native services of kavo-get for the agent's Python scripts",
                               RegistrationTable())
                   .release();
    // Tested before the registration below, because a null module must not be passed on to the
    // dictionary call in InitialiseModule.
    if (g_module == nullptr) CheckPythonError();
    // The dictionary's reference comes on top of the one in g_module, so the two can be dropped
    // independently. No __version__ is added here, in contrast to NewSingleTypeModule.
    if (initialise) InitialiseModule(g_module, kKavoLicencesModuleName);
  } catch (const std::exception& error) {
    // Logged as well as raised, since a script may catch the ImportError and go on, and the reason
    // would then appear nowhere.
    KAVO_LOG(kError, "Cannot build the module kavolicences: %", error.what());
    PyRef message = NewPyStr(error.what());
    // Replaces any Python error still pending, so the importing script sees an ImportError
    // carrying the C++ message. PyErr_SetObject adds its own reference to the text, and the PyRef
    // can release its one at the end of the handler.
    PyErr_SetObject(PyExc_ImportError, message.get());
  }
  return g_module;
}

// Drops the reference taken when the module was built; calling it again, or before any build, does
// nothing. It does not touch sys.modules, so a registered module lives on there until the
// interpreter removes the entry. Pointers obtained earlier from GetKavoLicencesModule are valid
// afterwards only while something else still holds a reference.
void ReleaseKavoLicencesModule() {
  // After Py_Finalize the interpreter's objects may no longer be touched, so the count is lowered
  // only while Python is running. Py_DECREF can also destroy the module at this point, which is a
  // further reason to hold the interpreter lock.
  if (g_module != nullptr && Py_IsInitialized() != 0) Py_DECREF(g_module);
  // Cleared in either case, even when Python has already shut down: a stale pointer would
  // otherwise be returned by the next GetKavoLicencesModule, for instance after the interpreter
  // has been started again.
  g_module = nullptr;
}

}  // namespace kavo
