/*
 * Reduces an HTML page to plain text in one forward pass. Extract cuts the input at each "<" and
 * hands the pieces in order to OnFoundTag and OnFoundText, which share skip_ and append to out_; a
 * text goes through DecodeEntities on its way. HtmlToTextPrefix shortens the result, while
 * HtmlToOneLine asks for extra line feeds and then splits on them.
 */
#include "platform/html_text.h"

#include <algorithm>
#include <iterator>

#include "platform/ascii.h"
#include "platform/unicode.h"

namespace kavo {
namespace {

// End of the tag that starts at `start` ("<"): the position after its ">",
// or the end of the text when it is never closed. Quotes protect a ">" in
// an attribute value; a comment runs to "-->".
size_t TagEnd(std::string_view html, size_t start) {
  if (html.substr(start, 4) == "<!--") {
    // Searching from start + 4 keeps the opening dashes out of the match, so "<!-->" stays open
    // until a later "-->".
    const size_t end = html.find("-->", start + 4);
    return end == std::string_view::npos ? html.size() : end + 3;
  }
  char quote = 0;
  for (size_t i = start + 1; i < html.size(); ++i) {
    const char c = html[i];
    // Inside quotes only the same kind closes: the apostrophe in title="it's" is an ordinary
    // character.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return html.size();
}

struct Entity {
  std::string_view name;
  std::string_view text;
};

// Names are compared with their case, since auml and Auml differ; "&AMP;" therefore finds no
// entry.
constexpr Entity kEntities[] = {
    {"auml", "\xC3\xA4"}, {"Auml", "\xC3\x84"}, {"uuml", "\xC3\xBC"}, {"Uuml", "\xC3\x9C"},
    {"ouml", "\xC3\xB6"}, {"Ouml", "\xC3\x96"}, {"szlig", "\xC3\x9F"}, {"nbsp", " "},
    {"lt", "<"},          {"gt", ">"},          {"amp", "&"},
};

}  // namespace

std::string HtmlToText(std::string_view html) {
  if (html.find('<') == std::string_view::npos) return std::string(html);
  return HtmlTextExtractor().Extract(html);
}

std::string HtmlToTextPrefix(std::string_view html, size_t max_bytes) {
  std::string text = HtmlToText(html);
  // The cut comes after decoding, so in a page with tags "&auml;" counts as two bytes, not six.
  text.resize(Utf8PrefixSize(text, max_bytes));
  return text;
}

std::string HtmlToOneLine(std::string_view html) {
  const std::string text =
      html.find('<') == std::string_view::npos ? std::string(html) : HtmlTextExtractor(true).Extract(html);
  std::string_view rest = text;
  std::string line;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view part = TrimBlanksAndControls(rest.substr(0, end));
    if (!part.empty()) {
      if (!line.empty()) line += ' ';
      line += part;
    }
    // end + 1 is at most rest.size(), which substr accepts: "a\n" leaves an empty rest and the
    // loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return line;
}

std::string HtmlTextExtractor::Extract(std::string_view html) {
  out_.clear();
  skip_ = false;
  size_t pos = 0;
  while (pos < html.size()) {
    const size_t open = html.find('<', pos);
    if (open != pos) {
      const size_t end = open == std::string_view::npos ? html.size() : open;
      OnFoundText(html.substr(pos, end - pos));
      pos = end;
      continue;
    }
    // TagEnd returns a position after `open`, even for a lone "<" at the end, so each turn
    // advances.
    const size_t end = TagEnd(html, open);
    OnFoundTag(AsciiUpperText(html.substr(open, end - open)));
    pos = end;
  }
  return std::move(out_);
}

void HtmlTextExtractor::OnFoundTag(std::string_view tag) {
  // skip_ is a flag, not a depth: "</BUTTON>" also ends a skip that "<SCRIPT" began. Openings
  // match by prefix because attributes may follow the name.
  if (tag.starts_with("<HTML") || tag == "</SCRIPT>" || tag == "</BUTTON>") {
    skip_ = false;
  } else if (tag.starts_with("<SCRIPT") || tag.starts_with("<BUTTON") || tag == "</HTML>") {
    skip_ = true;
  }
  if (!skip_ && (tag == "<BR>" || tag == "<BR />" || tag == "<BR/>" || tag == "</P>" || tag == "</DIV>" ||
                 tag == "</TR>"))
    out_ += '\n';
  // A title, a heading, an item or a cell ends a piece of text too: on one
  // line it must not run into the next one.
  static constexpr std::string_view kPieceEnds[] = {"</TITLE>", "</H1>", "</H2>", "</H3>", "</H4>",
                                                    "</H5>",    "</H6>", "</LI>", "</TD>", "</TH>"};
  if (!skip_ && one_line_ && std::find(std::begin(kPieceEnds), std::end(kPieceEnds), tag) != std::end(kPieceEnds))
    out_ += '\n';
}

void HtmlTextExtractor::OnFoundText(std::string_view text) {
  if (skip_) return;
  // Only a leading "\n" counts; a text starting with "\r\n" keeps its blanks.
  if (text.starts_with('\n')) {
    const size_t first = text.find_first_not_of("\t\n ");
    text = first == std::string_view::npos ? std::string_view{} : text.substr(first);
  }
  if (!text.empty()) out_ += DecodeEntities(text);
}

std::string HtmlTextExtractor::DecodeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    // The name runs to the next ";" whatever lies between: "a & b &lt; c" loses everything from
    // the "&" to that ";".
    const size_t semicolon = text.find(';', i + 1);
    const size_t name_end = semicolon == std::string_view::npos ? text.size() : semicolon;
    const std::string_view name = text.substr(i + 1, name_end - i - 1);
    for (const Entity& entity : kEntities) {
      if (entity.name == name) {
        out += entity.text;
        break;
      }
    }
    // i now stands on the ";" and the loop's ++i steps over it, so decoded text is not read again:
    // "&amp;lt;" gives "&lt;".
    i = name_end;
  }
  return out;
}

}  // namespace kavo
