#pragma once
// MIT Kerberos' GSSAPI library, opened when the first Kerberos exchange
// needs it.
//
// Most commands never speak Kerberos, and an installation may carry its
// own copy of the library in its "lib" folder. So the executable does not
// link it: the Kerberos helpers (platform/gssapi.h) compile against the
// libkrb5-dev headers for the types and constants and call the library
// through the table below, filled once per process:
// - from the process-wide GSSAPI library path when one was set before and
//   names an existing file (the front end sets "<base>/lib/libgssapi_krb5.so",
//   pyldap.set_gsslib a script's choice);
// - else from kGssapiDefaultLibrary, through dlopen's search (the
//   executable's run path first, then the system's).
// A path set after the library was opened has no effect in this process.
//
// Only platform/gssapi.cpp calls the functions.

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kavo {

// A Kerberos failure: a library that cannot be opened, credentials that
// cannot be acquired, a security context that does not establish, a token
// that does not unwrap. The message names the step and carries the
// library's own explanation.
KAVO_EXCEPTION(EGssapi, Exception);

inline constexpr std::string_view kGssapiDefaultLibrary = "libgssapi_krb5.so.2";

// Sets the process-wide GSSAPI library path (empty: the default library).
// Ignored once the library was opened.
void SetGssapiLibraryPath(std::string path);
std::string GssapiLibraryPath();
// The file the library was opened from; "" while it was not (or could not
// be) opened.
std::string GssapiLoadedLibrary();

struct GssapiApi {
  decltype(&gss_import_name) import_name;
  decltype(&gss_release_name) release_name;
  decltype(&gss_display_name) display_name;
  decltype(&gss_acquire_cred) acquire_cred;
  decltype(&gss_acquire_cred_with_password) acquire_cred_with_password;
  decltype(&gss_inquire_cred) inquire_cred;
  decltype(&gss_release_cred) release_cred;
  decltype(&gss_init_sec_context) init_sec_context;
  decltype(&gss_delete_sec_context) delete_sec_context;
  decltype(&gss_inquire_context) inquire_context;
  decltype(&gss_wrap) wrap;
  decltype(&gss_unwrap) unwrap;
  decltype(&gss_wrap_size_limit) wrap_size_limit;
  decltype(&gss_release_buffer) release_buffer;
  decltype(&gss_display_status) display_status;
  decltype(&gss_acquire_cred_from) acquire_cred_from;
  decltype(&gss_accept_sec_context) accept_sec_context;
};

// The functions, with the library opened (once per process, safe from any
// thread). Raises EGssapi naming the file and the reason when it cannot be
// opened or lacks a function; every later call raises the same.
const GssapiApi& Gssapi();

// What Gssapi() does once: opens `file_name` and resolves the functions.
// Raises EGssapi naming the file. A library that loads stays loaded.
GssapiApi OpenGssapiLibrary(const std::string& file_name);

}  // namespace kavo
