// lds: connect to the domain's directory, bind with Kerberos (or a
// password), run one search and show the bind and the entries found.

#include "cli/ldap_search.h"

#include <cstdlib>
#include <memory>

#include "base/files.h"
#include "base/identity.h"
#include "base/paths.h"
#include "base/strings.h"
#include "cli/command_line.h"
#include "cli/credentials.h"
#include "cli/native_commands.h"
#include "directory/cldap.h"
#include "directory/ldap_dn.h"
#include "directory/ldap_export.h"
#include "directory/ldap_sasl.h"
#include "platform/file_io.h"
#include "platform/ascii.h"
#include "platform/gssapi_loader.h"
#include "platform/krb5_keytab.h"
#include "platform/openssl.h"
#include "resources/ldap_messages.h"

namespace kavo {

std::string MachineKeytabPath(const std::string& path) {
  if (!path.empty()) return path;
  const char* variable = std::getenv("KRB5_KTNAME");
  const std::string name = variable ? variable : "";
  if (name.empty()) return kDefaultKeytabFile;
  if (name.compare(0, 5, "FILE:") == 0) return name.substr(5);
  // "TYPE:residual" for the other kinds; a path has a "/" before any ":".
  const size_t colon = name.find(':');
  if (colon != std::string::npos && name.find('/') > colon) return {};
  return name;
}

KeytabMachineAccount GetKeytabMachineAccount(const std::string& path) {
  KeytabMachineAccount found;
  const std::string file = MachineKeytabPath(path);
  if (file.empty() || !IsExistingNonFolder(file)) return found;
  KerberosKeyTab keytab;
  try {
    keytab.LoadFromFile(file);
  } catch (const EKerberosKeyTab&) {
    return found;
  }
  for (const KerberosKeyTabEntry& entry : keytab.entries()) {
    const size_t mark = entry.principal.find("$@");
    if (mark == std::string::npos) continue;
    found.account = AsciiLowerText(std::string_view(entry.principal).substr(0, mark));
    found.realm = AsciiLowerText(std::string_view(entry.principal).substr(mark + 2));
    break;
  }
  return found;
}

std::string DefaultKerberosDomain(const std::string& krb5_conf, const std::string& keytab) {
  std::string realm = Krb5DefaultRealm(krb5_conf);
  if (realm.empty()) realm = GetKeytabMachineAccount(keytab).realm;
  return AsciiLowerText(realm);
}

namespace {

Json& ResultObject(KavoGetApp& app) {
  Json& result = app.result()["result"];
  if (!result.is_object()) result = Json::object();
  return result;
}

std::string SearchFilter(const std::string& text) {
  if (!text.empty() && text.front() == '(') return text;
  const std::string v = EscapeFilterValue(text);
  return FormatUtf8(kRsLdsTextFilter, v, v, v, v, v, v, v, v);
}

// The user name and password of a password bind: what the options give,
// the rest asked for on standard error. A name or a password given is not
// asked for (a script that gives both sees no prompt); the login name, the
// default, is shown as the one taken, and an empty name is asked for.
void AskCredentials(KavoGetApp& app, LdapClientSettings& settings) {
  const std::optional<std::string> given_user = FindOptionValueOrBase64(app.options(), {"username", "user", "u"});
  std::string user = given_user ? *given_user : GetUserName();
  if (!given_user || user.empty()) {
    ErrorWrite(FormatUtf8(kRsLdsUserPrompt, user));
    std::string line;
    if (user.empty() && ReadConsoleLine(line) && !line.empty()) user = line;
  }
  if (user.find('@') == std::string::npos && user.find('\\') == std::string::npos)
    user += "@" + settings.kerberos_dn;
  settings.user_name = user;
  std::optional<std::string> password = FindOptionValueOrBase64(app.options(), {"password"});
  if (!password) {
    ErrorWrite(kRsLdsPasswordPrompt);
    password = ReadConsolePassword();
  }
  settings.password = std::move(*password);
}

// Kerberos first: over TLS, and when the server refuses it there, once
// more without TLS with sealing. A password bind only when a password was
// asked for: without one it would be an anonymous bind, which proves
// nothing and must not pass for a login. False after printing why every
// way failed (and setting the outcome).
bool BindAnyWay(KavoGetApp& app, LdapClient& client, bool with_password) {
  uint16_t port = 0;
  ParseDecimal(client.settings().target_port, port);
  if (BindSaslKerberosOrSealed(client, PlainLdapPort(port))) return true;
  std::string reasons = FormatUtf8(kRsLdsKerberosFailed, client.ResultString());
  if (with_password) {
    std::string refusal;
    try {
      if (client.Bind()) return true;
    } catch (const ELdap& e) {
      refusal = e.Message();
    }
    reasons += FormatUtf8(kRsLdsPasswordBindFailed, refusal.empty() ? client.ResultString() : refusal);
  }
  app.PrintFmtColor(ConsoleColor::kLightRed, kRsLdsAuthFailed, reasons);
  app.SetExitCode(KavoGetExitCode::ecServerAuthFailed);
  return false;
}

// Where the entries found go, one by one as they arrive: the member
// "ldif" (with --ldif) or "objects" of the result. When the document is
// shown as plain JSON, the member's text goes to a spool file that the
// rendering copies into place, so that no more than a piece of it is held;
// otherwise the member is built whole. Without an output format the LDIF
// text is also a message line.
class FoundEntries {
 public:
  explicit FoundEntries(KavoGetApp& app)
      : ldif_member_(app.output_format() == "ldif"),
        ldif_line_(app.ShowsMessageLines()),
        objects_(kOptions, "*"),
        writer_(kOptions, "*") {
    if (app.RendersPlainJson()) {
      spool_ = std::make_unique<SpoolFile>(NewUserSpoolFile());
      if (ldif_member_) spool_->Write("\"");
      // Room for a piece and the entry that fills it up: the buffer never
      // moves to a larger one, whose fresh pages each cost a fault.
      piece_.reserve(2 * kPieceSize);
    }
  }

  void Add(const LdapResult& entry) {
    ++count_;
    if (ldif_member_ || ldif_line_) {
      if (ldif_member_ && spool_) {
        AppendLdapEntryLdif(entry, true, 254, piece_);
        if (piece_.size() >= kPieceSize) SpoolLdif();
        return;
      }
      AppendLdapEntryLdif(entry, true, 254, ldif_);
      if (ldif_member_) return;
    }
    if (spool_) {
      // One buffer, written out whenever it holds a piece.
      writer_.AppendEntry(entry, piece_);
      if (piece_.size() >= kPieceSize) {
        spool_->Write(piece_);
        piece_.clear();
      }
    } else {
      objects_.AppendEntry(entry);
    }
  }

  // Sets the member and shows the LDIF line once the last entry came.
  void Finish(KavoGetApp& app, Json& result) {
    if (spool_) {
      if (ldif_member_) {
        SpoolLdif();
        spool_->Write("\"");
      } else {
        writer_.Finish(piece_);
        spool_->Write(piece_);
        piece_.clear();
      }
      app.SetSpooledMember(ldif_member_ ? "result.ldif" : "result.objects", std::move(spool_));
    } else if (ldif_member_) {
      result["ldif"] = std::move(ldif_);
    } else {
      result["objects"] = objects_.TakeDocument();
    }
    if (ldif_line_) app.PrintLine(ldif_);
  }

  size_t count() const { return count_; }

 private:
  static constexpr LdapResultOptions kOptions{LdapResultOption::roCommonNameAtRoot};
  static constexpr size_t kPieceSize = 64 * 1024;

  // The JSON string of a whole text is the JSON strings of its pieces,
  // each without its quotes: each piece of LDIF ends with a whole entry.
  void SpoolLdif() {
    if (piece_.empty()) return;
    const std::string text = JsonToText(Json(piece_));
    spool_->Write(std::string_view(text).substr(1, text.size() - 2));
    piece_.clear();
  }

  const bool ldif_member_;
  const bool ldif_line_;
  std::unique_ptr<SpoolFile> spool_;
  LdapJsonExport objects_;
  LdapJsonTextWriter writer_;
  std::string piece_;
  std::string ldif_;
  size_t count_ = 0;
};

void SearchAndShow(KavoGetApp& app, LdapClient& client, const std::string& text,
                   const std::vector<std::string>& attributes) {
  Json& result = ResultObject(app);
  app.PrintFmtColor(ConsoleColor::kLightGreen, kRsLdsBindSuccessful, client.BoundUser(), client.RootDN(),
                    LdapClientBindName(client.BoundMethod()));
  result["ldap_server"] = client.settings().TargetUri();
  result["root_dn"] = client.RootDN();
  result["default_dn"] = client.DefaultDN();
  const std::string filter = SearchFilter(text);
  result["ldap_filter"] = filter;
  FoundEntries found(app);
  if (!SearchEntries(client, client.DefaultDN(), filter, attributes, {}, 0,
                     [&](const LdapResult& entry) { found.Add(entry); })) {
    result["objects"] = Json::array();
    app.PrintFmtColor(ConsoleColor::kLightCyan, kRsLdsNoResult, client.ResultString());
    app.SetExitCode(KavoGetExitCode::ecServerError);
    return;
  }
  found.Finish(app, result);
  app.PrintFmtColor(ConsoleColor::kLightGreen, kRsLdsRecordsFound, found.count());
}

}  // namespace

void CmdLdapSearch(KavoGetApp& app) {
  // The installation's own copy of the library, when it has one, serves
  // every Kerberos exchange of the run.
  SetGssapiLibraryPath(MakePath({app.base_dir(), "lib", "libgssapi_krb5.so"}));
  if (app.arguments().empty()) {
    app.PrintLine(kRsLdsUsage);
    app.SetExitCode(KavoGetExitCode::ecBadCommandLine);
    return;
  }
  std::vector<std::string> attributes = {std::string()};
  if (app.arguments().size() > 1) attributes = StrSplit(app.arguments()[1], ",");
  const std::string text = app.arguments()[0];

  LdapClient client;
  LdapClientSettings& settings = client.settings();
  settings.SetTargetUri(AsciiLowerText(app.GetOptionValueOrBase64({"dc", "ldap-uri"})));
  settings.kerberos_dn = AsciiLowerText(app.GetOptionValueOrBase64({"domain"}));
  if (settings.kerberos_dn.empty()) settings.kerberos_dn = DefaultKerberosDomain();
  settings.kerberos_spn = app.GetOptionValueOrBase64({"spn"});
  // A password never goes in clear text: without TLS the bind is refused
  // (and reported) rather than sent.
  settings.allow_unsafe_password_bind = false;
  settings.kerberos_disable_channel_binding = app.options().HasOption("disable-channel-binding");
  client.SetDiscovery(MakeLdapDiscovery(client));

  // A failed connection, bind or search ends the run with an outcome of
  // its own, so that a script does not take it for an empty answer.
  if (!client.Connect({LdapClientConnect::lccCldap, LdapClientConnect::lccTlsFirst}, 500)) {
    app.PrintLine(kRsLdsUnableToConnect);
    app.PrintLine(client.ResultString());
    // The reason is both lines, whatever the output options showed.
    app.NoteErrorLine(ConsoleFormat("%: %", kRsLdsUnableToConnect, client.ResultString()), app.MessageLinesShown());
    app.SetExitCode(KavoGetExitCode::ecPortNotOpened);
  } else {
    const bool with_password = app.options().HasOption("use-password");
    if (with_password) AskCredentials(app, settings);
    ConsoleWriteLine({});
    if (BindAnyWay(app, client, with_password)) SearchAndShow(app, client, text, attributes);
  }

  const bool connected = client.Connected();
  app.PrintFmt(kRsLdsServer, settings.TargetUri());
  app.PrintFmt(kRsLdsRootDn, connected ? client.RootDN() : std::string());
  app.PrintFmt(kRsLdsDefaultDn, connected ? client.DefaultDN() : std::string());
  app.PrintFmt(kRsLdsKerberosDomain, settings.kerberos_dn);
  app.PrintFmt(kRsLdsKerberosSpn, settings.kerberos_spn);
  app.PrintFmt(kRsLdsDisableChannelBinding, settings.kerberos_disable_channel_binding ? "1" : "0");
  app.PrintFmt(kRsLdsUsername, settings.user_name);
  WipeSecret(settings.password);
}

}  // namespace kavo
