/*
 * Tests how KavoSettings takes its defaults, reads an ini file, writes changes back and shows
 * itself as a document, together with the PeerCacheSettings object it holds. The fixture points
 * HOME and KAVOBASEDIR into a temporary folder and resets cached paths and the shared instance, so
 * that the machine's own configuration stays out of the results. A typical test writes a small ini
 * file at ini(), loads it into a fresh object and compares fields. One table of ini keys drives
 * the broad check; later tests cover rules that tie keys together, such as the derived repository
 * URL.
 */
#include "base/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/cmd_params.h"
#include "base/files.h"
#include "base/ini_file.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/log_file.h"
#include "support/scoped_main_log.h"
#include "support/test_support.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedMainLog;

class SettingsTest : public ::testing::Test {
 protected:
  // The resets come after the command line is emptied and after the members have set the
  // environment, so whatever is worked out afresh from here on sees the temporary folders and no
  // arguments of the test runner.
  void SetUp() override {
    saved_args_ = ReplaceCmdArguments({});
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
    fs::create_directories(base());
  }
  // Runs before the members are destroyed, so the temporary folder and both environment variables
  // are still in place during the resets. The arguments go back last, once nothing derived from
  // the emptied ones is kept.
  void TearDown() override {
    ResetPathsStateForTests();
    KavoSettings::ResetInstanceForTests();
    ReplaceCmdArguments(saved_args_);
  }

  // These paths are computed from tmp_ on each call. The same "base" and "home" names are spelled
  // out again in the environment members below, and the two places must agree.
  std::string base() const { return tmp_ / "base"; }
  std::string home() const { return tmp_ / "home"; }
  std::string ini() const { return base() + "/kavo-get.ini"; }
  // Turns the placeholders of a KeyCase default into this run's values, for example
  // "{B}/private/cache" into the base folder followed by "/private/cache". The text is taken by
  // value because StrReplace edits it in place.
  std::string Expand(std::string text) const {
    StrReplace(text, "{B}", base(), ReplaceFlags::kReplaceAll);
    StrReplace(text, "{H}", home(), ReplaceFlags::kReplaceAll);
    StrReplace(text, "{L}", FallbackLanguage(), ReplaceFlags::kReplaceAll);
    return text;
  }

  // Must stay the first data member: members are initialised in declaration order, and the two
  // environment members below build their values from it. It is also destroyed last, after the
  // environment has been restored.
  testing::TempDir tmp_;
  testing::ScopedEnv home_env_{"HOME", tmp_ / "home"};
  testing::ScopedEnv base_env_{"KAVOBASEDIR", tmp_ / "base"};
  // The real command line, held between SetUp and TearDown.
  StringArray saved_args_;
};

// One overload per field type lets FIELD and PEER turn a field into text for a plain string
// comparison. A field of another integer width would be ambiguous between the bool and int32_t
// overloads and fail to compile, so it needs an overload of its own.
std::string Text(bool b) { return b ? "1" : "0"; }
std::string Text(int32_t i) { return std::to_string(i); }
std::string Text(const std::string& s) { return s; }
// Joins with "|" rather than a comma, so that a list split into items can be told from a value
// left whole: "en,de" must come back as "en|de".
std::string Text(const StringArray& list) { return StrJoin("|", list); }

// ---------------------------------------------------------------------------
// Every key: its ini spelling, its built-in default and a value read.

struct KeyCase {
  const char* key;
  const char* value;  // written as key=value in [global]
  const char* read;   // the field afterwards ("|" joins list items)
  // The field with defaults only ("{B}" base, "{H}" home, "{L}" the
  // user's two-letter language).
  const char* default_text;
  // Picks the field out of a settings object and turns it into text. One accessor serves both the
  // default and the loaded check, so a row cannot compare two different fields.
  std::function<std::string(KavoSettings&)> field;
};

// Expands to a lambda without captures, so rows can be built without a settings object at hand.
// The macro is needed because the member name is pasted into the expression.
#define FIELD(f) [](KavoSettings& s) { return Text(s.f); }
// Same as FIELD, for keys whose value ends up in the peer cache object instead of in a
// KavoSettings member.
#define PEER(f) [](KavoSettings& s) { return Text(s.GetPeercacheSettings().f); }

const std::vector<KeyCase>& KeyCases() {
  // Built once, on the first call. A new ini key needs a row here with a value that differs from
  // its default, or the loaded check would pass even if the key were ignored. Some rows show a
  // conversion as well: "yes", "true" and "on" read as 1, and maturities "DEV" reads as "DEV|PROD"
  // because PROD is added.
  static const std::vector<KeyCase> cases = {
      {"kavoservice_port", "9000", "9000", "8088", FIELD(kavoservice_port)},
      {"kavoservice_timeout", "30", "30", "10", FIELD(kavoservice_timeout)},
      {"kavoservice_poll_timeout", "20", "20", "50", FIELD(kavoservice_poll_timeout)},
      {"kavoservice_keep_alive_ms", "1000", "1000", "60000", FIELD(kavoservice_keep_alive_ms)},
      {"http_keep_alive_ms", "3000", "3000", "2000", FIELD(http_keep_alive_ms)},
      {"http_low_speed_limit", "0", "0", "1024", FIELD(http_low_speed_limit)},
      {"http_low_speed_time_ms", "5000", "5000", "60000", FIELD(http_low_speed_time_ms)},
      {"http_small_answer_timeout_ms", "9000", "9000", "300000", FIELD(http_small_answer_timeout_ms)},
      {"repo_url", "https://repo/kavo", "https://repo/kavo", "", FIELD(repo_url)},
      {"kavo_server", "https://srv/kavo", "https://srv/kavo", "", FIELD(kavo_server)},
      {"verify_cert", "0", "0", "", FIELD(verify_cert)},
      {"http_proxy", "http://proxy:3128", "http://proxy:3128", "", FIELD(http_proxy)},
      {"use_http_proxy_for_repo", "1", "1", "0", FIELD(use_http_proxy_for_repo)},
      {"use_http_proxy_for_server", "yes", "1", "0", FIELD(use_http_proxy_for_server)},
      {"use_hostpackages", "true", "1", "0", FIELD(use_hostpackages)},
      {"locales", "en,de", "en|de", "{L}", FIELD(locales)},
      {"maturities", "DEV", "DEV|PROD", "PROD", FIELD(maturities)},
      {"packages_blacklist", "a,b", "a|b", "", FIELD(packages_blacklist)},
      {"packages_whitelist", "c", "c", "", FIELD(packages_whitelist)},
      // Items are not trimmed.
      {"custom_tags", "t1, t2", "t1| t2", "", FIELD(custom_tags)},
      {"default_package_prefix", "demo", "demo", "", FIELD(default_package_prefix)},
      {"default_sources_root", "/src", "/src", "{H}/kavodev", FIELD(default_sources_root)},
      {"editor_for_packages", "vim", "vim", "", FIELD(editor_for_packages)},
      {"personal_certificate_path", "/me.pem", "/me.pem", "", FIELD(personal_certificate_path)},
      {"default_ca_key_path", "/ca.key", "/ca.key", "", FIELD(default_ca_key_path)},
      {"default_ca_cert_path", "/ca.crt", "/ca.crt", "", FIELD(default_ca_cert_path)},
      {"client_certificate", "/cc.crt", "/cc.crt", "", FIELD(client_certificate)},
      {"client_private_key", "/cc.pem", "/cc.pem", "", FIELD(client_private_key)},
      {"public_certs_dir", "/ssl", "/ssl", "{B}/ssl", FIELD(public_certs_dir)},
      {"public_dir", "/pub", "/pub", "{B}/public", FIELD(public_dir)},
      {"private_dir", "/priv", "/priv", "{B}/private", FIELD(private_dir)},
      {"packages_cache_dir", "/cache", "/cache", "{B}/private/cache", FIELD(packages_cache_dir)},
      {"default_maturity", "DEV", "DEV", "PROD", FIELD(default_maturity)},
      {"uninstall_allowed", "0", "0", "1", FIELD(uninstall_allowed)},
      {"disable_tls", "1", "1", "0", FIELD(disable_tls)},
      {"use_fqdn_as_uuid", "1", "1", "0", FIELD(use_fqdn_as_uuid)},
      {"use_kerberos", "on", "1", "0", FIELD(use_kerberos)},
      {"store_packages_list_url", "https://s/l", "https://s/l",
       "https://store.kavo.example/store/packages_list", FIELD(store_packages_list_url)},
      {"dorv_url", "https://d/c.json", "https://d/c.json",
       "https://update.kavo.example/check_update_result_update.json", FIELD(dorv_url)},
      {"service_auth_type", "nopassword", "nopassword", "filetoken", FIELD(service_auth_type)},
      {"peercache_enable", "1", "1", "0", FIELD(peercache_enable)},
      {"peercache_server_enable", "0", "0", "1", FIELD(peercache_server_enable)},
      {"peercache_secret", "s3cret", "s3cret", "Tr5lLvuSp3FaFgm3EbId", FIELD(peercache_secret)},
      {"loglevel_peercache", "DEBUG", "DEBUG", "", FIELD(loglevel_peercache)},
      {"peercache_interface_name", "eth0", "eth0", "", PEER(interface_name)},
      {"peercache_port", "9999", "9999", "8099", PEER(port)},
      {"peercache_broadcast_timeout_ms", "300", "300", "200", PEER(broadcast_timeout_ms)},
      {"peercache_cache_temp_max_mb", "5", "5", "10000", PEER(cache_temp_max_mb)},
      {"peercache_cache_temp_max_min", "6", "6", "11520", PEER(cache_temp_max_min)},
      {"peercache_limit_mb_per_sec", "7", "7", "30", PEER(limit_mb_per_sec)},
      {"peercache_reject_instable_peers_min", "8", "8", "4", PEER(reject_instable_peers_min)},
      {"peercache_settings", "{\"HttpTimeoutMS\":900}", "900", "500", PEER(http_timeout_ms)},
  };
  return cases;
}

TEST_F(SettingsTest, EveryKeyDefaultAndSpelling) {
  // The file is rewritten with a single key for each row and loaded into a new object, so a value
  // from one row cannot hide a failure in the next.
  for (const KeyCase& c : KeyCases()) {
    SCOPED_TRACE(c.key);
    // Nothing is loaded here: the constructor alone must supply the defaults.
    KavoSettings defaults;
    EXPECT_EQ(c.field(defaults), Expand(c.default_text));

    testing::WriteFile(ini(), std::string("[global]\n") + c.key + "=" + c.value + "\n");
    KavoSettings loaded;
    loaded.LoadFromIni(ini());
    EXPECT_EQ(c.field(loaded), c.read);
  }
}

TEST_F(SettingsTest, DefaultsWithoutIniKey) {
  KavoSettings s;
  // These fields have no row in KeyCases, so their defaults are checked here by name.
  EXPECT_EQ(s.conf_d_dir, base() + "/conf.d");
  EXPECT_EQ(s.releases_url, "https://store.kavo.example/kavo/history_release.json");
  EXPECT_EQ(s.released_agents_url,
            "https://store.kavo.example/kavo/releases/kavo-{{full_version}}/kavo_agent_list.json");
  const PeerCacheSettings& peer = s.GetPeercacheSettings();
  // 1944 is 1024 + 512 + 256 + 128 + 16 + 8, so bits 3, 4, 7, 8, 9 and 10 are set. They match the
  // six option names that the JSON tests below expect.
  EXPECT_EQ(peer.options, 1944u);
  EXPECT_EQ(peer.broadcast_max_responses, 100);
  EXPECT_EQ(s.GetConfigFileName(), "");
  EXPECT_EQ(s.GetConfigFileDate(), 0);
}

TEST_F(SettingsTest, BadIntegerKeepsTheDefault) {
  // The first value is not a number; the second is one, but exceeds the 32-bit maximum of
  // 2147483647. Both must leave the default in place, neither zero nor a cut-off value.
  testing::WriteFile(ini(), "[global]\nkavoservice_port=abc\nkavoservice_timeout=99999999999\n");
  KavoSettings s;
  s.LoadFromIni(ini());
  EXPECT_EQ(s.kavoservice_port, 8088);
  EXPECT_EQ(s.kavoservice_timeout, 10);
}

TEST_F(SettingsTest, EmptyFileNameMeansTheAgentConfiguration) {
  testing::WriteFile(ini(), "[global]\nkavoservice_port=1234\n");
  KavoSettings s;
  // Without a name the file is looked for in the base folder, which the fixture has set through
  // KAVOBASEDIR. The name reported afterwards is the resolved path, not the empty argument.
  s.LoadFromIni();
  EXPECT_EQ(s.kavoservice_port, 1234);
  EXPECT_EQ(s.GetConfigFileName(), ini());
  EXPECT_EQ(s.GetLoadedSection(), "global");
}

TEST_F(SettingsTest, MissingFileGivesTheDefaults) {
  KavoSettings s;
  // Two fields are changed first to tell the two kinds apart: the port has a default that loading
  // puts back, while repo_url is left as it was when no file supplies it.
  s.repo_url = "https://kept";
  s.kavoservice_port = 1;
  s.LoadFromIni(tmp_ / "none.ini");
  EXPECT_EQ(s.kavoservice_port, 8088);
  EXPECT_EQ(s.repo_url, "https://kept");
  // Date 0 stands for no file read, and in that state ConfigFileChanged must not report a change.
  EXPECT_EQ(s.GetConfigFileDate(), 0);
  EXPECT_FALSE(s.ConfigFileChanged());
}

// ---------------------------------------------------------------------------
// The "PROD" maturity rule

TEST_F(SettingsTest, ProdIsAlwaysAMaturity) {
  // The default_maturity column is separate because the rule covers the list only: BETA as default
  // maturity is accepted although the list holds just PROD.
  struct Case {
    const char* ini;
    StringArray maturities;
    const char* default_maturity;
  };
  // PROD is appended when it is missing and keeps its place when it is there, so "PROD,DEV" is not
  // reordered. An absent key and an empty one both end up as the list with PROD alone.
  const std::vector<Case> cases = {
      {"maturities=DEV\n", {"DEV", "PROD"}, "PROD"},
      {"maturities=PROD,DEV\n", {"PROD", "DEV"}, "PROD"},
      {"", {"PROD"}, "PROD"},
      {"maturities=\n", {"PROD"}, "PROD"},
      {"maturities=prod\n", {"prod", "PROD"}, "PROD"},  // exact match only
      {"default_maturity=\n", {"PROD"}, "PROD"},
      {"default_maturity=BETA\n", {"PROD"}, "BETA"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(ini(), std::string("[global]\n") + c.ini);
    KavoSettings s;
    s.LoadFromIni(ini());
    EXPECT_EQ(s.maturities, c.maturities) << c.ini;
    EXPECT_EQ(s.default_maturity, c.default_maturity) << c.ini;
  }
}

// ---------------------------------------------------------------------------
// The repository derived from the server

TEST_F(SettingsTest, RepoUrlDerivedFromServer) {
  // The fragment is placed under [global]; repo_url is the field expected after loading.
  struct Case {
    const char* ini;
    const char* repo_url;
  };
  // The derived URL is the server URL plus "/kavo", and a single trailing slash is not doubled. A
  // server that already ends in "/kavo" derives nothing, but "/kavo/" does not count as that
  // ending and becomes "/kavo/kavo". An explicit repo_url wins whichever of the two lines comes
  // first.
  const std::vector<Case> cases = {
      {"kavo_server=https://srv\n", "https://srv/kavo"},
      {"kavo_server=https://srv/\n", "https://srv/kavo"},
      {"kavo_server=https://srv:8443\n", "https://srv:8443/kavo"},
      {"kavo_server=https://srv/kavo\n", ""},
      {"kavo_server=https://srv/kavo/\n", "https://srv/kavo/kavo"},
      {"kavo_server=https://srv/other\n", "https://srv/other/kavo"},
      {"kavo_server=https://srv\nrepo_url=https://repo\n", "https://repo"},
      {"repo_url=https://repo\nkavo_server=https://srv\n", "https://repo"},
      {"kavo_server=not a url\n", ""},
      {"kavo_server=\n", ""},
  };
  for (const Case& c : cases) {
    testing::WriteFile(ini(), std::string("[global]\n") + c.ini);
    // A new object per case matters: repo_url survives a second load, so a reused one would carry
    // the URL of the case before.
    KavoSettings s;
    s.LoadFromIni(ini());
    EXPECT_EQ(s.repo_url, c.repo_url) << c.ini;
  }
}

TEST_F(SettingsTest, RepoUrlDerivedOnlyFromTheSectionHoldingTheServer) {
  // The derivation runs when the section read names the server; a named
  // section without kavo_server keeps what [global] gave.
  testing::WriteFile(ini(), "[global]\nkavo_server=https://a\n[other]\nkavoservice_port=1\n");
  KavoSettings s;
  s.LoadFromIni(ini(), "other");
  EXPECT_EQ(s.repo_url, "https://a/kavo");
}

// ---------------------------------------------------------------------------
// A named section read on top of "global"

TEST_F(SettingsTest, NamedSectionOnTopOfGlobal) {
  // [global] is read first and [site] over it. The keys are chosen to show what happens to a value
  // that the named section lacks: the port, maturities and use_hostpackages survive from [global],
  // while http_proxy is read again and becomes empty.
  testing::WriteFile(ini(),
                     "[global]\n"
                     "kavoservice_port=9001\n"
                     "http_proxy=http://global-proxy\n"
                     "repo_url=https://global-repo\n"
                     "kavoservice_timeout=11\n"
                     "maturities=DEV\n"
                     "use_hostpackages=1\n"
                     "[site]\n"
                     "kavoservice_timeout=22\n"
                     "locales=nl\n");
  KavoSettings s;
  s.LoadFromIni(ini(), "site");
  EXPECT_EQ(s.kavoservice_port, 9001) << "given only in [global]: kept";
  EXPECT_EQ(s.http_proxy, "") << "always read: empty when the named section lacks it";
  EXPECT_EQ(s.repo_url, "https://global-repo") << "read only when present";
  EXPECT_EQ(s.kavoservice_timeout, 22) << "the named section wins";
  EXPECT_THAT(s.maturities, ElementsAre("DEV", "PROD"));
  EXPECT_THAT(s.locales, ElementsAre("nl"));
  EXPECT_TRUE(s.use_hostpackages);
  EXPECT_EQ(s.GetLoadedSection(), "site");
  EXPECT_EQ(s.GetConfigFileName(), ini());
}

TEST_F(SettingsTest, LoadingTwiceKeepsFieldsWithoutDefault) {
  testing::WriteFile(ini(),
                     "[global]\nrepo_url=https://first\nhttp_proxy=http://p\nkavoservice_port=1\n");
  // The second file names none of the keys of the first, so what is seen afterwards is purely the
  // effect of loading again: the port returns to 8088, http_proxy is emptied and repo_url stays.
  const std::string second = tmp_ / "second.ini";
  testing::WriteFile(second, "[global]\nverify_cert=0\n");
  KavoSettings s;
  s.LoadFromIni(ini());
  s.LoadFromIni(second);
  EXPECT_EQ(s.repo_url, "https://first");
  EXPECT_EQ(s.http_proxy, "");
  EXPECT_EQ(s.kavoservice_port, 8088);
  EXPECT_EQ(s.verify_cert, "0");
}

// ---------------------------------------------------------------------------
// Peer cache

TEST_F(SettingsTest, PeerCacheKeys) {
  // Neither key is a peer cache property by name. Switching the server off has to set an option
  // bit, and the package cache folder has to supply the two cache paths.
  testing::WriteFile(ini(),
                     "[global]\npeercache_server_enable=0\npackages_cache_dir=/var/cache/kavo\n");
  KavoSettings s;
  s.LoadFromIni(ini());
  const PeerCacheSettings& peer = s.GetPeercacheSettings();
  EXPECT_TRUE(peer.HasOption(PeerCacheOption::kNoServer));
  // Bit 6 is not part of 1944, so the result is 1944 + 64 = 2008: the option is added and the
  // default ones remain.
  EXPECT_EQ(peer.options, 1944u | (1u << 6));
  EXPECT_EQ(peer.cache_perm_path, "/var/cache/kavo/permanent");
  EXPECT_EQ(peer.cache_temp_path, "/var/cache/kavo/temp");
}

TEST_F(SettingsTest, PeerCacheSettingsJson) {
  // refused tells whether the load must log the complaint. An empty expect stands for no change
  // from the defaults.
  struct Case {
    const char* name;
    const char* json;
    bool refused;
    std::function<void(PeerCacheSettings&)> expect;  // applied to the defaults
  };
  // Property names are accepted in another case ("port"), and 5000000000 checks a value beyond 32
  // bits. Options replaces the default set instead of adding to it, so the two names give 64 + 512
  // = 576. A refused text is dropped as a whole: the valid Port beside the unknown Colour must not
  // stick.
  const std::vector<Case> cases = {
      {"Empty", "{}", false, nullptr},
      {"Properties", R"({"port":7000,"InterfaceName":"wlan0","CachePermMinBytes":5000000000})",
       false,
       [](PeerCacheSettings& p) {
         p.port = 7000;
         p.interface_name = "wlan0";
         p.cache_perm_min_bytes = 5000000000;
       }},
      {"OptionNames", R"({"Options":["pcoNoServer","pcoVerboseLog"]})", false,
       [](PeerCacheSettings& p) { p.options = (1u << 6) | (1u << 9); }},
      {"OptionNumber", R"({"Options":3})", false, [](PeerCacheSettings& p) { p.options = 3; }},
      {"NotJson", "port=7000", true, nullptr},
      {"NotAnObject", "[1,2]", true, nullptr},
      {"UnknownProperty", R"({"Port":7000,"Colour":"red"})", true, nullptr},
      {"WrongType", R"({"Port":"7000"})", true, nullptr},
      {"OutOfRange", R"({"Port":4294967296})", true, nullptr},
      {"UnknownOption", R"({"Options":["pcoFly"]})", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The individual keys after the JSON still apply, refused or not.
    testing::WriteFile(ini(), std::string("[global]\npeercache_settings=") + c.json +
                                  "\npeercache_limit_mb_per_sec=5\n");
    KavoSettings s;
    // The log is captured around this one load and its text taken before the reference object
    // loads a missing file, so messages from that second load cannot mix in.
    const ScopedMainLog log(tmp_ / "log");
    s.LoadFromIni(ini());
    const std::string err = log.Text();

    // The expected value also goes through LoadFromIni, on a file that does not exist, so that
    // settings filled in during loading are the same on both sides and only the JSON and the limit
    // differ.
    KavoSettings reference;
    reference.LoadFromIni(tmp_ / "none.ini");
    PeerCacheSettings expected = reference.GetPeercacheSettings();
    // Follows the key written after the JSON in the file, which has to apply even when the JSON
    // was refused.
    expected.limit_mb_per_sec = 5;
    if (c.expect) c.expect(expected);
    // Compared as full JSON, unchanged properties included, so that a failure prints which
    // property is off.
    EXPECT_EQ(s.GetPeercacheSettings().ToJson(false), expected.ToJson(false));
    if (c.refused)
      EXPECT_THAT(err, HasSubstr("Bad format for peercache_settings in inifile, ignoring"));
    else
      EXPECT_EQ(err, "");
  }
}

TEST_F(SettingsTest, PeerCacheJsonRoundTrip) {
  PeerCacheSettings p;
  p.port = 1;
  p.options = 1944;
  p.interface_filter = 2;
  p.uuid = "{abc}";
  // With true, properties equal to those of a new object are left out, which is why just the four
  // changed here appear. Option and filter bits are written as names.
  const Json shown = p.ToJson(true);
  EXPECT_EQ(JsonToText(shown),
            R"({"Port":1,"Options":["pcoTryLastPeer","pcoTryAllPeers","pcoNoBanIP",)"
            R"("pcoSelfSignedHttps","pcoVerboseLog","pcoHttpDirect"],)"
            R"("InterfaceFilter":["mafLocalOnly"],"Uuid":"{abc}"})");
  // The left-out properties come back from the constructor's own defaults, so the short form is
  // enough to restore an equal object.
  PeerCacheSettings back;
  ASSERT_TRUE(back.LoadFromJson(JsonToText(shown)));
  EXPECT_EQ(back, p);
  // With false the document lists the unchanged properties too; a new property changes this count.
  EXPECT_EQ(p.ToJson(false).size(), 19u);
}

TEST_F(SettingsTest, PeerCacheSettingsSharedWhenHandedIn) {
  // The test keeps its own pointer to see whether SetDefaults writes into this object or swaps in
  // another.
  auto shared = std::make_shared<PeerCacheSettings>();
  KavoSettings s;
  s.SetPeercacheSettings(shared);
  s.SetDefaults();
  EXPECT_EQ(shared->port, 8099) << "defaults go into the object handed in";
  s.SetPeercacheSettings(nullptr);
  // 8008 is the port of a newly constructed PeerCacheSettings, while 8099 is what SetDefaults puts
  // there. Seeing 8008 shows that the object made on demand has not been through SetDefaults.
  EXPECT_EQ(s.GetPeercacheSettings().port, 8008) << "a new object is made on demand";
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(SettingsTest, SaveAfterLoadChangesNothing) {
  // Each line would change if saving simply wrote out the fields: the comment, the blanks around
  // "=", a value equal to its default, the "yes" spelling, and the list to which loading adds
  // PROD. The repo_url derived from the server must not appear either.
  const std::string content =
      "; agent configuration\n"
      "[global]\n"
      "kavo_server=https://srv\n"
      "kavoservice_port = 8088\n"
      "use_kerberos=yes\n"
      "maturities=DEV\n"
      "[other]\n"
      "x=1\n";
  testing::WriteFile(ini(), content);
  KavoSettings s;
  s.LoadFromIni(ini());
  s.SaveToIni(ini());
  EXPECT_EQ(testing::ReadFile(ini()), content);
}

TEST_F(SettingsTest, SaveWritesChangedValuesThatReadBack) {
  testing::WriteFile(ini(), "[global]\nkavo_server=https://srv\n");
  KavoSettings s;
  s.LoadFromIni(ini());
  // The changes cover a number, texts, both directions of a switch and two peer cache properties,
  // as saving has to handle each kind.
  s.kavoservice_port = 9100;
  s.http_proxy = "http://p:3128";
  s.use_kerberos = true;
  s.uninstall_allowed = false;
  s.private_dir = "/data/private";
  s.peercache_secret = "other";
  s.GetPeercacheSettings().port = 9200;
  s.GetPeercacheSettings().interface_name = "eth1";
  s.maturities = {"DEV"};  // never written
  s.SaveToIni(ini());

  const ZuvIniFile written(ini());
  EXPECT_EQ(written.ReadString("global", "kavoservice_port", ""), "9100");
  EXPECT_EQ(written.ReadString("global", "uninstall_allowed", ""), "0");
  // The two absent keys have different reasons: maturities is left out although it was changed,
  // kavoservice_timeout because it still has its default.
  EXPECT_FALSE(written.ValueExists("global", "maturities"));
  EXPECT_FALSE(written.ValueExists("global", "kavoservice_timeout"));

  KavoSettings again;
  again.LoadFromIni(ini());
  // The document has no member for the peer cache secret, so that field is compared separately. It
  // has none for maturities either, so the unsaved list does not disturb this comparison.
  EXPECT_EQ(again.ToDocVariant(), s.ToDocVariant());
  EXPECT_EQ(again.peercache_secret, "other");
  EXPECT_EQ(again.GetPeercacheSettings(), s.GetPeercacheSettings());
}

TEST_F(SettingsTest, SaveAfterNamedSectionWritesGlobalValuesIntoIt) {
  testing::WriteFile(
      ini(), "[global]\nkavoservice_port=9001\nhttp_proxy=http://p\n[site]\nuse_kerberos=1\n");
  KavoSettings s;
  s.LoadFromIni(ini(), "site");
  // Saving goes to the section that was loaded, here [site]. The port came from [global] but
  // differs from the default and is missing in [site], so it is written there.
  s.SaveToIni(ini());
  const ZuvIniFile written(ini());
  EXPECT_EQ(written.ReadString("site", "kavoservice_port", ""), "9001");
  EXPECT_FALSE(written.ValueExists("site", "http_proxy")) << "empty after the named section";
  EXPECT_EQ(written.ReadString("site", "use_kerberos", ""), "1");
}

TEST_F(SettingsTest, SaveWithoutLoadWritesNothing) {
  KavoSettings s;
  // A changed value alone does not make SaveToIni create a file when nothing was loaded before;
  // the file name is remembered all the same.
  s.kavoservice_port = 1;
  const std::string file = tmp_ / "new.ini";
  s.SaveToIni(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(s.GetConfigFileName(), file);
}

// ---------------------------------------------------------------------------
// The document shown to users

TEST_F(SettingsTest, ToDocVariantMembersAndOrder) {
  KavoSettings s;
  const Json doc = s.ToDocVariant();
  // ElementsAre checks names, order and number together, so a member added to the document has to
  // be added to the list below at the same place.
  std::vector<std::string> names;
  for (const auto& [name, value] : doc.items()) names.push_back(name);
  EXPECT_THAT(names,
              ElementsAre("KavoservicePort", "KavoserviceTimeout", "KavoservicePollTimeout",
                          "KavoserviceKeepAliveMS", "HttpKeepAliveMS", "HttpProxy",
                          "UseProxyForRepo", "UseProxyForServer", "DefaultPackagePrefix",
                          "DefaultMaturity", "DefaultSourcesRoot", "public_certs_dir", "PublicDir",
                          "PrivateDir", "PackagesCacheDir", "KavoPersonalCertificatePath",
                          "KavoClientCertFilename", "KavoClientKeyFilename", "KavoCAKeyFilename",
                          "KavoCACertFilename", "EditorForPackages", "DorvURL", "StorePackagesUrl",
                          "ServiceAuthType", "ReleasesUrl ", "ReleasedAgentsUrl", "UseKerberos",
                          "UseFQDNAsUUID", "UninstallAllowed", "DisableTLS", "PeercacheEnable",
                          "PeerCacheServerEnable", "PeercacheSettings"));
  EXPECT_EQ(doc["KavoservicePort"], 8088);
  EXPECT_EQ(doc["UninstallAllowed"], true);
  EXPECT_EQ(doc["PublicDir"], base() + "/public");
  EXPECT_EQ(doc["KavoPersonalCertificatePath"], "");
  // Only the peer-cache properties that differ from a new object show.
  EXPECT_EQ(JsonToText(doc["PeercacheSettings"]),
            R"({"Port":8099,"Options":["pcoTryLastPeer","pcoTryAllPeers","pcoNoBanIP",)"
            R"("pcoSelfSignedHttps","pcoVerboseLog","pcoHttpDirect"],"LimitMBPerSec":30,)"
            R"("BroadcastTimeoutMS":200,"BroadcastMaxResponses":100,"CacheTempMaxMB":10000,)"
            R"("CacheTempMaxMin":11520})");
}

// ---------------------------------------------------------------------------
// The process-wide instance and file tracking

TEST_F(SettingsTest, ProcessWideInstance) {
  KavoSettings& s = KavoSettings::Instance();
  EXPECT_EQ(&s, &KavoSettings::Instance());
  EXPECT_FALSE(HasPersonalCertificate());
  // Changes the shared object itself, which is how HasPersonalCertificate, a free function without
  // arguments, gets to see it. The reference is not used again after the reset below.
  s.personal_certificate_path = "/me.pem";
  EXPECT_TRUE(HasPersonalCertificate());
  KavoSettings::ResetInstanceForTests();
  EXPECT_FALSE(HasPersonalCertificate()) << "a fresh instance after the reset";
}

TEST_F(SettingsTest, ConfigFileChanged) {
  testing::WriteFile(ini(), "[global]\n");
  // The time stamps are set by hand, so the test needs no waiting and does not depend on the
  // clock. One second of difference must be enough to be noticed.
  ASSERT_TRUE(SetFileDateUtc(ini(), EncodeDateTime(2024, 1, 2, 3, 4, 5)));
  KavoSettings s;
  EXPECT_FALSE(s.ConfigFileChanged()) << "never loaded";
  s.LoadFromIni(ini());
  EXPECT_EQ(s.GetConfigFileDate(), EncodeDateTime(2024, 1, 2, 3, 4, 5));
  EXPECT_FALSE(s.ConfigFileChanged());
  ASSERT_TRUE(SetFileDateUtc(ini(), EncodeDateTime(2024, 1, 2, 3, 4, 6)));
  EXPECT_TRUE(s.ConfigFileChanged());
}

}  // namespace
}  // namespace kavo
