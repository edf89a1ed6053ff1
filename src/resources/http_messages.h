#pragma once
// Message texts of the HTTP clients.

#include <string_view>

namespace kavo {

// A transfer stopped through the cancel flag of its progress step (uploads
// say the same).
inline constexpr std::string_view kRsDlStoppedByUser = "Download stopped by the user";
// A request thread given a URL that does not parse ("Bad URL " + the URL).
inline constexpr std::string_view kRsBadUrl = "Bad URL ";

// The central server's URL is empty (formatted with the agent's ini file).
inline constexpr std::string_view kRsUndefKavoSrvInIni = "kavo_server is not defined in your %s ini file";
// The central server's URL does not parse when a connection is to be made.
inline constexpr std::string_view kRsNoKavoServerUrl = "No kavoserver url defined";
// A body sender asked for another method than POST or PUT.
inline constexpr std::string_view kRsMethodNotHandled = "Method %s not handled";
// A central-server request asked for another method than GET, DELETE or
// POST.
inline constexpr std::string_view kRsUnsupportedMethod = "Unsupported method %s";
// What a server's answer that does not parse is called in the error
// ("Invalid JSON in the answer of <url>: <reason>").
inline constexpr std::string_view kRsAnswerOfUrl = "the answer of %";
// server-request without its argument.
inline constexpr std::string_view kRsMissingRelativeServerUrl = "Missing relative server URL";
// KavoWget and the one-shot requests.
inline constexpr std::string_view kRsNotValidUrl = " is not a valid URL";
inline constexpr std::string_view kRsWgetDestEmpty = "KavoWget %: destination filename is empty";
inline constexpr std::string_view kRsWgetDestNotSafe = "KavoWget: destination filename is not safe %";
inline constexpr std::string_view kRsWgetSameFile = "KavoWget: Source and destination are the same %";
// A destination (or its ".part") that is a device, a folder, a FIFO...:
// never replaced by a download.
inline constexpr std::string_view kRsWgetDestNotRegular = "KavoWget: % exists and is not a regular file";
inline constexpr std::string_view kRsWgetUnknownHash = "Unknown hexa hash %. Neither md5, sha1 or sha256";
inline constexpr std::string_view kRsWgetDownloading = "Downloading %";
inline constexpr std::string_view kRsWgetDownloadingDefault = "Downloading...";
inline constexpr std::string_view kRsWgetDownloadError = "Download error: %";
inline constexpr std::string_view kRsWgetHookCreate = "TKavoWgetPrintHook.Create context=%";
inline constexpr std::string_view kRsWgetHookCall =
    "TKavoWgetPrintHook.OnHttpClientProgress call FOnPrintProgress with context %";
inline constexpr std::string_view kRsWgetTryLog = "KavoWget_Try %";
inline constexpr std::string_view kRsWgetAuditDefault = "Default";
// A download through the peer cache: URL, digest, source type, the JSON
// array of its steps.
inline constexpr std::string_view kRsWgetPeerCacheProgress = "% % (using %) Debug steps:%";
inline constexpr std::string_view kRsWgetPeerCacheSteps = "Steps: %";
// A download answered with another status than 200 or 206 (URL, status,
// reason); the server's answer follows on the same line.
inline constexpr std::string_view kRsWgetBadStatus = "Unable to download %: HTTP status % %";
// A downloaded file whose digest is not the expected one (URL, expected,
// computed).
inline constexpr std::string_view kRsWgetHashMismatch = "Downloaded file % has hash %, expected %";
// A download that would pass the size its caller allows (the URL, the
// bound): cut, and nothing of it kept.
inline constexpr std::string_view kRsWgetTooLarge =
    "Download of % stopped: the file would be larger than the % bytes it may have";

}  // namespace kavo
