#pragma once
// The plain text of an HTML page, for messages built from a server's error
// answer ("Error Not Found (404): <the page as text> for url: ...").
//
// A small tokenizer of our own cuts the page into tags (from "<" to the next
// ">" outside quotes; comments "<!-- -->" are one tag) and the texts between
// them; HtmlTextExtractor decides what each one contributes:
// - tags are compared upper-cased. "<SCRIPT..." and "<BUTTON..." and
//   "</HTML>" start skipping, "<HTML...", "</SCRIPT>" and "</BUTTON>" end it;
//   while skipping, texts and line breaks are dropped;
// - "<BR>", "<BR />", "<BR/>", "</P>", "</DIV>" and "</TR>" give a line feed;
// - a text that begins with a line feed loses its leading tabs, line feeds
//   and spaces (one that begins otherwise is kept as it is);
// - entities: auml Auml uuml Uuml ouml Ouml szlig (as UTF-8), nbsp (a plain
//   space), lt gt amp; any other entity, numeric ones included, is dropped.
//   An "&" without a later ";" drops the rest of its text.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavo {

// The text of `html`; a text without "<" is returned unchanged.
std::string HtmlToText(std::string_view html);

// The first `max_bytes` bytes at most of HtmlToText(html), cut on a
// character boundary so that a message made of it stays valid UTF-8.
std::string HtmlToTextPrefix(std::string_view html, size_t max_bytes);

// The text of `html` on one line: its non-empty lines, trimmed, joined with
// a blank, a title, heading, list item or table cell counting as a line of
// its own. A server's error page read inside a one-line message.
std::string HtmlToOneLine(std::string_view html);

class HtmlTextExtractor {
 public:
  // `one_line`: the ends of titles, headings, list items and cells give a
  // line feed too (for HtmlToOneLine).
  explicit HtmlTextExtractor(bool one_line = false) : one_line_(one_line) {}

  // The text of `html` (empty for an empty page).
  std::string Extract(std::string_view html);

  // What the tokenizer reports: a tag (upper-cased, "<" to ">" included)
  // and a text between tags.
  void OnFoundTag(std::string_view tag);
  void OnFoundText(std::string_view text);

  static std::string DecodeEntities(std::string_view text);

 private:
  std::string out_;
  bool skip_ = false;
  const bool one_line_;
};

}  // namespace kavo
