#pragma once
// Process-wide hooks of the HTTP functions, one object for every layer: the
// base library's template helpers and peer-cache start-up, the clients
// (server, repositories, downloads) and the Python modules reach the same
// values. All are empty at start.
//
// - DefaultOnGetPrivateKeyPassword: the key-password callback of every TLS
//   connection that has none of its own (set by the front end, which then
//   prompts for a client key's password);
// - DefaultOnPrivateKeyError: told the client certificate path when a
//   connection without a handler of its own finds its client key unusable;
// - DefaultOnAuthorize: the 401 authorizer of the download functions when
//   their caller gives none;
// - OnWgetAudit: called after each successful download (set from Python).
//
// The base library's "HttpKeyPasswordCallback" (copied into the peer-cache
// download process) and the Python side's "DefaultKeyPasswordCallback" are
// DefaultOnGetPrivateKeyPassword; its "OnWgetDownloadReport" is OnWgetAudit.
//
// Setters and getters are safe from any thread; a getter returns a copy,
// so a hook replaced meanwhile does not disturb a call under way.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/http.h"

namespace kavo {

// (source type, source, URL, bytes, start, end as Unix times in seconds).
using HttpAuditCallback = std::function<void(const std::string& source_type, const std::string& source,
                                             const std::string& url, int64_t bytes, int64_t start_time,
                                             int64_t end_time)>;

TlsKeyPasswordCallback DefaultOnGetPrivateKeyPassword();
void SetDefaultOnGetPrivateKeyPassword(TlsKeyPasswordCallback callback);

TlsPrivateKeyErrorCallback DefaultOnPrivateKeyError();
void SetDefaultOnPrivateKeyError(TlsPrivateKeyErrorCallback callback);

HttpAuthorizer DefaultOnAuthorize();
void SetDefaultOnAuthorize(HttpAuthorizer callback);

HttpAuditCallback OnWgetAudit();
void SetOnWgetAudit(HttpAuditCallback callback);

// Empties all four (the state at process start).
void ClearHttpHooks();

}  // namespace kavo
