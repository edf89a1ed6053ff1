#pragma once
// The Python module kavomemcache: the type KavoMemcacheClient, a Python
// object over one client of the key/value cache service that the tool runs
// for a command (clients/kavo_memcache.h).
//
// KavoMemcacheClient(port='11212', use_tls=False, timeout=10000) talks to
// 127.0.0.1 on that port, without the service's login. get(key, default)
// answers bytes, or None for a missing key when no default is given (one
// existence request, then the value); set(key, value, ttl=-1) stores a str
// as UTF-8 or any bytes-like object as it is, and set(key, None) deletes
// the key and answers True; delete, exists, count and user; the read-only
// token and last_error. Failures of the service show in the answers
// (False, the default, 0) and in last_error, not as exceptions. repr and
// str are "KavoMemCacheClient".

#include "python/py_ref.h"

namespace kavo {

inline constexpr const char* kKavoMemcacheModuleName = "kavomemcache";

// The module, built with its type on the first call and kept for the
// process; later calls return it unchanged. With `initialise` the first
// call also makes it importable and sets __version__. A failure while
// building raises (the module variable keeps what was built). The reference
// is the module variable's own.
PyObject* GetKavoMemcacheModule(bool initialise);

}  // namespace kavo
