#pragma once
// What the request commands of the central server put into the result
// document from an answer.

#include <string>

namespace kavo {

class KavoGetApp;
struct HttpResponse;

// "http_status", "content_length", "headers", "last_modified" (ISO date,
// empty without one), "action" and "result" (the body parsed when it is
// JSON, else its text).
void FillReplyMembers(KavoGetApp& app, const std::string& action, const HttpResponse& answer);

}  // namespace kavo
