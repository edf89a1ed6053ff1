/*
 * Binds the words typed on the command line to the functions that carry them out. The program's
 * start hands the table to the application object, and a handler gets that object as its only
 * argument, through which it reads its options and leaves its result and exit code. Several words
 * may share one handler, either as plain aliases or as variants of one operation.
 */
#include "cli/native_commands.h"

#include "cli/key_commands.h"
#include "cli/package_commands.h"
#include "cli/param_commands.h"
#include "cli/signed_json_commands.h"

namespace kavo {

namespace {

// A handler is not passed the word that selected it. Where words of one handler differ in effect,
// as "reset-config-from-url" and "set-config-from-url" do in CmdInstallConfigFromUrl, the handler
// has to find out from the application object which was given. Pure aliases such as "rsearch" and
// "search-package" need no such check. A new word needs its own row even when its handler is
// already here.
constexpr NativeCommand kNativeCommands[] = {
    {"version", CmdVersion},
    {"set-param", CmdSetParam},
    {"set-public-param", CmdSetPublicParam},
    {"delete-param", CmdDeleteParam},
    {"delete-public-param", CmdDeletePublicParam},
    {"get-param", CmdGetParam},
    {"get-public-param", CmdGetPublicParam},
    {"get-params", CmdGetParams},
    {"get-public-params", CmdGetPublicParams},
    {"get-param-list", CmdGetParamList},
    {"get-public-param-list", CmdGetPublicParamList},
    {"dumpdb", CmdDumpDb},
    {"dumppublicdb", CmdDumpPublicDb},
    {"dnsdebug", CmdRenderOnly},
    {"check-exe", CmdRenderOnly},
    {"install-msu", CmdRenderOnly},
    {"checkport", CmdCheckPort},
    {"check-file-hash", CmdCheckFileHash},
    {"biosinfo", CmdBiosInfo},
    {"dmiinfo", CmdDmiInfo},
    {"sysinfo", CmdSysInfo},
    {"open-config", CmdOpenConfig},
    {".ini", CmdOpenConfig},
    {"install_kavoservice", CmdInstallKavoService},
    {"create-keycert", CmdCreateKeyCert},
    {"show-cert", CmdShowCert},
    {"check-valid-codesigning-cert", CmdCheckValidCodesigningCert},
    {"check-package", CmdCheckPackage},
    {"edit-package", CmdEditPackage},
    {"edit", CmdEditPackage},
    {"get-stripped-package", CmdGetStrippedPackage},
    {"sign-package", CmdSignPackage},
    {"build-package", CmdBuildPackage},
    {"build-upload", CmdBuildPackage},
    {"check-json", CmdCheckJson},
    {"sign-json", CmdSignJson},
    {"stuff-exe", CmdStuffExe},
    {"get-stuff", CmdGetStuff},
    {"build-kavoagent", CmdBuildKavoAgent},
    {"lds", CmdLdapSearch},
    {"openid-auth", CmdOpenIdAuth},
    {"server-request", CmdServerRequest},
    {"server-login", CmdServerLogin},
    {"testperf", CmdTestPerf},
    {"local-request", CmdLocalRequest},
    {"local-login", CmdLocalLogin},
    {"self", CmdSelf},
    {"wget", CmdWget},
    {"wgets", CmdWgets},
    {"server-wget", CmdServerWget},
    {"upload-package", CmdUploadPackage},
    {"download-package", CmdDownloadPackage},
    {"show-package", CmdShowPackage},
    {"search-package", CmdSearchPackage},
    {"rsearch", CmdSearchPackage},
    {"remove-config", CmdRemoveConfig},
    {"add-config-from-url", CmdAddConfigFromUrl},
    {"reset-config-from-file", CmdInstallConfigFromFile},
    {"set-config-from-file", CmdInstallConfigFromFile},
    {"reset-config-from-url", CmdInstallConfigFromUrl},
    {"set-config-from-url", CmdInstallConfigFromUrl},
    {"reset-config-from-base64", CmdInstallConfigFromBase64},
    {"set-config-from-base64", CmdInstallConfigFromBase64},
    {"get-json-config", CmdGetJsonConfig},
    {"list-hosts", CmdListHosts},
    {"fesk-send-status", CmdFeskSendStatus},
    {"trigger-action", CmdTriggerAction},
    {"list-available-config", CmdListAvailableConfig},
};

}  // namespace

// The array is a constant with static storage, so what is returned can be used for the whole run,
// and calling this again gives the same rows.
NativeCommandTable NativeCommands() { return kNativeCommands; }

}  // namespace kavo
