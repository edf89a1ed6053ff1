/*
 * Feeds template text and JSON contexts to the mustache engine and compares the rendered text, or
 * the error raised, with what is expected. Most tests are tables of RenderCase rows that RunCases
 * parses and passes to Render, which wraps RenderMustacheTemplate with a helper table, the escape
 * switch and a partials lookup. Tests of syntax errors, caching and sharing call
 * MustacheTemplate::Parse directly, while those of work limits and helper exceptions fill in their
 * own options. The parse cache outlives a single test, so a test must not assume that it starts
 * empty.
 */
#include "platform/mustache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

namespace kavo {
namespace {

// One table row. The html flag comes last and has a default, so a row names it only when it
// matters. The context must be valid JSON text, because RunCases parses it before rendering; a row
// that needs no data passes an empty object.
struct RenderCase {
  const char* tmpl;
  const char* context;
  const char* want;
  bool html = true;
};

// Echo returns its argument, so a test sees exactly what a helper receives.
MustacheHelpers TestHelpers() {
  MustacheHelpers helpers = MustacheHelpers::Standard();
  // The result is JSON text, so the type of the argument stays visible: a string x comes back as
  // "x" with its quotes, a missing name as null, and several arguments as one array.
  helpers.Register("Echo", [](const Json& v) { return JsonToText(v); });
  // Hands the value back with its type, so the result can drive a section: a list is iterated and
  // an object becomes the context. Echo could not serve there, as it returns text.
  helpers.Register("Pass", [](const Json& v) { return v; });
  return helpers;
}

// The partials map is captured by reference, and its default is a temporary that lives only until
// the caller's full expression ends. That is enough because the options are used only within this
// call; they must not be stored beyond it.
std::string Render(const std::string& tmpl, const Json& context, bool html = true,
                   const std::map<std::string, std::string>& partials = {}) {
  // Built once, on the first call, and only read afterwards. The language makes this
  // initialization safe when several threads arrive together, as they do in
  // ParsedTemplatesAreSharedAcrossThreads, and the pointer put in the options stays valid between
  // calls.
  static const MustacheHelpers helpers = TestHelpers();
  MustacheRenderOptions options;
  options.helpers = &helpers;
  options.html_escape = html;
  options.partials = [&partials](std::string_view name) -> std::optional<std::string> {
    auto it = partials.find(std::string(name));
    // An empty optional means that the name is unknown, which differs from a partial whose text is
    // empty. The Partials test relies on it: an unknown name renders as nothing and raises no
    // error.
    if (it == partials.end()) return std::nullopt;
    return it->second;
  };
  return RenderMustacheTemplate(tmpl, context, options);
}

void RunCases(const std::vector<RenderCase>& cases) {
  for (const auto& c : cases) {
    // A failed expectation reports the line inside this loop, the same for each row, so the trace
    // is what identifies the row. EXPECT_EQ lets the later rows run after a mismatch, but an
    // exception from parsing or rendering ends the table.
    SCOPED_TRACE(std::string("template: ") + c.tmpl + "  context: " + c.context);
    EXPECT_EQ(Render(c.tmpl, JsonParse(c.context), c.html), c.want);
  }
}

TEST(Mustache, VariablesAndNames) {
  // Missing and null values print nothing, while false prints as a word. Objects and arrays print
  // as their JSON text, and escaping works on that text: the array holding "<" also has its quotes
  // turned into &quot;. Rows that compare plain JSON therefore pass false for html.
  RunCases({
      {"Hello {{name}}!", R"({"name":"World"})", "Hello World!"},
      {"{{ name }}", R"({"name":"spaced"})", "spaced"},
      {"{{n}} {{f}} {{t}} {{z}} [{{missing}}] [{{nul}}]", R"({"n":42,"f":1.5,"t":true,"z":false,"nul":null})",
       "42 1.5 true false [] []"},
      {"{{a.b.c}}", R"({"a":{"b":{"c":"deep"}}})", "deep"},
      {"[{{a.x}}]", R"({"a":{"b":1}})", "[]"},
      // The first part of a dotted name picks the context; the rest does not
      // fall back to outer contexts.
      {"{{#inner}}{{a.b}}|{{top}}{{/inner}}", R"({"top":"T","a":{"b":"outer"},"inner":{"a":{"c":1}}})", "|T"},
      {"{{.}}", R"({"a":[1,"x"],"b":{"c":null}})", R"({"a":[1,"x"],"b":{"c":null}})", false},
      {"{{#list}}<{{.}}>{{/list}}", R"({"list":[[1,2],{"k":"v"},"s",3]})", "<[1,2]><{\"k\":\"v\"}><s><3>", false},
      {"{{.}}", R"(["<"])", "[&quot;&lt;&quot;]", true},
      {"{{obj}}|{{arr}}", R"({"obj":{"x":1},"arr":[true,null]})", R"({"x":1}|[true,null])", false},
  });
}

TEST(Mustache, SectionsAndInvertedSections) {
  // False, null, 0, the empty string, the empty list and a missing name skip a section and run its
  // inverted form. An empty object still runs the section. A value that is no list runs it once as
  // the context, and names not found there are looked up further out: y gives "outer" inside obj.
  RunCases({
      {"{{#items}}[{{name}}]{{/items}}", R"({"items":[{"name":"a"},{"name":"b"}]})", "[a][b]"},
      {"{{#obj}}{{x}}-{{y}}{{/obj}}", R"({"obj":{"x":1},"y":"outer"})", "1-outer"},
      {"{{#flag}}yes{{/flag}}", R"({"flag":true})", "yes"},
      {"{{#text}}<{{.}}>{{/text}}", R"({"text":"hi"})", "<hi>"},
      {"{{#n}}shown {{.}}{{/n}}", R"({"n":7})", "shown 7"},
      {"a{{#v}}X{{/v}}b", R"({"v":false})", "ab"},
      {"a{{#v}}X{{/v}}b", R"({"v":null})", "ab"},
      {"a{{#v}}X{{/v}}b", R"({"v":0})", "ab"},
      {"a{{#v}}X{{/v}}b", R"({"v":""})", "ab"},
      {"a{{#v}}X{{/v}}b", R"({"v":[]})", "ab"},
      {"a{{#v}}X{{/v}}b", R"({})", "ab"},
      {"a{{#v}}X{{/v}}b", R"({"v":{}})", "aXb"},
      {"{{^v}}none{{/v}}", R"({"v":[]})", "none"},
      {"{{^v}}none{{/v}}", R"({})", "none"},
      {"{{^v}}none{{/v}}", R"({"v":[1]})", ""},
      {"{{^v}}none{{/v}}", R"({"v":true})", ""},
      {"{{#a}}{{#b}}{{c}}{{/b}}{{/a}}", R"({"a":{"b":[{"c":1},{"c":2}]}})", "12"},
      {"{{! a comment }}x{{!another}}", R"({})", "x"},
  });
}

TEST(Mustache, StandaloneTagsTakeTheirLine) {
  // A section or comment tag alone on its line takes the blanks before it and the line break with
  // it, and \r\n goes as one break. Lines of the body keep their own indentation, so "  - {{.}}"
  // still starts with two blanks for each item.
  RunCases({
      {"list:\n  {{#items}}\n  - {{.}}\n  {{/items}}\nend\n", R"({"items":["a","b"]})", "list:\n  - a\n  - b\nend\n"},
      {"a\n{{! comment }}\r\nb", R"({})", "a\nb"},
      {"{{^v}}\nnothing\n{{/v}}\n", R"({})", "nothing\n"},
      // Not alone on its line: blanks and line break stay.
      {"x {{#t}}y{{/t}}\n", R"({"t":true})", "x y\n"},
  });
}

TEST(Mustache, EscapingSwitch) {
  // The value holds the five characters that escaping changes: <, >, &, and both quotes. With html
  // false the two forms trade places: plain braces print the raw text, and triple braces or &
  // escape it. Helper results follow the same switch, as the Pass rows show.
  const char* ctx = R"({"v":"<a href=\"x\">&'</a>"})";
  RunCases({
      {"{{v}}", ctx, "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;", true},
      {"{{{v}}}", ctx, "<a href=\"x\">&'</a>", true},
      {"{{&v}}", ctx, "<a href=\"x\">&'</a>", true},
      {"{{v}}", ctx, "<a href=\"x\">&'</a>", false},
      {"{{{v}}}", ctx, "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;", false},
      {"{{& v}}", ctx, "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;", false},
      {"{{Pass v}}|{{{Pass v}}}", R"({"v":"<"})", "&lt;|<", true},
      {"{{Pass v}}|{{{Pass v}}}", R"({"v":"<"})", "<|&lt;", false},
  });
}

TEST(Mustache, HelperArguments) {
  // A single argument reaches the helper as itself, several as one array. Commas inside quotes,
  // brackets or braces do not separate arguments, so [1,"two,three"] counts as one. Names are
  // resolved as in plain tags: within the list, i is found in the outer context. Escaping is off
  // so that the quotes of the JSON text can be compared directly.
  RunCases({
      {"{{Echo name}}", R"({"name":"x"})", R"("x")", false},
      {"{{Echo a.b}}", R"({"a":{"b":[1]}})", "[1]", false},
      {"{{Echo missing}}", R"({})", "null", false},
      {"{{Echo 12}}", R"({})", "12", false},
      {R"({{Echo "a, b"}})", R"({})", R"("a, b")", false},
      {R"({{Echo "x",-1.5,true,null,n}})", R"({"n":3})", R"(["x",-1.5,true,null,3])", false},
      {R"({{Echo [1,"two,three"], {"k":"v,w"} , n}})", R"({"n":"N"})", R"([[1,"two,three"],{"k":"v,w"},"N"])", false},
      {"{{Echo .}}", R"({"a":1})", R"({"a":1})", false},
      {"{{#list}}{{Echo .,i}}{{/list}}", R"({"i":0,"list":["p","q"]})", R"(["p",0]["q",0])", false},
      // Helper names ignore ASCII case; an unknown first word is a plain name.
      {"{{ECHO 1}}|{{echo 2}}|{{Nope 3}}", R"({})", "1|2|", false},
  });
}

TEST(Mustache, HelperResultAsSection) {
  // The value a helper returns decides the section as a looked-up value would. The closing tag may
  // repeat the helper name alone or the whole text with its arguments. Keys follow the order of
  // the JSON text, not the alphabet, hence "b;a;".
  RunCases({
      {"{{#Pass list}}<{{.}}>{{/Pass}}", R"({"list":[1,2]})", "<1><2>"},
      {"{{#Pass obj}}{{k}}{{/Pass obj}}", R"({"obj":{"k":"v"}})", "v"},
      {R"({{#Equals a,"x"}}same{{/Equals}}{{^Equals a,"x"}}different{{/Equals}})", R"({"a":"x"})", "same"},
      {R"({{#Equals a,"x"}}same{{/Equals}}{{^Equals a,"x"}}different{{/Equals}})", R"({"a":"y"})", "different"},
      {"{{#Keys obj}}{{.}};{{/Keys}}", R"({"obj":{"b":1,"a":2}})", "b;a;"},
  });
}

TEST(Mustache, Partials) {
  std::map<std::string, std::string> partials = {
      {"header.html", "<h1>{{title}}</h1>"},
      {"item", "* {{name}}\n"},
      {"tree", "{{name}}{{#kids}}({{> tree}}){{/kids}}"},
      {"self", "{{> self}}"},
  };
  EXPECT_EQ(Render("{{> header.html}}body", JsonParse(R"({"title":"T"})"), true, partials), "<h1>T</h1>body");
  EXPECT_EQ(
      Render("{{#items}}{{>item}}{{/items}}", JsonParse(R"({"items":[{"name":"a"},{"name":"b"}]})"), true, partials),
      "* a\n* b\n");
  // A standalone partial takes its line and indents the partial's lines.
  EXPECT_EQ(Render("list:\n  {{> item}}\nend", JsonParse(R"({"name":"x"})"), true, partials), "list:\n  * x\nend");
  EXPECT_EQ(Render("[{{> unknown}}]", Json::object(), true, partials), "[]");
  // The partial calls itself once for each entry of kids: r opens a, a opens b, and the empty list
  // of b ends it. That empty list is needed, because without it the name kids would be found in
  // the outer context of a, and b would be rendered again inside itself.
  EXPECT_EQ(Render("{{> tree}}", JsonParse(R"({"name":"r","kids":[{"name":"a","kids":[{"name":"b","kids":[]}]}]})"),
                   true, partials),
            "r(a(b))");
  // Nothing in this partial ever ends the recursion, so the renderer has to raise an error of its
  // own before the stack runs out.
  EXPECT_THROW(Render("{{> self}}", Json::object(), true, partials), EMustacheError);
}

// The "delimiters" cases of the public, language-independent mustache
// test suite, case by case.
TEST(Mustache, SetDelimiterStandardSuite) {
  // Unlike RenderCase, a row here brings its own partials, and a name that serves as the trace in
  // place of the template text.
  struct Case {
    const char* name;
    const char* data;
    const char* tmpl;
    std::map<std::string, std::string> partials;
    const char* want;
  };
  // In the section rows the first half uses the default tags and leaves |data| as text; after the
  // change the roles are reversed. The two partial rows show that delimiters cross in neither
  // direction: a partial starts with the defaults whatever its caller has set, and a change made
  // inside it ends with it.
  const Case cases[] = {
      {"Pair Behavior", R"({"text":"Hey!"})", "{{=<% %>=}}(<%text%>)", {}, "(Hey!)"},
      {"Special Characters", R"({"text":"It worked!"})", "({{=[ ]=}}[text])", {}, "(It worked!)"},
      {"Sections", R"({"section":true,"data":"I got interpolated."})",
       "[\n{{#section}}\n  {{data}}\n  |data|\n{{/section}}\n\n{{= | | =}}\n|#section|\n  {{data}}\n  |data|\n"
       "|/section|\n]\n",
       {},
       "[\n  I got interpolated.\n  |data|\n\n  {{data}}\n  I got interpolated.\n]\n"},
      {"Inverted Sections", R"({"section":false,"data":"I got interpolated."})",
       "[\n{{^section}}\n  {{data}}\n  |data|\n{{/section}}\n\n{{= | | =}}\n|^section|\n  {{data}}\n  |data|\n"
       "|/section|\n]\n",
       {},
       "[\n  I got interpolated.\n  |data|\n\n  {{data}}\n  I got interpolated.\n]\n"},
      {"Partial Inheritence", R"({"value":"yes"})", "[ {{>include}} ]\n{{= | | =}}\n[ |>include| ]\n",
       {{"include", ".{{value}}."}}, "[ .yes. ]\n[ .yes. ]\n"},
      {"Post-Partial Behavior", R"({"value":"yes"})", "[ {{>include}} ]\n[ .{{value}}.  .|value|. ]\n",
       {{"include", ".{{value}}. {{= | | =}} .|value|."}}, "[ .yes.  .yes. ]\n[ .yes.  .|value|. ]\n"},
      {"Surrounding Whitespace", "{}", "| {{=@ @=}} |", {}, "|  |"},
      {"Outlying Whitespace (Inline)", "{}", " | {{=@ @=}}\n", {}, " | \n"},
      {"Standalone Tag", "{}", "Begin.\n{{=@ @=}}\nEnd.\n", {}, "Begin.\nEnd.\n"},
      {"Indented Standalone Tag", "{}", "Begin.\n  {{=@ @=}}\nEnd.\n", {}, "Begin.\nEnd.\n"},
      {"Standalone Line Endings", "{}", "|\r\n{{= @ @ =}}\r\n|", {}, "|\r\n|"},
      {"Standalone Without Previous Line", "{}", "  {{=@ @=}}\n=", {}, "="},
      {"Standalone Without Newline", "{}", "=\n  {{=@ @=}}", {}, "=\n"},
      {"Pair with Padding", "{}", "|{{= @   @ =}}|", {}, "||"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.tmpl, JsonParse(c.data), true, c.partials), c.want);
  }
}

TEST(Mustache, SetDelimiterTagsWithEveryKindOfTag) {
  // A section may be closed with other delimiters than it was opened with; only the name has to
  // match. In the dollar row, ${{x}}$ is a single tag whose braces are not delimiters. It finds no
  // value and prints nothing, which leaves the two blanks in "y {{x}}  y".
  RunCases({
      // A change inside a section lasts past its end: delimiters follow the
      // text, not the sections.
      {"{{#s}}{{=<% %>=}}<%x%>{{x}}<%/s%>[<%x%>]", R"({"s":true,"x":1})", "1{{x}}[1]"},
      {"{{^s}}{{=( )=}}(x)(/s)(x)", R"({"s":false,"x":2})", "22"},
      // Back to the defaults, also when the new pair holds the old closing
      // delimiter.
      {"{{=<% %>=}}<%x%><%={{ }}=%>{{x}}", R"({"x":3})", "33"},
      {"{{={{ }}=}}{{x}}", R"({"x":4})", "4"},
      // Every kind of tag under new delimiters.
      {"{{=<% %>=}}<%{v}%>|<%&v%>|<%v%>|<%! note %>|<%.%>", R"({"v":"<"})",
       "<|<|&lt;||{&quot;v&quot;:&quot;&lt;&quot;}"},
      {"{{=<% %>=}}<%#Pass list%><%.%>;<%/Pass%><%Echo n,\"s\"%>", R"({"list":[1,2],"n":5})", "1;2;[5,\"s\"]", false},
      // Delimiters of one and of several characters, with other tags left
      // as text.
      {"{{=$ $=}}$x$ {{x}} ${{x}}$ $={{ }}=${{x}}", R"({"x":"y"})", "y {{x}}  y"},
      {"{{=<<< >>>=}}<<<x>>> <%x%>", R"({"x":"z"})", "z <%x%>"},
  });
  // A partial read with the caller's delimiters would show "p"; it starts
  // with the defaults and shows its text as it is.
  EXPECT_EQ(Render("{{=| |=}}|>part|", JsonParse(R"({"value":"p"})"), true, {{"part", "|value|"}}), "|value|");
  // The same text parsed as a partial and as a template: one parse.
  EXPECT_EQ(Render("|value|{{>part}}", JsonParse(R"({"value":"p"})"), true, {{"part", "|value|"}}),
            "|value||value|");
}

TEST(Mustache, SyntaxErrorsAreRaised) {
  // Only part of each message is compared, so its other wording may change. Lines count from 1,
  // and an unclosed section is reported at the line of its opening tag, not at the end of the
  // text.
  struct Case {
    const char* tmpl;
    const char* message_part;
  } cases[] = {
      {"a {{name", "Unclosed mustache tag"},
      {"{{{name}}", "Unclosed mustache tag"},
      {"{{#s}}x", "Unclosed mustache section \"s\" opened at line 1"},
      {"x\n{{/s}}", "line 2 matches no open section"},
      {"{{#a}}{{#b}}{{/a}}{{/b}}", "does not match the section \"b\""},
      {"{{#}}{{/}}", "Section tag without a name"},
      {"{{=<% %>=}}<%x", "Unclosed mustache tag \"<%x\" at line 1"},
      {"{{=<% %>=}}<%#s%>x{{/s}}", "Unclosed mustache section \"s\" opened at line 1"},
      {"{{=<%=}}", "Invalid set-delimiter tag \"<%\" at line 1"},
      {"x\n{{=a b c=}}", "Invalid set-delimiter tag \"a b c\" at line 2"},
      {"{{=a= b=}}", "Invalid set-delimiter tag \"a= b\" at line 1"},
      {"{{==}}", "Invalid set-delimiter tag \"\" at line 1"},
      {"{{=<% %>}}", "Unclosed mustache tag \"{{=<% %>}}\" at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    try {
      MustacheTemplate::Parse(c.tmpl);
      // ADD_FAILURE records the failure and goes on to the next row; FAIL would return from the
      // test here.
      ADD_FAILURE() << "no error";
    } catch (const EMustacheError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message_part));
    }
  }
}

std::string Repeat(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// Found by fuzzing: a template nesting sections without end crashed the
// parser's tree (and the renderer) by recursion.
TEST(Mustache, SectionsNestedTooDeeplyAreASyntaxError) {
  // Exactly this many levels must still parse and render, and one more must fail. The unclosed row
  // of 100000 tags expects the depth error, not the one for an unclosed section, so depth has to
  // be checked while tags are being opened. The expected message spells out 100 and must change
  // together with the constant.
  const int max = kMustacheMaxSectionDepth;
  EXPECT_EQ(Render(Repeat("{{#a}}", max) + "x" + Repeat("{{/a}}", max), JsonParse(R"({"a":true})")), "x");
  for (const std::string& tmpl : {Repeat("{{#a}}", max + 1) + Repeat("{{/a}}", max + 1),
                                  Repeat("{{^a}}", 100000), Repeat("{{#a}}", 50000) + Repeat("{{/a}}", 50000)}) {
    try {
      MustacheTemplate::Parse(tmpl);
      ADD_FAILURE() << "parsed " << tmpl.substr(0, 20);
    } catch (const EMustacheError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("nested deeper than 100 levels (section \"a\" at line 1)"));
    }
  }
}

// Found by fuzzing: a few nested sections over a list, or partials calling
// each other twice, ask for more work than any machine has.
TEST(Mustache, RenderingStopsAtItsWorkLimits) {
  const Json context = JsonParse(R"({"list":[1,2,3,4,5],"text":"0123456789"})");
  // The items are numbers, so the name list is found again in the outer context at each level and
  // yields five more passes. Thirty levels ask for 5 to the power of 30 passes, about 9 times 10
  // to the power of 20, from a text well within the depth limit.
  const std::string nested = Repeat("{{#list}}", 30) + "{{text}}" + Repeat("{{/list}}", 30);
  MustacheRenderOptions options;
  EXPECT_EQ(options.max_steps, kMustacheDefaultMaxSteps);
  options.max_steps = 100000;
  try {
    RenderMustacheTemplate(nested, context, options);
    FAIL() << "no limit";
  } catch (const EMustacheError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Mustache rendering stopped after 100000 steps"));
  }
  // These sections hold no text, so no limit on output could stop them; passes through a section
  // must count as steps even when they print nothing.
  options.max_steps = 1000;
  EXPECT_THROW(RenderMustacheTemplate(Repeat("{{#list}}", 30) + Repeat("{{/list}}", 30), context, options),
               EMustacheError);
  // Each letter calls the next one twice, down to z at level 25, which is plain text. The chain is
  // only 26 partials deep but asks for 2 to the power of 25 leaves, 33554432, so it is the amount
  // of work and not recursion that has to end it.
  options.partials = [](std::string_view name) -> std::optional<std::string> {
    const int level = name[0] - 'a';
    if (level == 25) return "leaf";
    const std::string next(1, static_cast<char>(name[0] + 1));
    return "{{>" + next + "}}{{>" + next + "}}";
  };
  EXPECT_THROW(RenderMustacheTemplate("{{>a}}", context, options), EMustacheError);

  // The step limit returns to its default so that the output limit is the one tested. It is
  // inclusive: 100 copies of the ten-character text make exactly 1000 bytes and pass, while the
  // 101st would make 1010 and raises.
  options.max_steps = kMustacheDefaultMaxSteps;
  options.max_output = 1000;
  EXPECT_EQ(RenderMustacheTemplate(Repeat("{{text}}", 100), context, options).size(), 1000u);
  try {
    RenderMustacheTemplate(Repeat("{{text}}", 101), context, options);
    FAIL() << "no limit";
  } catch (const EMustacheError& e) {
    EXPECT_STREQ(e.what(), "Mustache rendering stopped: the output would exceed 1000 bytes");
  }
}

// Found by fuzzing: every distinct text stayed in the cache for good.
TEST(Mustache, ParseCacheIsBounded) {
  // Equal pointers show that the second call returned the cached parse. Holding the first result
  // also keeps its address from being reused, so a different pointer after the refill can only
  // mean a new parse.
  const auto first = MustacheTemplate::Parse("cached {{x}}");
  EXPECT_EQ(MustacheTemplate::Parse("cached {{x}}").get(), first.get());
  // The number makes each text distinct, so each one needs an entry of its own. Together with the
  // first text they exceed the maximum, whatever earlier tests left in the cache.
  for (size_t i = 0; i < kMustacheCacheMaxEntries; ++i) MustacheTemplate::Parse("filler " + std::to_string(i));
  // Emptied once full: the text is parsed again, and its first parse still
  // works for whoever holds it.
  EXPECT_NE(MustacheTemplate::Parse("cached {{x}}").get(), first.get());
  EXPECT_EQ(first->Render(JsonParse(R"({"x":1})"), {}), "cached 1");
}

TEST(Mustache, HelperErrorsReachTheCaller) {
  // This table starts empty and holds Fail alone. The helper throws after "before " has been
  // produced and from within a section, and its exception must arrive with its own type and
  // message, not turned into an EMustacheError.
  MustacheHelpers helpers;
  helpers.Register("Fail", [](const Json& v) -> Json { throw EConvertError("bad value " + JsonToText(v)); });
  MustacheRenderOptions options;
  options.helpers = &helpers;
  try {
    RenderMustacheTemplate("before {{#list}}{{Fail .}}{{/list}}", JsonParse(R"({"list":[1]})"), options);
    ADD_FAILURE() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "bad value 1");
  }
  // A bad regular expression is a template error.
  EXPECT_THROW(Render(R"({{Match a,"(("}})", JsonParse(R"({"a":"x"})")), EMustacheError);
}

TEST(Mustache, HelperTableRegistration) {
  // The changes below are made to a local copy. The count and position 29 are fixed on purpose, so
  // adding or reordering a standard helper means updating them. Of the two registrations only
  // Extra raises the size, as the other one replaces an entry.
  MustacheHelpers helpers = MustacheHelpers::Standard();
  const size_t standard = helpers.size();
  EXPECT_EQ(standard, 33u);
  EXPECT_EQ(helpers.entries()[29].first, "UnCamelCase");
  // A name equal ignoring case replaces the routine in place and keeps the
  // entry's name; another name is appended.
  helpers.Register("UNCAMELCASE", [](const Json&) { return Json("replaced"); });
  helpers.Register("Extra", [](const Json&) { return Json("extra"); });
  EXPECT_EQ(helpers.size(), standard + 1);
  EXPECT_EQ(helpers.entries()[29].first, "UnCamelCase");
  EXPECT_EQ((*helpers.Find("uncamelcase"))(Json()), "replaced");
  EXPECT_EQ(helpers.entries().back().first, "Extra");
  EXPECT_EQ(helpers.Find("missing"), nullptr);
}

TEST(Mustache, ParsedTemplatesAreSharedAcrossThreads) {
  EXPECT_EQ(MustacheTemplate::Parse("same {{text}}").get(), MustacheTemplate::Parse("same {{text}}").get());
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never reallocates while they run. Each thread
  // writes only its own element, which is why no lock is needed, and the results are read only
  // after the joins.
  std::vector<std::string> results(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &results] {
      Json ctx = {{"n", t}, {"list", {1, 2, 3}}};
      // The remainder gives five different texts that the eight threads ask for over and over, so
      // they meet on the same cache entries. The last pass has i = 199, and 199 % 5 is 4, which
      // explains the ending ":4" expected below.
      for (int i = 0; i < 200; ++i) results[t] = Render("{{n}}:{{#list}}{{.}}{{/list}}:" + std::to_string(i % 5), ctx);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(results[t], std::to_string(t) + ":123:4");
}

// ---------------------------------------------------------------------------
// Standard helpers

TEST(MustacheStandardHelpers, DatesAndTimes) {
  // A date may be ISO text or a number of days whose fraction is the time of day: 45352.5 is noon
  // on 2024-03-01. Text that is no date, or a day that does not exist such as 30 February, gives
  // an empty result and no error. TimeLogToText takes seconds since 1970 as a number, and the same
  // digits in a string give nothing.
  RunCases({
      {"{{DateTimeToText d}}", R"({"d":"2024-03-01T10:20:30.123Z"})", "2024-03-01 10:20:30"},
      {"{{DateTimeToText d}}", R"({"d":"2024-03-01"})", "2024-03-01 00:00:00"},
      {"{{DateTimeToText d}}", R"({"d":45352.5})", "2024-03-01 12:00:00"},
      {"[{{DateTimeToText d}}]", R"({"d":"2023-02-30"})", "[]"},
      {"[{{DateTimeToText d}}]", R"({"d":"yesterday"})", "[]"},
      {"[{{DateTimeToText d}}]", R"({})", "[]"},
      {"{{DateToText d}}", R"({"d":"2024-03-01T23:59:59+02:00"})", "2024-03-01"},
      {R"({{DateFmt d,"dd/mm/yyyy hh:nn:ss.zzz"}})", R"({"d":"2024-03-05T07:08:09.5"})", "05/03/2024 07:08:09.500"},
      {R"({{DateFmt d,"d.m.yy \"at\" h"}})", R"({"d":"2024-03-05T07:08:09"})", "5.3.24 at 7"},
      {"{{TimeLogToText t}}", R"({"t":1700000000})", "2023-11-14 22:13:20"},
      {"[{{TimeLogToText t}}]", R"({"t":"1700000000"})", "[]"},
  });
}

TEST(MustacheStandardHelpers, JsonAndEncoding) {
  // JsonQuote always yields a string, so 12 becomes "12", while ToJson keeps the type. ToJson
  // prints nothing for a missing name, where Echo shows null. The URI form quotes first and then
  // encodes bytes, so the quotes become %22 and é becomes its two UTF-8 bytes, %C3%A9.
  RunCases({
      {"{{JsonQuote v}}", R"({"v":"a\"b\n"})", R"("a\"b\n")", false},
      {"{{JsonQuote v}}", R"({"v":12})", R"("12")", false},
      {"{{JsonQuoteUri v}}", R"({"v":"a b/é"})", "%22a%20b%2F%C3%A9%22", false},
      {"{{ToJson v}}", R"({"v":{"a":[1,"x"]}})", R"({"a":[1,"x"]})", false},
      {"{{ToJson v}}", R"({"v":"text"})", R"("text")", false},
      {"[{{ToJson v}}]", R"({})", "[]", false},
      {"{{BlobToBase64 v}}", R"({"v":"hello"})", "aGVsbG8=", false},
      {"{{BlobToBase64 v}}", R"({"v":""})", "", false},
  });
}

TEST(MustacheStandardHelpers, MarkupToHtml) {
  // These helpers return finished HTML, so the templates use triple braces; plain ones would
  // escape the markup again. The raw strings with the extra j are needed where the JSON contains a
  // parenthesis followed by a quote, which would end an ordinary raw string.
  RunCases({
      {"{{{MarkdownToHtml v}}}",
       R"j({"v":"# Title\n\nSome **bold** and *it* `a<b`\nnext line\n\n- one\n- [two](http://x/?a=1&b=2)\n\n1. first\n\n```\n<code>\n```\n> quoted"})j",
       "<h1>Title</h1>\n<p>Some <strong>bold</strong> and <em>it</em> <code>a&lt;b</code>\nnext line</p>\n"
       "<ul>\n<li>one</li>\n<li><a href=\"http://x/?a=1&amp;b=2\">two</a></li>\n</ul>\n<ol>\n<li>first</li>\n</ol>\n"
       "<pre><code>&lt;code&gt;\n</code></pre>\n<blockquote><p>quoted</p></blockquote>\n",
       true},
      // A link that would run script is shown as its text.
      {"{{{MarkdownToHtml v}}}", R"j({"v":"[click](javascript:void)"})j", "<p>click</p>\n", true},
      {"{{{SimpleToHtml v}}}", R"({"v":"a<b>\nsee https://example.org/x."})",
       "a&lt;b&gt;<br>see <a href=\"https://example.org/x\">https://example.org/x</a>.", true},
      {"{{{WikiToHtml v}}}", R"({"v":"= Title =\n* *bold* item\n* +em+ [http://h/ here]\n\nline1\nline2"})",
       "<h1>Title</h1>\n<ul>\n<li><strong>bold</strong> item</li>\n<li><em>em</em> <a "
       "href=\"http://h/\">here</a></li>\n"
       "</ul>\n<p>line1<br>line2</p>\n",
       true},
  });
}

TEST(MustacheStandardHelpers, ValuesAndComparisons) {
  // Numbers compare by value and two strings as text, so 2 is less than 10 but "2" is not less
  // than "10". PowerOfTwo stops at 62, the highest power a signed 64-bit integer holds. HumanBytes
  // divides by 1024: 1536 gives 1.5 KB. Sub moves to floating point when the integer result would
  // not fit, as in the row with a and b.
  RunCases({
      {"{{EnumTrim v}}|{{EnumTrimRight v}}|{{EnumTrim w}}", R"({"v":"ecUnknownAction","w":"plain"})",
       "UnknownAction|Unknown action|plain"},
      {"{{PowerOfTwo 10}}|{{PowerOfTwo 62}}|[{{PowerOfTwo 63}}]|[{{PowerOfTwo -1}}]", R"({})",
       "1024|4611686018427387904|[]|[]"},
      {R"({{Equals a,b}} {{Equals 1,1.0}} {{Equals "3",3}} {{Equals a,c}} {{Equals x,y}} [{{Equals a}}])",
       R"({"a":{"k":[1]},"b":{"k":[1]},"c":{"k":[2]}})", "true true true false true []"},
      {R"({{If 2,"<",10}} {{If "2","<","10"}} {{If a,">=",a}} {{If a,"<>","x"}} {{If 0}} {{If "t"}} {{If l}} [{{If 1,"~",2}}])",
       R"({"a":"m","l":[0]})", "true false true true false true true []"},
      // One argument is its truthiness: a double by its value, an empty
      // object false; a section still runs once for an object, even empty.
      {"{{If f}} {{If z}} {{If o}} {{If p}} {{#o}}in{{/o}}[{{^o}}out{{/o}}] [{{#z}}in{{/z}}]",
       R"({"f":2.5,"z":0.0,"o":{},"p":{"k":1}})", "true false false true in[] []"},
      {"{{ExtractFileName p}}|{{ExtractFileName w}}|{{ExtractFileName n}}",
       R"({"p":"/opt/kavo/file.txt","w":"C:\\dir\\setup.exe","n":"name"})", "file.txt|setup.exe|name"},
      {"{{HumanBytes a}}|{{HumanBytes b}}|{{HumanBytes c}}|{{HumanBytes d}}|{{HumanBytes e}}|[{{HumanBytes f}}]",
       R"({"a":512,"b":1536,"c":"15728640","d":1288490188.8,"e":0,"f":-1})", "512 B|1.5 KB|15 MB|1.2 GB|0 B|[]"},
      {"{{Sub 10,3}}|{{Sub 1.5,1}}|{{Sub a,b}}|[{{Sub 1}}]", R"({"a":-9223372036854775807,"b":2})",
       "7|0.5|-9.223372036854776e+18|[]"},
      {"{{Values o}}|{{Values a}}|{{Keys o}}|[{{Keys a}}]", R"({"o":{"x":1,"y":"z"},"a":[3]})",
       R"([1,"z"]|[3]|["x","y"]|[])", false},
  });
}

TEST(MustacheStandardHelpers, Matching) {
  // Match finds the pattern anywhere unless it is anchored, and a number is matched as its text.
  // The pattern is a JSON string, so \\d in the template reaches the regular expression as \d. In
  // a glob, ? stands for one whole character, even one of two bytes such as é.
  RunCases({
      {R"({{Match v,"^ab+c$"}} {{Match v,"B"}} {{MatchI v,"B"}} {{Match n,"^4\\d$"}})", R"({"v":"abbc","n":42})",
       "true false true true"},
      {R"({{Glob v,"*.kavo"}} {{Glob v,"*.KAVO"}} {{GlobI v,"*.KAVO"}} {{Glob v,"t?st-*"}} {{Glob u,"?"}})",
       R"({"v":"test-1.kavo","u":"é"})", "true false true true true"},
      {R"([{{Glob v}}])", R"({"v":"x"})", "[]"},
  });
}

TEST(MustacheStandardHelpers, CaseConversions) {
  // Upper leaves é as it is, so only ASCII letters change case. In a run of capitals the last one
  // starts the next word when a small letter follows: MyHTTPServer2 splits into my, http and
  // server2. UnCamelCase turns one underscore into " - " and two into ": ".
  RunCases({
      {"{{Lower v}}|{{Upper v}}", R"({"v":"MiXed é"})", "mixed é|MIXED é"},
      {"{{CamelCase v}}", R"({"v":"my var_name-2x"})", "MyVarName2x"},
      {"{{UnCamelCase a}}|{{UnCamelCase b}}|{{UnCamelCase c}}|{{UnCamelCase d}}|{{UnCamelCase e}}",
       R"({"a":"OnLine","b":"OnMyLINE","c":"Win10Pro","d":"my_var","e":"Key__Value"})",
       "On line|On my LINE|Win 10 pro|my - var|Key: value"},
      {"{{UnCamelCase missing}}", R"({})", "null"},
      // A character of several bytes stays whole.
      {"{{UnCamelCase a}}|{{UnCamelCase b}}|{{UnCamelCase c}}", R"({"a":"CaféCrème","b":"ÉtéSoleil","c":"ÉTAT"})",
       "Caf é cr ème|Ét é soleil|ÉTAT"},
      {"{{SnakeCase v}}|{{KebabCase v}}|{{DotCase w}}", R"({"v":"MyHTTPServer2","w":"some Text-here"})",
       "my_http_server2|my-http-server2|some.text.here"},
  });
}

TEST(MustacheStandardHelpers, NewGuid) {
  // Both calls render the same text and so may share one parse; the values must differ all the
  // same, which shows that the helper runs on each render.
  std::string a = Render("{{NewGuid null}}", Json::object());
  std::string b = Render("{{NewGuid null}}", Json::object());
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kavo
