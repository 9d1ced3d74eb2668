// The text of HTML pages as the service reads them: real files, read by an
// isolated reader forked from the reader host and, without a host, from
// this process. The texts below are what the extractor has always given
// for these pages; a faster parse or walk must give them byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ingestion/extract/html_file.hpp"
#include "ingestion/extract/markup.hpp"
#include "ingestion/extract/reader_host.hpp"
#include "test_support.hpp"

namespace {

// Runs a table of pages through the HTML extractor and compares the text exactly, first with a
// reader host set and then without one. For each page the HTML is written to a temporary file,
// read back through extract_html_file and matched with the expected text in the same table entry.
// The host is set for a scope only, so the second pass starts after it has been taken away. A
// separate test parses one large page in this process many times and watches the resident memory.
struct Page {
  const char* name;
  std::string html;
  std::string expected;
};

// Adds no separator of its own, so a piece that should stand apart carries its own trailing space.
// Zero times gives an empty string.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::vector<Page> pages() {
  // Two kinds of literal below need care when edited. The entry with a NUL passes its length, 29
  // bytes, because a string built from the bare literal would end at the NUL. The white space
  // entry is split into pieces because a hex escape takes in all hex digits that follow: "\x85c"
  // would be read as one escape.
  std::vector<Page> p = {
      {"headings and paragraphs",
       "<!DOCTYPE html><html><head><title>Guide</title><meta charset=\"utf-8\"></head><body><h1>Install</h1>"
       "<h2>From  source</h2><p>Run <code>make</code>\nthen <b>make&nbsp;install</b>.</p>\r\n<p>Done</p></body>"
       "</html>",
       "Install From source Run make then make install . Done"},
      {"lists",
       "<ul><li>one<li>two</ul><ol><li>first</li><li>second<ul><li>nested</li></ul></li></ol><dl><dt>term<dd>"
       "definition</dl>",
       "one two first second nested term definition"},
      {"tables",
       "<table><caption>Sizes</caption><tr><th>Name<th>Size<tr><td>a.txt<td>12&nbsp;kB</table><table><tr><td>x</td>"
       "</tr></table>text after",
       "Sizes Name Size a.txt 12 kB x text after"},
      {"scripts and styles dropped",
       "<html><head><style>p{color:red}</style><script src=\"a.js\"></script></head><body><p style=\"x\">keep</p>"
       "<script>document.write(\"<p>no</p>\")</script><style>p::after{content:\"x\"}</style><noscript>enable it"
       "</noscript><SCRIPT>var Upper = 1;</SCRIPT><StYlE>.y{}</sTyLe><DIV>Upper case tags</DIV></body></html>",
       "keep enable it Upper case tags"},
      {"entities",
       "<p>&amp; &lt;tag&gt; &quot;q&quot; &#169; &#x263A; &eacute;t&eacute; &notanentity; &amp &#133; "
       "a&#8195;b&#x3000;c&#x200B;d &nbsp;&nbsp; e&#0;f</p>",
       "& <tag> \"q\" \u00A9 \u263A \u00E9t\u00E9 \u00ACanentity; & \u2026 a b c\u200Bd e\uFFFDf"},
      {"broken markup",
       "<p>unclosed <b>bold <i>both</b> italic</p></div></span><p attr=\"unterminated>lost</p> < 3 and a<b "
       "done<",
       "unclosed bold both italic"},
      {"a body of white space falls back to the whole document",
       "<html><head><title>Only title</title><script>x</script></head><body>&#x2003;&nbsp;\n</body></html>",
       "Only title"},
      {"plain text", "just text &amp; more\n\nlines", "just text & more lines"},
      {"frameset",
       "<html><head><title>Frames</title></head><frameset><frame src=a.html><noframes>Your browser</noframes>"
       "</frameset></html>",
       "Frames Your browser"},
      {"comments, cdata and foreign content",
       "<p>a<!-- hidden -->b</p><svg><title>Icon</title><text>drawn</text><![CDATA[cdata text]]><script>s"
       "</script><body>in svg</body></svg><math><mi>x</mi></math>",
       "a b Icon drawn cdata text in svg x"},
      {"raw text elements",
       "<pre>  line one\n\tline two  </pre><textarea>typed   </div> text</textarea><xmp><p>shown</xmp>"
       "<iframe>frame text</iframe><noembed>ne</noembed><title>late<b>title</title>",
       "line one line two typed </div> text <p>shown frame text ne late<b>title"},
      {"a less-than sign as text", "<p>1 < 3 and 5 > 4</p><p>a<b</p>x <= y<", "1 < 3 and 5 > 4 a x <= y<"},
      {"words of neighbouring nodes", "<p>in<b>side</b>out</p><p>one</p><p>two</p>", "in side out one two"},
      {"unicode white space",
       "<p>a\xC2\xA0" "b\xC2\x85" "c\xE1\x9A\x80" "d\xE2\x80\xA8" "e\xE2\x80\xAF" "f\xE2\x81\x9F" "g\xE3\x80\x80"
       "h\xE2\x80\x8B" "i\f\vj\x7Fk</p>",
       "a b\uFFFDc d e f g h\u200Bi \uFFFDj\uFFFDk"},
      {"invalid bytes and nul", std::string("<p>caf\xE9 \0zero\xFF" " end \xE2\x82 cut</p>", 29),
       "caf\uFFFD zero\uFFFD end \uFFFD\uFFFD cut"},
      {"template and second body",
       "<body><template><p>tpl</p></template><p>first</p></body><body class=x><p>second</p></body>",
       "tpl first second"},
      {"xhtml",
       "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>x<br/>y</p><img src=\"a\"/>"
       "</body></html>",
       "x y"},
  };
  // Past the nesting bound: the tags below it go, their words stay.
  p.push_back({"nested past the bound",
               "<html><body>" + repeated("<div>w", 600) + "deep" + repeated("</div>", 600) + "after</body></html>",
               repeated("w ", 599) + "wdeep after"});
  std::string wide = "<div";
  // The names a0 to a299 all differ, since an HTML parser drops an attribute whose name the tag
  // already has and repeated names would not build up a long list.
  for (int i = 0; i < 300; ++i) wide += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  p.push_back({"a tag past the attribute bound", "<p>before</p>" + wide + ">inside</div><p>after</p>",
               "before inside after"});
  return p;
}

// Sets the reader host for the lifetime of the object. The destructor also runs when a failed
// assertion leaves the scope early, so the setting does not leak into later tests.
struct HostForTest {
  HostForTest() { ingestion::use_reader_host(std::string(RA_BINARY_DIR) + "/rodazavur-adure-reader"); }
  ~HostForTest() { ingestion::use_reader_host(""); }
  // A copy would reset the host in its own destructor while the original is still in scope.
  HostForTest(const HostForTest&) = delete;
  HostForTest& operator=(const HostForTest&) = delete;
};

// The reader argument only labels failures. A failed ASSERT returns from this helper, not from the
// test that called it, so the caller carries on with its next statement.
void expect_the_texts_as_ever(const char* reader) {
  test_support::TempDir dir;
  int i = 0;
  for (const Page& page : pages()) {
    // Files are numbered, page-0.html and so on, because the page names contain spaces and commas.
    const std::string path = dir.str("page-" + std::to_string(i++) + ".html");
    test_support::write_file(path, page.html);
    auto text = ingestion::extract_html_file(path);
    // Stops here on an error because the next line dereferences the result. The comparison itself
    // is an EXPECT, so one wrong text does not hide the pages after it.
    ASSERT_TRUE(text.ok()) << page.name;
    EXPECT_EQ(*text, page.expected) << page.name << ", read by " << reader;
  }
}

TEST(HtmlPageText, EveryKindOfPageGivesTheTextItAlwaysGaveThroughTheHostOrWithout) {
  {
    // The inner braces end the host before the second pass; without them both passes would run
    // with it set.
    const HostForTest host;
    expect_the_texts_as_ever("the reader host");
    // Asked while the host is still set. The texts are the same either way, so only the process id
    // shows that the first pass really went through a host.
    EXPECT_GT(ingestion::reader_host_pid(), 0) << "the pages were not read through a host";
  }
  expect_the_texts_as_ever("a reader forked from this process");
}

// The second field of statm is the resident set in memory pages, so it is multiplied by the page
// size: 5000 pages of 4096 bytes are 20,480,000 bytes. The first field is read only to get past
// it.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Pages are also read in this process (the chapters of a book): what the
// parser held of a large page, texts and lists past the arena's blocks
// among it, goes with the page. (Under the address sanitizer, which keeps
// freed memory aside for a while, its leak check says so instead.)
TEST(HtmlPageText, ALargePageReadAgainAndAgainHoldsNoMoreMemory) {
  // One text node of 2,000,000 bytes followed by 20,000 small elements, so both a large text and a
  // long list of children are allocated.
  const std::string page = "<html><body><p>" + repeated("word ", 400'000) + "</p>" + repeated("<i>x</i>", 20'000) +
                           "</body></html>";
  // The last x is added by hand because the extracted text does not end in a space.
  const std::string expected = repeated("word ", 400'000) + repeated("x ", 19'999) + "x";
  // This first read also warms up the allocator. Measured before it, the growth of a normal first
  // parse would count as memory held.
  ASSERT_EQ(ingestion::extract_text_from_html_string(page), expected);
  const std::size_t before = resident_bytes();
  // The content was compared above, so the length is enough here.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(ingestion::extract_text_from_html_string(page).size(), expected.size());
#if !defined(__SANITIZE_ADDRESS__)
  // The limit is 32 MiB. Keeping just the 2,000,000 bytes of text from each of the 40 rounds would
  // add 80,000,000 bytes and go well past it, while ordinary allocator slack fits below.
  EXPECT_LT(resident_bytes(), before + (std::size_t{32} << 20));
#else
  (void)before;
#endif
}

}  // namespace
