/*
 * Turns template text into a tree of nodes and walks it against a stack of Json contexts to build
 * the output. Parse looks the text up in a cache and otherwise runs MustacheParser, whose passes
 * must go in order: find the tags, widen those alone on a line, nest them. Render gives each call
 * its own MustacheRenderer, which holds the context stack, the depth and the step count, so the
 * shared tree is only read. A partial goes back through Parse in mid-render and is drawn by the
 * same renderer, under the same limits.
 */
#include "platform/mustache.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "platform/ascii.h"
#include "platform/format.h"
#include "resources/mustache_messages.h"

namespace kavo {

// Either a constant, parsed once with the template, or a name that ArgValue looks up at each
// render. A constant left at its default is Json null.
struct MustacheArg {
  bool is_constant = false;
  Json constant;
  std::string name;
};

// Holds its own copies of the text: the parser only has a view of the caller's template, while a
// cached tree can outlive it.
struct MustacheTemplate::Node {
  enum class Kind { kText, kVariable, kSection, kInverted, kPartial };
  Kind kind = Kind::kText;
  // Literal text, the tag's whole name, or the partial's name.
  std::string text;
  // {{{x}}} or {{&x}}: the escaping opposite to the render mode's default.
  bool other_escape = false;
  // Set when the tag text has a blank: the first word (a helper when the
  // table knows it) and the parsed arguments that follow.
  std::string helper;
  std::vector<MustacheArg> args;
  // Filled for sections and inverted sections only.
  std::vector<Node> children;
  // A standalone partial's indentation, put before each of its lines.
  std::string indent;
};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBlankOrBreak(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlankOrBreak(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankOrBreak(s.back())) s.remove_suffix(1);
  return s;
}

int LineOf(std::string_view text, size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(pos), '\n'));
}

// End of the JSON literal that starts at `pos` (a string, array or object),
// or npos when it is not closed.
size_t JsonLiteralEnd(std::string_view s, size_t pos) {
  // Brackets and braces share one depth, and those inside strings are not counted: for {"a":"}"}
  // the literal ends after 9 characters, not after 7. A mismatched pair also closes the literal;
  // whether it is valid JSON is left to the parse in MakeArg.
  int depth = 0;
  bool in_string = false;
  for (size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

MustacheArg MakeArg(std::string_view token) {
  MustacheArg arg;
  token = Trim(token);
  if (token.empty()) {
    arg.is_constant = true;  // an empty argument ("a,,b") is null
    return arg;
  }
  const char c = token.front();
  const bool looks_literal = c == '"' || c == '[' || c == '{' || c == '-' || (c >= '0' && c <= '9') ||
                             token == "true" || token == "false" || token == "null";
  if (looks_literal) {
    // A token that looks like a literal but does not parse falls through and is kept as a name, so
    // no error is raised for it.
    if (auto parsed = JsonTryParse(token)) {
      arg.is_constant = true;
      arg.constant = std::move(*parsed);
      return arg;
    }
  }
  arg.name = std::string(token);
  return arg;
}

// Splits at commas outside a leading literal: "x,y",2 gives the text x,y and the number 2. The
// result is never empty, since each pass adds an argument before it tests for the end, and a
// trailing comma adds a null: "a," gives a and null.
std::vector<MustacheArg> ParseArgs(std::string_view s) {
  std::vector<MustacheArg> args;
  size_t pos = 0;
  while (true) {
    while (pos < s.size() && IsBlank(s[pos])) ++pos;
    size_t end;
    if (pos < s.size() && (s[pos] == '"' || s[pos] == '[' || s[pos] == '{')) {
      size_t lit_end = JsonLiteralEnd(s, pos);
      // An unclosed literal takes the rest of the arguments, commas included.
      end = lit_end == std::string_view::npos ? s.size() : lit_end;
      // Anything between the literal and the next comma belongs to it.
      size_t comma = s.find(',', end);
      end = comma == std::string_view::npos ? s.size() : comma;
    } else {
      size_t comma = s.find(',', pos);
      end = comma == std::string_view::npos ? s.size() : comma;
    }
    args.push_back(MakeArg(s.substr(pos, end - pos)));
    if (end >= s.size()) break;
    pos = end + 1;  // past the comma
  }
  return args;
}

// Guards Cache() and CacheBytes() together. The byte count must stay the sum of the key lengths
// held, so both have to change under one lock.
std::mutex& CacheMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<std::string, std::shared_ptr<const MustacheTemplate>>& Cache() {
  // Allocated once and never destroyed, so a thread still rendering while the process exits does
  // not meet a destroyed map.
  static auto* cache = new std::unordered_map<std::string, std::shared_ptr<const MustacheTemplate>>();
  return *cache;
}

// Bytes of template text the cache holds; guarded by CacheMutex().
size_t& CacheBytes() {
  static size_t bytes = 0;
  return bytes;
}

// A section's value: an object is a context to run in, even when empty.
bool IsFalsy(const Json& v) { return !v.is_object() && !MustacheTruthy(v); }

}  // namespace

// ---------------------------------------------------------------------------
// Parsing

class MustacheParser {
 public:
  explicit MustacheParser(std::string_view text) : text_(text) {}

  void Parse(std::vector<MustacheTemplate::Node>& out) {
    ScanTags();
    MarkStandalone();
    BuildTree(out);
  }

 private:
  using Node = MustacheTemplate::Node;

  struct Tag {
    size_t start = 0, end = 0;  // the tag with its braces
    char sigil = 0;             // '#', '^', '/', '!', '>', '&', '{' or 0
    std::string_view body;      // trimmed text after the sigil
    // Text range the tag takes from the template (the whole line when it
    // stands alone on it).
    size_t cut_start = 0, cut_end = 0;
  };

  // Tags are found with the delimiters in force where they stand: "{{" and
  // "}}" at the start, then whatever the last set-delimiter tag chose, in
  // the order of the text (sections do not scope them).
  void ScanTags() {
    std::string open = "{{";
    std::string close = "}}";
    size_t pos = 0;
    while ((pos = text_.find(open, pos)) != std::string_view::npos) {
      Tag tag;
      tag.start = pos;
      size_t inner = pos + open.size();
      std::string close_seq = close;
      if (inner < text_.size() && text_[inner] == '{') {
        tag.sigil = '{';
        ++inner;
        // A tag opened with the extra brace must also close with one. {{{x}}} closes at position 4
        // and spans 7 characters; a search for "}}" alone would end the tag at 6 and leave a brace
        // in the output.
        close_seq = "}" + close;
      }
      size_t close_pos = FindClose(close_seq, inner, pos);
      std::string_view body = text_.substr(inner, close_pos - inner);
      if (tag.sigil == 0) {
        std::string_view trimmed = Trim(body);
        if (!trimmed.empty() && std::string_view("#^/!>&=").find(trimmed.front()) != std::string_view::npos) {
          tag.sigil = trimmed.front();
          body = trimmed.substr(1);
        }
      }
      if (tag.sigil == '=') {
        // The new delimiters may hold the closing one ("{{={{ }}=}}" puts
        // the defaults back): the tag ends at the first closing delimiter
        // that follows an "=".
        while (!Trim(body).ends_with('=')) {
          // For {{={{ }}=}} the first "}}" is at 6, where the body is still "{{" and has no final
          // "=". The search goes on from 7 and finds 9, the body becomes "{{ }}=", and the tag
          // ends at 11. If no such end follows, FindClose throws.
          close_pos = FindClose(close_seq, close_pos + 1, pos);
          body = Trim(text_.substr(inner, close_pos - inner)).substr(1);
        }
        body = Trim(body);
        body.remove_suffix(1);
        SetDelimiters(Trim(body), pos, open, close);
      }
      tag.body = tag.sigil == '!' ? body : Trim(body);
      tag.end = close_pos + close_seq.size();
      tag.cut_start = tag.start;
      tag.cut_end = tag.end;
      tags_.push_back(tag);
      pos = tag.end;
    }
  }

  // Where `close` is found from `from` on, for the tag opened at `tag_start`.
  size_t FindClose(std::string_view close, size_t from, size_t tag_start) const {
    const size_t found = text_.find(close, from);
    if (found == std::string_view::npos) {
      throw EMustacheError(FormatUtf8(kMustacheUnclosedTag, text_.substr(tag_start, 40), LineOf(text_, tag_start)));
    }
    return found;
  }

  // "<% %>" of "{{=<% %>=}}": two words, neither holding "=".
  void SetDelimiters(std::string_view tag_body, size_t tag_start, std::string& open, std::string& close) const {
    // The body arrives trimmed and words are runs of non-blank characters, so no delimiter can be
    // empty. ScanTags needs that: an empty opening delimiter would match at every position.
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < tag_body.size()) {
      const size_t start = i;
      while (i < tag_body.size() && !IsBlankOrBreak(tag_body[i])) ++i;
      words.push_back(tag_body.substr(start, i - start));
      while (i < tag_body.size() && IsBlankOrBreak(tag_body[i])) ++i;
    }
    if (words.size() != 2 || std::ranges::any_of(words, [](std::string_view w) { return w.find('=') != w.npos; })) {
      throw EMustacheError(FormatUtf8(kMustacheBadDelimiters, tag_body, LineOf(text_, tag_start)));
    }
    open = std::string(words[0]);
    close = std::string(words[1]);
  }

  // A section, inverted, closing, comment, partial or set-delimiter tag
  // alone on its line (blanks around it only) takes the whole line, its line
  // break included, so templates can be laid out one tag per line.
  void MarkStandalone() {
    for (Tag& tag : tags_) {
      if (std::string_view("#^/!>=").find(tag.sigil) == std::string_view::npos || tag.sigil == 0) continue;
      // Widens the cut to both ends of the line. In "a\n  {{#x}}\r\nb" the tag covers 4 to 10 and
      // the cut 2 to 12, so only "a\n" and "b" remain as text. Two tags on one line keep their own
      // ranges, because each is non-blank text to the other. The last line needs no line break to
      // qualify.
      size_t line_start = tag.start;
      while (line_start > 0 && IsBlank(text_[line_start - 1])) --line_start;
      if (line_start > 0 && text_[line_start - 1] != '\n') continue;
      size_t line_end = tag.end;
      while (line_end < text_.size() && IsBlank(text_[line_end])) ++line_end;
      if (line_end < text_.size() && text_[line_end] == '\r' && line_end + 1 < text_.size() &&
          text_[line_end + 1] == '\n')
        ++line_end;
      if (line_end < text_.size() && text_[line_end] != '\n') continue;
      if (line_end < text_.size()) ++line_end;  // the line break goes too
      tag.cut_start = line_start;
      tag.cut_end = line_end;
    }
  }

  static void SplitCall(std::string_view body, Node& node) {
    // The whole body is kept beside the split form because the helper table is known only at
    // render time. The same cached tree may be rendered with a table that has the first word as a
    // helper, or with none, and then the whole body is looked up as a name.
    node.text = std::string(body);
    size_t blank = body.find_first_of(" \t");
    if (blank == std::string_view::npos) return;
    node.helper = std::string(body.substr(0, blank));
    node.args = ParseArgs(Trim(body.substr(blank + 1)));
  }

  void BuildTree(std::vector<Node>& root) {
    struct Open {
      std::vector<Node>* nodes;
      size_t tag_index;
    };
    std::vector<Open> open;  // innermost last; each entry's section node is the last of its parent
    // Points at the list that new nodes go to. These pointers stay valid because a parent's list
    // gets no new node while one of its sections is open: everything goes to the innermost list
    // until the closing tag restores the parent.
    std::vector<Node>* current = &root;
    size_t text_pos = 0;
    for (size_t i = 0; i < tags_.size(); ++i) {
      const Tag& tag = tags_[i];
      if (tag.cut_start > text_pos) {
        Node text_node;
        text_node.text = std::string(text_.substr(text_pos, tag.cut_start - text_pos));
        current->push_back(std::move(text_node));
      }
      text_pos = tag.cut_end;
      switch (tag.sigil) {
        case '!':
        case '=':
          break;
        case '#':
        case '^': {
          if (tag.body.empty()) throw EMustacheError(FormatUtf8(kMustacheEmptySection, LineOf(text_, tag.start)));
          // Checked before the new section is opened, so 100 nested sections pass and the 101st
          // throws. This also bounds the recursion of RenderNodes within one template.
          if (open.size() >= static_cast<size_t>(kMustacheMaxSectionDepth))
            throw EMustacheError(
                FormatUtf8(kMustacheSectionsTooDeep, kMustacheMaxSectionDepth, tag.body, LineOf(text_, tag.start)));
          Node node;
          node.kind = tag.sigil == '#' ? Node::Kind::kSection : Node::Kind::kInverted;
          SplitCall(tag.body, node);
          current->push_back(std::move(node));
          open.push_back({current, i});
          current = &current->back().children;
          break;
        }
        case '/': {
          if (open.empty())
            throw EMustacheError(FormatUtf8(kMustacheUnexpectedClose, tag.body, LineOf(text_, tag.start)));
          const Tag& opening = tags_[open.back().tag_index];
          const Node& section = open.back().nodes->back();
          // {{#If a,=,b}} can be closed by {{/If a,=,b}} or {{/If}}. The comparison is
          // case-sensitive, unlike the search for the helper itself.
          const bool matches = tag.body == opening.body || (!section.helper.empty() && tag.body == section.helper);
          if (!matches)
            throw EMustacheError(FormatUtf8(kMustacheMismatchedClose, tag.body, LineOf(text_, tag.start), opening.body,
                                            LineOf(text_, opening.start)));
          current = open.back().nodes;
          open.pop_back();
          break;
        }
        case '>': {
          Node node;
          node.kind = Node::Kind::kPartial;
          node.text = std::string(tag.body);
          // Only a partial alone on its line can have a cut that starts before the tag, and what
          // lies between is blanks. A partial within a line gets no indentation.
          if (tag.cut_start < tag.start)
            node.indent = std::string(text_.substr(tag.cut_start, tag.start - tag.cut_start));
          current->push_back(std::move(node));
          break;
        }
        default: {
          Node node;
          node.kind = Node::Kind::kVariable;
          node.other_escape = tag.sigil == '{' || tag.sigil == '&';
          SplitCall(tag.body, node);
          current->push_back(std::move(node));
          break;
        }
      }
    }
    if (!open.empty()) {
      // With several sections left open, the innermost one is reported.
      const Tag& opening = tags_[open.back().tag_index];
      throw EMustacheError(FormatUtf8(kMustacheUnclosedSection, opening.body, LineOf(text_, opening.start)));
    }
    if (text_pos < text_.size()) {
      Node text_node;
      text_node.text = std::string(text_.substr(text_pos));
      current->push_back(std::move(text_node));
    }
  }

  std::string_view text_;
  std::vector<Tag> tags_;
};

// Defined here and not in the header because destroying nodes_ needs the complete Node type.
MustacheTemplate::MustacheTemplate() = default;
MustacheTemplate::~MustacheTemplate() = default;

std::shared_ptr<const MustacheTemplate> MustacheTemplate::Parse(std::string_view text) {
  std::string key(text);
  {
    std::lock_guard<std::mutex> lock(CacheMutex());
    auto it = Cache().find(key);
    if (it != Cache().end()) return it->second;
  }
  // Parsed outside the lock: another thread may parse the same text at the
  // same time; the first one stored wins and both results are equal.
  std::shared_ptr<MustacheTemplate> parsed(new MustacheTemplate());
  // A syntax error throws here, before anything is stored, so a bad text never enters the cache
  // and throws again each time.
  MustacheParser(text).Parse(parsed->nodes_);
  std::lock_guard<std::mutex> lock(CacheMutex());
  auto& cache = Cache();
  // The lock was released during the parse, so the key must be looked up again. Without this, the
  // bytes of a text stored meanwhile would be counted twice, while emplace would keep the earlier
  // entry.
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Emptied rather than trimmed: templates in use are held by their
  // callers, and the few a run renders again are parsed once more.
  if (cache.size() >= kMustacheCacheMaxEntries || CacheBytes() + key.size() > kMustacheCacheMaxBytes) {
    cache.clear();
    CacheBytes() = 0;
  }
  CacheBytes() += key.size();
  return cache.emplace(std::move(key), std::move(parsed)).first->second;
}

// ---------------------------------------------------------------------------
// Rendering

class MustacheRenderer {
 public:
  // Keeps references to both arguments, so they must outlive the renderer.
  MustacheRenderer(const MustacheRenderOptions& options, std::string& out) : options_(options), out_(out) {}

  void Run(const MustacheTemplate& tmpl, const Json& context, int depth) {
    depth_ = depth;
    // Keeps the stack non-empty for the whole render; Lookup takes its last entry for "." without
    // a test.
    stack_.push_back(&context);
    RenderNodes(tmpl.nodes_);
    stack_.pop_back();
  }

  void RenderNodes(const std::vector<MustacheTemplate::Node>& nodes) {
    using Kind = MustacheTemplate::Node::Kind;
    for (const auto& node : nodes) {
      // Counts each node before it is drawn, over sections and partials alike. A section of two
      // child nodes over an array of 3 items costs 1 + 3 * 2 = 7 steps. Exactly max_steps nodes
      // are allowed.
      if (++steps_ > options_.max_steps)
        throw EMustacheError(FormatUtf8(kMustacheTooManySteps, options_.max_steps));
      switch (node.kind) {
        case Kind::kText:
          Write(node.text);
          break;
        case Kind::kVariable: {
          std::optional<Json> result = CallHelper(node);
          // No result means that no helper was called, and the tag is looked up as a name. A
          // helper that answers null does give a result, so it prints nothing and no lookup
          // follows.
          const Json* value = result ? &*result : Lookup(node.text);
          if (!value || value->is_null()) break;
          std::string text = JsonValueToText(*value);
          // Escapes when exactly one of the two flags is set: a plain tag with html_escape on, or
          // a tag of the other form with it off.
          if (options_.html_escape != node.other_escape)
            Write(HtmlEscape(text));
          else
            Write(text);
          break;
        }
        case Kind::kSection:
        case Kind::kInverted: {
          // Must live until the children are drawn: the context stack holds pointers into this
          // value, not copies.
          std::optional<Json> result = CallHelper(node);
          const Json* value = result ? &*result : Lookup(node.text);
          const bool falsy = !value || IsFalsy(*value);
          if (node.kind == Kind::kInverted) {
            // Children run in the surrounding context, since a falsy value is not pushed.
            if (falsy) RenderNodes(node.children);
          } else if (!falsy) {
            if (value->is_array()) {
              // The items themselves are not tested for truth: [0, null] runs the children twice.
              for (const Json& item : *value) Scoped(item, node.children);
            } else {
              Scoped(*value, node.children);
            }
          }
          break;
        }
        case Kind::kPartial:
          RenderPartial(node);
          break;
      }
    }
  }

 private:
  void Write(std::string_view text) {
    // The minimum keeps the unsigned subtraction from wrapping. With a limit of 10 and 7 bytes
    // written, 3 more fit and 4 throw. Escaped text is measured after escaping.
    if (text.size() > options_.max_output - std::min(out_.size(), options_.max_output))
      throw EMustacheError(FormatUtf8(kMustacheOutputTooLarge, options_.max_output));
    out_ += text;
  }

  // The value may be of any type. Within a section over the number 5, {{.}} prints 5 and other
  // names are still found in the contexts further out, since Lookup passes over what is not an
  // object.
  void Scoped(const Json& value, const std::vector<MustacheTemplate::Node>& nodes) {
    stack_.push_back(&value);
    RenderNodes(nodes);
    stack_.pop_back();
  }

  void RenderPartial(const MustacheTemplate::Node& node) {
    if (!options_.partials) return;
    std::optional<std::string> text = options_.partials(node.text);
    if (!text) return;
    // The template passed to Run is at depth 0, so 64 nested partials pass and the 65th throws.
    // The test comes before the parse and the recursion.
    if (depth_ + 1 > kMustacheMaxPartialDepth)
      throw EMustacheError(FormatUtf8(kMustachePartialTooDeep, kMustacheMaxPartialDepth, node.text));
    const std::string& indent = node.indent;
    // Indents the text before it is parsed: with two blanks, "a\nb\n" becomes "  a\n  b\n", with
    // nothing added after the last break. Line breaks inside values filled in later are therefore
    // not indented. Tags alone on their line stay so, and a nested partial's own indentation adds
    // to this one.
    if (!indent.empty()) {
      std::string indented;
      size_t line = 0;
      while (line < text->size()) {
        size_t nl = text->find('\n', line);
        size_t end = nl == std::string::npos ? text->size() : nl + 1;
        indented += indent;
        indented.append(*text, line, end - line);
        line = end;
      }
      *text = std::move(indented);
    }
    // This pointer keeps the nodes alive while they are drawn, even if a nested partial's Parse
    // empties the cache.
    auto partial = MustacheTemplate::Parse(*text);
    const int saved_depth = depth_;
    ++depth_;
    RenderNodes(partial->nodes_);
    depth_ = saved_depth;
  }

  std::optional<Json> CallHelper(const MustacheTemplate::Node& node) {
    if (node.helper.empty() || !options_.helpers) return std::nullopt;
    const MustacheHelper* helper = options_.helpers->Find(node.helper);
    if (!helper) return std::nullopt;
    Json argument;
    // {{Sub 5,3}} passes [5,3], and {{Sub [5,3]}} passes the same value, as its single argument is
    // already that array. A helper cannot tell the two apart.
    if (node.args.size() == 1) {
      argument = ArgValue(node.args.front());
    } else {
      argument = Json::array();
      for (const auto& arg : node.args) argument.push_back(ArgValue(arg));
    }
    return (*helper)(argument);
  }

  Json ArgValue(const MustacheArg& arg) {
    if (arg.is_constant) return arg.constant;
    const Json* value = Lookup(arg.name);
    // A missing name reaches the helper as null, and its place among the arguments is kept.
    return value ? *value : Json();
  }

  // Returns a pointer into the context or into a helper's result, or null when the name is
  // missing. The innermost object having the first part decides, even if its value is null: with
  // an inner {"a":{}} and an outer {"a":{"b":1}}, "a.b" is missing and the outer one is not tried.
  const Json* Lookup(std::string_view name) const {
    if (name == ".") return stack_.back();
    size_t dot = name.find('.');
    std::string_view first = name.substr(0, dot);
    const Json* found = nullptr;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (!(*it)->is_object()) continue;
      auto member = (*it)->find(first);
      if (member != (*it)->end()) {
        found = &*member;
        break;
      }
    }
    while (found && dot != std::string_view::npos) {
      // Drops the part already resolved: "a.b.c" becomes "b.c", then "c", after which no dot is
      // left and the loop ends.
      name.remove_prefix(dot + 1);
      dot = name.find('.');
      std::string_view part = name.substr(0, dot);
      // Only objects can be descended into, so a path cannot pick an array item by its index.
      if (!found->is_object()) return nullptr;
      auto member = found->find(part);
      if (member == found->end()) return nullptr;
      found = &*member;
    }
    return found;
  }

  const MustacheRenderOptions& options_;
  std::string& out_;
  std::vector<const Json*> stack_;
  int depth_ = 0;
  uint64_t steps_ = 0;
};

std::string MustacheTemplate::Render(const Json& context, const MustacheRenderOptions& options) const {
  std::string out;
  // A new renderer per call starts the step count at zero. It is not used again after an
  // exception, so the stack and depth need no restoring on that path.
  MustacheRenderer(options, out).Run(*this, context, 0);
  return out;
}

std::string RenderMustacheTemplate(std::string_view text, const Json& context, const MustacheRenderOptions& options) {
  return MustacheTemplate::Parse(text)->Render(context, options);
}

// ---------------------------------------------------------------------------

void MustacheHelpers::Register(std::string name, MustacheHelper helper) {
  for (auto& entry : entries_) {
    // Replacing on a match keeps the names unique regardless of case; an appended duplicate would
    // never be reached, since Find stops at the first match.
    if (EqualsNoCase(entry.first, name)) {
      entry.second = std::move(helper);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(helper));
}

// The pointer leads into entries_, so a later Register that makes the table grow can invalidate
// it.
const MustacheHelper* MustacheHelpers::Find(std::string_view name) const {
  for (const auto& entry : entries_)
    if (EqualsNoCase(entry.first, name)) return &entry.second;
  return nullptr;
}

// Texts are judged by length alone, so "0" and "false" hold. A NaN holds too, as it compares
// unequal to 0.
bool MustacheTruthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0;
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return false;  // null, discarded, binary
  }
}

// Null is spelled out here, whereas a variable tag prints nothing for it because RenderNodes stops
// at null first.
std::string MustacheTextForm(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_string()) return value.get<std::string>();
  return JsonToText(value);
}

// Reads each input byte once, so the ampersands it adds are not escaped again. Those already in
// the input are, so text must not pass through twice. Bytes of multi-byte UTF-8 characters are
// copied as they are, since the escaped characters are all ASCII.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kavo
