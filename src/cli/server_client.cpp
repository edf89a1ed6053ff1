// The run's central-server client and what the front end installs on it.

#include <algorithm>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/paths.h"
#include "base/settings.h"
#include "cli/console.h"
#include "cli/kavo_get_app.h"
#include "clients/kavo_server.h"
#include "clients/local_db.h"
#include "clients/session_state.h"
#include "packaging/x509.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/http_hooks.h"
#include "platform/log_file.h"
#include "platform/path_parts.h"
#include "platform/uri.h"

namespace kavo {

namespace {

// True when `text` holds "-----BEGIN" followed later by "-----END".
bool LooksLikePem(const std::string& text) {
  const size_t begin = text.find("-----BEGIN");
  return begin != std::string::npos && text.find("-----END", begin) != std::string::npos;
}

}  // namespace

std::shared_ptr<KavoSession> KavoGetApp::GetServerSession() {
  if (!server_session_) server_session_ = std::make_shared<KavoSession>();
  return server_session_;
}

// Builds the server client on the first call and returns that same object afterwards. Settings are
// layered: the "global" section of the configuration file is loaded first, then each non-empty
// value from KavoSettings replaces what the file gave, so an empty setting never clears a file
// value.
KavoServer& KavoGetApp::GetKavoServer() {
  if (kavo_server_) return *kavo_server_;
  auto server = std::make_unique<KavoServer>();
  server->SetSession(GetServerSession());
  const KavoSettings& settings = KavoSettings::Instance();
  server->LoadFromIni(settings.GetConfigFileName(), "global", true);
  if (!settings.kavo_server.empty()) server->SetKavoServerURL(settings.kavo_server);
  if (!settings.http_proxy.empty() && settings.use_http_proxy_for_server) server->SetHttpProxy(settings.http_proxy);
  if (!settings.verify_cert.empty()) server->SetServerCABundle(settings.verify_cert);
  if (!settings.client_certificate.empty()) server->SetClientCertificatePath(settings.client_certificate);
  if (!settings.client_private_key.empty()) server->SetClientPrivateKeyPath(settings.client_private_key);
  // The member must be filled before the two calls below. LogServerSettings calls GetKavoServer
  // itself, and so does the re-login hook; with the member still empty they would start building a
  // second client, and the logging would recurse without end.
  kavo_server_ = std::move(server);
  SetupServerClientCertificate(*kavo_server_);
  if (!quiet_) LogServerSettings();
  return *kavo_server_;
}

void KavoGetApp::LogServerSettings() {
  KavoServer& server = GetKavoServer();
  ErrorWriteLine(ConsoleFormat("Server: %", server.GetKavoServerURL()));
  ErrorWriteLine(ConsoleFormat("Server CABundle: %", server.GetServerCABundle()));
  ErrorWriteLine(ConsoleFormat("Server client certificate: %", server.GetClientCertificatePath()));
  ErrorWriteLine(ConsoleFormat("Server client key: %", server.GetClientPrivateKeyPath()));
  ErrorWriteLine("");
}

// The password is looked up by the certificate path alone; the key path handed in is ignored, and
// without a certificate the answer is an empty password.
std::string KavoGetApp::OnGetClientKeyPassword(const std::string& certificate_file, const std::string&) {
  if (certificate_file.empty()) return {};
  return GetPrivateKeyPassword(certificate_file);
}

// The callbacks are installed first because they are needed whichever certificate is used. A
// certificate that is already configured ends the method; otherwise the host's own pair, named
// after its UUID, is tried, and each failed check leaves the context without one.
void KavoGetApp::SetupServerClientCertificate(KavoHttpContext& context) {
  const TlsKeyPasswordCallback callback = [this](const std::string& certificate, const std::string& key) {
    return OnGetClientKeyPassword(certificate, key);
  };
  context.SetOnGetPrivateKeyPassword(callback);
  context.SetOnAuthorize(
      [this](HttpRequest& request, const HttpResponse& answer) { return ServerReloginHook(request, answer); });
  SetDefaultOnGetPrivateKeyPassword(callback);
  if (!context.GetClientCertificatePath().empty()) return;

  const std::string uuid = GetHostUUID();
  if (uuid.empty()) return;
  const std::string key_name = uuid + ".pem";
  const std::string cert_name = uuid + ".crt";
  std::string folder = MakePath({FolderOf(KavoSettings::Instance().GetConfigFileName()), "private"});
  // Only the key decides between the two folders. The certificate is then expected beside it, so a
  // key in one folder is never paired with a certificate from the other.
  if (!IsExistingFile(MakePath({folder, key_name}))) folder = MakePath({base_dir_, "private"});
  const std::string key_file = MakePath({folder, key_name});
  const std::string cert_file = MakePath({folder, cert_name});
  if (!IsExistingFile(key_file) || !IsExistingFile(cert_file)) return;
  try {
    const X509CertificatePtr certificate = LoadX509CertificateFromFile(cert_file);
    const std::optional<Uri> base = ParseUri(context.GetBaseURL());
    if (!certificate || !base) return;
    // The host certificate is used only for the server whose host name equals its issuer's common
    // name, whatever the letter case.
    if (AsciiLowerText(base->host) != AsciiLowerText(certificate->GetIssuerCN())) return;
    if (!LooksLikePem(ReadWholeFile(key_file, kCertificateFile))) return;
    if (!certificate->IsDateValid()) return;
  } catch (const std::exception& e) {
    KAVO_LOG(kWarning, "The host certificate % is not used: %", cert_file, e.what());
    return;
  }
  // Both paths are set together after the last check, so a rejected pair never leaves a key
  // without its certificate.
  context.SetClientPrivateKeyPath(key_file);
  context.SetClientCertificatePath(cert_file);
}

const std::string& KavoGetApp::GetHostUUID() {
  // An empty UUID is remembered too, so the database is asked once per run even when it holds
  // none.
  if (!host_uuid_) host_uuid_ = GetKavoPublicDB().GetParamAsString("uuid");
  return *host_uuid_;
}

}  // namespace kavo
