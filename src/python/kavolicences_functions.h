/*
 * Declares the entry points through which Python scripts reach the native routines. They come in
 * two shapes: those with only args take positional arguments, those with kwargs also take
 * keywords. Neither has the self parameter of a CPython method, so the registration has to adapt
 * them. By Python's convention a result is a new reference, and null means that a Python error is
 * set. Several functions report failure by a C++ exception instead, so they must not be called
 * straight from the interpreter.
 */
#pragma once
// The functions of the module kavolicences, grouped as they are
// implemented; kavolicences.cpp registers them in the module's order.

#include "python/py_ref.h"

namespace kavo::kavolicences {

// Cryptographic and identifier functions (kavolicences_crypto.cpp).
PyObject* SerializeForSignature(PyObject* args);
// Takes key, password, data, while RsaVerify takes data, signature, certificate; the key or
// certificate is not in the same place.
PyObject* RsaSign(PyObject* args);
PyObject* RsaVerify(PyObject* args);
PyObject* RsaDecrypt(PyObject* args);
PyObject* RsaEncrypt(PyObject* args);
PyObject* X509Fingerprint(PyObject* args, PyObject* kwargs);
// The PKCS#7 pair derives its key from the one given, with salt and rounds; the CBC pair below
// uses the key bytes as they are.
PyObject* EncryptAesPkcs7(PyObject* args, PyObject* kwargs);
PyObject* DecryptAesPkcs7(PyObject* args, PyObject* kwargs);
PyObject* EncryptAesCbc(PyObject* args, PyObject* kwargs);
PyObject* DecryptAesCbc(PyObject* args, PyObject* kwargs);
PyObject* RandomPassword(PyObject* args, PyObject* kwargs);
PyObject* RandomIdent(PyObject* args, PyObject* kwargs);
// Draws from a generator kept for the process when appid is 100, the default, and from a temporary
// one otherwise.
PyObject* MakeMonotonicId(PyObject* args, PyObject* kwargs);
PyObject* GetMonotonicStats(PyObject* args, PyObject* kwargs);

// Signing, executable and JSON-configuration functions
// (kavolicences_signing.cpp).
PyObject* SignJsonData(PyObject* args, PyObject* kwargs);
PyObject* VerifyJsonData(PyObject* args);
PyObject* StuffExeCertificate(PyObject* args);
PyObject* GetExeCertificateStuff(PyObject* args);
PyObject* GetExeConfigDescriptions(PyObject* args);
PyObject* GetPefileProperties(PyObject* args, PyObject* kwargs);
PyObject* ApplyJsonConfigByConfigName(PyObject* args, PyObject* kwargs);
PyObject* InstallJsonConfigCertificates(PyObject* args, PyObject* kwargs);
PyObject* InstallJsonConfig(PyObject* args, PyObject* kwargs);
PyObject* RemoveJsonConfig(PyObject* args, PyObject* kwargs);
PyObject* SignPackage(PyObject* args, PyObject* kwargs);
PyObject* CheckExeSigningCertificate(PyObject* args, PyObject* kwargs);
PyObject* CheckMsiSignature(PyObject* args, PyObject* kwargs);

// System, hardware and network information functions
// (kavolicences_system.cpp).
PyObject* GetSystemCabundlePath(PyObject* args);
PyObject* GetCodeSigningZuvPem(PyObject* args);
PyObject* Uptime(PyObject* args);
PyObject* BootupTimeUtc(PyObject* args);
PyObject* HasRebooted(PyObject* args);
PyObject* IsWaitingForReboot(PyObject* args);
PyObject* CpuInfosText(PyObject* args, PyObject* kwargs);
PyObject* SystemInfosSummary(PyObject* args, PyObject* kwargs);
PyObject* CheckPasswordComplexity(PyObject* args, PyObject* kwargs);
PyObject* GetBiosInfos(PyObject* args);
PyObject* GetDmiInfos(PyObject* args);
PyObject* GetBatteryInfos(PyObject* args, PyObject* kwargs);
PyObject* GetDjoinInfos(PyObject* args, PyObject* kwargs);
PyObject* GetMainMacAddress(PyObject* args, PyObject* kwargs);
PyObject* GetMacAddresses(PyObject* args, PyObject* kwargs);
PyObject* GetIpAddresses(PyObject* args, PyObject* kwargs);
PyObject* GetLocalIpAddress(PyObject* args, PyObject* kwargs);

// One-time codes, QR codes, certificate authorities and unzip
// (kavolicences_auth.cpp).
PyObject* TotpCalculate(PyObject* args, PyObject* kwargs);
PyObject* TotpValidate(PyObject* args, PyObject* kwargs);
PyObject* TotpGenerateSecret(PyObject* args, PyObject* kwargs);
PyObject* TotpBuildRegisterUrl(PyObject* args, PyObject* kwargs);
PyObject* BuildQrcodeConsole(PyObject* args, PyObject* kwargs);
PyObject* BuildQrcodePng(PyObject* args, PyObject* kwargs);
PyObject* GetPeerCertChainFromServer(PyObject* args, PyObject* kwargs);
PyObject* GetStrippedDownServerCaBundlePath(PyObject* args, PyObject* kwargs);
PyObject* ClearStrippedDownCaCache(PyObject* args, PyObject* kwargs);
PyObject* GetServerCa(PyObject* args, PyObject* kwargs);
PyObject* Unzip(PyObject* args, PyObject* kwargs);
PyObject* ComputeNegotiateServerAuthenticateHeader(PyObject* args, PyObject* kwargs);
PyObject* Klist(PyObject* args, PyObject* kwargs);
PyObject* ListenOidcCodeState(PyObject* args, PyObject* kwargs);
PyObject* JwtUnsafeParse(PyObject* args, PyObject* kwargs);
// Doc strings that the parse formats carry whole.
extern const char kDocGetPeerCertChainFromServer[];
// extern is needed because a const at namespace scope otherwise has internal linkage. The array
// size is unknown here, so sizeof cannot be used on these.
extern const char kDocGetStrippedDownServerCaBundlePath[];
extern const char kDocGetServerCa[];
extern const char kDocUnzip[];
extern const char kDocComputeNegotiateServerAuthenticateHeader[];
extern const char kDocKlist[];

// The central server, the local agent service, the package source editor
// and the agent's paths (kavolicences_server.cpp).
PyObject* KavoserverLogin(PyObject* args, PyObject* kwargs);
// Returns True once the call is through; a failure raises. The session is shared with login and
// requests, so it affects the calls that follow.
PyObject* KavoserverLogout(PyObject* args, PyObject* kwargs);
// Without a method, data makes the request a POST and its absence a GET. An HTTP error status is
// returned in the dict, whereas a request that got no answer raises.
PyObject* KavoserverRequest(PyObject* args, PyObject* kwargs);
PyObject* EditKavoSources(PyObject* args, PyObject* kwargs);
// Returns a dict with "token" and "groups", not the bare token.
PyObject* KavoLocalLogin(PyObject* args, PyObject* kwargs);
// An empty authtoken is replaced by the service's own token, or by one for the user when a user is
// named. Error statuses raise; an answer that is not valid JSON comes back as text.
PyObject* KavoLocalJsonGet(PyObject* args, PyObject* kwargs);
PyObject* GetKavoBaseDirFunction(PyObject* args, PyObject* kwargs);
// Raises on an empty name or a folder that does not exist, so the base folder changes only to an
// existing one.
PyObject* SetKavoBaseDirFunction(PyObject* args, PyObject* kwargs);
PyObject* GetKavoConfigfilename(PyObject* args, PyObject* kwargs);
// Without a name the current file is loaded again. The settings go back to their defaults before
// the file is read, so that a value it lacks does not survive from the previous one.
PyObject* SetKavoConfigfilename(PyObject* args, PyObject* kwargs);

// Downloads, the download audit hook and the peer download cache
// (kavolicences_wget.cpp).
PyObject* KavoWgetPy(PyObject* args, PyObject* kwargs);
PyObject* LocalPeercacheArgs(PyObject* args, PyObject* kwargs);
PyObject* SetWgetAuditCallback(PyObject* args, PyObject* kwargs);
PyObject* PeercacheInit(PyObject* args, PyObject* kwargs);
PyObject* PeercacheStatus(PyObject* args);
PyObject* PeercacheStart(PyObject* args);
PyObject* PeercacheSetSecret(PyObject* args, PyObject* kwargs);
PyObject* PeercacheFree(PyObject* args);
PyObject* InterfacesCacheFlush(PyObject* args);
extern const char kDocLocalPeercacheArgs[];
extern const char kDocInterfacesCacheFlush[];

// Text, JSON, template and expression utilities (kavolicences_text.cpp).
PyObject* KavoJsonLoads(PyObject* args);
PyObject* KavoJsonDumps(PyObject* args);
PyObject* SnakeCase(PyObject* args);
PyObject* MakeValidPackageName(PyObject* args);
PyObject* RemoveAccents(PyObject* args);
PyObject* GetTemplateFilenames(PyObject* args, PyObject* kwargs);
PyObject* RenderMustache(PyObject* args, PyObject* kwargs);
PyObject* Evaluate(PyObject* args, PyObject* kwargs);
PyObject* ReFind(PyObject* args, PyObject* kwargs);
PyObject* ReMatch(PyObject* args, PyObject* kwargs);

}  // namespace kavo::kavolicences
