#pragma once
// The Python module openidconnect: the type OpenIdConnectClient, a Python
// object over one OpenID Connect client (clients/openid_connect_client.h).
//
// OpenIdConnectClient() takes no argument. Every setting of the client
// (scope, issuer, redirect_uri, username_key, the five endpoints, client_id,
// client_secret, http_proxy, verify_cert, callback_timeout,
// useragent_message) reads and writes as an attribute whose name is matched
// without regard to case; an empty endpoint read runs the issuer's
// discovery first. config reads seven of them as a dict and takes a
// non-empty dict. load_config, listen_oauth2_code_state, get_access_code,
// exchange_code_for_token (None for an empty answer), user_info and
// introspect run the client's flow. repr and str are
// "KavoOpenIdConnectClient". Failures reach Python as Exception with the
// client's message.

#include "python/py_ref.h"

namespace kavo {

inline constexpr const char* kOpenIdConnectModuleName = "openidconnect";

// The module, built with its type on the first call and kept for the
// process; later calls return it unchanged. With `initialise` the first
// call also makes it importable and sets __version__. A failure while
// building raises. The reference is the module variable's own.
PyObject* GetOpenIdConnectModule(bool initialise);

}  // namespace kavo
