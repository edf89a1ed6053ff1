#pragma once
// The agent settings: the configuration of the whole tool as loaded from the
// agent configuration "kavo-get.ini" (section "global", optionally with a
// named section read on top), with built-in defaults for every key.
//
// One process-wide instance (KavoSettings::Instance()) is created with its
// defaults on first use; the front end loads it once per run, before any
// worker thread starts, and everybody else reads its fields. Other
// instances serve as scratch copies (the peer-cache set-up of the Python
// modules, the reference defaults of SaveToIni).
//
// Fields are named after their ini keys. A field that has no built-in
// default (repo_url, kavo_server, verify_cert, the proxy flags, ...) is
// left alone by SetDefaults: loading the same object a second time keeps
// what the first file gave unless the second file has the key.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/conversions.h"
#include "base/string_array.h"
#include "platform/json.h"

namespace kavo {

// ---------------------------------------------------------------------------
// Peer download cache settings: plain data, loaded from and shown as JSON by
// property name. The peer cache itself uses them when it starts.

enum class PeerCacheOption : uint32_t {
  kCacheTempSubFolders = 0,
  kCacheTempNoCheckSize = 1,
  kUseFirstResponse = 2,
  kTryLastPeer = 3,
  kTryAllPeers = 4,
  kBroadcastNotAlone = 5,
  kNoServer = 6,
  kNoBanIP = 7,
  kSelfSignedHttps = 8,
  kVerboseLog = 9,
  kHttpDirect = 10,
};

// Ways of choosing the network interface the peer cache works on.
enum class PeerCacheInterfaceFilter : uint32_t {
  kEthernetOnly = 0,
  kLocalOnly = 1,
  kRequireBroadcast = 2,
  kIgnoreGateway = 3,
  kIgnoreKind = 4,
  kIgnoreSpeed = 5,
};

struct PeerCacheSettings {
  // Values of a new object; a property equal to its initial value is left
  // out of ToJson(true).
  int32_t port = 8008;
  uint32_t options = 0;  // bit set of PeerCacheOption
  std::string interface_name;
  uint32_t interface_filter = 0;  // bit set of PeerCacheInterfaceFilter
  int32_t limit_mb_per_sec = 10;
  int32_t limit_client_count = 32;
  int32_t reject_instable_peers_min = 4;
  int32_t broadcast_timeout_ms = 10;
  int32_t broadcast_max_responses = 24;
  int64_t broadcast_direct_min_bytes = 65536;
  int32_t try_all_peers_count = 10;
  int32_t http_timeout_ms = 500;
  std::string cache_temp_path;
  int64_t cache_temp_min_bytes = 2048;
  int32_t cache_temp_max_mb = 1000;
  int32_t cache_temp_max_min = 60;
  std::string cache_perm_path;
  int64_t cache_perm_min_bytes = 2048;
  std::string uuid;

  bool HasOption(PeerCacheOption option) const {
    return (options & (1u << static_cast<uint32_t>(option))) != 0;
  }
  void AddOption(PeerCacheOption option) { options |= 1u << static_cast<uint32_t>(option); }

  // A JSON object with one member per property, by property name ("Port",
  // "Options", "InterfaceName", ...), in declaration order; bit sets as
  // arrays of option names ("pcoTryLastPeer", ...). With `skip_defaults`
  // the properties still at their initial value are left out.
  Json ToJson(bool skip_defaults) const;
  // Applies a JSON object of properties (names matched without regard to
  // case; a set given as an array of names or as its integer value). All or
  // nothing: on an unknown property, a value of the wrong type or text that
  // is not a JSON object, nothing changes and `error` (when given) says why.
  bool LoadFromJson(std::string_view json_text, std::string* error = nullptr);

  bool operator==(const PeerCacheSettings&) const = default;
};

// ---------------------------------------------------------------------------

// Paths of the maker's online services (their hosts are a deployment choice).
inline constexpr std::string_view kDefaultDorvUrl =
    "https://update.kavo.example/check_update_result_update.json";
inline constexpr std::string_view kDefaultStorePackagesListUrl =
    "https://store.kavo.example/store/packages_list";
inline constexpr std::string_view kDefaultReleasesUrl =
    "https://store.kavo.example/kavo/history_release.json";
// The placeholder is filled by whoever asks for the list.
inline constexpr std::string_view kDefaultReleasedAgentsUrl =
    "https://store.kavo.example/kavo/releases/kavo-{{full_version}}/kavo_agent_list.json";
inline constexpr std::string_view kDefaultPeercacheSecret = "Tr7eKpwQz4NbYcs1HmLd";

class KavoSettings {
 public:
  // Defaults for the base folder known now (KavoBaseDir).
  KavoSettings();
  KavoSettings(const KavoSettings&) = delete;
  KavoSettings& operator=(const KavoSettings&) = delete;

  // The process-wide instance, created with its defaults on the first call
  // (no file is read) and kept until exit.
  static KavoSettings& Instance();
  // Re-applies the defaults of the process-wide instance when it exists
  // (the base folder changed).
  static void ReapplyInstanceDefaults();
  // Test hook: drops the process-wide instance; the next Instance() call
  // makes a new one.
  static void ResetInstanceForTests();

  // Writes every built-in default (see the field comments); fields without
  // one are left as they are.
  void SetDefaults();
  // Defaults, then the keys of `section` of `file_name` (empty: the agent
  // configuration KavoIniFilename). A section other than "global" (exact
  // case) is read on top of a complete load of "global". A missing file
  // reads as empty. Errors of the ini reader propagate.
  void LoadFromIni(const std::string& file_name = {}, std::string_view section = "global");
  // Writes into the section last loaded, key by key, each value that
  // differs from the built-in default or from what the file holds (the
  // IfChanged writers); nothing when the object was never loaded. repo_url,
  // kavo_server, verify_cert, the lists, use_hostpackages and the
  // peer-cache JSON are never written.
  void SaveToIni(const std::string& file_name);
  // The settings as shown to users: 33 members in a fixed order.
  Json ToDocVariant() const;

  const std::string& GetConfigFileName() const { return config_file_name_; }
  // Modification time (UTC) of that file when it was loaded; 0 for a
  // missing file or before any load.
  DateTime GetConfigFileDate() const { return config_file_date_; }
  // True when the configuration file exists and its modification time
  // differs from the one seen at load.
  bool ConfigFileChanged() const;
  const std::string& GetLoadedSection() const { return section_; }

  // The peer-cache settings (created with their defaults on first use).
  PeerCacheSettings& GetPeercacheSettings();
  // Shares `settings` from now on (the current object is released unless
  // somebody else holds it too).
  void SetPeercacheSettings(std::shared_ptr<PeerCacheSettings> settings);

  // --- fields, named after their ini keys (default in brackets) ---
  int32_t kavoservice_port = 0;           // [8088]
  int32_t kavoservice_timeout = 0;        // [10] seconds
  int32_t kavoservice_poll_timeout = 0;   // [50] seconds
  int32_t kavoservice_keep_alive_ms = 0;  // [60000]
  std::string repo_url;
  std::string kavo_server;
  std::string verify_cert;  // "0", "1" or a CA bundle path
  std::string http_proxy;
  bool use_http_proxy_for_repo = false;
  bool use_http_proxy_for_server = false;
  StringArray locales;             // [the user's two-letter language]
  StringArray maturities;          // ["PROD"]; always holds "PROD" after a load
  StringArray custom_tags;         // [empty]
  StringArray packages_whitelist;  // [empty]
  StringArray packages_blacklist;  // [empty]
  bool use_hostpackages = false;
  std::string default_package_prefix;
  std::string default_maturity;      // ["PROD"]; never empty after a load
  std::string default_sources_root;  // [<home>/kavodev]
  std::string packages_cache_dir;    // [<private_dir>/cache]
  std::string conf_d_dir;            // [<base>/conf.d] (no ini key)
  std::string public_dir;            // [<base>/public]
  std::string private_dir;           // [<base>/private]
  std::string public_certs_dir;      // [<base>/ssl]
  std::string personal_certificate_path;
  std::string client_certificate;
  std::string client_private_key;
  std::string default_ca_key_path;
  std::string default_ca_cert_path;
  std::string editor_for_packages;
  bool uninstall_allowed = false;       // [true]
  std::string dorv_url;                 // [kDefaultDorvUrl]
  std::string store_packages_list_url;  // [kDefaultStorePackagesListUrl]
  std::string releases_url;             // [kDefaultReleasesUrl] (no ini key)
  std::string released_agents_url;      // [kDefaultReleasedAgentsUrl] (no ini key)
  bool use_fqdn_as_uuid = false;
  bool use_kerberos = false;
  int32_t http_keep_alive_ms = 0;        // [2000]
  // Limits of every HTTP transfer of the run (platform/http.h,
  // HttpTransferLimits); 0 turns one off. Read, never written by SaveToIni.
  int32_t http_low_speed_limit = 0;          // [1024] bytes per second
  int32_t http_low_speed_time_ms = 0;        // [60000]
  int32_t http_small_answer_timeout_ms = 0;  // [300000]
  std::string service_auth_type;         // ["filetoken"]
  bool disable_tls = false;              // [false]
  bool peercache_enable = false;         // [false]
  bool peercache_server_enable = false;  // [true]
  std::string peercache_secret;          // [kDefaultPeercacheSecret]
  std::string loglevel_peercache;        // [empty]

 private:
  void ReadSection(const std::string& file_name, std::string_view section);

  std::string config_file_name_;
  DateTime config_file_date_ = 0;
  std::string section_;
  std::shared_ptr<PeerCacheSettings> peercache_settings_;
};

// True when the process-wide settings name a personal certificate.
bool HasPersonalCertificate();

}  // namespace kavo
