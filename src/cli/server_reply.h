#pragma once
// What the request commands of the central server share: the options
// every request takes, and what they put into the result document from an
// answer.

#include <string>

namespace kavo {

class KavoGetApp;
struct HttpResponse;
struct ServerRequest;

// The options try_kerberos and header set on `request`; the login first
// when the option login_method is given.
void ApplyServerRequestOptions(KavoGetApp& app, ServerRequest& request);

// A request that got no answer at all (no connection, a TLS failure, a
// time-out, a transfer cut short) is a failure: raises EHttpError with why.
// The status the transport made up for it is no server's answer.
void RaiseWhenUnanswered(const HttpResponse& answer);

// "http_status", "content_length", "headers", "last_modified" (ISO date,
// empty without one), "action" and "result" (the body parsed when it is
// JSON, else its text).
void FillReplyMembers(KavoGetApp& app, const std::string& action, const HttpResponse& answer);

}  // namespace kavo
