// Templates from outside (template files, partials, texts handed to the
// render helpers): parse and render against a fixed context, in HTML mode
// with the engine's standard helpers and in text mode with the system's
// helper table (platform/mustache.h, base/kavo_mustache.h).
//
// Input: the template, then optional pieces separated by NUL bytes: a JSON
// context (the fixed one when it does not parse) and the texts of the
// partials; partial "self" is the template itself.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "base/kavo_mustache.h"
#include "platform/json.h"
#include "platform/mustache.h"

namespace {

constexpr std::string_view kContext = R"({
  "name": "Kavo <b>&amp;</b> 'x'",
  "count": 3, "zero": 0, "ratio": 1.5, "neg": -42, "big": 9007199254740993,
  "yes": true, "no": false, "nothing": null, "empty": [], "blank": "",
  "items": [1, "two", {"name": "three"}, [4], null],
  "nested": {"a": {"b": {"c": "deep"}}, "list": [{"id": 1}, {"id": 2}]},
  "date": "2024-03-01T10:20:30.123+01:00", "days": 45413.25, "epoch": 1700000000,
  "text": "# Title\n- one\n- two\n\n**bold** _it_ `code` [l](http://x) http://y\n```\ncode\n```",
  "wiki": "= h =\n* a\n*bold* +it+ [http://x text]",
  "camel": "ecUnknownActionHTTPServer2_x__y", "path": "C:\\dir/file.txt", "size": "1536"
})";

const kavo::Json& DefaultContext() {
  static const kavo::Json context = kavo::JsonParse(kContext);
  return context;
}

const kavo::MustacheHelpers& StandardHelpers() {
  static const kavo::MustacheHelpers helpers = kavo::MustacheHelpers::Standard();
  return helpers;
}

// The system's table: the standard helpers and the tool's own. Its HTTP
// helpers answer null here: a template must not reach the network.
const kavo::MustacheHelpers& SystemHelpers() {
  static const kavo::MustacheHelpers helpers = [] {
    kavo::SetMustacheHttpDisabled(true);
    return kavo::KavoMustache::GetMustacheHelpers();
  }();
  return helpers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = kavo::fuzz::AsText(data, size);
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t nul = input.find('\0', start);
    pieces.push_back(input.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos || pieces.size() == 6) break;
    start = nul + 1;
  }
  const std::string_view tmpl = pieces[0];
  std::optional<kavo::Json> parsed_context;
  if (pieces.size() > 1) parsed_context = kavo::JsonTryParse(pieces[1]);
  const kavo::Json& context = parsed_context ? *parsed_context : DefaultContext();

  kavo::MustacheRenderOptions options;
  // Far below the defaults, so that the fuzzer runs many inputs; the
  // limits themselves are what is tested here.
  options.max_steps = 200'000;
  options.max_output = 4 << 20;
  options.partials = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "self") return std::string(tmpl);
    if (pieces.size() <= 2) return std::nullopt;
    // Any other name picks one of the partial texts.
    return std::string(pieces[2 + name.size() % (pieces.size() - 2)]);
  };
  for (bool html : {true, false}) {
    options.html_escape = html;
    options.helpers = html ? &StandardHelpers() : &SystemHelpers();
    try {
      (void)kavo::RenderMustacheTemplate(tmpl, context, options);
    } catch (const kavo::Exception&) {
    }
  }
  return 0;
}
