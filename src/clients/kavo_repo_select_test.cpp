// Selection and search of KavoRepo over a "file" repository, parsed (the
// compact index) or mapped (its binary form), and over document arrays
// given by SetPackagesDV. Both forms must give the same entries in the same
// order.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clients/kavo_repo.h"
#include "clients/package_request.h"
#include "clients/package_selection.h"
#include "packaging/package.h"
#include "support/test_support.h"
#include "support/zip_fixture.h"

namespace kavo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using V = std::vector<std::string>;

// The records stand out of order on purpose: plain searches return tool 1.0, 2.0, 1.5 as written
// here, while selections must rank them. Tool 1.5 has no package_uuid, so it is reached through a
// fallback id. Tool 1.7 and 1.1 have no description, so text searches for "pocket" find three of
// the five tools. Versions 4-2 and 4-10 tell a numeric build comparison from a textual one. Adding
// or changing a record alters expected lists and counts in several RepoSelect tests.
constexpr const char* kIndex =
    "package: tool\nversion: 1.0\npackage_uuid: u-10\nname: Tool\ndescription: Handy pocket knife\n\n"
    "package: tool\nversion: 2.0\npackage_uuid: u-20\nname: Tool\ndescription: Handy pocket knife\n\n"
    "package: tool\nversion: 1.5\nname: Tool\ndescription: Handy pocket knife\n\n"
    "package: tool\nversion: 1.7\narchitecture: x64\npackage_uuid: u-x64\n\n"
    "package: tool\nversion: 1.1\ntarget_os: windows\npackage_uuid: u-win\n\n"
    "package: kavo-editor\nversion: 3\ndescription: Text editor\ndepends: tool,other\nsection: base\n\n"
    "package: kavo-editor\nversion: 4-2\ndescription: Text editor\nmaturity: BETA\nsection: base\n\n"
    "package: kavo-editor\nversion: 4-10\ndescription: Text editor\nmaturity: BETA\nsection: base\n";

// A "file" repository's folders and the index it serves.
class RepoFiles {
 protected:
  // The index zip on the "server" and the same bytes, of the same time, in
  // the cache: current, nothing to transfer.
  void Publish(const char* text, const std::string& cache) {
    // Creates the cache folder but not srv_, which each caller makes before its first Publish.
    std::filesystem::create_directories(cache);
    testing::WriteZipFixture(srv_ + "/Packages", {{"Packages", text}});
    std::filesystem::copy_file(srv_ + "/Packages", cache + "/Packages",
                               std::filesystem::copy_options::overwrite_existing);
    // A fresh copy would carry its own write time, so the source's time is set on it to make the
    // cached file count as current.
    const auto time = std::filesystem::last_write_time(srv_ + "/Packages");
    std::filesystem::last_write_time(cache + "/Packages", time);
  }
  // Static so that the capture-less lambdas handed to the comparison helpers can call it without
  // an object.
  static PackageRequest Request(std::string_view text) {
    PackageRequest request;
    request.SetFromText(text);
    return request;
  }

  // Declared first because config_ and srv_ are initialised from it; members are destroyed in
  // reverse order, so the folder outlives both.
  TempDir dir_;
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_ / "config"};
  std::string srv_ = dir_ / "srv";
};

// Runs each TEST_P twice on the kIndex repository: parameter false means the parsed form, true the
// mapped one. RepoFiles is a base class, so its folders exist before cache_ and repo_ are built
// and are still there when repo_ is destroyed.
class RepoSelect : public ::testing::TestWithParam<bool>, protected RepoFiles {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(srv_);
    std::filesystem::create_directories(cache_);
    Publish(kIndex, cache_);
    repo_.SetRepoURL("file://" + srv_);
    repo_.SetLocalRootPath(cache_);
    repo_.SetOnGetX509Store([] { return std::shared_ptr<X509Store>(); });
    // A folder where the binary form should be: it cannot be written, the
    // parsed form serves.
    if (!GetParam()) std::filesystem::create_directory(BinaryForm());
    // The first load of the index, so the blocking folder has to be in place by now. The check
    // proves that the wanted form is in use; without it both parameters could quietly test the
    // same form.
    ASSERT_EQ(repo_.GetPackagesIndexDV().mapped != nullptr, GetParam());
  }

  // RepoForms::PublishInBothForms spells the same file name by hand, so the two have to change
  // together.
  std::string BinaryForm() const { return cache_ + "/.PackagesContent.index"; }

  // "package version" (plus newest members when present) of each entry.
  static V Names(const Json& entries) {
    // An entry with version 1.5, newest false and newest_version 2.0 becomes "tool 1.5 >2.0 old";
    // without a newest member it is just "tool 1.5". A missing version leaves the trailing space,
    // as in "q ".
    V names;
    for (const Json& e : entries) {
      std::string name = e.value("package", "") + " " + e.value("version", "");
      if (e.contains("newest")) {
        name += " >" + e.value("newest_version", "") + (e.value("newest", false) ? " newest" : " old");
      }
      names.push_back(name);
    }
    return names;
  }
  // Copies the pointed-to entries into one array so that both result types are rendered alike.
  // Each pointer is dereferenced, so none may be null.
  static V Names(const std::vector<std::shared_ptr<Json>>& entries) {
    Json array = Json::array();
    for (const auto& e : entries) array.push_back(*e);
    return Names(array);
  }

  std::string cache_ = dir_ / "cache";
  KavoRepo repo_;
};

// The generator turns the bool into a readable suffix, so a failure names the form it happened in.
INSTANTIATE_TEST_SUITE_P(Forms, RepoSelect, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mapped" : "Parsed"; });

TEST_P(RepoSelect, SelectionDirections) {
  const PackageRequest request = Request("tool");
  // The JSON form ranks the best first: "windows" above "all", "all" above "x64".
  EXPECT_EQ(Names(repo_.SelectPackages(request)), (V{"tool 1.1", "tool 2.0", "tool 1.5", "tool 1.0", "tool 1.7"}));
  // The document form returns the same five entries in exactly the reverse order, best last.
  Json output;
  ASSERT_TRUE(repo_.SelectPackagesDV(request, output));
  EXPECT_EQ(Names(output), (V{"tool 1.7", "tool 1.0", "tool 1.5", "tool 2.0", "tool 1.1"}));
  // Output still holds five entries from the call above, so this also proves that a selection
  // without a match resets it to an empty array.
  EXPECT_FALSE(repo_.SelectPackagesDV(Request("nothing"), output));
  EXPECT_TRUE(output.is_array() && output.empty());
  // A version range.
  EXPECT_EQ(Names(repo_.SelectPackagesDVVariant(Request("tool(>=1.2,<2.0)"))), (V{"tool 1.7", "tool 1.5"}));
}

TEST_P(RepoSelect, BestEntryByName) {
  const Json* best = nullptr;
  ASSERT_TRUE(repo_.FindBestPackageDV("tool", best));
  EXPECT_EQ(best->value("version", ""), "1.1");  // "windows" wins over a newer "all"
  // The debian target rules out the windows build 1.1. Of the rest, 2.0, 1.5 and 1.0 rank above
  // the x64 build 1.7, and 2.0 is the highest of them.
  PackageRequest x64;
  x64.AddTargetOs("debian", "12");
  x64.architectures = {"x64"};
  ASSERT_TRUE(repo_.FindBestPackageDV("tool", best, &x64));
  EXPECT_EQ(best->value("version", ""), "2.0");  // "all" fits x64 and ranks above "x64"
  // Best still points at the 2.0 entry here, so the next check shows that a failed lookup clears
  // the pointer instead of leaving the old one.
  EXPECT_FALSE(repo_.FindBestPackageDV("missing", best));
  EXPECT_EQ(best, nullptr);
  EXPECT_TRUE(repo_.FindBestPackageVariant("missing").is_null());
  ASSERT_NE(repo_.FindBestPackage("kavo-editor"), nullptr);
  EXPECT_EQ(repo_.FindBestPackage("kavo-editor")->GetVersion(), "3");  // "PROD" above "BETA"

  const Json& index = repo_.IndexPackagesByName();
  // The eight records fall under two names, one key each.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.begin().key(), "kavo-editor");  // ascending names
  // Best first within a name: 3 leads by its maturity, then 4-10 precedes 4-2 because build
  // numbers compare as numbers; as text, "4-2" would win.
  EXPECT_EQ(Names(repo_.GetPackageEntryList("kavo-editor")), (V{"kavo-editor 3", "kavo-editor 4-10",
                                                                 "kavo-editor 4-2"}));
  // Asking for BETA leaves out version 3, which otherwise wins, so the higher of the two beta
  // builds is returned.
  PackageRequest beta;
  beta.maturities = {"BETA"};
  ASSERT_NE(repo_.GetPackageEntry("kavo-editor", &beta), nullptr);
  EXPECT_EQ(repo_.GetPackageEntry("kavo-editor", &beta)->value("version", ""), "4-10");
  EXPECT_EQ(repo_.GetPackageEntry("missing"), nullptr);
}

TEST_P(RepoSelect, ByUuidAndLatestVersion) {
  ASSERT_NE(repo_.GetPackageByUUID("u-20"), nullptr);
  EXPECT_EQ(repo_.GetPackageByUUID("u-20")->value("version", ""), "2.0");
  // The 1.5 record carries no package_uuid, so its id is derived from its name and version, with
  // the remaining three parts empty as in the record.
  const std::string fallback = FallbackUUIDOf("tool", "1.5", "", "", "");
  ASSERT_NE(repo_.GetPackageByUUID(fallback), nullptr);
  EXPECT_EQ(repo_.GetPackageByUUID(fallback)->value("version", ""), "1.5");
  Json entry;
  ASSERT_TRUE(repo_.GetPackageByUUIDDV(fallback, entry));
  EXPECT_EQ(entry.value("version", ""), "1.5");
  EXPECT_FALSE(repo_.GetPackageByUUIDDV("nope", entry));
  EXPECT_TRUE(repo_.GetPackageByUUIDVariant("nope").is_null());

  std::string version;
  EXPECT_TRUE(repo_.GetLatestPackageVersion("tool+++++", version));
  EXPECT_EQ(version, "2.0");
  // The highest version wins here, although FindBestPackage prefers 3 over the beta 4-10 for the
  // same name.
  EXPECT_TRUE(repo_.GetLatestPackageVersion("editor+++++", version));
  EXPECT_EQ(version, "4-10");
  // Keys hold the name without its prefix.
  EXPECT_FALSE(repo_.GetLatestPackageVersion("kavo-editor+++++", version));
  EXPECT_EQ(version, "");
}

// Each row gives options and the exact expected order. Plain searches keep the order of the index,
// while rows with a newest or obsolete flag come back sorted with the higher version first.
TEST_P(RepoSelect, SearchTable) {
  struct Case {
    const char* name;
    KavoRepo::SearchOptions options;
    V expected;
  };
  KavoRepo::SearchOptions base;
  // Works on a copy of base, so no row inherits options from another and base stays without
  // filters for the last check of the test.
  auto with = [&](auto change) {
    KavoRepo::SearchOptions o = base;
    change(o);
    return o;
  };
  const Case cases[] = {
      {"words side by side", with([](auto& o) { o.keywords = "POCKET knife"; }),
       V{"tool 1.0", "tool 2.0", "tool 1.5"}},
      {"words apart", with([](auto& o) { o.keywords = "handy knife"; }), V{}},
      {"uuid text", with([](auto& o) { o.keywords = "u-win"; }), V{"tool 1.1"}},
      {"regexp", with([](auto& o) {
         // The version has to stand between white space in the searched text, so 4-2 and 4-10 do
         // not match.
         o.keywords = "kavo-ed.*\\s3\\s";
         o.use_regexp = true;
       }),
       V{"kavo-editor 3"}},
      {"bad regexp is a text", with([](auto& o) {
         // The unclosed bracket makes this an invalid expression. It is then looked up literally,
         // and no entry contains "knife(", so the result is empty rather than an error.
         o.keywords = "knife(";
         o.use_regexp = true;
       }),
       V{}},
      {"section and depends", with([](auto& o) {
         // All three editor builds are in section base, but just version 3 has a depends list,
         // "tool,other", and one matching name in it is enough.
         o.sections = {"base"};
         o.depends = {"other"};
       }),
       V{"kavo-editor 3"}},
      {"newest", with([](auto& o) {
         // Two entries remain because the PROD build 3 and the BETA builds are judged apart;
         // within BETA, 4-10 displaces 4-2.
         o.keywords = "editor";
         o.newest_only = true;
       }),
       V{"kavo-editor 3", "kavo-editor 4-10"}},
      {"obsolete", with([](auto& o) {
         // Drops 2.0, the newest, and keeps the older two, each telling which version replaced it.
         o.keywords = "pocket";
         o.obsolete_only = o.add_newest_info = true;
       }),
       V{"tool 1.5 >2.0 old", "tool 1.0 >2.0 old"}},
      {"newest info", with([](auto& o) {
         o.keywords = "pocket";
         o.add_newest_info = true;
       }),
       V{"tool 2.0 >2.0 newest", "tool 1.5 >2.0 old", "tool 1.0 >2.0 old"}},
      {"newest and obsolete keep all", with([](auto& o) {
         // Together the two filters cancel out and nothing is dropped, yet the sorted order of the
         // newest rows remains.
         o.keywords = "pocket";
         o.newest_only = o.obsolete_only = true;
       }),
       V{"tool 2.0", "tool 1.5", "tool 1.0"}},
  };
  // All rows share one repo_, so members written into its entries by an earlier row would show up
  // as a " >2.0 old" suffix in a later one.
  for (const Case& c : cases) {
    EXPECT_EQ(Names(repo_.SearchPackagesDVVariant(c.options)), c.expected) << c.name;
    EXPECT_EQ(Names(repo_.SearchPackages(c.options)), c.expected) << c.name << " (JSON form)";
  }
  // The document form leaves the index untouched; a later plain search
  // of the JSON form drops what an earlier one wrote.
  EXPECT_EQ(Names(repo_.SearchPackages(with([](auto& o) { o.keywords = "pocket"; }))),
            (V{"tool 1.0", "tool 2.0", "tool 1.5"}));
  // With neither keywords nor filters every record of kIndex is returned, including the x64 and
  // windows builds.
  EXPECT_EQ(repo_.SearchPackagesDVVariant(base).size(), 8u);
}

// One repository parsed the index, the other mapped its binary form: every
// document they hand out is the same, member for member.
TEST_P(RepoSelect, BothFormsGiveTheSameDocuments) {
  // repo_ loaded its index in SetUp, so the cache can now be rearranged for the second repository.
  // remove_all copes with both cases: the binary file of a mapped repo_ or the folder that blocked
  // a parsed one. For a mapped repo_ the folder is then put back, which forces the other one to
  // parse.
  std::filesystem::remove_all(BinaryForm());
  if (GetParam()) std::filesystem::create_directory(BinaryForm());
  KavoRepo other("file://" + srv_);
  other.SetLocalRootPath(cache_);
  other.SetOnGetX509Store([] { return std::shared_ptr<X509Store>(); });
  // Compares two truth values, so it passes just when one repository is mapped and the other
  // parsed. Were both the same, the comparisons below would prove nothing.
  ASSERT_NE(other.GetPackagesIndexDV().mapped == nullptr, repo_.GetPackagesIndexDV().mapped == nullptr);
  // The std::function returns Json by value, so calls that hand out a reference are copied before
  // their texts are compared.
  const auto same = [&](const std::function<Json(KavoRepo&)>& call, const char* what) {
    EXPECT_EQ(call(other).dump(), call(repo_).dump()) << what;
  };
  same([](KavoRepo& r) { return r.GetPackagesDV(); }, "all entries");
  same([](KavoRepo& r) { return r.IndexPackagesByName(); }, "by name");
  same([](KavoRepo& r) { return r.SelectPackagesDVVariant(Request("tool")); }, "select");
  same([](KavoRepo& r) { return r.SelectPackagesDVVariant(PackageRequest()); }, "select all");
  same([](KavoRepo& r) { return r.GetPackageByUUIDVariant("u-x64"); }, "uuid");
  for (const bool flag : {false, true}) {
    for (const char* keywords : {"", "POCKET", "editor", "none at all"}) {
      KavoRepo::SearchOptions options;
      options.keywords = keywords;
      options.newest_only = flag;
      same([&](KavoRepo& r) { return r.SearchPackagesDVVariant(options); }, keywords);
      // Reset before the obsolete flag is set, since both filters at once would keep everything.
      // The third search repeats the second one with the keywords read as an expression.
      options.newest_only = false;
      options.add_newest_info = options.obsolete_only = flag;
      same([&](KavoRepo& r) { return r.SearchPackagesDVVariant(options); }, keywords);
      options.use_regexp = true;
      same([&](KavoRepo& r) { return r.SearchPackagesDVVariant(options); }, keywords);
    }
  }
}

// Many builds of names that share long beginnings or begin one another,
// known and unknown architectures, defaults spelled out or left empty,
// equal entries: the order the mapped form keeps is the parsed form's.
// The same index in two caches: one read from the parsed text (a folder
// stands where the binary index would be written), one from the binary
// index.
class RepoForms : public ::testing::Test, protected RepoFiles {
 protected:
  // Returns the parsed cache first and the mapped one second. The blocking folder is made after
  // Publish because its parent has to exist, and before any repository opens the cache.
  std::pair<std::string, std::string> PublishInBothForms(const std::string& text) {
    const std::string parsed_cache = dir_ / "parsed";
    const std::string mapped_cache = dir_ / "mapped";
    Publish(text.c_str(), parsed_cache);
    Publish(text.c_str(), mapped_cache);
    std::filesystem::create_directory(parsed_cache + "/.PackagesContent.index");
    return {parsed_cache, mapped_cache};
  }
};

TEST_F(RepoForms, MappedOrderEqualsParsedForManyBuilds) {
  // This fixture has no SetUp, so each test makes the server folder before publishing.
  std::filesystem::create_directories(srv_);
  const char* const names[] = {"kavo-long-common-prefix-b", "kavo-long-common-prefix-a", "kavo",
                               "kavo-long-common-prefix-ab", "kavo-long-common-prefix-a-extra", "tool"};
  const char* const architectures[] = {"", "x64", "x86", "all", "arm64", "sparc", "mips"};
  const char* const maturities[] = {"", "PROD", "BETA"};
  const char* const locales[] = {"", "all", "fr", "en"};
  // Versions the version comparison calls equal or sends round too.
  const char* const versions[] = {"1.0", "1.0-1", "2", "10.0", "1.0", "1.0-10", "1.0-rc1", "2p", "1.0.0"};
  std::string text;
  int n = 0;
  for (const char* name : names) {
    // n keeps counting across names, so each name starts at another point of the version and
    // architecture cycles. For n = 1 the version is index 7, "2p", the architecture index 5,
    // "sparc", and the locale index 1, "all". The build number in the description makes entries
    // that rank equal distinguishable, so a swapped tie shows in the compared text.
    for (int i = 0; i < 30; ++i, ++n) {
      text += std::string("package: ") + name + "\nversion: " + versions[(n * 7) % 9] +
              "\narchitecture: " + architectures[(n * 5) % 7] + "\nmaturity: " + maturities[(n * 3) % 3] +
              "\nlocale: " + locales[n % 4] + "\ndescription: build " + std::to_string(i) + "\n\n";
    }
  }
  const auto [parsed_cache, mapped_cache] = PublishInBothForms(text);
  KavoRepo parsed("file://" + srv_);
  KavoRepo mapped("file://" + srv_);
  // The pairs hold pointers, so the two repositories themselves are set up, not copies of them.
  for (auto [repo, cache] : {std::pair{&parsed, parsed_cache}, std::pair{&mapped, mapped_cache}}) {
    repo->SetLocalRootPath(cache);
    repo->SetOnGetX509Store([] { return std::shared_ptr<X509Store>(); });
  }
  ASSERT_EQ(parsed.GetPackagesIndexDV().mapped, nullptr);
  ASSERT_NE(mapped.GetPackagesIndexDV().mapped, nullptr);
  const auto same = [&](const std::function<Json(KavoRepo&)>& call, const std::string& what) {
    EXPECT_EQ(call(mapped).dump(), call(parsed).dump()) << what;
  };
  same([](KavoRepo& r) { return r.IndexPackagesByName(); }, "by name");
  for (const char* name : names) {
    same([&](KavoRepo& r) { return r.SelectPackagesDVVariant(Request(name)); }, name);
  }
  for (const char* keywords : {"", "kavo", "build 1"}) {
    KavoRepo::SearchOptions options;
    options.keywords = keywords;
    // Each bit is one option, which covers all eight combinations: 6, for example, is newest info
    // with obsolete only.
    for (int flags = 0; flags < 8; ++flags) {
      options.newest_only = flags & 1;
      options.add_newest_info = flags & 2;
      options.obsolete_only = flags & 4;
      same([&](KavoRepo& r) { return r.SearchPackagesDVVariant(options); },
           std::string(keywords) + " flags " + std::to_string(flags));
    }
  }
}

// What download-package and show-package take: the first of the
// selection once sorted by signature date, newest first, equal dates in
// the selection's order; made alone, the same from either form.
TEST_F(RepoForms, NewestSignedEntryIsTheFirstOfTheSortedSelection) {
  std::filesystem::create_directories(srv_);
  // The second and fourth dates are equal, so half of the entries tie for newest and the order of
  // ties is really tested. The empty one stands for an entry without a date.
  const char* const dates[] = {"2024-01-02T10:00:00", "2024-03-01T08:00:00", "", "2024-03-01T08:00:00"};
  const char* const versions[] = {"1.0", "2.0-1", "1.5", "2.0-1", "0.9", "2.0-rc1"};
  const char* const architectures[] = {"all", "x64", "", "arm64"};
  std::string text;
  for (int n = 0; n < 60; ++n) {
    // For n = 4 this gives tool 0.9, architecture all, the January date and uuid u4. Multiples of
    // three become kavo-tool and get just versions 1.0 and 2.0-1. Uuids repeat every seven
    // entries, so u3 names nine of them, and the copy number tells apart entries that are
    // otherwise alike.
    text += std::string("package: ") + (n % 3 == 0 ? "kavo-tool" : "tool") + "\nversion: " + versions[n % 6] +
            "\narchitecture: " + architectures[(n / 5) % 4] + "\nsignature_date: " + dates[(n * 7) % 4] +
            "\npackage_uuid: u" + std::to_string(n % 7) + "\ndescription: copy " + std::to_string(n) + "\n\n";
  }
  const auto [parsed_cache, mapped_cache] = PublishInBothForms(text);
  for (const std::string& cache : {parsed_cache, mapped_cache}) {
    SCOPED_TRACE(cache);
    KavoRepo repo("file://" + srv_);
    repo.SetLocalRootPath(cache);
    repo.SetOnGetX509Store([] { return std::shared_ptr<X509Store>(); });
    ASSERT_EQ(repo.GetPackagesIndexDV().mapped != nullptr, cache == mapped_cache);
    std::vector<PackageRequest> requests;
    // "(=2.0-rc1)" accepts 2.0-1 too, and means the entries written 2.0-rc1.
    for (const char* name : {"tool", "kavo-tool", "tool(>=1.5)", "tool(=2.0-1)", "tool(=2.0-rc1)", "none", ""})
      requests.push_back(Request(name));
    // Has no package name, so the selection rests on the uuid alone and spans both names.
    PackageRequest by_uuid;
    by_uuid.package_uuid = "u3";
    requests.push_back(by_uuid);
    PackageRequest any_prefix = Request("tool");
    any_prefix.any_prefix = true;
    requests.push_back(any_prefix);
    PackageRequest x64 = Request("tool");
    x64.architectures = {"x64"};
    requests.push_back(x64);
    for (const PackageRequest& request : requests) {
      SCOPED_TRACE(request.package + " " + request.package_uuid);
      Json all;
      Json expected;
      // Builds the expected answer the long way. Dates in this format sort as text in time order,
      // and an empty one falls behind them all. The sort has to be stable, or another of the
      // equally dated entries could come first. If nothing is selected, expected stays null, which
      // below stands for a false return and an untouched result.
      if (repo.SelectPackagesDV(request, all)) {
        std::stable_sort(all.begin(), all.end(), [](const Json& a, const Json& b) {
          return a.value("signature_date", "") > b.value("signature_date", "");
        });
        expected = all.front();
      }
      Json newest;
      EXPECT_EQ(repo.SelectNewestSignedPackageDV(request, newest), !expected.is_null());
      EXPECT_EQ(newest, expected);
      // Applies to requests that name a single version. Those in the list exist in the index, so
      // newest is an object whenever this runs.
      if (!request.ExactVersion().empty()) {
        EXPECT_EQ(newest.value("version", ""), request.ExactVersion());
      }
    }
  }
}

// What a search hands out is written as the text of each entry's
// document, byte for byte, whether the entry comes from the mapped file
// or from the parsed text: texts JSON escapes, bytes that are no UTF-8,
// sizes that are numbers, and an index that carries the members a search
// writes itself.
TEST_F(RepoForms, FoundEntriesAreWrittenAsTheirDocuments) {
  std::filesystem::create_directories(srv_);
  // A hex escape swallows every hex digit that follows it, so the spaces after the escaped bytes
  // matter: a letter from a to f or a digit placed there would change the byte. The sizes cover a
  // positive, a negative and one beyond 64 bits; the last record has nothing but its name.
  const std::string text =
      "package: tool\nversion: 1.0\npackage_uuid: u-1\nsize: 1234\n"
      "description: say \"hi\" \\ back\ttab <b> caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\n"
      " second line\n .\n third\n\n"
      "package: tool\nversion: 2.0\npackage_uuid: u-2\nsize: -7\ndescription: not \xFF\xFE UTF-8 \x01\x1F\n\n"
      "package: tool\nversion: 1.5\nnewest: from the index\nnewest_version: 9\nname: Tool\n"
      "newest_package_uuid: u-9\nsize: 99999999999999999999\n\n"
      "package: editor\nversion: 3\ndescription:\nsection: base\n\n"
      "package: bare\n";
  const auto [parsed_cache, mapped_cache] = PublishInBothForms(text);
  for (const std::string& cache : {parsed_cache, mapped_cache}) {
    KavoRepo repo("file://" + srv_);
    repo.SetLocalRootPath(cache);
    repo.SetOnGetX509Store([] { return std::shared_ptr<X509Store>(); });
    ASSERT_EQ(repo.GetPackagesIndexDV().mapped != nullptr, cache == mapped_cache);
    for (const char* keywords : {"", "tool", "no such"}) {
      for (int flags = 0; flags < 8; ++flags) {
        KavoRepo::SearchOptions options;
        options.keywords = keywords;
        options.newest_only = flags & 1;
        options.add_newest_info = flags & 2;
        options.obsolete_only = flags & 4;
        const std::shared_ptr<const JsonItemSource> found = repo.SearchPackagesList(options);
        // Tells the keywords apart by first letter: "no such" may find nothing, the other two must
        // find something, or the loop below would pass without comparing. A new keyword starting
        // with n would escape this guard.
        if (*keywords != 'n') {
          ASSERT_GT(found->size(), 0u);
        }
        for (size_t i = 0; i < found->size(); ++i) {
          SCOPED_TRACE(::testing::Message() << cache << " \"" << keywords << "\" flags "
                                            << flags << " item " << i);
          std::string expected;
          JsonAppendText(found->Item(i), expected);
          // Starting with a bracket proves that AppendItemText adds to the text it is given,
          // without clearing it or putting a separator in front.
          std::string written = "[";
          found->AppendItemText(i, written);
          EXPECT_EQ(written, "[" + expected);
        }
      }
    }
  }
}

TEST_P(RepoSelect, PathologicalExpressionDoesNotHang) {
  KavoRepo::SearchOptions options;
  // Forty x without a y can be split between the nested repeats in exponentially many ways, which
  // would keep a plain backtracking matcher busy practically forever. The aaa branch must still
  // find the second document, so giving up on the whole search is no way to pass. The test sets no
  // time limit itself; a hang shows as a run that does not end.
  options.keywords = "aaa|(x+x+)+y";
  options.use_regexp = true;
  Json docs = Json::array();
  docs.push_back({{"package", "p"}, {"description", std::string(40, 'x')}});
  docs.push_back({{"package", "q"}, {"description", "aaa"}});
  repo_.SetPackagesDV(docs);
  EXPECT_EQ(Names(repo_.SearchPackagesDVVariant(options)), (V{"q "}));
}

TEST_P(RepoSelect, EmptyIndexAndCachesFollowTheIndex) {
  Json docs = Json::array();
  docs.push_back({{"package", "only"}, {"version", "1"}});
  repo_.SetPackagesDV(docs);
  EXPECT_EQ(repo_.IndexPackagesByName().size(), 1u);
  std::string version;
  // Runs the lookup once on version 1, so that a table kept from it would give the old answer
  // after the index is replaced.
  EXPECT_TRUE(repo_.GetLatestPackageVersion("only+++++", version));
  docs[0]["version"] = "2";
  repo_.SetPackagesDV(docs);  // a new document form: the lookups follow it
  EXPECT_TRUE(repo_.GetLatestPackageVersion("only+++++", version));
  EXPECT_EQ(version, "2");

  // A file repository whose index has no record: nothing found, no error.
  Publish("\n", dir_ / "cache2");
  // Uses a cache folder of its own, apart from the one that holds the kIndex copy. Publish has
  // replaced the server's index by now, so repo_ should not be reloaded after this point.
  KavoRepo empty("file://" + srv_);
  empty.SetLocalRootPath(dir_ / "cache2");
  empty.SetOnGetX509Store([] { return std::shared_ptr<X509Store>(); });
  Json output;
  // A default request selects everything, yet the result is false because there is no entry to
  // return.
  EXPECT_FALSE(empty.SelectPackagesDV(PackageRequest(), output));
  EXPECT_TRUE(empty.SearchPackagesDVVariant({}).empty());
  EXPECT_TRUE(empty.IndexPackagesByName().empty());
  EXPECT_EQ(empty.GetPackageByUUID("x"), nullptr);
}

}  // namespace
}  // namespace kavo
