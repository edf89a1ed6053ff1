/*
 * Builds the Python type PyLdapClient, which puts a native LDAP client behind Python properties
 * and methods. A call fetches the client from the instance's record, parses its arguments with a
 * format that for nearly all methods comes from a table of texts, runs the native operation and
 * turns the answer into Python objects. The methods share the record's generation counter: calls
 * that may replace the search results raise it, and result objects that point into the client
 * compare it before each access. __init__ must have succeeded before the client can be used, and a
 * second __init__ drops the earlier client first. An empty PyRef returned by a method means that a
 * Python exception is already set.
 */
#include "python/pyldap/ldap_client_type.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "directory/cldap.h"
#include "directory/ldap_export.h"
#include "directory/ldap_sasl.h"
#include "platform/ascii.h"
#include "platform/format.h"
#include "platform/openssl.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_type.h"
#include "python/pyldap/ldap_client_texts.h"
#include "python/pyldap/object_types.h"
#include "python/pyldap/pyldap_common.h"
#include "python/pyldap/result_types.h"
#include "python/pyldap/search_all_document.h"
#include "python/pyldap/settings_types.h"
#include "python/python_errors.h"
#include "resources/pyldap_messages.h"

namespace kavo {

// Clears the password before the client is freed, so that its text does not stay behind in
// released memory. The order matters, as the settings are part of the client. The pointer must not
// be null, which holds when a unique_ptr calls this.
void WipingClientDeleter::operator()(LdapCheckMember* client) const noexcept {
  WipeSecret(client->settings().password);
  delete client;
}

// Lets code that only has the owner of a borrowed record take the client's hold. An owner of
// another type gives an empty hold instead of an error, so callers need not know what kind of
// object they were handed.
RecordUse::Held HoldOwningClient(PyObject* owner) {
  PyLdapClientRecord* client = NativeIfInstance<PyLdapClientRecord>(owner);
  return client != nullptr ? client->Hold() : RecordUse::Held();
}

namespace {

constexpr const char* kClientTypeName = "PyLdapClient";

// Finds the texts of a method by comparing names one after the other. The table entries for the
// docs are looked up while the type is built, so a method registered without its texts fails there
// and not at its first call.
const PyLdapClientMethodText& Texts(const char* name) {
  for (const PyLdapClientMethodText& text : kPyLdapClientMethodTexts) {
    if (std::strcmp(text.name, name) == 0) return text;
  }
  throw ENativeObject(FormatUtf8("no texts for PyLdapClient.%", name));
}

const char* Format(const char* name) { return Texts(name).format; }

// The formats of the four methods that report failures bare; the part
// after the colon is also their doc text.
constexpr const char* kAuthorizedGroupsFormat =
    "zO|Ozzzpi:get_authorized_user_groups(user_cn: str, check_for_groups: list,  check_for_groups_dn=None: list, "
    "user_base_dn: str=', group_base_dn: str=', user_custom_filter=', group_nested: bool=True, "
    "search_filter=pyldap.ofAll) -> List";
// The letter L stores a long long, so the variable for max_count must have that type. Everything
// after the bar may be left out, and base_dn may be None because of the z.
constexpr const char* kSearchAllFormat =
    "z|sOsLO:TPyLdapClient.search_all(self, base_dn, filter=\"(objectClass=*)\", attributes=None, "
    "object_attribute_field=\"*\", max_count=0, options=None:List) -> Dict";
// With the letter s each of the three must be a str without null characters: None is refused with
// a TypeError before the client is asked.
constexpr const char* kModifyPasswordFormat =
    "sss:TPyLdapClient.modify_password(self, account_dn: str, old_password:str, new_password:str ) -> bool";
constexpr const char* kExtModifyPasswordFormat =
    "sss:TPyLdapClient.ext_modify_user_password(self, account_dn: str, old_password:str, new_password:str ) -> bool";

template <auto Body>
PyMethodDef BareMethod(const char* name, const char* format) {
  // The doc is the text behind the colon, so the format must contain one. PlainGuard in place of
  // the default guard is what sets these methods apart from those made by Method.
  return KeywordsMethod<Body, PlainGuard>(name, std::strchr(format, ':') + 1);
}

// The client, for calls that only read or set its state.
LdapCheckMember& Client(PyLdapClientRecord& record) {
  // Raises when there is no client: the instance was made without __init__, or the last __init__
  // failed after dropping the earlier one.
  return Required(record.client.get(), kRsPyLdapClientNoClient);
}

// The client, for calls that may replace its search results: objects
// showing one of the earlier entries refuse from now on.
LdapCheckMember& Changing(PyLdapClientRecord& record) {
  // The client is checked first, so an instance without one keeps its generation. Most callers
  // come here before parsing their arguments, which means that a call refused for a wrong argument
  // also makes earlier entries refuse. Connect and WellKnownObject raise the counter themselves,
  // after their checks.
  LdapCheckMember& client = Client(record);
  ++record.generation;
  return client;
}

// Parses a method without arguments: the interpreter's TypeError for any.
bool NoArguments(PyObject* args, PyObject* kwargs, const char* name) {
  // The keyword list holds just its end mark, so no keyword is accepted. On false the interpreter
  // has set the exception, and the caller must return an empty reference without calling into
  // Python again.
  static const char* keywords[] = {nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwargs, Format(name), KeywordList(keywords)) != 0;
}

// A method name as a template argument.
template <size_t N>
struct MethodName {
  // A string literal cannot be a template argument itself, so its characters are copied into an
  // array that can. N counts the closing null, so "bind" gives N = 5 and `value` can be used as a
  // C string.
  constexpr MethodName(const char (&text)[N]) { std::copy_n(text, N, value); }  // NOLINT: implicit on purpose
  char value[N];
};

// A method without arguments whose answer `kAnswer` reads from the client;
// `kChanges` when the call may replace the client's search results.
template <MethodName kName, auto kAnswer, bool kChanges = false>
PyRef NoArgumentsBody(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  // kChanges is known when the template is instantiated, so each method settles in the table
  // whether it invalidates earlier entries. The client comes before the argument check: an
  // instance without one reports that, whatever was passed.
  LdapCheckMember& client = kChanges ? Changing(record) : Client(record);
  if (!NoArguments(args, kwargs, kName.value)) return {};
  return kAnswer(client);
}

// One name serves for the Python method, its doc and, at each call, its parse format, so the three
// cannot drift apart. kAnswer gets the client alone; a method that needs arguments or the instance
// has a body of its own.
template <MethodName kName, auto kAnswer, bool kChanges = false>
PyMethodDef NoArgumentsMethod() {
  return KeywordsMethod<NoArgumentsBody<kName, kAnswer, kChanges>>(kName.value, Texts(kName.value).doc);
}

PyRef StringList(const std::vector<std::string>& texts) {
  return StringArrayToPyList(StringArray(texts.begin(), texts.end()), false);
}

// --- construction ----------------------------------------------------------------

bool ClientInit(PyObject* /*self*/, PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  // Fills the record in three steps: drop the old client, build and configure a new one in a local
  // variable, and hand it over at the very end. The keyword order must match the letters of the
  // format below and the order of the pointers passed to the parser.
  static const char* keywords[] = {"settings", "domain_name",          "ldap_server_name",          "username",
                                   "password", "ca_certificates_file", "timeout_ms",                "ignore_certificate_errors",
                                   nullptr};
  PyObject* settings = nullptr;
  // The letter z leaves these null both for an omitted argument and for None, so the two mean the
  // same below, while an empty str is a value given. The pointers refer to text inside the Python
  // str objects and are copied into the client's own strings before the call ends.
  const char* domain_name = nullptr;
  const char* server_name = nullptr;
  const char* username = nullptr;
  const char* password = nullptr;
  const char* ca_file = nullptr;
  int timeout_ms = 500;
  // An int and not a bool, because the parser's letter p writes a whole int through the pointer.
  int ignore_certificate_errors = 0;
  // A second __init__ starts from nothing: what the first one made is gone
  // when this one fails.
  ++record.generation;
  record.client.reset();
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "|Ozzzzzip:PyLdapClient.__init__(self, settings : PyLdapClientSettings = None, domain_name: str=', "
          "ldap_server_name: str=', username: str=', password: str=', ca_certificates_file: str=', timeout_ms=500, "
          "ignore_certificate_errors:bool=False",
          KeywordList(keywords), &settings, &domain_name, &server_name, &username, &password, &ca_file, &timeout_ms,
          &ignore_certificate_errors)) {
    return false;
  }
  // Until the last lines the new client belongs to this local. An exception on the way frees it
  // through its deleter, and the record stays without a client rather than holding one that is
  // half configured.
  OwnedLdapClient client;
  if (settings != nullptr) {
    // An object of another type and a settings object that holds no record get the same error.
    // Testing empty() first keeps Get() from raising its own, different message.
    PyLdapClientSettingsRecord* given = NativeIfInstance<PyLdapClientSettingsRecord>(settings);
    if (given == nullptr || given->settings.empty()) throw Exception(std::string(kRsSettingsArgumentType));
    client.reset(new LdapCheckMember(given->settings.Get("PyLdapClientSettings")));
  } else {
    client.reset(new LdapCheckMember());
  }
  // Without a server in the settings, a connection finds the domain's
  // controller through DNS and CLDAP.
  client->SetDiscovery(MakeLdapDiscovery(*client, CldapOptions{}));
  // Owner, group and DACL are asked for, but not the SACL. Active Directory gives that one only to
  // callers with a special privilege, and a request that includes it can leave an ordinary caller
  // without any descriptor.
  client->search_settings().sd_flags = {LdapSearchSDFlag::lsfOwnerSecurityInformation,
                                        LdapSearchSDFlag::lsfGroupSecurityInformation,
                                        LdapSearchSDFlag::lsfDaclSecurityInformation};
  client->cache_timeout = 90;
  // Written even when the argument is omitted, so the result depends on this call alone: without
  // ignore_certificate_errors=True the certificate is checked, whatever settings were passed. The
  // CA file below is different and is only touched when given.
  client->tls_context().ignore_certificate_errors = ignore_certificate_errors != 0;
  if (ca_file != nullptr) client->tls_context().ca_certificates_file = ca_file;

  LdapClientSettings& target = client->settings();
  // Entered when a domain or a server is named. With a domain alone the server is looked up; with
  // a server alone there is no lookup and no Kerberos name is set; with both, the server is taken
  // as given and the domain serves for the Kerberos name. With neither, the client keeps the
  // target its settings gave it.
  if (domain_name != nullptr || server_name != nullptr) {
    std::string domain = TextOf(domain_name);
    // Optional, so that a server not named differs from an empty one. Only the first starts a
    // lookup; an empty name passes the check below and leaves the target as it was.
    std::optional<std::string> server;
    if (server_name != nullptr) server = server_name;
    if (!server) {
      CldapOptions options;
      // timeout_ms applies to the two lookups made in this constructor. The discovery installed
      // above, which serves later connections, was given default options.
      options.timeout_ms = timeout_ms;
      const std::string found = CldapGetLdapController(domain, options);
      if (found.empty()) throw Exception(std::string(kRsNoLdapServerForDomain));
      // The answer is a host with or without a port. "dc1:636" splits into "dc1" and "636"; for
      // plain "dc1" the search finds no colon, substr keeps the whole text and the port becomes
      // 389, the standard LDAP one.
      const size_t colon = found.find(':');
      const std::string host = found.substr(0, colon);
      const std::string port = colon == std::string::npos ? std::string("389") : found.substr(colon + 1);
      std::string asked = domain;
      // Asks the controller found for its own name and its domain. Both replace what was known, so
      // the Kerberos realm below is built from the domain the controller reports and not from the
      // spelling of the caller. Without an answer `server` stays unset and the check after this
      // block raises.
      if (const auto info = CldapLookupDomainInfo(asked, host + ":" + port, port, timeout_ms)) {
        server = info->host_name;
        domain = info->domain;
      }
    }
    if (!server) throw Exception(std::string(kRsLdapServerNameNotDefined));
    std::string host;
    if (!server->empty()) {
      if (!target.SetTargetUri(*server)) throw Exception(FormatUtf8(kRsBadLdapServerName, *server));
      // The host the name gives, whatever its scheme (a scheme that is no
      // LDAP one leaves the target empty but still names a host).
      host = target.target_host;
      if (host.empty()) {
        LdapClientSettings probe;
        const size_t sep = server->find("://");
        probe.SetTargetUri(sep == std::string::npos ? *server : server->substr(sep + 3));
        host = probe.target_host;
      }
    }
    if (domain_name != nullptr) {
      target.kerberos_spn = "LDAP/" + host;
      target.kerberos_spn += '@';
      target.kerberos_spn += AsciiUpperText(domain);
    }
  }
  // User name and password given here win over those of the settings. An empty str counts as given
  // and clears the value, while None keeps it.
  if (username != nullptr) target.user_name = username;
  if (password != nullptr) target.password = password;
  // The record gets the client only now that nothing more can fail.
  record.client = std::move(client);
  return true;
}

// A fixed text that never touches the client, so repr() also works on an instance whose __init__
// did not run or failed.
std::string ClientRepr(PyLdapClientRecord&) { return std::string(kRsPyLdapClientRepr); }

// --- properties ------------------------------------------------------------------

PyRef TlsContextView(PyObject* self, PyLdapClientRecord& record) {
  LdapCheckMember& client = Client(record);
  PyRef view = NewNativeInstance<PyNetTlsContextRecord>();
  // The view shows the client's own context and not a copy, so a field changed through it changes
  // the client. For the same reason a later new_tls_context() is seen through a view taken before.
  NativeOf<PyNetTlsContextRecord>(view.get()).context.Borrow(&client.tls_context(), PyRef::Borrow(self));
  return view;
}

PyRef SearchScope(PyLdapClientRecord& record) {
  return IntegerToPy(static_cast<int32_t>(Client(record).search_settings().scope));
}
void SetSearchScope(PyLdapClientRecord& record, PyObject* value) {
  LdapCheckMember& client = Client(record);
  // Only the low eight bits of the number are kept, so 257 is stored as 1; the enumeration itself
  // is not consulted. The client is fetched before the value is converted, so an instance without
  // one reports that first. The setter for aliases works the same way.
  client.search_settings().scope = static_cast<LdapSearchScope>(static_cast<uint8_t>(IntegerFromPy(value)));
}
PyRef SearchAliases(PyLdapClientRecord& record) {
  return IntegerToPy(static_cast<int32_t>(Client(record).search_settings().aliases));
}
void SetSearchAliases(PyLdapClientRecord& record, PyObject* value) {
  LdapCheckMember& client = Client(record);
  client.search_settings().aliases = static_cast<LdapSearchAliases>(static_cast<uint8_t>(IntegerFromPy(value)));
}

// One getter and one setter serve the size limit, the time limit and the page size. The member
// pointer in the template argument picks the field, so each property gets its own function without
// a body written out for it.
template <int32_t LdapSearchSettings::*kField>
PyRef SearchNumber(PyLdapClientRecord& record) {
  return IntegerToPy(Client(record).search_settings().*kField);
}
template <int32_t LdapSearchSettings::*kField>
void SetSearchNumber(PyLdapClientRecord& record, PyObject* value) {
  LdapCheckMember& client = Client(record);
  client.search_settings().*kField = IntegerFromPy(value);
}

PyRef SearchCookie(PyLdapClientRecord& record) { return StringToPy(Client(record).search_settings().cookie); }
void SetSearchCookie(PyLdapClientRecord& record, PyObject* value) {
  LdapCheckMember& client = Client(record);
  client.search_settings().cookie = StringFromPy(value);
}

PyRef Version(PyLdapClientRecord& record) { return IntegerToPy(Client(record).Version()); }
void SetVersion(PyLdapClientRecord& record, PyObject* value) {
  LdapCheckMember& client = Client(record);
  client.SetVersion(IntegerFromPy(value));
}

// --- connection and binds ----------------------------------------------------

PyRef Del(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  // Closes and frees nothing. The client goes when the record does or when __init__ runs again, so
  // a script may call this and go on using the object. Its only effects are the errors for a
  // missing client and for arguments.
  Client(record);
  if (!NoArguments(args, kwargs, "__del__")) return {};
  return PyNoneRef();
}

PyRef Connect(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"discover_mode", "delay_ms", nullptr};
  // Taken with Client and not Changing: the mode list is checked before the generation is raised,
  // so a refused argument leaves the entries of an earlier search readable.
  LdapCheckMember& client = Client(record);
  PyObject* discover_mode = nullptr;
  int delay_ms = 500;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("connect"), KeywordList(keywords), &discover_mode,
                                   &delay_ms)) {
    return {};
  }
  // The default when discover_mode is omitted, the same set that [0, 2] gives.
  LdapClientConnectSet mode = {LdapClientConnect::lccCldap, LdapClientConnect::lccTlsFirst};
  if (discover_mode != nullptr) {
    // Giving the argument replaces the default as a whole. None passes the check and, like an
    // empty list, starts from the empty set, so it does not mean the default.
    if (discover_mode != Py_None && !PyList_Check(discover_mode)) {
      throw EInvalidArgument(std::string(kRsInvalidLdapClientEntry));
    }
    mode = {};
    for (const int64_t value : IntegerArrayFromPy(discover_mode)) {
      switch (value) {
        case 0: mode.Add(LdapClientConnect::lccCldap); break;
        case 1: mode.Add(LdapClientConnect::lccClosest); break;
        case 2: mode.Add(LdapClientConnect::lccTlsFirst); break;
        // A number without a meaning is an error and is not skipped, so a connection is never
        // tried with fewer modes than the script asked for.
        default: throw EInvalidArgument(FormatUtf8(kRsUnknownDiscoverMode, value));
      }
    }
  }
  ++record.generation;
  return BooleanToPy(client.Connect(mode, delay_ms));
}

// Binds connect on demand the simplest way: the domain's controller found
// over CLDAP, without waiting to sort servers.
bool EnsureConnected(LdapCheckMember& client) {
  return client.Connected() || client.Connect({LdapClientConnect::lccCldap}, 500);
}

// The bind is tried only on a connection, so False stands for a failed connection as well as for a
// refused bind. The two SASL methods below follow the same pattern.
PyRef Bind(LdapCheckMember& client) { return BooleanToPy(EnsureConnected(client) && client.Bind()); }

PyRef BindSaslDigestMethod(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"algo", nullptr};
  LdapCheckMember& client = Changing(record);
  int algo = static_cast<int>(DigestAlgo::daMD5_Sess);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("bind_sasl_digest"), KeywordList(keywords), &algo)) return {};
  // The range is checked before the cast, because the number comes straight from a script and must
  // name an existing algorithm to be used as one. The count itself is already out of range.
  if (algo < 0 || algo >= kDigestAlgoCount) throw EInvalidArgument(FormatUtf8(kRsUnknownDigestAlgo, algo));
  return BooleanToPy(EnsureConnected(client) && kavo::BindSaslDigest(client, static_cast<DigestAlgo>(algo)));
}

PyRef BindSaslKerberosMethod(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"auth_identify", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* auth_identify = "";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("bind_sasl_kerberos"), KeywordList(keywords),
                                   &auth_identify)) {
    return {};
  }
  std::string user;
  // The user name is filled in by the bind. It is cleared after a failure, so a script that reads
  // only the second element of the tuple cannot take a leftover name for a bound user.
  const bool bound = EnsureConnected(client) && kavo::BindSaslKerberos(client, auth_identify, &user);
  if (!bound) user.clear();
  // PyTuple_Pack takes references of its own. The temporary objects live until the end of the
  // statement and then give up theirs, so the tuple is left as the owner of both.
  PyRef tuple = Made(PyRef::Steal(PyTuple_Pack(2, BooleanToPy(bound).get(), StringToPy(user).get())));
  return tuple;
}

// Registered without kChanges, so closing leaves the generation alone and entries shown earlier do
// not start to refuse because of it.
PyRef Close(LdapCheckMember& client) { return BooleanToPy(client.Close()); }

PyRef Connected(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {nullptr};
  LdapCheckMember& client = Client(record);
  // It takes no argument: the parse uses the text after the format's
  // colon alone.
  const char* name = std::strchr(Format("connected"), ':');
  // The pointer stays on the colon. A format that begins with one has no argument letters, and the
  // text behind it is what the interpreter puts into the TypeError.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, name, KeywordList(keywords))) return {};
  return BooleanToPy(client.Connected());
}

// --- the root entry ----------------------------------------------------------------

PyRef RootDn(LdapCheckMember& client) { return StringToPy(client.RootDN()); }

// Raises the generation although it only returns a name, since answering may take a search of its
// own. base_dn is the value passed on to the client, empty when omitted.
PyRef DefaultDn(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* base_dn = "";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("default_dn"), KeywordList(keywords), &base_dn)) return {};
  return StringToPy(client.DefaultDN(base_dn));
}

// Registered as a changing call, as are root_dn, netbios_dn and mechanisms. An entry from
// search_first is therefore refused after any of them, and a script that needs both should ask for
// the name first.
PyRef ConfigDn(LdapCheckMember& client) { return StringToPy(client.ConfigDN()); }

PyRef NetbiosDn(LdapCheckMember& client) { return StringToPy(client.NetbiosDN()); }

PyRef Mechanisms(LdapCheckMember& client) { return StringList(client.Mechanisms()); }

PyRef Supports(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"mechanism_name", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("supports"), KeywordList(keywords), &name)) return {};
  return BooleanToPy(client.Supports(name));
}

PyRef WellKnownObject(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"index", "as_cn", nullptr};
  LdapCheckMember& client = Client(record);
  int index = 0;
  int as_cn = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("well_known_object"), KeywordList(keywords), &index,
                                   &as_cn)) {
    return {};
  }
  // A number outside the known objects answers None and raises nothing. The test has to come
  // before the cast below, and before the generation goes up, so such a call leaves earlier
  // entries readable.
  if (index < 0 || index >= kLdapKnownObjectCount) return PyNoneRef();
  ++record.generation;
  return StringToPy(client.WellKnownObject(static_cast<LdapKnownObject>(index), as_cn != 0));
}

// --- state -------------------------------------------------------------------------

PyRef NewTlsContext(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"server",           "certificate_file",     "private_key_file",
                                   "private_key_password", "ca_certificates_file", nullptr};
  LdapCheckMember& client = Client(record);
  int server = 0;
  const char* certificate_file = "";
  const char* private_key_file = "";
  const char* private_key_password = "";
  const char* ca_certificates_file = "";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("new_tls_context"), KeywordList(keywords), &server,
                                   &certificate_file, &private_key_file, &private_key_password,
                                   &ca_certificates_file)) {
    return {};
  }
  // `server` (no mutual authentication) says nothing about whether the
  // peer's certificate is to be trusted: ignore_certificate_errors stays
  // what the constructor or tls_context set, so that passing a client
  // certificate never switches the server check off.
  NetTlsContext& context = client.tls_context();
  // Kept aside because the assignment of a blank context below would reset it.
  const bool ignore_certificate_errors = context.ignore_certificate_errors;
  // Must come before the context is overwritten: the assignment lets go of the old key password
  // without clearing its characters.
  WipeSecret(context.private_password);
  // Starting from a blank context means that nothing of the earlier one survives except the flag
  // saved above. An argument left out therefore clears its field: naming only a CA file also
  // removes a client certificate set before.
  context = NetTlsContext();
  context.ignore_certificate_errors = ignore_certificate_errors;
  context.certificate_file = certificate_file;
  context.private_key_file = private_key_file;
  context.private_password = private_key_password;
  context.ca_certificates_file = ca_certificates_file;
  return PyNoneRef();
}

PyRef Transmission(LdapCheckMember& client) { return IntegerToPy(static_cast<int32_t>(client.Transmission())); }

PyRef Bound(LdapCheckMember& client) { return BooleanToPy(client.Bound()); }

PyRef Seq(LdapCheckMember& client) { return IntegerToPy(client.Seq()); }

PyRef SearchResult(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  LdapCheckMember& client = Client(record);
  if (!NoArguments(args, kwargs, "search_result")) return {};
  // The list holds copies. Its items belong to themselves and stay readable after the next search,
  // unlike the single entries of search_first, which point into the client. This is also why the
  // call has no need to raise the generation.
  PyRef list = Made(PyRef::Steal(PyList_New(0)));
  for (const LdapResult& entry : client.SearchResult()) {
    PyRef item = NewNativeInstance<PyLdapResultRecord>();
    // A new instance comes with a blank record of its own, which the copy fills. Append takes a
    // reference of its own, so `item` may give up its one at the end of each round.
    CopyLdapResult(NativeOf<PyLdapResultRecord>(item.get()).result.Get("PyLdapResult"), entry);
    if (PyList_Append(list.get(), item.get()) < 0) ThrowPythonErrorQuietly();
  }
  return list;
}

PyRef Referals(LdapCheckMember& client) { return StringList(client.Referrals()); }

PyRef SettingsView(PyObject* self, PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  LdapCheckMember& client = Client(record);
  if (!NoArguments(args, kwargs, "settings")) return {};
  PyRef view = NewNativeInstance<PyLdapClientSettingsRecord>();
  // The settings object shows the client's own settings, so a change made through it acts on this
  // client without being handed back.
  NativeOf<PyLdapClientSettingsRecord>(view.get()).settings.Borrow(&client.settings(), PyRef::Borrow(self));
  return view;
}

PyRef ResultCode(LdapCheckMember& client) { return IntegerToPy(client.ResultCode()); }

PyRef ResultString(LdapCheckMember& client) { return StringToPy(client.ResultString()); }

// --- searches ------------------------------------------------------------------------

std::vector<std::string> AttributeNames(PyObject* list) {
  const StringArray names = RawUtf8ArrayFromPy(list);
  return std::vector<std::string>(names.begin(), names.end());
}

PyRef Search(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn", "types_only", "afilter", "attributes", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* base_dn = nullptr;
  int types_only = 0;
  const char* filter = nullptr;
  PyObject* attributes = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("search"), KeywordList(keywords), &base_dn, &types_only,
                                   &filter, &attributes)) {
    return {};
  }
  // The answer says only whether the search succeeded. The entries stay in the client, from where
  // search_result() copies them.
  return BooleanToPy(client.Search(base_dn, types_only != 0, filter, AttributeNames(attributes)));
}

// A new PyLdapResult showing `entry` of the client's results (none: an
// object holding no result) for as long as the client holds them.
PyRef BorrowedResult(PyObject* self, PyLdapClientRecord& record, LdapResult* entry) {
  PyRef object = NewNativeInstance<PyLdapResultRecord>();
  HeldRecord<LdapResult>& held = NativeOf<PyLdapResultRecord>(object.get()).result;
  if (entry == nullptr) {
    // Drops the blank record that a new instance brings along. Without this a search that found
    // nothing would look like an entry with no content; now any access to it raises.
    held.Own(nullptr);
    return object;
  }
  const uint64_t generation = record.generation;
  // The number is taken after the call has raised it, so it names the results this entry belongs
  // to. If search_first raised it to 5, the entry answers while the counter is 5 and refuses once
  // the next search makes it 6. The lambda keeps a plain pointer to the record, which stays valid
  // because the reference to `self` is held beside it.
  held.Borrow(entry, PyRef::Borrow(self), [owner = &record, generation] { return owner->generation == generation; });
  return object;
}

PyRef SearchFirst(PyObject* self, PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn", "afilter", "attributes", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* base_dn = nullptr;
  const char* filter = nullptr;
  PyObject* attributes = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("search_first"), KeywordList(keywords), &base_dn, &filter,
                                   &attributes)) {
    return {};
  }
  // A search without a match gives a null pointer, which becomes an object holding no result. The
  // script gets a PyLdapResult either way, not None.
  LdapResult* entry = client.SearchFirst(base_dn, filter, AttributeNames(attributes));
  return BorrowedResult(self, record, entry);
}

PyRef SearchObjectFromAttributes(PyObject* self, PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"object_dn", "afilter", "attributes", "scope", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* object_dn = nullptr;
  const char* filter = nullptr;
  PyObject* attributes = nullptr;
  int scope = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("search_object_from_attributes"), KeywordList(keywords),
                                   &object_dn, &filter, &attributes, &scope)) {
    return {};
  }
  const std::vector<std::string> names = AttributeNames(attributes);
  // Held until the function returns, so the search and the wrapping of its entry form one step:
  // another holder of this lock cannot replace the results between the two. The attribute names
  // are converted before it is taken.
  const std::lock_guard hold(client.lock());
  LdapResult* entry =
      client.SearchObject(object_dn, filter, names, static_cast<LdapSearchScope>(static_cast<uint8_t>(scope)));
  return BorrowedResult(self, record, entry);
}

PyRef SearchObject(PyObject* self, PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"object_dn", "afilter", "attribute", "scope", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* object_dn = nullptr;
  const char* filter = nullptr;
  const char* attribute = nullptr;
  int scope = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("search_object"), KeywordList(keywords), &object_dn, &filter,
                                   &attribute, &scope)) {
    return {};
  }
  const std::lock_guard hold(client.lock());
  // The string_view picks the overload for one attribute name, which returns that attribute and
  // not the whole entry. The pointer leads into the client's results, so the object below is tied
  // to the generation in the same way as an entry. When nothing is found it is returned as it was
  // made.
  LdapAttribute* found = client.SearchObject(object_dn, filter, std::string_view(attribute),
                                             static_cast<LdapSearchScope>(static_cast<uint8_t>(scope)));
  PyRef object = NewNativeInstance<PyLdapAttributeRecord>();
  if (found != nullptr) {
    const uint64_t generation = record.generation;
    NativeOf<PyLdapAttributeRecord>(object.get())
        .attribute.Borrow(found, PyRef::Borrow(self),
                          [owner = &record, generation] { return owner->generation == generation; });
  }
  return object;
}

// --- changes -------------------------------------------------------------------------

PyRef ModifyDn(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"obj", "new_rdn", "new_superior", "delete_old_rdn", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* dn = nullptr;
  const char* new_rdn = nullptr;
  const char* new_superior = nullptr;
  int delete_old_rdn = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("modify_dn"), KeywordList(keywords), &dn, &new_rdn,
                                   &new_superior, &delete_old_rdn)) {
    return {};
  }
  // Renames and, with a new superior, moves an entry. The interpreter fills delete_old_rdn as an
  // int, hence the comparison with 0.
  return BooleanToPy(client.ModifyDN(dn, new_rdn, new_superior, delete_old_rdn != 0));
}

PyRef Delete(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"obj", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* dn = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("delete"), KeywordList(keywords), &dn)) return {};
  return BooleanToPy(client.Delete(dn));
}

PyRef Modify(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"obj", "op", "value", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* dn = nullptr;
  int op = 0;
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("modify"), KeywordList(keywords), &dn, &op, &value)) {
    return {};
  }
  // Anything but a PyLdapAttribute is refused before the server is asked.
  PyLdapAttributeRecord* attribute = NativeIfInstance<PyLdapAttributeRecord>(value);
  if (attribute == nullptr) throw EInvalidArgument(std::string(kRsValueNotAnAttribute));
  // Get() also refuses an attribute that is shown from results since replaced. The generation was
  // raised at the start of this call, so one borrowed from this same client by search_object
  // counts as replaced here; an attribute with a record of its own is accepted. Only the low eight
  // bits of `op` are used.
  return BooleanToPy(client.Modify(dn, static_cast<LdapModifyOp>(static_cast<uint8_t>(op)),
                                   attribute->attribute.Get("PyLdapAttribute")));
}

PyRef AddMethod(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"obj", "value", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* dn = nullptr;
  PyObject* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("add"), KeywordList(keywords), &dn, &value)) return {};
  // The macros in the loop below do no type check of their own and would misread anything that is
  // no list, so this test must stand before them.
  if (!PyList_Check(value)) throw EInvalidArgument(std::string(kRsValueMustBeAList));
  LdapAttributeList attributes;
  // The whole list is gathered before anything is sent, so a wrong item in the last place still
  // means that no entry is created. The items are borrowed from the list, which the caller's
  // arguments keep alive.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
    PyLdapAttributeRecord* item = NativeIfInstance<PyLdapAttributeRecord>(PyList_GET_ITEM(value, i));
    if (item == nullptr) throw EInvalidArgument(std::string(kRsValueItemNotAnAttribute));
    const LdapAttribute& given = item->attribute.Get("PyLdapAttribute");
    // Attributes of the same name merge into one: a server refuses an
    // entry that names an attribute twice.
    LdapAttribute& into = attributes.FindOrAdd(given.name());
    for (size_t v = 0; v < given.count(); ++v) into.Add(given.GetReadable(v));
  }
  return BooleanToPy(client.Add(dn, attributes));
}

PyRef Compare(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"obj", "attribute_name", "attribute_value", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* dn = nullptr;
  const char* name = nullptr;
  const char* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("compare"), KeywordList(keywords), &dn, &name, &value)) {
    return {};
  }
  return BooleanToPy(client.Compare(dn, name, value));
}

PyRef Extended(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"oid", "value", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* oid = nullptr;
  const char* value = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("extended"), KeywordList(keywords), &oid, &value)) return {};
  // An empty value is sent as none: operations such as "Who am I?" refuse
  // a request that carries one.
  std::optional<std::string> request;
  // A request left unset and an empty one are different things to the client, so the variable is
  // only filled when there is text to send.
  if (*value != '\0') request = value;
  return BooleanToPy(client.Extended(oid, request));
}

PyRef AddComputerMethod(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"computer_parent_dn", "computer_name", "password", "delete_if_present", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* parent_dn = nullptr;
  const char* name = nullptr;
  const char* password = "";
  int delete_if_present = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("add_computer"), KeywordList(keywords), &parent_dn, &name,
                                   &password, &delete_if_present)) {
    return {};
  }
  std::string error;
  // The answer is the pair (added, error). A text left behind by a step that did not stop the
  // operation is cleared on success, so a non-empty error always goes with False.
  const bool added = kavo::AddComputer(client, parent_dn, name, password, delete_if_present != 0, error);
  if (added) error.clear();
  return Made(PyRef::Steal(PyTuple_Pack(2, BooleanToPy(added).get(), StringToPy(error).get())));
}

// --- users and groups ------------------------------------------------------------------

// A set from the numbers of a list (None: empty); each taken modulo 32, as
// the set holds 32 elements.
template <class E>
EnumSet<E> SetFromPy(PyObject* list) {
  if (list != Py_None && !PyList_Check(list)) throw EInvalidArgument(std::string(kRsInvalidLdapClientEntry));
  EnumSet<E> set;
  // The conversion to unsigned comes before the remainder, so that a negative number also lands in
  // 0 to 31: 33 becomes 1 and -1 becomes 31. Without it -1 % 32 would be -1, which is no place in
  // the set.
  for (const int64_t value : IntegerArrayFromPy(list)) set.Add(static_cast<E>(static_cast<uint64_t>(value) % 32));
  return set;
}

// The LDAP name of a known attribute type given by any letter case; the
// name as given when it is no known one.
std::string QueryAttribute(const char* name) {
  const LdapAttributeType type = LdapAttributeTypeOf(name);
  return type == LdapAttributeType::atUndefined ? std::string(name) : std::string(LdapAttributeName(type));
}

template <bool kUsers>
PyRef GetNames(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  // One body serves get_users and get_groups. The flag picks the format, the type of the filter
  // sets and the native query; names, order and defaults of the arguments are the same for both.
  static const char* keywords[] = {"filter_uac",    "unfilter_uac", "match", "custom_filter",
                                   "base_dn",       "attribute_name", nullptr};
  LdapCheckMember& client = Changing(record);
  PyObject* filter = nullptr;
  PyObject* unfilter = nullptr;
  const char* match = "";
  const char* custom_filter = "";
  const char* base_dn = "";
  const char* attribute = "sAMAccountName";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format(kUsers ? "get_users" : "get_groups"), KeywordList(keywords),
                                   &filter, &unfilter, &match, &custom_filter, &base_dn, &attribute)) {
    return {};
  }
  AccountQuery query;
  query.match = match;
  query.custom_filter = custom_filter;
  query.base_dn = base_dn;
  query.attribute = QueryAttribute(attribute);
  if constexpr (kUsers) {
    // An omitted filter keeps the default of the query, while None or an empty list replaces it
    // with an empty set. For unfilter_uac this means that passing None lists disabled accounts as
    // well.
    if (filter != nullptr) query.include_users = SetFromPy<UserAccountControl>(filter);
    // Disabled accounts stay out unless the caller names the exclusions.
    if (unfilter != nullptr) query.exclude_users = SetFromPy<UserAccountControl>(unfilter);
    return StringList(GetUserNames(client, query));
  } else {
    if (filter != nullptr) query.include_groups = SetFromPy<GroupType>(filter);
    if (unfilter != nullptr) query.exclude_groups = SetFromPy<GroupType>(unfilter);
    return StringList(GetGroupNames(client, query));
  }
}

std::vector<std::string> OptionalNames(PyObject* list) {
  // Only an omitted argument is handled here; a value that was passed goes through the usual
  // conversion with its errors.
  return list == nullptr ? std::vector<std::string>() : AttributeNames(list);
}

PyRef GetGroupInfoMethod(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"an", "dn", "base_dn", "with_member", "custom_attributes", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* an = nullptr;
  const char* dn = nullptr;
  const char* base_dn = "";
  int with_member = 0;
  PyObject* custom = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("get_group_info"), KeywordList(keywords), &an, &dn, &base_dn,
                                   &with_member, &custom)) {
    return {};
  }
  LdapGroup group;
  // The answer is (False, None) when the group is not found and (True, group) otherwise, so a
  // script can unpack it without a test first. The group object is built from the local record
  // that the query filled.
  if (!GetGroupInfo(client, an, dn, base_dn, with_member != 0, OptionalNames(custom), group)) {
    return Made(PyRef::Steal(PyTuple_Pack(2, Py_False, Py_None)));
  }
  return Made(PyRef::Steal(PyTuple_Pack(2, Py_True, NewPyLdapGroup(group).get())));
}

PyRef GetGroupDnMethod(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"an", "base_dn", "custom_filter", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* an = nullptr;
  const char* base_dn = "";
  const char* custom_filter = "";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("get_group_dn"), KeywordList(keywords), &an, &base_dn,
                                   &custom_filter)) {
    return {};
  }
  return StringToPy(GetGroupDN(client, an, base_dn, custom_filter));
}

PyRef GetGroupPrimaryIdMethod(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"an", "dn", "base_dn", "custom_filter", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* an = nullptr;
  const char* dn = nullptr;
  const char* base_dn = "";
  const char* custom_filter = "";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("get_group_primary_id"), KeywordList(keywords), &an, &dn,
                                   &base_dn, &custom_filter)) {
    return {};
  }
  const std::optional<uint32_t> id = GetGroupPrimaryID(client, an, dn, base_dn, custom_filter);
  // The id is unsigned but is returned as a signed 32-bit number. 2147483647 still fits;
  // 4294967295 would turn into -1, the very value that stands for no group, so anything above the
  // limit raises. The test must come before the cast in the next statement.
  if (id && *id > 2147483647u) throw ERangeError("Range check error");
  return Made(PyRef::Steal(PyTuple_Pack(2, BooleanToPy(id.has_value()).get(),
                                        IntegerToPy(id ? static_cast<int32_t>(*id) : -1).get())));
}

PyRef GetUserInfoMethod(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"an", "dn", "upn", "base_dn", "with_member_of", "custom_attributes", nullptr};
  LdapCheckMember& client = Changing(record);
  // Account name, DN and UPN start as empty text, so a script can pass just the one it knows by
  // keyword.
  const char* an = "";
  const char* dn = "";
  const char* upn = "";
  const char* base_dn = "";
  int with_member_of = 0;
  PyObject* custom = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("get_user_info"), KeywordList(keywords), &an, &dn, &upn,
                                   &base_dn, &with_member_of, &custom)) {
    return {};
  }
  LdapUser user;
  // A user who is not found gives None alone, unlike get_group_info, which answers with a pair in
  // both cases.
  if (!GetUserInfo(client, an, dn, upn, base_dn, with_member_of != 0, OptionalNames(custom), user)) {
    return PyNoneRef();
  }
  return NewPyLdapUser(user);
}

PyRef GetUserDnMethod(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"an", "upn", "base_dn", "custom_filter", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* an = "";
  const char* upn = "";
  const char* base_dn = "";
  const char* custom_filter = "";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("get_user_dn"), KeywordList(keywords), &an, &upn, &base_dn,
                                   &custom_filter)) {
    return {};
  }
  std::optional<UserDN> found = GetUserDN(client, an, upn, base_dn, custom_filter, ObjectFilter::ofUsers);
  // A match without a DN is treated as no match, so the answer is either complete or ('', -1, '').
  // The largest unsigned number stored here becomes -1 through the cast below.
  if (!found || found->dn.empty()) found = UserDN{"", static_cast<uint32_t>(-1), ""};
  return Made(PyRef::Steal(PyTuple_Pack(3, StringToPy(found->dn).get(),
                                        IntegerToPy(static_cast<int32_t>(found->primary_group_id)).get(),
                                        StringToPy(found->object_sid).get())));
}

PyRef GetIsMemberOfGroup(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"user_dn", "group_an", "group_dn", "custom_filter", "nested", "base_dn", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* user_dn = nullptr;
  const char* group_an = nullptr;
  const char* group_dn = nullptr;
  const char* custom_filter = "";
  // Membership through other groups counts unless the caller passes False.
  int nested = 1;
  const char* base_dn = "";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("get_is_member_of_group"), KeywordList(keywords), &user_dn,
                                   &group_an, &group_dn, &custom_filter, &nested, &base_dn)) {
    return {};
  }
  return BooleanToPy(IsMemberOfGroup(client, user_dn, group_an, group_dn, custom_filter, nested != 0, base_dn));
}

PyRef GetIsMemberOfGroups(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  // The order differs from get_is_member_of_group: custom_filter comes second here and fourth
  // there. A positional call cannot be moved from one to the other as it stands.
  static const char* keywords[] = {"user_dn", "custom_filter", "group_an", "group_dn", "nested", "base_dn", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* user_dn = nullptr;
  const char* custom_filter = nullptr;
  PyObject* group_an = nullptr;
  PyObject* group_dn = nullptr;
  int nested = 1;
  const char* base_dn = "";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, Format("get_is_member_of_groups"), KeywordList(keywords), &user_dn,
                                   &custom_filter, &group_an, &group_dn, &nested, &base_dn)) {
    return {};
  }
  const std::vector<std::string> groups = IsMemberOfGroups(client, user_dn, AttributeNames(group_an),
                                                           AttributeNames(group_dn), custom_filter, nested != 0,
                                                           base_dn);
  // The names returned are the groups that matched, and the flag only says whether there are any,
  // so the two parts cannot contradict each other.
  return Made(PyRef::Steal(PyTuple_Pack(2, BooleanToPy(!groups.empty()).get(), StringList(groups).get())));
}

// --- the four methods that report failures with the bare message -----------------------

PyRef GetAuthorizedUserGroups(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"user_cn",      "check_for_groups",   "check_for_groups_dn", "user_base_dn",
                                   "group_base_dn", "user_custom_filter", "group_nested",        "search_filter",
                                   nullptr};
  LdapCheckMember& client = Changing(record);
  const char* user_cn = nullptr;
  PyObject* groups = nullptr;
  PyObject* group_dns = nullptr;
  const char* user_base_dn = nullptr;
  const char* group_base_dn = nullptr;
  const char* user_custom_filter = nullptr;
  int nested = 1;
  // Starts as ofAll, so that users are not the only accounts looked up unless the caller narrows
  // the search.
  int search_filter = static_cast<int>(ObjectFilter::ofAll);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, kAuthorizedGroupsFormat, KeywordList(keywords), &user_cn, &groups,
                                   &group_dns, &user_base_dn, &group_base_dn, &user_custom_filter, &nested,
                                   &search_filter)) {
    return {};
  }
  // Both lists are converted before the client is touched, so an item of the wrong type leaves the
  // fields of an earlier call unchanged.
  const std::vector<std::string> names = AttributeNames(groups);
  const std::vector<std::string> dns = OptionalNames(group_dns);
  // These fields live in the client and outlast the call. Each call sets every one of them, also
  // from omitted arguments, so a filter given once does not affect the next check. They and the
  // allowed groups must be in place before Authorize, which takes only the user.
  client.user_object_filter = static_cast<ObjectFilter>(static_cast<uint8_t>(search_filter));
  client.user_custom_filter = TextOf(user_custom_filter);
  client.user_base_dn = TextOf(user_base_dn);
  client.group_base_dn = TextOf(group_base_dn);
  client.nested = nested != 0;
  client.SetAllowedGroups(names, dns);
  return StringList(client.Authorize(TextOf(user_cn)));
}

PyRef SearchAll(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_dn",   "filter",  "attributes", "object_attribute_field",
                                   "max_count", "options", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* base_dn = nullptr;
  const char* filter = "(objectClass=*)";
  PyObject* attributes = nullptr;
  const char* object_attribute_field = "*";
  long long max_count = 0;
  PyObject* options = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, kSearchAllFormat, KeywordList(keywords), &base_dn, &filter,
                                   &attributes, &object_attribute_field, &max_count, &options)) {
    return {};
  }
  // Applies when `options` is omitted. A list replaces these three as a whole, so an empty list
  // switches them off.
  LdapResultOptions result_options = {LdapResultOption::roAutoRange, LdapResultOption::roObjectNameAtRoot,
                                      LdapResultOption::roAllValuesAsArray};
  if (options != nullptr) {
    if (!PyList_Check(options)) throw EInvalidArgument(std::string(kRsOptionsMustBeAList));
    result_options = {};
    for (const int64_t value : IntegerArrayFromPy(options)) {
      // The set has 32 places, and numbers outside 0 to 31 are passed over without an error. The
      // filter sets of get_users take the remainder instead: 33 is ignored here and counts as 1
      // there.
      if (value >= 0 && value < 32) result_options.Add(static_cast<LdapResultOption>(value));
    }
  }
  // None and an empty str both mean the directory's default naming context, which the client may
  // have to ask the server for.
  const std::string base = base_dn == nullptr || *base_dn == '\0' ? client.DefaultDN() : std::string(base_dn);
  // Each page becomes Python objects as it arrives, and only those stay:
  // the directory is never held twice, nor as one intermediate document.
  const GcPause no_collection;
  // Gathers the pages into one Python object. The document and the search get the same options, so
  // entries are laid out as they were requested. It is declared after the pause of the garbage
  // collector and so is destroyed before collection resumes.
  PySearchAllDocument document(result_options, object_attribute_field);
  // Success needs both a completed run and result code 0. Pages that arrived before a failure are
  // dropped with the document, so a script never takes part of a directory for the whole.
  if (!SearchPages(client, base, filter, attributes == nullptr ? std::vector<std::string>() : AttributeNames(attributes),
                   result_options, max_count,
                   [&](const LdapResultList& page, size_t count) { document.Append(page, count); }) ||
      client.ResultCode() != 0) {
    // The empty list tells a failure from an empty container ({}); the
    // warning tells why, for a script that only looks at what came back.
    const std::string why = FormatUtf8(kRsSearchAllFailed, base, client.ResultString());
    // A script can have warnings raised as exceptions. The call then returns non-zero with the
    // exception set, and the empty reference passes it on in place of the list.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, why.c_str(), 1) != 0) return {};
    return Made(PyRef::Steal(PyList_New(0)));
  }
  return document.Take();
}

PyRef ModifyPassword(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"account_dn", "old_password", "new_password", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* account_dn = nullptr;
  const char* old_password = nullptr;
  const char* new_password = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, kModifyPasswordFormat, KeywordList(keywords), &account_dn,
                                   &old_password, &new_password)) {
    return {};
  }
  // The old password goes along with the new one, and the answer is the client's own verdict.
  // ext_modify_user_password is the counterpart that uses the extended operation.
  return BooleanToPy(client.ModifyUserPassword(account_dn, old_password, new_password));
}

PyRef ExtModifyUserPassword(PyLdapClientRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"account_dn", "old_password", "new_password", nullptr};
  LdapCheckMember& client = Changing(record);
  const char* account_dn = nullptr;
  const char* old_password = nullptr;
  const char* new_password = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, kExtModifyPasswordFormat, KeywordList(keywords), &account_dn,
                                   &old_password, &new_password)) {
    return {};
  }
  // An empty new password lets the server choose one that this method
  // cannot hand back: the account would be left with a password nobody
  // knows.
  if (*new_password == '\0') throw EInvalidArgument(std::string(kRsEmptyNewPassword));
  std::string answer = client.ExtModifyUserPassword(account_dn, old_password, new_password);
  // The client hands back the password now in force, so the change counts only if that is the one
  // asked for. The comparison has to be made before the next line clears the text, which is a copy
  // of a secret and must not outlive the call.
  const bool changed = answer == new_password;
  WipeSecret(answer);
  return BooleanToPy(changed);
}

// --- the table -------------------------------------------------------------------------

template <auto Body>
PyMethodDef Method(const char* name) {
  // The guard is left at its default here, in contrast to BareMethod. Both doc and format come
  // from the table, so `name` must be the same there, in the body's own lookup and in the list
  // below.
  return KeywordsMethod<Body>(name, Texts(name).doc);
}

std::string ClientTypeDoc() {
  // The lines on the attributes repeat the doc texts of the properties in BuildPyLdapClientType,
  // so a change to one of them belongs in both places.
  return "implementation of LDAP client version 2 and 3 - will default setup a TLS connection on the OS-designed "
         "LDAP server - Authentication will use Username/Password properties - is not thread-safe, but you can call "
         "Lock/UnLock to share the connection\n\n"
         "        Attributes:\n"
         "            tls_context (TNetTlsContext): optional advanced options for FullTls = true\n"
         "            search_scope (TLdapSearchScope): the search scope used in search command\n"
         "            search_aliases (TLdapSearchAliases): how to handle aliases in search command\n"
         "            search_size_limit (int): result size limit in search command (bytes) - 0 means without size "
         "limit\n"
         "            search_time_limit (int): search time limit in search command (seconds) - 0 means without time "
         "limit\n"
         "            search_page_size (int): number of results to return per search request - 0 means no paging\n"
         "                Note:\n"
         "                    if you expect a single result row, settting 1 won't necessary\n"
         "                    reduce the data stream, because it would include an additional block with\n"
         "                    a SearchCookie, and is likely to use more server resource for paging\n"
         "            search_cookie (str): cookie returned by paged search results - use an empty string for the first "
         "search request\n"
         "            version (int): the version of LDAP protocol used - default value is 3\n\n\n    ";
}

}  // namespace

// Puts the type together from its doc, properties, methods and hooks. It runs before any instance
// exists, and a method name missing from the text table raises here.
PyTypeObject* BuildPyLdapClientType() {
  NativeTypeDef type_def;
  type_def.name = PyLdapTypeName(kClientTypeName);
  type_def.doc = ClientTypeDoc();
  // tls_context is given a getter alone: the context cannot be exchanged by assignment, though the
  // fields of the object it returns can be set. The others have a setter that writes into the
  // client at once.
  type_def.properties = {
      Property<TlsContextView>("tls_context", " optional advanced options for FullTls = true"),
      Property<SearchScope, SetSearchScope>("search_scope", " the search scope used in search command"),
      Property<SearchAliases, SetSearchAliases>("search_aliases", " how to handle aliases in search command"),
      Property<SearchNumber<&LdapSearchSettings::size_limit>, SetSearchNumber<&LdapSearchSettings::size_limit>>(
          "search_size_limit", " result size limit in search command (bytes) - 0 means without size limit"),
      Property<SearchNumber<&LdapSearchSettings::time_limit>, SetSearchNumber<&LdapSearchSettings::time_limit>>(
          "search_time_limit", " search time limit in search command (seconds) - 0 means without time limit"),
      Property<SearchNumber<&LdapSearchSettings::page_size>, SetSearchNumber<&LdapSearchSettings::page_size>>(
          "search_page_size",
          " number of results to return per search request - 0 means no paging\n"
          "                Note:\n"
          "                    if you expect a single result row, settting 1 won't necessary\n"
          "                    reduce the data stream, because it would include an additional block with\n"
          "                    a SearchCookie, and is likely to use more server resource for paging"),
      Property<SearchCookie, SetSearchCookie>(
          "search_cookie", " cookie returned by paged search results - use an empty string for the first search request"),
      Property<Version, SetVersion>("version", " the version of LDAP protocol used - default value is 3\n\n"),
  };
  // The flag `true` marks the methods without arguments that may replace the search results. A new
  // method that can cause a search must carry it or call Changing in its body; otherwise an entry
  // handed out earlier would go on reading results that are gone.
  type_def.methods = {
      Method<Del>("__del__"),
      Method<Connect>("connect"),
      NoArgumentsMethod<"root_dn", RootDn, true>(),
      Method<DefaultDn>("default_dn"),
      NoArgumentsMethod<"config_dn", ConfigDn, true>(),
      NoArgumentsMethod<"netbios_dn", NetbiosDn, true>(),
      NoArgumentsMethod<"mechanisms", Mechanisms, true>(),
      Method<Supports>("supports"),
      Method<WellKnownObject>("well_known_object"),
      NoArgumentsMethod<"bind", Bind, true>(),
      Method<BindSaslDigestMethod>("bind_sasl_digest"),
      Method<BindSaslKerberosMethod>("bind_sasl_kerberos"),
      NoArgumentsMethod<"close", Close>(),
      Method<Search>("search"),
      Method<SearchFirst>("search_first"),
      Method<SearchObjectFromAttributes>("search_object_from_attributes"),
      Method<SearchObject>("search_object"),
      Method<AddMethod>("add"),
      Method<AddComputerMethod>("add_computer"),
      Method<Modify>("modify"),
      Method<ModifyDn>("modify_dn"),
      Method<Delete>("delete"),
      Method<Compare>("compare"),
      Method<Extended>("extended"),
      Method<GetNames<false>>("get_groups"),
      Method<GetNames<true>>("get_users"),
      Method<GetGroupInfoMethod>("get_group_info"),
      Method<GetGroupDnMethod>("get_group_dn"),
      Method<GetGroupPrimaryIdMethod>("get_group_primary_id"),
      Method<GetUserInfoMethod>("get_user_info"),
      Method<GetUserDnMethod>("get_user_dn"),
      Method<GetIsMemberOfGroup>("get_is_member_of_group"),
      Method<GetIsMemberOfGroups>("get_is_member_of_groups"),
      Method<Connected>("connected"),
      Method<NewTlsContext>("new_tls_context"),
      NoArgumentsMethod<"transmission", Transmission>(),
      NoArgumentsMethod<"bound", Bound>(),
      NoArgumentsMethod<"seq", Seq>(),
      Method<SearchResult>("search_result"),
      NoArgumentsMethod<"referals", Referals>(),
      Method<SettingsView>("settings"),
      NoArgumentsMethod<"result_code", ResultCode>(),
      NoArgumentsMethod<"result_string", ResultString>(),
      BareMethod<GetAuthorizedUserGroups>("get_authorized_user_groups", kAuthorizedGroupsFormat),
      BareMethod<SearchAll>("search_all", kSearchAllFormat),
      BareMethod<ModifyPassword>("modify_password", kModifyPasswordFormat),
      BareMethod<ExtModifyUserPassword>("ext_modify_user_password", kExtModifyPasswordFormat),
  };
  type_def.repr = ReprHook<ClientRepr>();
  // __init__ uses PlainGuard like the four bare methods, so its failures carry their message as it
  // is thrown.
  type_def.init = InitHook<ClientInit, PlainGuard>();
  // The definition is moved from, so it must be complete by now and cannot be used afterwards.
  return BuildNativeType<PyLdapClientRecord>(std::move(type_def));
}

}  // namespace kavo
