#pragma once
// Messages of the OpenID Connect client and of the login that uses it.

#include <string_view>

namespace kavo {

// Discovery answered another status than 200 (the status).
inline constexpr std::string_view kRsOpenIdDiscoveryStatus =
    "Unable to discover OpenID configuration through .well-known/openid-configuration: http status: %";
// Discovery raised (the error's message).
inline constexpr std::string_view kRsOpenIdDiscoveryError =
    "Unable to discover OpenID configuration through .well-known/openid-configuration: %";
// The issuer.
inline constexpr std::string_view kRsOpenIdNoAuthorizationEndpoint =
    "Unable to get authorization_endpoint from issuer %";
// The method, the URL's root and the path.
inline constexpr std::string_view kRsOpenIdRequest = "OpenID: % request %/%";
inline constexpr std::string_view kRsOpenIdNoAccessCode = "Unable to get OIDC access code from authorization server";

// openid-auth.
inline constexpr std::string_view kRsOidcUserAgentTemplate = "oidc_useragent_message.html";
inline constexpr std::string_view kRsOidcSection = "openid";
inline constexpr std::string_view kRsOidcBadConfiguration = "Bad configuration";
inline constexpr std::string_view kRsOidcError = "ERROR";
inline constexpr std::string_view kRsOidcCode = "Code: %";
inline constexpr std::string_view kRsOidcClientSecretKnown =
    "ClientSecret is known, using it to exchange code for a token...";
inline constexpr std::string_view kRsOidcToken = "Token: %";
inline constexpr std::string_view kRsOidcIdToken = "ID Token: %";
inline constexpr std::string_view kRsOidcUserAuthenticated = "User authenticated: %";
inline constexpr std::string_view kRsOidcEndSession = "End session: %";

}  // namespace kavo
