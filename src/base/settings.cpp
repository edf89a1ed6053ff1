/*
 * Fills the agent's settings from built-in defaults and an ini file, writes changed values back,
 * and turns them into JSON for display. A load starts with SetDefaults, then reads "global" and,
 * if asked for, a named section over it, so later steps see and refine what earlier ones stored.
 * The peer-cache part is a separate shared object whose JSON form is driven by one property table,
 * used by ToJson for output and by LoadFromJson for lookup and conversion. The process-wide
 * instance sits behind a mutex that covers only its pointer; the fields themselves are read and
 * written without it.
 */
#include "base/settings.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

#include "base/files.h"
#include "base/ini_file.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/format.h"
#include "platform/http.h"
#include "platform/load_once.h"
#include "platform/log_file.h"
#include "platform/uri.h"
#include "resources/settings_messages.h"

namespace kavo {

namespace {

// ---------------------------------------------------------------------------
// Peer-cache property table

constexpr std::array<std::string_view, 11> kPeerCacheOptionNames = {
    "pcoCacheTempSubFolders", "pcoCacheTempNoCheckSize", "pcoUseFirstResponse", "pcoTryLastPeer",
    "pcoTryAllPeers",         "pcoBroadcastNotAlone",    "pcoNoServer",         "pcoNoBanIP",
    "pcoSelfSignedHttps",     "pcoVerboseLog",           "pcoHttpDirect"};
// The position of a name is its bit number, so the order must match PeerCacheInterfaceFilter:
// "mafIgnoreGateway" has index 3 and stands for the value 8. The option names above follow
// PeerCacheOption in the same way.
constexpr std::array<std::string_view, 6> kInterfaceFilterNames = {
    "mafEthernetOnly",  "mafLocalOnly",  "mafRequireBroadcast",
    "mafIgnoreGateway", "mafIgnoreKind", "mafIgnoreSpeed"};

using IntMember = int32_t PeerCacheSettings::*;
using Int64Member = int64_t PeerCacheSettings::*;
using TextMember = std::string PeerCacheSettings::*;
// Pairs a bit-set member with the names of its bits. The span does not own the names; it points at
// the constexpr arrays above, which live as long as the program.
struct SetMember {
  uint32_t PeerCacheSettings::*member;
  std::span<const std::string_view> names;
};

// The alternative held by the variant selects the conversion: LoadFromJson applies an int32 range
// check, an int64 range check, a string check or the set parser accordingly.
struct Property {
  std::string_view name;
  std::variant<IntMember, Int64Member, TextMember, SetMember> member;
};

// The array size must equal the number of entries. With fewer entries than the size, the rest
// would be filled with an empty name and a null member pointer, which ToJson would then
// dereference. FindProperty hands out pointers into this table; they stay valid because it is
// static and const.
const std::array<Property, 19>& PeerCacheProperties() {
  static const std::array<Property, 19> properties = {{
      {"Port", &PeerCacheSettings::port},
      {"Options", SetMember{&PeerCacheSettings::options, kPeerCacheOptionNames}},
      {"InterfaceName", &PeerCacheSettings::interface_name},
      {"InterfaceFilter", SetMember{&PeerCacheSettings::interface_filter, kInterfaceFilterNames}},
      {"LimitMBPerSec", &PeerCacheSettings::limit_mb_per_sec},
      {"LimitClientCount", &PeerCacheSettings::limit_client_count},
      {"RejectInstablePeersMin", &PeerCacheSettings::reject_instable_peers_min},
      {"BroadcastTimeoutMS", &PeerCacheSettings::broadcast_timeout_ms},
      {"BroadcastMaxResponses", &PeerCacheSettings::broadcast_max_responses},
      {"BroadCastDirectMinBytes", &PeerCacheSettings::broadcast_direct_min_bytes},
      {"TryAllPeersCount", &PeerCacheSettings::try_all_peers_count},
      {"HttpTimeoutMS", &PeerCacheSettings::http_timeout_ms},
      {"CacheTempPath", &PeerCacheSettings::cache_temp_path},
      {"CacheTempMinBytes", &PeerCacheSettings::cache_temp_min_bytes},
      {"CacheTempMaxMB", &PeerCacheSettings::cache_temp_max_mb},
      {"CacheTempMaxMin", &PeerCacheSettings::cache_temp_max_min},
      {"CachePermPath", &PeerCacheSettings::cache_perm_path},
      {"CachePermMinBytes", &PeerCacheSettings::cache_perm_min_bytes},
      {"Uuid", &PeerCacheSettings::uuid},
  }};
  return properties;
}

// Walks the names, not the bits, so a bit without a name is left out. Options 24 (8 + 16) becomes
// ["pcoTryLastPeer", "pcoTryAllPeers"], and 0 becomes an empty array.
Json SetToJson(uint32_t bits, std::span<const std::string_view> names) {
  Json items = Json::array();
  for (size_t i = 0; i < names.size(); ++i)
    if ((bits & (1u << i)) != 0) items.push_back(names[i]);
  return items;
}

// Accepts JSON integers only; a number such as 1.0 is a float and is refused. The unsigned case is
// tested against `high` alone, which is enough as long as `low` is not above zero, as with the
// callers here.
bool JsonToInt64(const Json& value, int64_t low, int64_t high, int64_t& out) {
  // Has to come before the signed test, because is_number_integer is true for unsigned values too.
  // A value above the int64 maximum would otherwise be converted before its range was checked.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(high)) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (!value.is_number_integer()) return false;
  // `out` is written before the range test, so it may hold a refused value when the result is
  // false. Callers must look at it only after a true result.
  out = value.get<int64_t>();
  return out >= low && out <= high;
}

// Takes a set as its integer value or as an array of names, and writes `out` only on success. The
// array gives the complete new set and is not merged with the old one: ["pcoHttpDirect"] yields
// 1024 whatever was set before, and an empty array yields 0.
bool JsonToSet(const Json& value, std::span<const std::string_view> names, uint32_t& out) {
  // A mask with one bit for each name: 11 option names give 2047, 6 filter names give 63. The
  // shift needs fewer than 32 names.
  const uint32_t all = (1u << names.size()) - 1;
  int64_t number = 0;
  // An integer outside 0..all is not a set; it falls through to the array test below and is
  // refused there.
  if (JsonToInt64(value, 0, all, number)) {
    out = static_cast<uint32_t>(number);
    return true;
  }
  if (!value.is_array()) return false;
  uint32_t bits = 0;
  for (const Json& item : value) {
    if (!item.is_string()) return false;
    // One unknown name refuses the whole array. A name given twice does no harm, since its bit is
    // merely set again.
    const int index = StrIndex(item.get<std::string>(), TextList(names), false);
    if (index < 0) return false;
    bits |= 1u << index;
  }
  out = bits;
  return true;
}

// A linear search through the small table that ignores case. The result is null for an unknown
// name and must be checked before use.
const Property* FindProperty(std::string_view name) {
  for (const Property& p : PeerCacheProperties())
    if (StrCompare(p.name, name, false) == 0) return &p;
  return nullptr;
}

// ---------------------------------------------------------------------------

// A thread of a script without the interpreter's lock (a call to the local
// service) may hold it when another forks.
constinit ForkSafeMutex g_instance_mutex;
// The mutex covers this pointer, not the object behind it: Instance returns a reference that is
// used after the lock is released.
std::unique_ptr<KavoSettings> g_instance;

// A key that is present replaces the whole list and adds nothing to it; a missing key leaves the
// list from the defaults or from "global" as it was.
void ReadList(const ZuvIniFile& ini, std::string_view section, std::string_view key,
              StringArray& field) {
  if (ini.ValueExists(section, key)) field = StrTokens(ini.ReadString(section, key, ""), ",");
}

// Tests for the key itself, so a key with an empty value clears the field, while a missing key
// keeps the earlier text.
void ReadTextIfPresent(const ZuvIniFile& ini, std::string_view section, std::string_view key,
                       std::string& field) {
  if (ini.ValueExists(section, key)) field = ini.ReadString(section, key, "");
}

}  // namespace

// ---------------------------------------------------------------------------
// PeerCacheSettings

Json PeerCacheSettings::ToJson(bool skip_defaults) const {
  // The yardstick is the struct's own member initializers, not the values
  // KavoSettings::SetDefaults assigns. After SetDefaults the port is 8099 against an initial 8008,
  // so "Port" appears even with `skip_defaults`.
  static const PeerCacheSettings initial;
  Json doc = Json::object();
  for (const Property& p : PeerCacheProperties()) {
    // The visitor is compiled once for each kind of member pointer. Sets need their own branch
    // because a plain assignment would show them as a bare number.
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, SetMember>) {
            if (!skip_defaults || this->*m.member != initial.*m.member)
              doc[std::string(p.name)] = SetToJson(this->*m.member, m.names);
          } else {
            if (!skip_defaults || this->*m != initial.*m) doc[std::string(p.name)] = this->*m;
          }
        },
        p.member);
  }
  return doc;
}

// Works on a copy of the current settings and moves it back at the end, so properties the text
// does not name keep their present values and "{}" succeeds without changing anything. Names are
// looked up without regard to case: "Port" and "port" in one object are two JSON members that set
// the same property, and the one visited last wins.
bool PeerCacheSettings::LoadFromJson(std::string_view json_text, std::string* error) {
  // Returns false so that each refusal can be a single return statement; the reason is dropped
  // when the caller passed no `error`.
  auto fail = [error](std::string why) {
    if (error != nullptr) *error = std::move(why);
    return false;
  };
  const std::optional<Json> doc = JsonTryParse(json_text);
  if (!doc) return fail("not valid JSON");
  if (!doc->is_object()) return fail("not a JSON object");
  // Every member is checked before any is applied: a refused text leaves
  // the settings as they were.
  PeerCacheSettings result = *this;
  for (const auto& item : doc->items()) {
    // Named references rather than a structured binding: clang 14 cannot
    // capture a binding in the lambda below.
    const std::string& name = item.key();
    const Json& value = item.value();
    const Property* p = FindProperty(name);
    if (p == nullptr) return fail(FormatUtf8("unknown property \"%\"", name));
    // The visitor writes into `result`, never into *this, so a member that fails after others have
    // passed leaves the settings untouched.
    const bool ok = std::visit(
        [&](const auto& m) -> bool {
          using M = std::decay_t<decltype(m)>;
          int64_t number = 0;
          if constexpr (std::is_same_v<M, SetMember>) {
            return JsonToSet(value, m.names, result.*m.member);
          } else if constexpr (std::is_same_v<M, TextMember>) {
            if (!value.is_string()) return false;
            result.*m = value.template get<std::string>();
            return true;
          } else if constexpr (std::is_same_v<M, IntMember>) {
            // The range is checked in 64 bits before the narrowing cast: 2147483648 is refused
            // rather than wrapped to a negative number.
            if (!JsonToInt64(value, std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max(), number))
              return false;
            result.*m = static_cast<int32_t>(number);
            return true;
          } else {
            // The bounds are the full int64 range, so what is refused here is a non-integer or an
            // unsigned value above the int64 maximum.
            if (!JsonToInt64(value, std::numeric_limits<int64_t>::min(),
                             std::numeric_limits<int64_t>::max(), number))
              return false;
            result.*m = number;
            return true;
          }
        },
        p->member);
    // Reports the table's spelling of the name, which may differ in case from what the text used;
    // the unknown-property message above can only quote the text.
    if (!ok) return fail(FormatUtf8("bad value for property \"%\"", p->name));
  }
  *this = std::move(result);
  return true;
}

// ---------------------------------------------------------------------------
// KavoSettings

KavoSettings::KavoSettings() { SetDefaults(); }

// The first block is the usual path once the instance exists. Its lock ends with the block, so the
// mutex is not held while the constructor runs or when it is taken again below. The returned
// reference stays valid until ResetInstanceForTests.
KavoSettings& KavoSettings::Instance() {
  {
    std::lock_guard lock(g_instance_mutex);
    if (g_instance) return *g_instance;
  }
  // Made outside the lock, which is then held only for steps in memory
  // (ForkSafeMutex): the defaults read the base folder under locks of
  // their own. Two threads may both make one; the first kept wins.
  auto made = std::make_unique<KavoSettings>();
  std::lock_guard lock(g_instance_mutex);
  // Tests again because another thread may have stored its object since the first look. The
  // loser's object is destroyed on return, after the lock is released, because `made` was declared
  // before `lock`.
  if (!g_instance) g_instance = std::move(made);
  return *g_instance;
}

// Overwrites the fields that have a built-in default, including those a file had set, so a load
// has to follow if the file's values are still wanted. Does not create an instance when there is
// none.
void KavoSettings::ReapplyInstanceDefaults() {
  // The lock guards the pointer only, as for every reader of the
  // instance: the defaults are read without it.
  KavoSettings* instance = nullptr;
  {
    std::lock_guard lock(g_instance_mutex);
    instance = g_instance.get();
  }
  if (instance) instance->SetDefaults();
}

// References obtained earlier from Instance dangle after this call.
void KavoSettings::ResetInstanceForTests() {
  std::lock_guard lock(g_instance_mutex);
  g_instance.reset();
}

// Also runs at the start of each load, so what a previous load left in these fields does not leak
// into the next. The file name and section are kept. The peer-cache object is changed in place,
// which any other holder of it sees; its members not assigned below, such as http_timeout_ms or
// limit_client_count, keep their current values.
void KavoSettings::SetDefaults() {
  const std::string base = KavoBaseDir();
  conf_d_dir = MakePath({base, "conf.d"});
  public_certs_dir = MakePath({base, "ssl"});
  public_dir = MakePath({base, "public"});
  private_dir = MakePath({base, "private"});
  // Has to follow private_dir, whose new value it uses. It is a finished path from here on: an ini
  // file that sets only private_dir does not move it.
  packages_cache_dir = MakePath({private_dir, "cache"});

  kavoservice_port = 8088;
  kavoservice_timeout = 10;
  kavoservice_poll_timeout = 50;
  kavoservice_keep_alive_ms = 60000;
  http_keep_alive_ms = 2000;
  // A default-constructed object supplies the numbers, so the HTTP layer's own defaults are the
  // single source and are not repeated here.
  const HttpTransferLimits transfer_limits;
  http_low_speed_limit = static_cast<int32_t>(transfer_limits.low_speed_bytes_per_second);
  http_low_speed_time_ms = static_cast<int32_t>(transfer_limits.low_speed_window_ms);
  http_small_answer_timeout_ms = static_cast<int32_t>(transfer_limits.small_answer_timeout_ms);

  maturities = {"PROD"};
  // One entry even when the language is unknown: an empty locale accepts
  // packages of every language.
  locales = {FallbackLanguage()};
  packages_whitelist.clear();
  packages_blacklist.clear();
  custom_tags.clear();
  default_maturity = "PROD";
  uninstall_allowed = true;
  disable_tls = false;
  default_sources_root = MakePath({UserHomeDir(), "kavodev"});

  dorv_url = kDefaultDorvUrl;
  store_packages_list_url = kDefaultStorePackagesListUrl;
  releases_url = kDefaultReleasesUrl;
  released_agents_url = kDefaultReleasedAgentsUrl;

  // Marks the settings as not taken from any file; ReadSection sets the real time at its end.
  config_file_date_ = 0;
  service_auth_type = "filetoken";
  peercache_enable = false;
  peercache_server_enable = true;
  peercache_secret = kDefaultPeercacheSecret;
  loglevel_peercache.clear();

  PeerCacheSettings& peer = GetPeercacheSettings();
  peer.port = 8099;
  peer.interface_name.clear();
  peer.broadcast_max_responses = 100;
  peer.broadcast_timeout_ms = 200;
  peer.cache_temp_max_mb = 10000;
  peer.cache_temp_max_min = 11520;
  peer.limit_mb_per_sec = 30;
  // Cleared first because AddOption only sets bits. A kNoServer bit left by an earlier load would
  // otherwise survive. The loop below then gives 8 + 16 + 128 + 256 + 512 + 1024 = 1944.
  peer.options = 0;
  for (PeerCacheOption o : {PeerCacheOption::kTryLastPeer, PeerCacheOption::kTryAllPeers,
                            PeerCacheOption::kNoBanIP, PeerCacheOption::kSelfSignedHttps,
                            PeerCacheOption::kVerboseLog, PeerCacheOption::kHttpDirect})
    peer.AddOption(o);
}

// For a named section the function calls itself once with "global", which ends the recursion, and
// then reads the named section over the result. The inner call sets the defaults again, which
// changes nothing at that point. The comparison is exact, so "Global" counts as a named section.
void KavoSettings::LoadFromIni(const std::string& file_name, std::string_view section) {
  SetDefaults();
  // Resolved before the recursive call, so both sections come from the same file even when the
  // caller passed an empty name.
  config_file_name_ = file_name.empty() ? KavoIniFilename() : file_name;
  // A named section refines "global": read "global" completely first.
  if (section != "global") LoadFromIni(config_file_name_, "global");
  // Must come last: its values win over "global", and it leaves section_ naming the requested
  // section, which is where SaveToIni writes.
  ReadSection(config_file_name_, section);
}

// Reads one section over the fields as they stand. Where a field's current value is passed as the
// fallback, a missing key keeps what the defaults or "global" gave. Some steps use the results of
// earlier ones, so the order matters for repo_url, the peer-cache keys and the cache paths.
void KavoSettings::ReadSection(const std::string& file_name, std::string_view section) {
  // Remembered for SaveToIni, which takes an empty section as a sign that nothing was ever loaded.
  section_ = section;
  const ZuvIniFile ini(file_name);

  kavoservice_port = ini.ReadInteger(section, "kavoservice_port", kavoservice_port);
  kavoservice_timeout = ini.ReadInteger(section, "kavoservice_timeout", kavoservice_timeout);
  kavoservice_poll_timeout =
      ini.ReadInteger(section, "kavoservice_poll_timeout", kavoservice_poll_timeout);
  kavoservice_keep_alive_ms =
      ini.ReadInteger(section, "kavoservice_keep_alive_ms", kavoservice_keep_alive_ms);
  http_keep_alive_ms = ini.ReadInteger(section, "http_keep_alive_ms", http_keep_alive_ms);
  http_low_speed_limit = ini.ReadInteger(section, "http_low_speed_limit", http_low_speed_limit);
  http_low_speed_time_ms = ini.ReadInteger(section, "http_low_speed_time_ms", http_low_speed_time_ms);
  http_small_answer_timeout_ms =
      ini.ReadInteger(section, "http_small_answer_timeout_ms", http_small_answer_timeout_ms);

  // Read before kavo_server, because the block below derives a repository only while this is still
  // empty.
  ReadTextIfPresent(ini, section, "repo_url", repo_url);
  if (ini.ValueExists(section, "kavo_server")) {
    kavo_server = ini.ReadString(section, "kavo_server", "");
    // Without a repository of its own, the server's "kavo" path serves as
    // the main repository; a server URL that already ends there is left
    // alone.
    if (repo_url.empty() && !kavo_server.empty()) {
      // The parsed path is compared without a leading slash. A server URL with no path gets "kavo"
      // appended to form repo_url; a URL that cannot be parsed leaves repo_url empty.
      const std::optional<Uri> uri = ParseUri(kavo_server);
      if (uri && uri->path != "kavo") repo_url = MakeUrlPath({kavo_server, "kavo"});
    }
  }
  ReadTextIfPresent(ini, section, "verify_cert", verify_cert);

  http_proxy = ini.ReadString(section, "http_proxy", "");
  use_http_proxy_for_repo = ini.ReadBool(section, "use_http_proxy_for_repo", false);
  use_http_proxy_for_server = ini.ReadBool(section, "use_http_proxy_for_server", false);
  use_hostpackages = ini.ReadBool(section, "use_hostpackages", use_hostpackages);

  ReadList(ini, section, "locales", locales);
  ReadList(ini, section, "maturities", maturities);
  // Has to follow ReadList, which replaces the whole list: a file that gives only "DEV" ends up
  // with "DEV" and "PROD".
  if (!StrIsOneOf("PROD", maturities, true)) maturities.push_back("PROD");
  ReadList(ini, section, "packages_blacklist", packages_blacklist);
  ReadList(ini, section, "packages_whitelist", packages_whitelist);
  ReadList(ini, section, "custom_tags", custom_tags);

  default_package_prefix = ini.ReadString(section, "default_package_prefix", "");
  default_sources_root = ini.ReadString(section, "default_sources_root", default_sources_root);
  editor_for_packages = ini.ReadString(section, "editor_for_packages", "");
  personal_certificate_path =
      ini.ReadString(section, "personal_certificate_path", personal_certificate_path);
  default_ca_key_path = ini.ReadString(section, "default_ca_key_path", "");
  default_ca_cert_path = ini.ReadString(section, "default_ca_cert_path", "");

  client_certificate = ini.ReadString(section, "client_certificate", client_certificate);
  client_private_key = ini.ReadString(section, "client_private_key", client_private_key);
  public_certs_dir = ini.ReadString(section, "public_certs_dir", public_certs_dir);
  public_dir = ini.ReadString(section, "public_dir", public_dir);
  private_dir = ini.ReadString(section, "private_dir", private_dir);
  packages_cache_dir = ini.ReadString(section, "packages_cache_dir", packages_cache_dir);
  default_maturity = ini.ReadString(section, "default_maturity", default_maturity);
  // The key may be present with an empty value, which would otherwise replace the default.
  if (default_maturity.empty()) default_maturity = "PROD";

  uninstall_allowed = ini.ReadBool(section, "uninstall_allowed", uninstall_allowed);
  disable_tls = ini.ReadBool(section, "disable_tls", disable_tls);
  use_fqdn_as_uuid = ini.ReadBool(section, "use_fqdn_as_uuid", use_fqdn_as_uuid);
  use_kerberos = ini.ReadBool(section, "use_kerberos", use_kerberos);

  store_packages_list_url =
      ini.ReadString(section, "store_packages_list_url", store_packages_list_url);
  dorv_url = ini.ReadString(section, "dorv_url", dorv_url);
  service_auth_type = ini.ReadString(section, "service_auth_type", service_auth_type);

  peercache_enable = ini.ReadBool(section, "peercache_enable", peercache_enable);
  PeerCacheSettings& peer = GetPeercacheSettings();
  // A refused text is logged and the load goes on with the peer-cache values as they were. The
  // JSON is applied before the single peercache_ keys below, so those win: with "Port" 9000 in the
  // JSON and peercache_port 9100, the port is 9100.
  if (ini.ValueExists(section, "peercache_settings") &&
      !peer.LoadFromJson(ini.ReadString(section, "peercache_settings", "")))
    KAVO_LOG(kError, kLogBadPeercacheSettings);
  peercache_server_enable =
      ini.ReadBool(section, "peercache_server_enable", peercache_server_enable);
  // Done after the JSON, whose "Options" would replace the whole set and lose the bit. Added to
  // the default options it turns 1944 into 2008.
  if (!peercache_server_enable) peer.AddOption(PeerCacheOption::kNoServer);
  peercache_secret = ini.ReadString(section, "peercache_secret", peercache_secret);
  loglevel_peercache = ini.ReadString(section, "loglevel_peercache", loglevel_peercache);
  peer.interface_name = ini.ReadString(section, "peercache_interface_name", peer.interface_name);
  peer.port = ini.ReadInteger(section, "peercache_port", peer.port);
  peer.broadcast_timeout_ms =
      ini.ReadInteger(section, "peercache_broadcast_timeout_ms", peer.broadcast_timeout_ms);
  peer.cache_temp_max_mb =
      ini.ReadInteger(section, "peercache_cache_temp_max_mb", peer.cache_temp_max_mb);
  peer.cache_temp_max_min =
      ini.ReadInteger(section, "peercache_cache_temp_max_min", peer.cache_temp_max_min);
  peer.limit_mb_per_sec =
      ini.ReadInteger(section, "peercache_limit_mb_per_sec", peer.limit_mb_per_sec);
  peer.reject_instable_peers_min = ini.ReadInteger(section, "peercache_reject_instable_peers_min",
                                                   peer.reject_instable_peers_min);

  // Computed after packages_cache_dir has its final value for this section, and after the JSON, so
  // both paths follow that folder whatever the JSON said.
  peer.cache_perm_path = MakePath({packages_cache_dir, "permanent"});
  peer.cache_temp_path = MakePath({packages_cache_dir, "temp"});

  // The time that ConfigFileChanged compares with later.
  config_file_date_ = FileDateUtc(file_name);
}

// The file name is taken over even when nothing is written, so GetConfigFileName and
// ConfigFileChanged refer to it from now on. The recorded date is not touched: ConfigFileChanged
// goes on comparing with the time of the last load.
void KavoSettings::SaveToIni(const std::string& file_name) {
  config_file_name_ = file_name;
  if (section_.empty()) return;
  ZuvIniFile ini(file_name);
  // Built afresh so that defaults derived from folders match the base folder of this moment. Its
  // constructor runs SetDefaults, so the peer-cache values are compared with those defaults (port
  // 8099) and not with the struct's initializers (8008).
  const KavoSettings reference;
  const std::string_view s = section_;
  // The three helpers fix the file and section, leaving key, value and default to each call. They
  // hold references to locals and must not outlive this function.
  auto write_int = [&](std::string_view key, int32_t value, int32_t def) {
    IniWriteIntegerIfChanged(ini, s, key, value, def);
  };
  auto write_text = [&](std::string_view key, const std::string& value, const std::string& def) {
    IniWriteStringIfChanged(ini, s, key, value, def);
  };
  auto write_bool = [&](std::string_view key, bool value, bool def) {
    IniWriteBoolIfChanged(ini, s, key, value, def);
  };
  const PeerCacheSettings& peer = GetPeercacheSettings();
  // Reads the pointer directly because `reference` is const and GetPeercacheSettings is not. It
  // cannot be null here: the constructor's SetDefaults has already created the object.
  const PeerCacheSettings& ref_peer = *reference.peercache_settings_;

  // The key strings must stay the same as those in ReadSection, or a saved value would not be
  // found by the next load.
  write_int("kavoservice_port", kavoservice_port, reference.kavoservice_port);
  write_int("kavoservice_timeout", kavoservice_timeout, reference.kavoservice_timeout);
  write_int("kavoservice_poll_timeout", kavoservice_poll_timeout,
            reference.kavoservice_poll_timeout);
  write_int("kavoservice_keep_alive_ms", kavoservice_keep_alive_ms,
            reference.kavoservice_keep_alive_ms);
  write_int("http_keep_alive_ms", http_keep_alive_ms, reference.http_keep_alive_ms);
  write_text("http_proxy", http_proxy, reference.http_proxy);
  write_bool("use_http_proxy_for_repo", use_http_proxy_for_repo, reference.use_http_proxy_for_repo);
  write_bool("use_http_proxy_for_server", use_http_proxy_for_server,
             reference.use_http_proxy_for_server);
  write_text("default_package_prefix", default_package_prefix, reference.default_package_prefix);
  write_text("default_sources_root", default_sources_root, reference.default_sources_root);
  write_text("editor_for_packages", editor_for_packages, reference.editor_for_packages);
  write_text("personal_certificate_path", personal_certificate_path,
             reference.personal_certificate_path);
  write_text("default_ca_key_path", default_ca_key_path, reference.default_ca_key_path);
  write_text("default_ca_cert_path", default_ca_cert_path, reference.default_ca_cert_path);
  write_text("client_certificate", client_certificate, reference.client_certificate);
  write_text("client_private_key", client_private_key, reference.client_private_key);
  write_text("public_certs_dir", public_certs_dir, reference.public_certs_dir);
  write_text("public_dir", public_dir, reference.public_dir);
  write_text("private_dir", private_dir, reference.private_dir);
  write_text("packages_cache_dir", packages_cache_dir, reference.packages_cache_dir);
  write_text("default_maturity", default_maturity, reference.default_maturity);
  write_bool("uninstall_allowed", uninstall_allowed, reference.uninstall_allowed);
  write_bool("disable_tls", disable_tls, reference.disable_tls);
  write_bool("use_fqdn_as_uuid", use_fqdn_as_uuid, reference.use_fqdn_as_uuid);
  write_bool("use_kerberos", use_kerberos, reference.use_kerberos);
  write_text("dorv_url", dorv_url, reference.dorv_url);
  write_text("store_packages_list_url", store_packages_list_url, reference.store_packages_list_url);
  write_text("service_auth_type", service_auth_type, reference.service_auth_type);
  write_bool("peercache_enable", peercache_enable, reference.peercache_enable);
  write_text("peercache_secret", peercache_secret, reference.peercache_secret);
  write_text("loglevel_peercache", loglevel_peercache, reference.loglevel_peercache);
  // The kNoServer option is not saved as such; the next load sets it again from this flag.
  write_bool("peercache_server_enable", peercache_server_enable, reference.peercache_server_enable);
  // These values come from the peer-cache object but are stored as single keys of the section, the
  // form in which ReadSection reads them after the JSON.
  write_text("peercache_interface_name", peer.interface_name, ref_peer.interface_name);
  write_int("peercache_port", peer.port, ref_peer.port);
  write_int("peercache_broadcast_timeout_ms", peer.broadcast_timeout_ms,
            ref_peer.broadcast_timeout_ms);
  write_int("peercache_cache_temp_max_mb", peer.cache_temp_max_mb, ref_peer.cache_temp_max_mb);
  write_int("peercache_cache_temp_max_min", peer.cache_temp_max_min, ref_peer.cache_temp_max_min);
  write_int("peercache_reject_instable_peers_min", peer.reject_instable_peers_min,
            ref_peer.reject_instable_peers_min);
  write_int("peercache_limit_mb_per_sec", peer.limit_mb_per_sec, ref_peer.limit_mb_per_sec);
}

// The member names are an output format of their own and differ from the ini keys, so renaming a
// field must not change them. The peer-cache secret, repo_url, kavo_server and verify_cert are not
// among the members.
Json KavoSettings::ToDocVariant() const {
  Json doc = Json::object();
  doc["KavoservicePort"] = kavoservice_port;
  doc["KavoserviceTimeout"] = kavoservice_timeout;
  doc["KavoservicePollTimeout"] = kavoservice_poll_timeout;
  doc["KavoserviceKeepAliveMS"] = kavoservice_keep_alive_ms;
  doc["HttpKeepAliveMS"] = http_keep_alive_ms;
  doc["HttpProxy"] = http_proxy;
  doc["UseProxyForRepo"] = use_http_proxy_for_repo;
  doc["UseProxyForServer"] = use_http_proxy_for_server;
  doc["DefaultPackagePrefix"] = default_package_prefix;
  doc["DefaultMaturity"] = default_maturity;
  doc["DefaultSourcesRoot"] = default_sources_root;
  doc["public_certs_dir"] = public_certs_dir;
  doc["PublicDir"] = public_dir;
  doc["PrivateDir"] = private_dir;
  doc["PackagesCacheDir"] = packages_cache_dir;
  doc["KavoPersonalCertificatePath"] = personal_certificate_path;
  doc["KavoClientCertFilename"] = client_certificate;
  doc["KavoClientKeyFilename"] = client_private_key;
  doc["KavoCAKeyFilename"] = default_ca_key_path;
  doc["KavoCACertFilename"] = default_ca_cert_path;
  doc["EditorForPackages"] = editor_for_packages;
  doc["DorvURL"] = dorv_url;
  doc["StorePackagesUrl"] = store_packages_list_url;
  doc["ServiceAuthType"] = service_auth_type;
  // The trailing blank is part of the name users and scripts know.
  doc["ReleasesUrl "] = releases_url;
  doc["ReleasedAgentsUrl"] = released_agents_url;
  doc["UseKerberos"] = use_kerberos;
  doc["UseFQDNAsUUID"] = use_fqdn_as_uuid;
  doc["UninstallAllowed"] = uninstall_allowed;
  doc["DisableTLS"] = disable_tls;
  doc["PeercacheEnable"] = peercache_enable;
  doc["PeerCacheServerEnable"] = peercache_server_enable;
  // A const method cannot call GetPeercacheSettings, which may create the object, so a null
  // pointer is handled here. The fresh object equals its initial values throughout and therefore
  // shows as an empty JSON object.
  doc["PeercacheSettings"] =
      peercache_settings_ ? peercache_settings_->ToJson(true) : PeerCacheSettings().ToJson(true);
  return doc;
}

// Existence is tested before the time, so a deleted file does not count as changed. Any difference
// counts, including an older time after a restored copy. A file that was missing at load has the
// date 0 and is reported once it appears.
bool KavoSettings::ConfigFileChanged() const {
  return !config_file_name_.empty() && IsExistingNonFolder(config_file_name_) &&
         FileDateUtc(config_file_name_) != config_file_date_;
}

// An object created here has the struct's initial values; the KavoSettings defaults are added only
// by SetDefaults. The reference can dangle after SetPeercacheSettings replaces the object, so it
// should not be kept across that call.
PeerCacheSettings& KavoSettings::GetPeercacheSettings() {
  if (!peercache_settings_) peercache_settings_ = std::make_shared<PeerCacheSettings>();
  return *peercache_settings_;
}

// Later calls of SetDefaults and of a load write into the shared object, so the other holders see
// those changes. Null is accepted: the next GetPeercacheSettings then makes a new object with port
// 8008, not 8099.
void KavoSettings::SetPeercacheSettings(std::shared_ptr<PeerCacheSettings> settings) {
  peercache_settings_ = std::move(settings);
}

// Looks only at whether a path is set, not at whether the file exists. The path has no built-in
// default, so the answer is false until a load or an assignment sets it.
bool HasPersonalCertificate() {
  return !KavoSettings::Instance().personal_certificate_path.empty();
}

}  // namespace kavo
