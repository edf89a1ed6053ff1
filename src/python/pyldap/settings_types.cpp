/*
 * Defines two Python types that carry connection options: the directory client's settings and the
 * TLS context. Each is driven by a table that ties a published name to a field of the native
 * struct, and the readers, writers and dictionary or text forms walk or search that table. The
 * settings are reached through attribute and item hooks that accept a fixed list of snake_case
 * names, while the TLS fields become ordinary properties generated from their table. Both
 * constructors parse all their arguments first, then create the native object if the record has
 * none, and then assign every field.
 */
#include "python/pyldap/settings_types.h"

#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ascii.h"
#include "platform/format.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_names.h"
#include "python/py_type.h"
#include "python/pyldap/pyldap_common.h"
#include "resources/python_messages.h"
#include "resources/pyldap_messages.h"

namespace kavo {
namespace {

// --- PyLdapClientSettings ---------------------------------------------------

constexpr const char* kSettingsTypeName = "PyLdapClientSettings";

// The settings by the names a client's settings object has always
// published them under; scripts reach them through the snake_case names
// below, found by a lookup that ignores letter case, then by their
// CamelCase form.
struct PublishedSetting {
  const char* name;
  // Plain function pointers, so that the table can be constexpr; the templates below supply one
  // function per field.
  PyRef (*read)(const LdapClientSettings&);
  void (*write)(LdapClientSettings&, PyObject*);
};

// The member pointer is a template argument, so each instantiation has the plain signature that
// PublishedSetting stores and needs no captured state.
template <std::string LdapClientSettings::*kText>
PyRef ReadText(const LdapClientSettings& settings) {
  return StringToPy(settings.*kText);
}
template <std::string LdapClientSettings::*kText>
void WriteText(LdapClientSettings& settings, PyObject* value) {
  // The conversion comes before the assignment, so a value that StringFromPy rejects by throwing
  // leaves the old text in place.
  settings.*kText = StringFromPy(value);
}
template <bool LdapClientSettings::*kFlag>
PyRef ReadFlag(const LdapClientSettings& settings) {
  return BooleanToPy(settings.*kFlag);
}
template <bool LdapClientSettings::*kFlag>
void WriteFlag(LdapClientSettings& settings, PyObject* value) {
  settings.*kFlag = BooleanFromPy(value);
}
// The timeout is the one integer among the settings, so it has a plain pair of functions instead
// of a template.
PyRef ReadTimeout(const LdapClientSettings& settings) { return IntegerToPy(settings.timeout); }
void WriteTimeout(LdapClientSettings& settings, PyObject* value) { settings.timeout = IntegerFromPy(value); }

// The order here does not matter, since FindSetting searches by name. Each name in kSettingNames
// must lead to a row of this table, or reading it ends in FindSetting's exception, and so does
// SettingsDict, which reads them all.
constexpr PublishedSetting kPublishedSettings[] = {
    {"TargetHost", ReadText<&LdapClientSettings::target_host>, WriteText<&LdapClientSettings::target_host>},
    {"TargetPort", ReadText<&LdapClientSettings::target_port>, WriteText<&LdapClientSettings::target_port>},
    {"UserName", ReadText<&LdapClientSettings::user_name>, WriteText<&LdapClientSettings::user_name>},
    {"Password", ReadText<&LdapClientSettings::password>, WriteText<&LdapClientSettings::password>},
    {"KerberosDN", ReadText<&LdapClientSettings::kerberos_dn>, WriteText<&LdapClientSettings::kerberos_dn>},
    {"KerberosSpn", ReadText<&LdapClientSettings::kerberos_spn>, WriteText<&LdapClientSettings::kerberos_spn>},
    {"Timeout", ReadTimeout, WriteTimeout},
    {"Tls", ReadFlag<&LdapClientSettings::tls>, WriteFlag<&LdapClientSettings::tls>},
    {"AllowUnsafePasswordBind", ReadFlag<&LdapClientSettings::allow_unsafe_password_bind>,
     WriteFlag<&LdapClientSettings::allow_unsafe_password_bind>},
};

// The names scripts use, in the order keys() and __dict__() give them.
constexpr const char* kSettingNames[] = {"target_host", "target_port",  "username", "password",
                                         "kerberos_dn", "kerberos_spn", "timeout",  "tls",
                                         "allow_unsafe_password_bind"};

// The comparison is exact and minds letter case. It decides what counts as a setting for the
// attribute and item hooks: "target_host" does, while "TargetHost" does not, although FindSetting
// by itself would accept it.
bool IsSettingName(std::string_view name) {
  for (const char* known : kSettingNames) {
    if (name == known) return true;
  }
  return false;
}

// Looks the name up twice, ignoring letter case both times. "username" meets "UserName" at the
// first try; "target_host" fails there because of its underscore and is found through its
// CamelCase form.
const PublishedSetting& FindSetting(std::string_view name) {
  auto find = [](std::string_view wanted) -> const PublishedSetting* {
    for (const PublishedSetting& setting : kPublishedSettings) {
      if (EqualsNoCase(setting.name, wanted)) return &setting;
    }
    return nullptr;
  };
  if (const PublishedSetting* found = find(name)) return *found;
  // Case is ignored in this second search too, so the converted form need not reproduce capitals
  // such as those of "KerberosDN".
  const std::string camel = SnakeCaseToCamelCase(name, true);
  if (const PublishedSetting* found = find(camel)) return *found;
  // The message gives both spellings that were tried. Callers that check IsSettingName first get
  // here only if the two tables disagree.
  throw Exception(FormatUtf8(kRsObjectHasNoAttributeNor, name, camel));
}

// The readers and writers get the native settings through this one accessor, which gives the
// holder the type's name with each request.
LdapClientSettings& Settings(PyLdapClientSettingsRecord& record) { return record.settings.Get(kSettingsTypeName); }

// Does not check the name against kSettingNames; the hooks do that before calling, and
// SettingsDict passes names from the list itself.
PyRef GetSettingValue(PyLdapClientSettingsRecord& record, std::string_view name) {
  return FindSetting(name).read(Settings(record));
}

void SetSettingValue(PyLdapClientSettingsRecord& record, std::string_view name, PyObject* value) {
  // Python signals a deletion, as in "del settings.timeout", by a null value. It is refused here,
  // before a converter would be handed the null.
  if (value == nullptr) throw ENativeObject(std::string(kRsCannotDeleteAttribute));
  FindSetting(name).write(Settings(record), value);
}

// Setting names are answered before the generic lookup, so a setting wins over a type attribute of
// the same name. Everything else, such as the keys method, is left to Python's normal lookup.
PyRef SettingsGetAttr(PyObject* self, PyLdapClientSettingsRecord& record, PyObject* name) {
  std::string text;
  if (PyStrText(name, text) && IsSettingName(text)) return GetSettingValue(record, text);
  // PyObject_GenericGetAttr returns a new reference, which Steal takes over, or null with the
  // Python error set.
  return PyRef::Steal(PyObject_GenericGetAttr(self, name));
}

void SettingsSetAttr(PyObject* self, PyLdapClientSettingsRecord& record, PyObject* name, PyObject* value) {
  std::string text;
  if (PyStrText(name, text) && IsSettingName(text)) {
    SetSettingValue(record, text, value);
    return;
  }
  PyObject_GenericSetAttr(self, name, value);
}

// Reading an unknown key gives None instead of raising, unlike the assignment below, which raises
// KeyError for the same key.
PyRef SettingsItem(PyLdapClientSettingsRecord& record, PyObject* key) {
  const std::string name = StringFromPy(key);
  return IsSettingName(name) ? GetSettingValue(record, name) : PyNoneRef();
}

void SetSettingsItem(PyLdapClientSettingsRecord& record, PyObject* key, PyObject* value) {
  const std::string name = StringFromPy(key);
  if (!IsSettingName(name)) {
    // Reported by setting the Python error and returning normally, not by a C++ exception.
    // Deleting an unknown key also ends here, since the name is checked before the null value is.
    PyErr_SetObject(PyExc_KeyError, key);
    return;
  }
  SetSettingValue(record, name, value);
}

// Builds a new list at each call, so a script that changes it does not affect the names the type
// accepts.
PyRef SettingsKeys(PyLdapClientSettingsRecord&) {
  return StringArrayToPyList(StringArray(std::begin(kSettingNames), std::end(kSettingNames)), false);
}

// A snapshot: the values are read at the time of the call, and changing the returned dict does not
// write back to the settings.
PyRef SettingsDict(PyLdapClientSettingsRecord& record) {
  PyRef dict = Made(PyRef::Steal(PyDict_New()));
  for (const char* name : kSettingNames) {
    PyRef value = GetSettingValue(record, name);
    // The dict takes its own reference to the value, so the local one can be dropped at the end of
    // each round.
    if (PyDict_SetItemString(dict.get(), name, value.get()) < 0) ThrowPythonErrorQuietly();
  }
  return dict;
}

// All arguments are optional. Fields are assigned only after the whole parse has succeeded, so a
// call with a bad argument changes nothing, while a successful repeat of __init__ resets each
// setting left out: one that passes only target_host puts the port back to "389".
bool SettingsInit(PyLdapClientSettingsRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"target_host", "target_port",  "username", "password",
                                   "kerberos_dn", "kerberos_spn", "timeout",  "tls",
                                   "allow_unsafe_password_bin",  nullptr};
  // The parser leaves the variable of an omitted argument untouched, so these initial values are
  // the actual defaults. The signature text in the format string repeats them and has to be kept
  // in step by hand.
  const char* target_host = "";
  const char* target_port = "389";
  const char* username = "";
  const char* password = "";
  const char* kerberos_dn = "";
  const char* kerberos_spn = "";
  int timeout = 5000;
  // The "p" format writes a C int holding the truth value of any object, so the flags cannot be
  // parsed straight into bool fields.
  int tls = 0;
  int allow_unsafe_password_bind = 0;
  // The format letters, the keywords and the pointers must agree in number and order: six texts,
  // one int, two flags. What follows the colon serves only as the function name in Python's error
  // messages.
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "|ssssssipp:TPyLdapClientSettings.__init__(self, target_host : str = \"\", target_port : str = \"389\", "
          "username : str = \"\", password : str = \"\", kerberos_dn : str = \"\", kerberos_spn : str = \"\", "
          "timeout : int = 5000, tls : bool = False, allow_unsafe_password_bin : bool = False)",
          KeywordList(keywords), &target_host, &target_port, &username, &password, &kerberos_dn, &kerberos_spn,
          &timeout, &tls, &allow_unsafe_password_bind)) {
    return false;
  }
  // A repeated __init__ keeps the object already held and overwrites its fields, instead of
  // putting a new one in its place.
  if (record.settings.empty()) record.settings.Own(std::make_unique<LdapClientSettings>());
  LdapClientSettings& settings = Settings(record);
  // The parsed pointers refer to text owned by the argument objects; assigning them to std::string
  // fields makes copies that outlast the call.
  settings.target_host = target_host;
  settings.target_port = target_port;
  settings.user_name = username;
  settings.password = password;
  settings.kerberos_dn = kerberos_dn;
  settings.kerberos_spn = kerberos_spn;
  settings.timeout = timeout;
  settings.tls = tls != 0;
  settings.allow_unsafe_password_bind = allow_unsafe_password_bind != 0;
  return true;
}

// --- PyNetTlsContext -------------------------------------------------------

constexpr const char* kTlsTypeName = "PyNetTlsContext";

// One property: a flag or a text of the context.
struct TlsField {
  const char* name;
  // Exactly one of the two member pointers is set in each row. The code tests only `flag` and
  // treats a null there as a promise that `text` is valid.
  bool NetTlsContext::*flag;
  std::string NetTlsContext::*text;
  const char* doc;
};

// In registration order, which is also the constructor's keyword order:
// the six flags first.
constexpr TlsField kTlsFields[] = {
    {"enabled", &NetTlsContext::enabled, nullptr,
     "set by TCrtSocket.OpenBind() method once TLS is established (output)"},
    {"ignore_certificate_errors", &NetTlsContext::ignore_certificate_errors, nullptr,
     "let HTTPS be less paranoid about TLS certificates (output)"},
    {"with_peer_info", &NetTlsContext::with_peer_info, nullptr,
     "iif PeerInfo field should be retrieved once connected (input)"},
    {"allow_deprecated_tls", &NetTlsContext::allow_deprecated_tls, nullptr,
     "if deprecated TLS 1.0 or TLS 1.1 are allowed (input)"},
    {"client_certificate_authentification", &NetTlsContext::client_certificate_authentification, nullptr,
     "enable two-way TLS for the server (input)"},
    {"client_verify_one", &NetTlsContext::client_verify_one, nullptr,
     "if two-way TLS client should be verified only once on the server (input)"},
    {"certificate_file", nullptr, &NetTlsContext::certificate_file,
     "PEM/PFX file name containing a certificate to be loaded (input)"},
    {"private_key_file", nullptr, &NetTlsContext::private_key_file,
     "PEM file name containing a private key to be loaded (input)"},
    {"private_password", nullptr, &NetTlsContext::private_password,
     "optional password to load the PrivateKey file (input)"},
    {"ca_certificates_file", nullptr, &NetTlsContext::ca_certificates_file,
     "file containing a specific set of CA certificates chain (input)"},
    {"cipher_list", nullptr, &NetTlsContext::cipher_list, "preferred Cipher List (input)"},
    {"host_names_csv", nullptr, &NetTlsContext::host_names_csv, "a CSV list of host names to be validated (input)"},
    {"cipher_name", nullptr, &NetTlsContext::cipher_name,
     "the cipher description, as used for the current connection (output)"},
    {"peer_issuer", nullptr, &NetTlsContext::peer_issuer, "the connected peer issuer name (output)"},
    {"peer_subject", nullptr, &NetTlsContext::peer_subject, "the connected Peer subject name (output)"},
    {"peer_info", nullptr, &NetTlsContext::peer_info, "detailed information about the connected Peer (output)"},
    {"last_error", nullptr, &NetTlsContext::last_error,
     "low-level details about the last error at TLS level (output)"},
};
// Taken from the table, so the properties, the type's documentation, the repr and the keyword list
// follow a new row by themselves. The constructor's format string and argument pointers do not.
constexpr size_t kTlsFieldCount = std::size(kTlsFields);
// Must equal the number of flag rows at the head of the table. It sizes the constructor's two
// arrays, 6 flags and 17 - 6 = 11 texts, and is the offset from a row to its text.
constexpr size_t kTlsFlagCount = 6;

NetTlsContext& Context(PyNetTlsContextRecord& record) { return record.context.Get(kTlsTypeName); }

template <size_t kIndex>
PyRef ReadTlsField(PyNetTlsContextRecord& record) {
  // A constexpr copy lets the field's kind be settled at compile time: index 0, "enabled",
  // compiles to the bool branch only, and index 6, "certificate_file", to the text branch only.
  constexpr TlsField kField = kTlsFields[kIndex];
  if constexpr (kField.flag != nullptr) {
    return BooleanToPy(Context(record).*(kField.flag));
  } else {
    return StringToPy(Context(record).*(kField.text));
  }
}

// Each row gets a writer, including those whose documentation says (output); a write just stores
// the value in the context.
template <size_t kIndex>
void WriteTlsField(PyNetTlsContextRecord& record, PyObject* value) {
  constexpr TlsField kField = kTlsFields[kIndex];
  if constexpr (kField.flag != nullptr) {
    Context(record).*(kField.flag) = BooleanFromPy(value);
  } else {
    Context(record).*(kField.text) = StringFromPy(value);
  }
}

// Expands to one property per table row. A PyGetSetDef has no place for a row number, so each row
// gets its own pair of functions with the index built in.
template <size_t... kIndex>
std::vector<PyGetSetDef> TlsProperties(std::index_sequence<kIndex...>) {
  return {Property<ReadTlsField<kIndex>, WriteTlsField<kIndex>>(
      kTlsFields[kIndex].name,
      KeepText(std::string(" ") + kTlsFields[kIndex].doc + (kIndex + 1 < kTlsFieldCount ? "\n" : "")))...};
}

// Derives the attribute list from the table, so the help text names the same fields as the
// properties. A row becomes, after twelve spaces, "enabled (bool): set by ..." and is followed by
// an empty line unless it is the last.
std::string TlsTypeDoc() {
  std::string doc =
      "TLS Options and Information for a given TCrtSocket/INetTls connection\n"
      "    input means the modification will have effects on Tls Context behaviour\n"
      "    output means it is the result of the Tls Context behaviour\n"
      "\n"
      "        Attributes:\n";
  for (size_t i = 0; i < kTlsFieldCount; ++i) {
    const TlsField& field = kTlsFields[i];
    doc += std::string(12, ' ') + field.name + (field.flag != nullptr ? " (bool): " : " (str): ") + field.doc + "\n";
    if (i + 1 < kTlsFieldCount) doc += "\n";
  }
  return doc + "    ";
}

// Lists the fields in table order as "name: value" pairs. After a constructor call without
// arguments the text starts with "{enabled: 0, ignore_certificate_errors: 0" and ends with
// "last_error: }", since empty texts print as nothing.
std::string TlsRepr(PyNetTlsContextRecord& record) {
  const NetTlsContext& context = Context(record);
  std::string text = "{";
  for (size_t i = 0; i < kTlsFieldCount; ++i) {
    const TlsField& field = kTlsFields[i];
    if (i > 0) text += ", ";
    text += field.text == &NetTlsContext::host_names_csv ? "host_name_csv" : field.name;
    text += ": ";
    if (field.flag != nullptr) {
      // A set flag prints as -1, not 1 or True; anything that parses this text has to expect that.
      text += context.*(field.flag) ? "-1" : "0";
    } else if (field.text == &NetTlsContext::private_password && !context.private_password.empty()) {
      // The text goes to logs and consoles: the password never does.
      text += "***";
    } else {
      text += context.*(field.text);
    }
  }
  return text + "}";
}

// Follows the same steps as SettingsInit, but takes the keywords from the table and parses into
// two arrays, which the loop at the end copies to the fields.
bool TlsInit(PyNetTlsContextRecord& record, PyObject* args, PyObject* kwargs) {
  static const auto keywords = [] {
    // One slot more than there are fields: the braces set all slots to null, and the last one
    // stays null as the end mark that the parser requires.
    std::array<const char*, kTlsFieldCount + 1> names{};
    for (size_t i = 0; i < kTlsFieldCount; ++i) names[i] = kTlsFields[i].name;
    return names;
  }();
  std::array<int, kTlsFlagCount> flags{};
  std::array<const char*, kTlsFieldCount - kTlsFlagCount> texts;
  // An omitted argument leaves its pointer as it was, and assigning a null pointer to a
  // std::string is undefined behaviour, so each pointer starts at an empty text.
  texts.fill("");
  // Arguments are matched by position in the table: the flag pointers come first, then the texts.
  // Reordering the rows changes which value a positional argument sets, so the order is part of
  // the constructor's interface.
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "|ppppppsssssssssss:TPyNetTlsContext.__init__(self, with_peer_info : bool = False, "
          "allow_deprecated_tls : bool = False, client_certificate_authentification : bool = False, "
          "client_verify_one : bool = False, certificate_file : str = \"\", private_key_file : str = \"\", "
          "private_password : str = \"\", ca_certificates_file : str = \"\", cipher_list : str = \"\", "
          "host_names_csv : str = \"\")",
          const_cast<char**>(keywords.data()), &flags[0], &flags[1], &flags[2], &flags[3], &flags[4], &flags[5],
          &texts[0], &texts[1], &texts[2], &texts[3], &texts[4], &texts[5], &texts[6], &texts[7], &texts[8],
          &texts[9], &texts[10])) {
    return false;
  }
  // As with the settings, a second __init__ reuses the held context. It overwrites the (output)
  // fields too, which become false or empty unless passed.
  if (record.context.empty()) record.context.Own(std::make_unique<NetTlsContext>());
  NetTlsContext& context = Context(record);
  for (size_t i = 0; i < kTlsFieldCount; ++i) {
    const TlsField& field = kTlsFields[i];
    if (field.flag != nullptr) {
      context.*(field.flag) = flags[i] != 0;
    } else {
      // Row 6, the first text, takes texts[0] and row 16, the last, takes texts[10]. Both this and
      // flags[i] above rely on the flags standing first in the table.
      context.*(field.text) = texts[i - kTlsFlagCount];
    }
  }
  return true;
}

}  // namespace

// Registers no properties: the settings exist only through the attribute and item hooks. Both
// methods are still reachable as attributes, because their names are not setting names and so fall
// through to the generic lookup.
PyTypeObject* BuildPyLdapClientSettingsType() {
  NativeTypeDef type_def;
  type_def.name = PyLdapTypeName(kSettingsTypeName);
  type_def.doc = " Implementation of TLdapClientSettings (only used for PyLdapClient initialization)\n\n    ";
  type_def.methods = {PositionalMethod<SettingsKeys, PlainGuard>("keys", ""),
                  PositionalMethod<SettingsDict, PlainGuard>("__dict__", "")};
  type_def.getattro = GetAttrHook<SettingsGetAttr>();
  type_def.setattro = SetAttrHook<SettingsSetAttr>();
  type_def.subscript = SubscriptHook<SettingsItem>();
  type_def.ass_subscript = AssSubscriptHook<SetSettingsItem>();
  type_def.init = InitHook<SettingsInit, PlainGuard>();
  return BuildNativeType<PyLdapClientSettingsRecord>(std::move(type_def));
}

// Needs no attribute hooks, since each field is a real property. The property list and the type's
// documentation both come from kTlsFields.
PyTypeObject* BuildPyNetTlsContextType() {
  NativeTypeDef type_def;
  type_def.name = PyLdapTypeName(kTlsTypeName);
  type_def.doc = TlsTypeDoc();
  type_def.properties = TlsProperties(std::make_index_sequence<kTlsFieldCount>());
  type_def.repr = ReprHook<TlsRepr>();
  type_def.init = InitHook<TlsInit, PlainGuard>();
  return BuildNativeType<PyNetTlsContextRecord>(std::move(type_def));
}

}  // namespace kavo
