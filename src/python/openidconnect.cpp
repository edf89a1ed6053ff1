/*
 * Offers the OpenID Connect client to Python as one native type whose attributes double as the
 * client's settings. Attribute access first matches the name against the setting names and only
 * then falls back to the ordinary lookup, which finds config and the methods. Writes by attribute
 * and by config share one path: a JSON object of settings that WriteSettings loads into the
 * client. __init__ creates that client, so it must succeed before settings or login calls are
 * used.
 */
#include "python/openidconnect.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clients/openid_connect_client.h"
#include "platform/ascii.h"
#include "platform/json.h"
#include "python/kavolicences.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_converter.h"
#include "python/py_type.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

// The record behind an OpenIdConnectClient: the client __init__ makes.
struct OpenIdConnectRecord {
  std::unique_ptr<OpenIdConnectClient> client;
  // Its calls wait on the provider without the interpreter lock.
  RecordUse use;
  RecordUse::Held Hold() { return use.Hold(); }
};

// The pointer is null until an __init__ has succeeded, and a second __init__ replaces the client,
// so the reference must not be stored beyond the current call.
OpenIdConnectClient& Client(OpenIdConnectRecord& record) {
  return Required(record.client.get(), kRsNoOpenIdConnectClient);
}

// The setting `name` designates, ASCII case ignored, in its own spelling.
std::optional<std::string> SettingName(std::string_view name) {
  // The client's own spelling is returned because later code compares and looks up names exactly.
  // With a setting client_id, the input Client_ID gives client_id.
  for (const std::string_view setting : OpenIdConnectSettingNames())
    if (EqualsNoCase(name, setting)) return std::string(setting);
  return std::nullopt;
}

// The setting's value; an empty endpoint is filled by discovery first.
Json ReadSetting(OpenIdConnectClient& client, const std::string& name) {
  // The endpoints need their getters, which can fill an empty value; the settings snapshot at the
  // end is read without them.
  if (name == "authorization_endpoint") return client.Getauthorization_endpoint();
  if (name == "token_endpoint") return client.Gettoken_endpoint();
  if (name == "userinfo_endpoint") return client.Getuserinfo_endpoint();
  if (name == "introspection_endpoint") return client.Getintrospection_endpoint();
  if (name == "end_session_endpoint") return client.Getend_session_endpoint();
  return JsonMember(client.SettingsAsJson(), name);
}

// Runs `load`, which sets the client's settings. A number a setting cannot
// hold changes nothing and raises OverflowError naming the setting: what
// `load` gave, or nullopt with the Python error set.
template <class Load>
auto LoadedInRange(Load&& load) -> std::optional<decltype(load())> {
  try {
    // The optional keeps two failures apart: a false from `load` arrives as an optional holding
    // false, while nullopt means that OverflowError is set. Other exceptions pass through.
    return load();
  } catch (const ERangeError& error) {
    PyErr_SetString(PyExc_OverflowError, error.what());
    return std::nullopt;
  }
}

// Stores `settings` (name -> value, the names the client's own), each
// converted to its setting's type; a value that does not convert leaves its
// setting as it was.
void WriteSettings(OpenIdConnectClient& client, const Json& settings) {
  // The result is dropped, so a range error shows only in the Python error indicator. Callers
  // should return without further Python work.
  LoadedInRange([&] { return client.LoadFromJson(settings.dump()); });
}

PyRef GetAttr(PyObject* self, OpenIdConnectRecord& record, PyObject* name) {
  std::string text;
  // Settings are tried first, so a setting hides an ordinary attribute of the same name.
  if (PyStrText(name, text)) {
    if (const std::optional<std::string> setting = SettingName(text)) {
      return VariantToPyObject(ReadSetting(Client(record), *setting), true);
    }
  }
  return PyRef::Steal(PyObject_GenericGetAttr(self, name));
}

void SetAttr(PyObject* self, OpenIdConnectRecord& record, PyObject* name, PyObject* value) {
  std::string text;
  // A null value is how Python asks for deletion. It goes to the generic call, so del on a
  // setting's name does not reach the client.
  if (value != nullptr && PyStrText(name, text)) {
    if (const std::optional<std::string> setting = SettingName(text)) {
      Json one = Json::object();
      // The value is converted before the client is asked for, so a conversion that throws changes
      // no setting.
      one[*setting] = PyObjectToVariant(value);
      WriteSettings(Client(record), one);
      return;
    }
  }
  PyObject_GenericSetAttr(self, name, value);
}

PyRef GetConfig(OpenIdConnectRecord& record) {
  const Json all = Client(record).SettingsAsJson();
  Json config = Json::object();
  // These seven names are fewer than SetConfig takes: it accepts every name SettingName finds, so
  // a key written through config may be absent when config is read back.
  for (const char* name :
       {"scope", "issuer", "client_id", "client_secret", "http_proxy", "callback_timeout", "useragent_message"}) {
    config[name] = JsonMember(all, name);
  }
  return VariantToPy(config);
}

void SetConfig(OpenIdConnectRecord& record, PyObject* value) {
  OpenIdConnectClient& client = Client(record);
  const Json given = PyObjectToVariant(value);
  // An empty dict is refused, but one with only unknown names passes: they are skipped below and
  // an empty object is loaded.
  if (!given.is_object() || given.empty()) throw Exception(std::string(kRsConfigMustBeNonEmptyDict));
  Json settings = Json::object();
  for (const auto& [name, member] : given.items()) {
    // Keys that differ only in ASCII case map to one setting, and the one visited later wins.
    if (const std::optional<std::string> setting = SettingName(name)) settings[*setting] = member;
  }
  WriteSettings(client, settings);
}

bool Init(OpenIdConnectRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {nullptr};
  // No unit stands before the colon, so any argument raises TypeError.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":TPyOpenIdConnectClient.__init__()", KeywordList(keywords))) {
    return false;
  }
  record.client = std::make_unique<OpenIdConnectClient>();
  return true;
}

PyRef LoadConfig(OpenIdConnectRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"config_filename", "section", nullptr};
  const char* file_name = nullptr;
  const char* section = "openid";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "s|s:load_config(config_filename:str, section:str=\"openid\")->bool",
                                   KeywordList(keywords), &file_name, &section)) {
    return {};
  }
  const std::optional<bool> loaded = LoadedInRange([&] { return Client(record).LoadSettingsFile(file_name, section); });
  return loaded ? BooleanToPy(*loaded) : PyRef();
}

// `obtained` alone decides: true with an empty code gives '', and false gives None whatever `code`
// holds.
PyRef CodeOrNone(bool obtained, const std::string& code) {
  return obtained ? StringToPy(code) : PyRef::Borrow(Py_None);
}

PyRef ListenOauth2CodeState(OpenIdConnectRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":listen_oauth2_code_state()->str", KeywordList(keywords))) {
    return {};
  }
  std::string code;
  const bool obtained = Client(record).ListenCodeState(code);
  return CodeOrNone(obtained, code);
}

PyRef GetAccessCode(OpenIdConnectRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":get_access_code() -> str", KeywordList(keywords))) return {};
  std::string code;
  const bool obtained = Client(record).GetAccessCode(code);
  return CodeOrNone(obtained, code);
}

PyRef ExchangeCodeForToken(OpenIdConnectRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"code", nullptr};
  const char* code = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s:exchange_code_for_token(code:str) -> dict", KeywordList(keywords),
                                   &code)) {
    return {};
  }
  const Json answer = Client(record).ExchangeCodeForToken(code);
  // null, {}, [] and '' all become None. The type tests leave numbers and booleans out, so 0 or
  // false is converted as a value.
  if (answer.is_null() || ((answer.is_object() || answer.is_array() || answer.is_string()) && answer.empty())) {
    return PyRef::Borrow(Py_None);
  }
  return VariantToPy(answer);
}

// The client method is a template argument, so both queries share one parser. The bar in their
// formats makes the token optional; without it the client gets the initial value of `token`.
template <Json (OpenIdConnectClient::*kAsk)(const std::string&)>
PyRef BearerQuery(OpenIdConnectRecord& record, PyObject* args, PyObject* kwargs, const char* format) {
  static const char* keywords[] = {"access_token", nullptr};
  const char* token = "";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, KeywordList(keywords), &token)) return {};
  return VariantToPy((Client(record).*kAsk)(token));
}

PyRef UserInfo(OpenIdConnectRecord& record, PyObject* args, PyObject* kwargs) {
  return BearerQuery<&OpenIdConnectClient::UserInfo>(record, args, kwargs, "|s:user_info(access_token: str) -> Dict");
}

PyRef Introspect(OpenIdConnectRecord& record, PyObject* args, PyObject* kwargs) {
  return BearerQuery<&OpenIdConnectClient::Introspect>(record, args, kwargs,
                                                       "|s:introspect(access_token: str) -> Dict");
}

std::string Repr(OpenIdConnectRecord&) { return std::string(kRsKavoOpenIdConnectClientRepr); }

PyTypeObject* BuildClientType() {
  NativeTypeDef type_def;
  type_def.name = std::string(kOpenIdConnectModuleName) + ".OpenIdConnectClient";
  type_def.doc = "TPyOpenIdConnectClient.__init__()\n  Provide a client interface for OpenIdConnect";
  // Failures reach Python as module functions report them.
  using Guard = PlainGuard;
  type_def.properties = {Property<GetConfig, SetConfig, Guard>("config", "config: Dict\nkeys: ")};
  type_def.methods = {
      KeywordsMethod<LoadConfig, Guard>("load_config", "load_config(config_filename:str, section:str=\"openid\")->bool"),
      KeywordsMethod<ListenOauth2CodeState, Guard>("listen_oauth2_code_state", "listen_oauth2_code_state()->str"),
      KeywordsMethod<GetAccessCode, Guard>("get_access_code", "get_access_code() -> str"),
      KeywordsMethod<ExchangeCodeForToken, Guard>("exchange_code_for_token", "exchange_code_for_token(code:str) -> dict"),
      KeywordsMethod<UserInfo, Guard>("user_info", "user_info(access_token: str) -> Dict"),
      KeywordsMethod<Introspect, Guard>("introspect", "introspect(access_token: str) -> Dict"),
  };
  type_def.repr = ReprHook<Repr>();
  // The hooks also see the names of methods and of config, so GetAttr and SetAttr must keep their
  // fallback to the generic calls.
  type_def.getattro = GetAttrHook<GetAttr>();
  type_def.setattro = SetAttrHook<SetAttr>();
  type_def.init = InitHook<Init>();
  return BuildNativeType<OpenIdConnectRecord>(std::move(type_def));
}

PyObject* g_module = nullptr;

}  // namespace

PyObject* GetOpenIdConnectModule(bool initialise) {
  if (g_module != nullptr) return g_module;
  ActivePythonEngine();
  // An exception while the type or the module is built skips this assignment, so the next call
  // tries again.
  g_module = NewSingleTypeModule(kOpenIdConnectModuleName, "Provide openidconnect classes for client and application",
                                 "OpenIdConnectClient", BuildClientType(), initialise);
  return g_module;
}

}  // namespace kavo
