/*
 * Runs template lookup, loading and rendering against real files in temporary folders. The fixture
 * points HOME and the base folder at empty folders and sets the language to "fr"; a test then
 * writes the files it needs, calls the function and compares the path, the candidate list or the
 * rendered text. U and B build full paths under the two folders, and the tables mark the folder
 * meant with "U:" or "B:". The language override and the base folder live outside the fixture, so
 * its destructor resets them for the next test.
 */
#include "base/templates.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_values.h"
#include "base/paths.h"
#include "platform/mustache.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using ::kavo::testing::ScopedEnv;
using ::kavo::testing::TempDir;
using ::kavo::testing::WriteFile;

// A user folder (HOME) and a base folder, both empty, with the language
// code "fr" unless a test says otherwise.
class TemplatesTest : public ::testing::Test {
 protected:
  // home_ is declared before env_home_, so its folder exists when HOME is set from it, whatever
  // the order written here.
  TemplatesTest() : env_home_("HOME", home_.str()) {
    SetKavoBaseDir(base_.str());
    SetTemplateLanguageForTests("fr");
  }
  // The body runs before the members are destroyed, so the language and paths are reset while both
  // folders still exist.
  ~TemplatesTest() override {
    SetTemplateLanguageForTests(std::nullopt);
    ResetPathsStateForTests();
  }

  // U = $HOME/kavo-get, B = the base folder.
  std::string U(const std::string& rest) const { return home_ / ("kavo-get/" + rest); }
  std::string B(const std::string& rest) const { return base_ / rest; }

  TempDir home_;
  TempDir base_;
  ScopedEnv env_home_;
};

TEST_F(TemplatesTest, CandidatesInOrderWhenNothingExists) {
  struct Case {
    std::string name;
    std::string sub_dir;
    std::string language;
    bool allow_default;
    std::vector<std::string> expected;  // relative to U/ or B/ as marked
  };
  const std::vector<Case> cases = {
      {"list.txt", "", "fr", true,
       {"U:templates/list.fr.txt", "U:templates/list.txt", "B:custom_templates/list.fr.txt",
        "B:custom_templates/list.txt", "B:templates/list.fr.txt", "B:templates/list.txt",
        "B:templates/default.fr.txt", "B:templates/default.txt"}},
      {"list.txt", "sub", "de", false,
       {"U:templates/sub/list.de.txt", "U:templates/sub/list.txt", "B:custom_templates/sub/list.de.txt",
        "B:custom_templates/sub/list.txt", "B:templates/sub/list.de.txt", "B:templates/sub/list.txt"}},
      // No language variable: two dots.
      {"list.txt", "", "", true,
       {"U:templates/list..txt", "U:templates/list.txt", "B:custom_templates/list..txt",
        "B:custom_templates/list.txt", "B:templates/list..txt", "B:templates/list.txt", "B:templates/default..txt",
        "B:templates/default.txt"}},
      {"readme", "", "fr", true,
       {"U:templates/readme.fr", "U:templates/readme", "B:custom_templates/readme.fr", "B:custom_templates/readme",
        "B:templates/readme.fr", "B:templates/readme", "B:templates/default.fr", "B:templates/default"}},
      // The default template itself: no default candidates repeat it.
      {"default.txt", "", "fr", true,
       {"U:templates/default.fr.txt", "U:templates/default.txt", "B:custom_templates/default.fr.txt",
        "B:custom_templates/default.txt", "B:templates/default.fr.txt", "B:templates/default.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in \"" + c.sub_dir + "\", language \"" + c.language + "\"");
    SetTemplateLanguageForTests(c.language);
    std::vector<std::string> expected;
    // The first character picks the folder and substr(2) drops the mark: "U:templates/list.txt"
    // becomes kavo-get/templates/list.txt under home_.
    for (const std::string& e : c.expected) expected.push_back(e[0] == 'U' ? U(e.substr(2)) : B(e.substr(2)));
    // One entry is there beforehand, so a lookup with eight candidates must end up with nine.
    std::vector<std::string> candidates = {"kept"};
    // Nothing exists on disk, so the result is empty; the candidates are listed all the same
    // because existing_only is false.
    EXPECT_EQ(FindTemplateFile(c.name, "kavo-get", c.sub_dir, &candidates, c.allow_default, false), "");
    ASSERT_EQ(candidates.size(), expected.size() + 1);
    EXPECT_EQ(candidates[0], "kept");  // the list is appended to, never cleared
    EXPECT_EQ(std::vector<std::string>(candidates.begin() + 1, candidates.end()), expected);
  }
}

TEST_F(TemplatesTest, FirstExistingCandidateWins) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // "U:..." or "B:..."
    std::string language;
    bool allow_default;
    std::string expected;  // "" for none
  };
  const std::vector<Case> cases = {
      {"installation only", {"B:templates/list.txt"}, "fr", true, "B:templates/list.txt"},
      {"language variant wins in its folder",
       {"B:templates/list.txt", "B:templates/list.fr.txt"},
       "fr",
       true,
       "B:templates/list.fr.txt"},
      {"other language takes the plain name",
       {"B:templates/list.txt", "B:templates/list.fr.txt"},
       "de",
       true,
       "B:templates/list.txt"},
      {"user's plain name beats custom language variant",
       {"U:templates/list.txt", "B:custom_templates/list.fr.txt", "B:templates/list.fr.txt"},
       "fr",
       true,
       "U:templates/list.txt"},
      {"custom beats installation", {"B:custom_templates/list.txt", "B:templates/list.fr.txt"}, "fr", true,
       "B:custom_templates/list.txt"},
      {"default in the language", {"B:templates/default.fr.txt", "B:templates/default.txt"}, "fr", true,
       "B:templates/default.fr.txt"},
      {"plain default", {"B:templates/default.txt", "B:templates/default.html"}, "fr", true,
       "B:templates/default.txt"},
      {"defaults not allowed", {"B:templates/default.txt"}, "fr", false, ""},
      {"default of another extension does not stand in", {"B:templates/default.html"}, "fr", true, ""},
      {"custom default is not a candidate", {"B:custom_templates/default.txt"}, "fr", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These hide the fixture's folders. A fresh pair per case keeps a file written for one row
    // from answering the next.
    TempDir home, base;
    ScopedEnv env("HOME", home.str());
    SetKavoBaseDir(base.str());
    SetTemplateLanguageForTests(c.language);
    // Does what U and B do, but with the folders of this row, which those two cannot see.
    auto resolve = [&](const std::string& f) {
      return f[0] == 'U' ? home / ("kavo-get/" + f.substr(2)) : base / f.substr(2);
    };
    for (const std::string& f : c.files) WriteFile(resolve(f), f);
    EXPECT_EQ(FindTemplateFile("list.txt", "kavo-get", "", nullptr, c.allow_default, false),
              c.expected.empty() ? "" : resolve(c.expected));
  }
}

TEST_F(TemplatesTest, DefaultApplicationNameIsTheExecutable) {
  // The test binary's own name stands for "kavo-get" when AppName is empty.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").stem().string();
  // On Linux /proc/self/exe links to the running program; without folder and extension it gives
  // the name used under HOME.
  WriteFile(home_ / (exe + "/templates/list.txt"), "mine");
  EXPECT_EQ(FindTemplateFile("list.txt", "", "", nullptr, false, false), home_ / (exe + "/templates/list.txt"));
}

TEST_F(TemplatesTest, DirectoryIsNoTemplate) {
  // The user's folder ranks above the installation's, so a regular file here would win; a
  // directory is passed over and the lookup goes on.
  std::filesystem::create_directories(U("templates/list.txt"));
  WriteFile(B("templates/list.txt"), "x");
  EXPECT_EQ(FindTemplateFile("list.txt", "kavo-get", "", nullptr, false, false), B("templates/list.txt"));
}

TEST_F(TemplatesTest, CandidateListWithExistingOnly) {
  // Three of the eight candidates exist. The first is the result, while the list goes on through
  // the rest, the default included, in lookup order.
  WriteFile(B("custom_templates/list.txt"), "c");
  WriteFile(B("templates/list.fr.txt"), "i");
  WriteFile(B("templates/default.txt"), "d");
  std::vector<std::string> candidates;
  EXPECT_EQ(FindTemplateFile("list.txt", "kavo-get", "", &candidates, true, true), B("custom_templates/list.txt"));
  EXPECT_EQ(candidates, (std::vector<std::string>{B("custom_templates/list.txt"), B("templates/list.fr.txt"),
                                                  B("templates/default.txt")}));
}

TEST_F(TemplatesTest, FindFirstTemplateFileGoesByNameOrder) {
  WriteFile(B("templates/b.txt"), "b");
  // For one name the user's folder would come first, but names are tried one after the other, so
  // b.txt is found before c.txt is looked at.
  WriteFile(U("templates/c.txt"), "c");
  WriteFile(B("templates/default.txt"), "d");  // never used: no defaults here
  EXPECT_EQ(FindFirstTemplateFile({"a.txt", "b.txt", "c.txt"}, "kavo-get", ""), B("templates/b.txt"));
  EXPECT_EQ(FindFirstTemplateFile({"a.txt"}, "kavo-get", ""), "");

  // With a list every name is examined, and the first hit in name order
  // still wins over a hit in an earlier folder for a later name.
  std::vector<std::string> candidates;
  EXPECT_EQ(FindFirstTemplateFile({"a.txt", "b.txt", "c.txt"}, "kavo-get", "", &candidates, true),
            B("templates/b.txt"));
  EXPECT_EQ(candidates, (std::vector<std::string>{B("templates/b.txt"), U("templates/c.txt")}));
  candidates.clear();
  FindFirstTemplateFile({"a.txt", "b.txt"}, "kavo-get", "", &candidates, false);
  // Two names with six candidates each, since defaults are off and missing files are listed.
  EXPECT_EQ(candidates.size(), 12u);
}

TEST_F(TemplatesTest, LoadTemplateReturnsBytesAsTheyAre) {
  // A byte order mark, a tag and a CRLF line end show that loading neither decodes, renders nor
  // trims.
  const std::string bom_text = "\xEF\xBB\xBFHello {{name}}\r\n";
  WriteFile(B("templates/show.txt"), bom_text);
  EXPECT_EQ(LoadTemplate("show.txt"), bom_text);
  EXPECT_EQ(LoadTemplate("show.txt", "kavo-get"), bom_text);
  // No file and no default.html yet, so the text is empty; once that default is written below, the
  // same call returns it.
  EXPECT_EQ(LoadTemplate("missing.html", "kavo-get"), "");
  WriteFile(B("templates/default.html"), "<p>default</p>");
  EXPECT_EQ(LoadTemplate("missing.html", "kavo-get"), "<p>default</p>");
}

TEST_F(TemplatesTest, NamesCannotLeaveTheTemplateFolders) {
  // Files a name with ".." would reach from each template folder.
  WriteFile(home_ / "secret.txt", "user secret");
  WriteFile(B("secret.txt"), "base secret");
  WriteFile(B("templates/partials/ok.txt"), "fine");
  // From B's templates folder "../secret.txt" points at the file written above, so its empty
  // result comes from the refused name and not from a missing file.
  for (const char* name : {"../../secret.txt", "../secret.txt", "sub/../../secret.txt"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> candidates;
    EXPECT_EQ(FindTemplateFile(name, "kavo-get", "", &candidates, true, false), "");
    EXPECT_EQ(LoadTemplate(name, "kavo-get"), "");
    // The list is not empty: default.fr.txt and default.txt are built without the name and remain
    // as candidates.
    for (const std::string& c : candidates) EXPECT_EQ(c.find(".."), std::string::npos) << c;
  }
  EXPECT_EQ(FindTemplateFile("secret.txt", "kavo-get", "..", nullptr, false, false), "");
  EXPECT_EQ(FindTemplateFile("ok.txt", "kavo-get", "partials", nullptr, false, false), B("templates/partials/ok.txt"));
  // A partial tag naming a path renders nothing: partials are looked up by
  // their registered names only.
  EXPECT_EQ(RenderMustache("[{{> ../../secret.txt}}][{{> ok.txt}}]", Json::object(), false), "[][fine]");
}

TEST_F(TemplatesTest, PartialsAreTheInstallationsFilesWithOverrides) {
  // Ten files are written here, but two names become partials, header.html and logo.png; the
  // others are variants, overrides or are left out.
  WriteFile(B("templates/partials/header.html"), "<h1>{{title}}</h1>");
  WriteFile(B("templates/partials/header.fr.html"), "<h1>FR {{title}}</h1>");  // a variant, not a partial
  WriteFile(B("templates/partials/a.b.html"), "skipped");
  WriteFile(B("templates/partials/Header.HTML"), "skipped: extension case");
  WriteFile(B("templates/partials/notes.md"), "skipped: extension");
  WriteFile(B("templates/partials/.hidden.txt"), "skipped: hidden");
  WriteFile(B("templates/partials/logo.png"), "PNG");
  WriteFile(B("templates/partials/sub/inner.txt"), "skipped: sub-folder");
  WriteFile(U("templates/partials/logo.png"), "USER PNG");
  WriteFile(B("custom_templates/partials/footer.txt"), "skipped: not in the installation's folder");

  std::vector<std::string> files = {"stale"};
  TemplatePartials partials = {{"stale", "x"}};
  LoadTemplatePartials(files, partials, "kavo-get", "ignored");
  // The user's and the installation's folders have random names: compare
  // regardless of order.
  std::vector<std::string> expected = {B("templates/partials/header.fr.html"), U("templates/partials/logo.png")};
  std::sort(files.begin(), files.end());
  std::sort(expected.begin(), expected.end());
  // files holds the paths really read: header.html is served by header.fr.html, and logo.png by
  // the user's copy.
  EXPECT_EQ(files, expected);
  // Partials are stored as text, with {{title}} still unrendered.
  EXPECT_EQ(partials, (TemplatePartials{{"header.html", "<h1>FR {{title}}</h1>"}, {"logo.png", "USER PNG"}}));

  // Without a header.de.html the plain header is used. a.b.html was not registered, so its tag
  // leaves nothing after the last bar.
  SetTemplateLanguageForTests("de");
  EXPECT_EQ(RenderMustache("{{> header.html}}|{{> logo.png}}|{{> a.b.html}}", Json{{"title", "T"}}, false,
                           "kavo-get"),
            "<h1>T</h1>|USER PNG|");
}

TEST_F(TemplatesTest, RenderingEscapesAsAsked) {
  const Json context = {{"v", "<a&b>"}};
  // {{& v}} goes with the triple form in both modes: escaped here, raw in the next check.
  EXPECT_EQ(RenderMustache("{{v}}|{{{v}}}|{{& v}}", context, false), "<a&b>|&lt;a&amp;b&gt;|&lt;a&amp;b&gt;");
  EXPECT_EQ(RenderMustache("{{v}}|{{{v}}}|{{& v}}", context, true), "&lt;a&amp;b&gt;|<a&b>|<a&b>");
  EXPECT_EQ(RenderMustacheSO("{{v}}", context, false), "<a&b>");
}

TEST_F(TemplatesTest, RenderMustacheJson) {
  // The section prints "1;2;" and the JOIN helper adds "1+2", which shows that the helpers are
  // available to templates given JSON text.
  EXPECT_EQ(RenderMustacheJson("{{#list}}{{.}};{{/list}}{{JOIN list,\"+\"}}", R"({"list":[1,2]})", false),
            "1;2;1+2");
  // Not JSON: an empty context, sections skipped and variables empty.
  EXPECT_EQ(RenderMustacheJson("[{{#list}}x{{/list}}{{name}}]", "{not json", false), "[]");
}

TEST_F(TemplatesTest, ErrorsReachTheCallerAndTheContextIsUntouched) {
  const Json context = {{"obj", {{"a", 1}}}, {"n", 3}};
  const Json copy = context;
  EXPECT_THROW(RenderMustache("{{#open}}never closed", context, false), EMustacheError);
  try {
    // The helper fails in the middle of the text; the caller gets the exception and no
    // half-rendered result.
    RenderMustache("before {{JOIN obj,\"\"}} after", context, false);
    // Reached when nothing is thrown; it records the failure and lets the remaining checks run.
    ADD_FAILURE() << "JOIN of an object with an empty separator must raise";
  } catch (const EDocVariant& e) {
    EXPECT_STREQ(e.what(), "ToRawUtf8DynArray expects a dvArray");
  }
  // A partial with a syntax error is raised too.
  WriteFile(B("templates/partials/bad.txt"), "{{/x}}");
  // The outer text is well formed; the error comes from the partial, which closes a section that
  // was not opened.
  EXPECT_THROW(RenderMustache("{{> bad.txt}}", context, false), EMustacheError);
  EXPECT_EQ(context, copy);
}

}  // namespace
}  // namespace kavo
