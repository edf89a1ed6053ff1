#pragma once
// libcurl, opened when the first HTTP request needs it.
//
// libcurl drags some thirty shared libraries into a process (HTTP/2, SSH,
// LDAP, Kerberos, IDN, compression ...). Mapping them costs far more than
// everything else a native command does at start, and most commands never
// speak HTTP. So the executable does not link libcurl: the HTTP transport
// compiles against curl's headers for the types and constants, and calls
// the library through the table below, filled from "libcurl.so.4" (found
// through the executable's run path, so an installation's own copy wins,
// then the system's) on first use.
//
// Only the HTTP transport (platform/http.cpp) and the TLS probe
// (platform/tls_probe.cpp) use this.

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace kavo {

// The file name opened with dlopen.
inline constexpr std::string_view kCurlLibraryName = "libcurl.so.4";

// The libcurl functions the HTTP transport calls.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  // The multi interface runs every transfer, so that another thread can
  // wake a blocked one at once (multi_wakeup) to abort it.
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
};

// The libcurl functions, with the library opened and globally initialised
// (once per process, safe from any thread). Raises EHttpError naming the
// library and the reason when it cannot be opened, lacks a function or
// fails to initialise; every later call raises the same error.
const CurlApi& Curl();

// What Curl() does once with kCurlLibraryName: opens `file_name` (dlopen's
// search), resolves the functions and initialises libcurl. Raises
// EHttpError naming the file when it cannot be opened, lacks a function or
// fails to initialise. A library that loads stays loaded.
CurlApi OpenCurlLibrary(const std::string& file_name);

}  // namespace kavo
