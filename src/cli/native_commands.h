#pragma once
// The native command words of the tool and their handlers.
//
// Adding a word is one line in the table of native_commands.cpp; the
// handler lives beside the others of its area and is declared here.

#include "cli/kavo_get_app.h"

namespace kavo {

// Every native word with its handler, matched exactly (case included).
NativeCommandTable NativeCommands();

// --- handlers ---

// version: the tool's version, the build version and the OpenSSL libraries
// in use (and the Python library when the Python tier exists).
void CmdVersion(KavoGetApp& app);
// checkport <host>[:<port>]: whether a TCP connection succeeds within a
// second (port 443 when none is given).
void CmdCheckPort(KavoGetApp& app);
// check-file-hash <files>: each file's digest against the one its name
// carries, or (option hashtype) the digest alone.
void CmdCheckFileHash(KavoGetApp& app);
// biosinfo, dmiinfo, sysinfo: the firmware summary, the decoded SMBIOS
// tables, the host summary.
void CmdBiosInfo(KavoGetApp& app);
void CmdDmiInfo(KavoGetApp& app);
void CmdSysInfo(KavoGetApp& app);
// open-config, .ini: opens the configuration file in use and names it.
void CmdOpenConfig(KavoGetApp& app);
// install_kavoservice: nothing to install here; "result" is null.
void CmdInstallKavoService(KavoGetApp& app);
// dnsdebug, check-exe, install-msu: nothing but the rendering.
void CmdRenderOnly(KavoGetApp& app);
// stuff-exe <exe> <data file>: a copy of the signed executable carrying
// the file's content, written beside it.
void CmdStuffExe(KavoGetApp& app);
// get-stuff <exe or mask>...: the JSON data each executable carries (null
// for a file that does not exist or carries none).
void CmdGetStuff(KavoGetApp& app);
// build-kavoagent: the organisation's agent installer and its kavoupgrade
// package (KavoGetApp::BuildKavoAgent).
void CmdBuildKavoAgent(KavoGetApp& app);
// lds "<text or (filter)>" [attributes]: bind to the domain's directory
// (Kerberos, else a password) and show one search (cli/ldap_search.h).
void CmdLdapSearch(KavoGetApp& app);
// openid-auth: the OpenID Connect flow with section "openid" of the
// configuration in use; code, token, the payloads of its tokens and the
// user info in the result document.
void CmdOpenIdAuth(KavoGetApp& app);
// server-request <relative URL>: one request to the central server (body
// from data, b64data or data_path; method; try_kerberos; header) and its
// answer in the result document.
void CmdServerRequest(KavoGetApp& app);
// server-login: a login asking for a token; the reply in the result, the
// client certificate, key, ACLs and token (or session cookies) added, and
// the "SET ..." lines of a shell.
void CmdServerLogin(KavoGetApp& app);
// testperf: timed GETs of seven server paths, loop_count passes.
void CmdTestPerf(KavoGetApp& app);
// local-request <relative URL>: one request to the local agent service with
// the run's service token (body as server-request); local-login: the
// service token printed as "SET" lines; self: the service user, groups,
// token, pinned certificate and base URL.
void CmdLocalRequest(KavoGetApp& app);
void CmdLocalLogin(KavoGetApp& app);
void CmdSelf(KavoGetApp& app);
// wget <url>: the URL into a file (options hash, filename/O, verify_cert,
// bearer_token, http_proxy, cert, key, header); wgets <url>: one GET whose
// answer goes into the result document.
void CmdWget(KavoGetApp& app);
void CmdWgets(KavoGetApp& app);
// server-wget <server path or URL>: a file of the central server into the
// folder of filename/O (current folder by default; name from the server
// unless given), checked against hash; login first with login_method.
void CmdServerWget(KavoGetApp& app);
// upload-package <file.kavo>...: each package file uploaded to the central
// server ("uploaded" and "errors" in the result).
void CmdUploadPackage(KavoGetApp& app);
// download-package <request>...: the newest signed entry of each request,
// downloaded into the main repository's cache ("result": request -> file).
void CmdDownloadPackage(KavoGetApp& app);
// show-package <package file, source folder or request>...: the control
// documents ("result": an array).
void CmdShowPackage(KavoGetApp& app);
// search-package, rsearch [keywords...]: the main repository's entries
// that the keywords and the request options select (newest, obsolete,
// use_regexp).
void CmdSearchPackage(KavoGetApp& app);

// add-config-from-url <url> [<sha256>]: a dynamic configuration installed
// into conf.d once its digest matched (json-config-name,
// json-config-priority).
void CmdAddConfigFromUrl(KavoGetApp& app);
// set-/reset-config-from-url, -from-file, -from-base64 <source> [<sha256>]:
// the configuration merged into the configuration file in use once its
// digest matched; reset- removes the earlier configurations first.
void CmdInstallConfigFromUrl(KavoGetApp& app);
void CmdInstallConfigFromFile(KavoGetApp& app);
void CmdInstallConfigFromBase64(KavoGetApp& app);
// remove-config <names>: the dynamic configurations and their certificates.
void CmdRemoveConfig(KavoGetApp& app);
// list-available-config: the configurations the central server offers.
void CmdListAvailableConfig(KavoGetApp& app);
// get-json-config: this console's configuration as JSON (BuildJsonConfig).
void CmdGetJsonConfig(KavoGetApp& app);
// list-hosts [search]: the central server's host query.
void CmdListHosts(KavoGetApp& app);
// trigger-action <action> [arguments]: a signed remote action on the hosts
// a host query selects.
void CmdTriggerAction(KavoGetApp& app);
// fesk-send-status <message> [<mac>]: this host's deployment status sent to
// the central server.
void CmdFeskSendStatus(KavoGetApp& app);

}  // namespace kavo
