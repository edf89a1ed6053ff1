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

}  // namespace kavo
