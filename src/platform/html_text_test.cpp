/*
 * Runs HtmlToText and HtmlToOneLine over tables of pages and compares each result with the exact
 * expected string. The rows pin down which tags give a line feed, what is skipped and how blanks
 * and entities are treated, so a change to the extractor's rules shows up as a failing row.
 */
#include "platform/html_text.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

// In the paragraph row "</p>" gives the first line feed and "<br/>", upper-cased, the second. In
// the script row the quoted "<b>" is still cut out as a tag, but skipping is on, so neither it nor
// the texts around it add anything.
TEST(HtmlToTextTest, Cases) {
  struct Case {
    const char* what;
    const char* html;
    const char* text;
  } cases[] = {
      {"no tag: unchanged, entities included", "a &amp; b &lt;", "a &amp; b &lt;"},
      {"empty", "", ""},
      {"paragraph, entity, self-closing br in lower case", "<p>one &amp; two</p><br/>three", "one & two\n\nthree"},
      {"line breaks", "a<BR>b<br />c</div>d</tr>e", "a\nb\nc\nd\ne"},
      {"script and button dropped", "<p>keep</p><script>var x = '<b>';</script>after<button>Go</button>end",
       "keep\nafterend"},
      {"closing script in any case", "<SCRIPT type=x>drop</sCrIpT>kept", "kept"},
      {"after </html> nothing", "<html><body>in</body></html>out", "in"},
      {"<html> ends skipping", "<button>x<html>y", "y"},
      {"entities of the table", "<b>&auml;&Auml;&uuml;&Uuml;&ouml;&Ouml;&szlig;[&nbsp;]&gt;</b>",
       "\xC3\xA4\xC3\x84\xC3\xBC\xC3\x9C\xC3\xB6\xC3\x96\xC3\x9F[ ]>"},
      {"other entities vanish", "<p>a&#38;b&eacute;c&AMP;d</p>", "abcd\n"},
      {"an & without ; loses the rest", "<p>x &amp y z</p>", "x \n"},
      {"text starting with a line feed is trimmed", "<p>\n \t  text</p>", "text\n"},
      {"text starting with a blank is kept", "<p>  text</p>", "  text\n"},
      {"only blanks after a line feed vanish", "<div>\n   </div>", "\n"},
      {"quoted > in an attribute", "<a title=\"a>b\">link</a>", "link"},
      {"comment is one tag", "<!-- <p>hidden</p> -->shown", "shown"},
      {"unclosed tag at the end", "text<p", "text"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HtmlToText(c.html), c.text);
  }
}

// Rows without "<" bypass the extractor and test only the splitting and trimming. In the first row
// "No such\r\n  file" does not begin with a line feed, so its inner break survives extraction and
// becomes the single blank of the joined line.
TEST(HtmlToTextTest, OneLineJoinsTheLinesWithABlank) {
  const struct {
    const char* html;
    const char* line;
  } cases[] = {
      {"<html><body><h1>404 Not Found</h1>\r\n<p>No such\r\n  file</p></body></html>\r\n",
       "404 Not Found No such file"},
      {"plain\r\n\r\n text \n", "plain text"},
      {"\r\n \t\n", ""},
      {"one", "one"},
      // A title, a heading, a list item or a cell does not run into what
      // follows it.
      {"<html><head><title>Error response</title></head><body><h1>Error response</h1><p>Error code: 404</p>"
       "<p>Message: File not found.</p></body></html>",
       "Error response Error response Error code: 404 Message: File not found."},
      {"<ul><li>one</li><li>two</li></ul><table><tr><td>a</td><th>b</th></tr></table>", "one two a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(HtmlToOneLine(c.html), c.line) << c.html;
  // The multi-line text keeps them together, as it always did.
  EXPECT_EQ(HtmlToText("<title>a</title><h1>b</h1>"), "ab");
}

}  // namespace
}  // namespace kavo
