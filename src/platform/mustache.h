#pragma once
// The tool's mustache engine: result documents, generated files and pages
// are rendered from templates against a Json context.
//
// Tags
//   {{name}}            a value; names are dotted paths ("a.b.c") resolved
//                       from the innermost section context outwards (the
//                       first part picks the context, the rest descends
//                       from there); {{.}} is the current context.
//   {{{name}}} {{&name}} the same with the other escaping (see below).
//   {{#name}}..{{/name}} a section: skipped when the value is falsy; run
//                       once per item of a non-empty array; otherwise run
//                       once with the value as the current context.
//   {{^name}}..{{/name}} an inverted section: run once when falsy.
//   {{> name}}          a partial, asked of the caller's partial provider and
//                       rendered against the current context; an unknown
//                       partial renders nothing.
//   {{! text}}          a comment.
//   {{=<% %>=}}         set delimiters: from here to the next such tag or
//                       the end of the template, tags are written <%name%>,
//                       <%#s%>..<%/s%>, <%{x}%> and so on (sections do not
//                       scope the change). The two delimiters are separated
//                       by blanks and hold neither blanks nor "=".
//                       "<%={{ }}=%>" puts the defaults back. A partial
//                       starts with the default delimiters, and its changes
//                       end with it.
//   {{NAME arg}}        a helper call, when NAME (the tag text up to the
//   {{NAME a,b,...}}    first blank) is in the helper table, ASCII case
//                       ignored. Each argument is a constant when written as
//                       a JSON literal ("text", 12, -1.5, [..], {..}, true,
//                       false, null) and otherwise a name looked up in the
//                       context. One argument is passed as its value; several
//                       are passed as one array of their values in order.
//                       A tag with a blank whose first word is no helper is
//                       looked up as a name (and so renders nothing).
//   {{#NAME arg}}..{{/NAME}} (and {{^NAME arg}}): the helper's result taken
//                       as the section's value. The closing tag may repeat
//                       the whole opening text or just the helper name.
// Section, inverted, comment, partial and set-delimiter tags standing alone
// on a line take the whole line with them; a standalone partial's lines are
// indented like its tag.
//
// Values print as: texts as they are, numbers and booleans as their JSON
// text, null and missing values as nothing, arrays and objects as their
// compact JSON text. Falsy values: null or missing, false, 0, "", [].
//
// Escaping: with html_escape on (HTML output), {{x}} is HTML-escaped and
// {{{x}}}/{{&x}} are not; with it off (every other output format) the two
// swap, so plain-text output is unchanged by default and a template can
// still ask for an escaped value. Escaped characters: & < > " '.
//
// Errors: a template with a syntax error raises EMustacheError when parsed
// (unclosed tag or section, closing tag without or not matching its
// opening, sections nested deeper than kMustacheMaxSectionDepth, a
// set-delimiter tag without exactly two delimiters). A
// helper's exception travels unchanged to the caller of Render: nothing is
// caught and no partial output is returned. Partials nested deeper than
// kMustacheMaxPartialDepth raise EMustacheError (a partial that includes
// itself would otherwise never end).
//
// Work limits: templates come from outside, and a short one can ask for
// endless work (sections over a list nested in each other multiply their
// passes, so do partials that call partials). A render that would visit
// more nodes than MustacheRenderOptions::max_steps (each node of each
// section pass counts) or write more than max_output bytes stops with
// EMustacheError.
//
// Parsed templates are kept in a process-wide cache keyed by the template
// text and shared by all threads: each distinct text is parsed once. Every
// parse starts with the default delimiters (a partial's too), so the text
// alone decides the parse. The
// cache is emptied when it would hold more than kMustacheCacheMaxEntries
// texts or kMustacheCacheMaxBytes bytes of them, so a process that renders
// ever new texts does not grow without end.
//
// Standard helpers (MustacheHelpers::Standard(), in this order). "Text form"
// of a value: a text as it is, numbers and booleans as JSON text, null or
// missing as "null", arrays and objects as compact JSON (MustacheTextForm).
// A date-time argument is an ISO 8601 text ("2024-03-01", "2024-03-01T10:20:30",
// fraction and "Z" or "+01:00" accepted and ignored) or a number of days since
// 1899-12-30 (the fraction being the time of day). Helpers of one value
// answer null (which prints nothing) for a null or missing argument, except
// NewGuid and UnCamelCase; all answer null for arguments they cannot use.
//
// | helper          | arguments           | result |
// |-----------------|---------------------|--------|
// | DateTimeToText  | date-time           | "YYYY-MM-DD HH:MM:SS" |
// | DateToText      | date-time           | "YYYY-MM-DD" |
// | DateFmt         | date-time, format   | the date formatted: yyyy, yy, mm, m, dd, d, hh, h, nn, n (minutes), ss, s, zzz (milliseconds) are replaced, text between double quotes and any other character is copied |
// | TimeLogToText   | integer seconds since 1970-01-01 UTC | "YYYY-MM-DD HH:MM:SS" (UTC) |
// | JsonQuote       | value               | the text form as a JSON string literal, quotes included |
// | JsonQuoteUri    | value               | JsonQuote's result percent-encoded for a URL query |
// | ToJson          | value               | compact JSON text of the value (a text becomes a JSON string literal) |
// | MarkdownToHtml  | text                | HTML of a Markdown subset: "#" headings, "-", "*", "+" and "1." lists, ``` code blocks, "> " quotes, paragraphs; inline **bold**, *italic*, _italic_, `code`, [text](url), bare http(s) links; everything else HTML-escaped |
// | SimpleToHtml    | text                | HTML-escaped text with line breaks as <br> and bare http(s) links as links |
// | WikiToHtml      | text                | HTML of a wiki subset: "=" headings ("= h1 =", "== h2 =="), "* " lists, paragraphs; inline *bold*, +italic+, `code`, [url text], bare http(s) links |
// | BlobToBase64    | value               | Base64 of the text form's bytes (standard alphabet, "=" padding) |
// | EnumTrim        | text                | the text without its leading lower-case letters ("ecUnknownAction" -> "UnknownAction") |
// | EnumTrimRight   | text                | EnumTrim, then split into words as UnCamelCase ("ecUnknownAction" -> "Unknown action") |
// | PowerOfTwo      | integer n (0..62)   | 2 to the power n |
// | Equals          | a, b                | true when equal (numbers by value, 1 = 1.0; a text equals a number or boolean with the same text form), else false |
// | If              | a, op, b            | the comparison as a boolean; op is one of = == <> != < <= > >=; numbers compare by value, other pairs by their text forms (byte order). Any other argument: its truthiness (as for sections, but an empty object is false) |
// | NewGuid         | anything            | a new random UUID (version 4), lower-case, without braces |
// | ExtractFileName | path                | the text after the last "/" or "\" |
// | HumanBytes      | byte count (number or text holding an integer) | "512 B", "1.5 KB", "15 MB", "1.2 GB"...: units of 1024, one decimal below 10 |
// | Sub             | a, b                | a - b (integers stay integers) |
// | Values          | object or array     | the member values (a copy of an array) |
// | Keys            | object              | the member names |
// | Match           | text, regex         | true when the regular expression (PCRE2) matches somewhere in the text form; a bad expression raises EMustacheError |
// | MatchI          | text, regex         | Match ignoring case |
// | Glob            | text, pattern       | true when the pattern ("*" any run, "?" one character) matches the whole text form |
// | GlobI           | text, pattern       | Glob ignoring ASCII case |
// | Lower           | value               | the text form with A-Z lower-cased |
// | Upper           | value               | the text form with a-z upper-cased |
// | CamelCase       | value               | words (split at characters that are not letters or digits) joined, each starting upper-case ("my var_name" -> "MyVarName") |
// | UnCamelCase     | value               | words of a camel-cased text separated by blanks ("OnMyLINE" -> "On my LINE"; "_" gives " - ", "__" gives ": ") |
// | SnakeCase       | value               | lower-case words joined by "_" ("MyHTTPServer2" -> "my_http_server2") |
// | KebabCase       | value               | the same joined by "-" |
// | DotCase         | value               | the same joined by "." |

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"

namespace kavo {

KAVO_EXCEPTION(EMustacheError, Exception);

inline constexpr int kMustacheMaxPartialDepth = 64;
// Parsing and rendering recurse once per level of sections.
inline constexpr int kMustacheMaxSectionDepth = 100;
inline constexpr uint64_t kMustacheDefaultMaxSteps = 50'000'000;
inline constexpr size_t kMustacheDefaultMaxOutput = size_t{256} << 20;
inline constexpr size_t kMustacheCacheMaxEntries = 4096;
inline constexpr size_t kMustacheCacheMaxBytes = size_t{16} << 20;

// A helper: receives its argument (one value, or the array of several) and
// returns its result.
using MustacheHelper = std::function<Json(const Json& value)>;

// An ordered table of helpers; names are matched ignoring ASCII case.
class MustacheHelpers {
 public:
  // Replaces the routine of the entry whose name equals `name` ignoring
  // ASCII case (the entry keeps its name and place), else appends.
  void Register(std::string name, MustacheHelper helper);
  // The first entry whose name equals `name` ignoring ASCII case.
  const MustacheHelper* Find(std::string_view name) const;

  size_t size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, MustacheHelper>>& entries() const { return entries_; }

  // A new table holding the standard helpers (see the table above).
  static MustacheHelpers Standard();

 private:
  std::vector<std::pair<std::string, MustacheHelper>> entries_;
};

// Text of a partial by name, or nullopt when there is none.
using MustachePartialProvider = std::function<std::optional<std::string>(std::string_view name)>;

struct MustacheRenderOptions {
  const MustacheHelpers* helpers = nullptr;  // none when null
  MustachePartialProvider partials;          // none when empty
  bool html_escape = true;
  // Work limits of one render (see above).
  uint64_t max_steps = kMustacheDefaultMaxSteps;
  size_t max_output = kMustacheDefaultMaxOutput;
};

class MustacheTemplate {
 public:
  struct Node;

  // The parsed form of `text`, from the process-wide cache (parsed and added
  // on first use). Raises EMustacheError on a syntax error.
  static std::shared_ptr<const MustacheTemplate> Parse(std::string_view text);

  std::string Render(const Json& context, const MustacheRenderOptions& options) const;

  ~MustacheTemplate();
  MustacheTemplate(const MustacheTemplate&) = delete;
  MustacheTemplate& operator=(const MustacheTemplate&) = delete;

 private:
  MustacheTemplate();
  std::vector<Node> nodes_;
  friend class MustacheRenderer;
  friend class MustacheParser;
};

// Parse (cached) and render in one call.
std::string RenderMustacheTemplate(std::string_view text, const Json& context,
                                   const MustacheRenderOptions& options);

// The text form of a value that helpers work on: null as "null", texts as
// they are, everything else as compact JSON.
std::string MustacheTextForm(const Json& value);

// Whether a value holds as a condition of the helpers (If with one
// argument): true, a number other than 0, a text that is not empty, an
// array or object with an item. Null, false, 0, "", [] and {} do not.
// Sections differ in one point only: an object, even empty, runs its
// section once.
bool MustacheTruthy(const Json& value);

// HTML-escapes & < > " '.
std::string HtmlEscape(std::string_view text);

}  // namespace kavo
