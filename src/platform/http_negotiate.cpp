/*
 * Builds the client's side of an HTTP Negotiate exchange, one Authorization header line per call.
 * The first call creates the credentials and the GSSAPI context; later calls feed that same
 * context the token decoded from the server's challenge. One object therefore serves one exchange,
 * its calls made in the order the challenges arrive.
 */
#include "platform/http_negotiate.h"

#include <algorithm>
#include <utility>

#include "platform/ascii.h"
#include "platform/base64.h"

namespace kavo {

namespace {

// The token after "Negotiate" in a challenge; empty for the bare word.
std::string ChallengeToken(std::string_view www_authenticate) {
  std::string_view rest = www_authenticate;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  constexpr std::string_view kScheme = "Negotiate";
  if (rest.size() >= kScheme.size()) rest.remove_prefix(kScheme.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  // Returning here keeps an empty token apart from a malformed one: only text that is present and
  // fails to decode raises.
  if (rest.empty()) return {};
  std::optional<std::string> token = Base64Decode(rest);
  if (!token) throw EGssapi("The server's Negotiate token is not Base64");
  return std::move(*token);
}

}  // namespace

HttpNegotiator::HttpNegotiator(std::string principal, std::optional<std::string> user,
                               std::optional<std::string> password)
    : principal_(std::move(principal)), user_(std::move(user)), password_(std::move(password)) {}

HttpNegotiator::~HttpNegotiator() {
  // The members are destroyed after this body, so the buffer still exists to be overwritten.
  if (password_) std::fill(password_->begin(), password_->end(), '\0');
}

std::string HttpNegotiator::AuthorizationLine(std::string_view www_authenticate) {
  std::string input;
  // A missing context marks the first round, whose challenge text is not looked at.
  if (!context_) {
    // The user alone decides: without one a password is ignored, and a user without a password
    // gets an empty one.
    if (user_)
      credentials_ = std::make_unique<GssCredentials>(GssCredentials::WithPassword(*user_, password_.value_or("")));
    else
      credentials_ = std::make_unique<GssCredentials>();
    GssInitiatorOptions options;
    options.target = principal_;
    options.mutual = false;
    options.integrity = false;
    options.confidentiality = false;
    context_ = std::make_unique<GssInitiator>(*credentials_, std::move(options));
  } else {
    input = ChallengeToken(www_authenticate);
  }
  const std::string token = context_->Step(input);
  std::string line = "Authorization: Negotiate ";
  line += Base64Encode(token);
  return line;
}

std::string NegotiatePrincipalName(std::string_view host, std::string_view spn_domain) {
  std::string principal = "HTTP/";
  principal += AsciiLowerText(host);
  if (!spn_domain.empty()) {
    principal += '@';
    principal.append(spn_domain);
  }
  return principal;
}

}  // namespace kavo
