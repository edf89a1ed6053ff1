/*
 * Offers the cache client to Python as one native type in a module that is built on the first
 * request and then kept. __init__ puts a fresh client into the record and the other calls fetch it
 * through Client(), so a successful __init__ has to come first; user and repr are the exceptions,
 * as they do not touch the record. Methods that take arguments parse them before they ask for the
 * client, then turn its answer into a Python object. An empty PyRef after a failed parse, or false
 * from Init, means that the Python error is already set.
 */
#include "python/kavomemcache.h"

#include <memory>
#include <optional>
#include <string>

#include "base/identity.h"
#include "clients/kavo_memcache.h"
#include "python/kavolicences.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_type.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

// The record behind a KavoMemcacheClient: the client __init__ makes.
struct MemcacheClientRecord {
  std::unique_ptr<KavoMemcacheClient> client;
  // Its calls wait on the service without the interpreter lock.
  RecordUse use;
  RecordUse::Held Hold() { return use.Hold(); }
};

// The pointer is null until an __init__ has succeeded; kRsNoMemcacheClient is the message for that
// case. The reference must not be kept, because a later __init__ destroys the client it refers to.
KavoMemcacheClient& Client(MemcacheClientRecord& record) {
  return Required(record.client.get(), kRsNoMemcacheClient);
}

bool Init(MemcacheClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"port", "use_tls", "timeout", nullptr};
  // The port is text: the s unit refuses an int, so port=11212 raises TypeError while port='11212'
  // parses.
  const char* port = "11212";
  // The p unit takes the truth value of any object and writes a C int, so this cannot be declared
  // bool.
  int use_tls = 0;
  int timeout_ms = 10000;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, "|spi:TPyKavoMemCacheClient.__init__(port='11212', use_tls: bool=False, timeout: int=10000)",
          KeywordList(keywords), &port, &use_tls, &timeout_ms)) {
    return false;
  }
  // The tool's own service runs without login: the client never asks for a token.
  record.client = std::make_unique<KavoMemcacheClient>(port, use_tls != 0, timeout_ms, false);
  return true;
}

PyRef Get(MemcacheClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"key", "default", nullptr};
  const char* key = nullptr;
  // Null records that the caller gave no default. An explicit '' gives a non-null pointer and
  // takes the default path below; None is refused by the s unit with TypeError.
  const char* default_value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "s|s:KavoMemCacheClient.get_value(key: str, default: str = '') -> str",
                                   KeywordList(keywords), &key, &default_value)) {
    return {};
  }
  KavoMemcacheClient& client = Client(record);
  if (default_value != nullptr) return BytesToPy(client.GetValue(key, default_value));
  // Without a default, a key that is not there reads as None. The test
  // (HEAD) restarts the key's lifetime; the read that follows may still
  // find the key gone (deleted or expired in between) or fail: that is
  // None too, never an empty value that nobody stored.
  if (!client.Exists(key)) return PyRef::Borrow(Py_None);
  const std::optional<std::string> value = client.FindValue(key);
  return value ? BytesToPy(*value) : PyRef::Borrow(Py_None);
}

PyRef Set(MemcacheClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"key", "value", "ttl", nullptr};
  const char* key = nullptr;
  PyBufferHolder value;
  int ttl = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "sz*|i:KavoMemCacheClient.set_value(key: str, value: str, ttl: int) -> bool",
                                   KeywordList(keywords), &key, value.get(), &ttl)) {
    return {};
  }
  KavoMemcacheClient& client = Client(record);
  // The z* unit turns None into a null buffer. An empty str has a non-null buffer of length 0, so
  // '' goes on to SetValue and deletes nothing. The answer of Delete is dropped: None gives True
  // even when Delete returns false.
  if (value.buffer().buf == nullptr) {
    client.Delete(key);
    return BooleanToPy(true);
  }
  return BooleanToPy(client.SetValue(key, value.view(), ttl));
}

// delete and exists: one key, the client's answer as bool.
template <bool (KavoMemcacheClient::*kAsk)(const std::string&)>
PyRef KeyQuery(MemcacheClientRecord& record, PyObject* args, PyObject* kwargs, const char* format) {
  static const char* keywords[] = {"key", nullptr};
  const char* key = nullptr;
  // The key is parsed before the client is looked up, so a bad key is reported as an argument
  // error even on an object without a client.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, KeywordList(keywords), &key)) return {};
  return BooleanToPy((Client(record).*kAsk)(key));
}

PyRef Delete(MemcacheClientRecord& record, PyObject* args, PyObject* kwargs) {
  return KeyQuery<&KavoMemcacheClient::Delete>(record, args, kwargs,
                                               "s:KavoMemCacheClient.delete_key(key: str) -> bool");
}

PyRef Exists(MemcacheClientRecord& record, PyObject* args, PyObject* kwargs) {
  return KeyQuery<&KavoMemcacheClient::Exists>(record, args, kwargs, "s:KavoMemCacheClient.has_key(key: str) -> bool");
}

// count and user read no arguments: whatever is passed is ignored.
PyRef Count(MemcacheClientRecord& record, PyObject*, PyObject*) {
  return Made(PyRef::Steal(PyLong_FromLongLong(Client(record).Count())));
}

// The name comes from the process and not from the service, so this works without a client.
PyRef User(MemcacheClientRecord&, PyObject*, PyObject*) { return StringToPy(GetProcessUserName()); }

PyRef Token(MemcacheClientRecord& record) { return StringToPy(Client(record).Token()); }

PyRef LastError(MemcacheClientRecord& record) { return StringToPy(Client(record).LastError()); }

std::string Repr(MemcacheClientRecord&) { return std::string(kRsKavoMemCacheClientRepr); }

PyTypeObject* BuildClientType() {
  NativeTypeDef type_def;
  type_def.name = std::string(kKavoMemcacheModuleName) + ".KavoMemcacheClient";
  type_def.doc =
      "TPyKavoMemCacheClient.__init__(port='11212', use_tls: bool=False, timeout: int=10000)\n"
      "  Provide a client interface to a kavomemcache http server";
  // Failures reach Python as module functions report them.
  using Guard = PlainGuard;
  type_def.properties = {
      Property<Token, nullptr, Guard>("token", "token -> bool : current auth token"),
      Property<LastError, nullptr, Guard>("last_error", "last_error -> str : last error message"),
  };
  type_def.methods = {
      KeywordsMethod<Get, Guard>("get", "get(key: str, default='') -> str : Get value of a key"),
      KeywordsMethod<Set, Guard>("set", "set(key: str, value: str) -> bool : Set value of a key"),
      KeywordsMethod<Delete, Guard>("delete", "delete(key: str, value: str) -> bool : Set value of a key"),
      KeywordsMethod<Exists, Guard>("exists", "exists(key: str) -> bool : Check if a key exists"),
      KeywordsMethod<Count, Guard>("count", "count() -> int : Count of keys stored"),
      KeywordsMethod<User, Guard>("user", "user() -> str :"),
  };
  type_def.repr = ReprHook<Repr>();
  type_def.init = InitHook<Init>();
  return BuildNativeType<MemcacheClientRecord>(std::move(type_def));
}

PyObject* g_module = nullptr;

}  // namespace

PyObject* GetKavoMemcacheModule(bool initialise) {
  // The first successful call settles the module: after one with `initialise` false, a later true
  // changes nothing.
  if (g_module != nullptr) return g_module;
  ActivePythonEngine();
  // An exception from either call skips the assignment, so g_module stays null and the next
  // request builds again.
  g_module = NewSingleTypeModule(kKavoMemcacheModuleName, "Provide interfaces to kavo memcache http server",
                                 "KavoMemcacheClient", BuildClientType(), initialise);
  return g_module;
}

}  // namespace kavo
