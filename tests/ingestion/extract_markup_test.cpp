// Text out of HTML, XML and RTF markup, and whole files read as text.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ingestion/extract/markup.hpp"
#include "ingestion/extract/text.hpp"
#include "test_support.hpp"

namespace {

// Feeds small inputs to the markup and text readers and compares the whole output, mostly from
// tables of named cases whose name is printed on failure. The HTML tests cover the pass that
// bounds nesting and attributes as well as the extraction, including inputs of extreme depth and
// width. The XML tests tell apart two readers, one for t elements only and one for all elements.
// Where a warning or parse error is part of the behaviour, stderr is captured around the call and
// checked too.
struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

// The opened tags are never closed, which leaves the parser to close them at the end. An opener
// may hold several tags: "<span><i>" at 100,000 levels makes 200,000 elements.
std::string nested(std::string_view open, int levels, std::string_view inner) {
  std::string out = "<html><body>";
  for (int i = 0; i < levels; ++i) out += open;
  return out + std::string(inner) + "</body></html>";
}

// A call per level ran the thread out of stack; the parser's own time grew
// with the square of the depth. Both walks and the parser now see at most
// kMaxHtmlDepth levels, on any thread.
TEST(ExtractHtml, HundredThousandNestedElementsGiveTheirTextOnASmallStack) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<div>", "deep text"}, {"<ul>", "list text"}, {"<b>", "bold text"}, {"<span><i>", "mixed text"}};
  for (const auto& [open, inner] : cases) {
    const std::string html = nested(open, 100'000, inner);
    std::string text;
    // 256 KiB of stack: far less than one frame per level would need.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 262,144 bytes over 100,000 levels is less than 3 bytes per level, so any recursion that
    // follows the input depth overflows.
    pthread_attr_setstacksize(&attr, 256 << 10);
    // A thread function takes a single pointer, and a lambda converts to a plain function pointer
    // only without captures, so both addresses travel in this struct.
    struct Job {
      const std::string* html;
      std::string* text;
    } job{&html, &text};
    pthread_t thread;
    // Must be an ASSERT: joining a thread that was never created is undefined.
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                    auto* j = static_cast<Job*>(arg);
                    *j->text = ingestion::extract_text_from_html_string(*j->html);
                    return nullptr;
                  },
                  &job),
              0);
    // The thread writes to text and reads html, both locals of this loop round, so it has to
    // finish before text is compared and before they go out of scope.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(text, inner) << open;
  }
}

// With a bound of 2 the third nested div becomes a space, and so does its end tag, so words on
// either side stay apart and the remaining tags still pair up. Not every open tag counts as a
// level: the first case keeps li inside ul inside div.
TEST(BoundHtmlNesting, DropsOnlyTagsBelowTheBoundAndKeepsAllText) {
  const std::vector<Case> cases = {
      {"shallow page unchanged", "<div><p>a<br>b</p><ul><li>c<li>d</ul></div>", "<div><p>a<br>b</p><ul><li>c<li>d</ul></div>"},
      {"tags below the bound become spaces", "<div><div><div>x</div>y</div></div>", "<div><div> x y</div></div>"},
      {"void and self-closed tags do not count", "<div><img><br/><hr>x</div>", "<div><img><br/><hr>x</div>"},
      {"script text is not read as tags", "<div><script>'<div><div><div>'</script>z</div>", "<div><script>'<div><div><div>'</script>z</div>"},
      {"comments copied", "<div><!-- <div><div><div> -->w</div>", "<div><!-- <div><div><div> -->w</div>"},
      {"quoted > in an attribute", "<div title=\"a>b\"><div><div>v</div></div></div>", "<div title=\"a>b\"><div> v </div></div>"},
      {"a bare < is text", "a < b <3 <div>c</div>", "a < b <3 <div>c</div>"},
      {"unclosed tag at the end copied", "<div><div><div>x<span", "<div><div> x<span"},
  };
  for (const auto& c : cases) EXPECT_EQ(ingestion::bound_html_nesting(c.input, 2), c.expected) << c.name;
}

// With a bound of 2 the tag is copied up to its third attribute and then closed: in "<a x=1 y="2
// 3" z=4 w>" the cut falls before z, which leaves the space in front of the ">". Quoted values and
// spaces around = belong to one attribute, and a self-closed tag keeps its "/>".
TEST(BoundHtmlNesting, CutsStartTagsAfterTheirAttributeBound) {
  const std::vector<Case> cases = {
      {"few attributes unchanged", "<a x=1 y>t</a>", "<a x=1 y>t</a>"},
      {"extra attributes dropped", "<a x=1 y=\"2 3\" z=4 w>t</a>", "<a x=1 y=\"2 3\" >t</a>"},
      {"quoted >", "<div a='x>y' b c>t</div>", "<div a='x>y' b >t</div>"},
      {"spaces around =", "<div a = x b c>t</div>", "<div a = x b >t</div>"},
      {"self-closed tag keeps its end", "<img a b c d/>", "<img a b />"},
      {"script tag bounded, its text not", "<script a b c>x y z</script>", "<script a b >x y z</script>"},
      {"end tags untouched", "<p>t</p a b c>", "<p>t</p a b c>"},
  };
  // The level bound of 8 is out of reach for these inputs, so only the attribute bound of 2 acts.
  for (const auto& c : cases) EXPECT_EQ(ingestion::bound_html_nesting(c.input, 8, 2), c.expected) << c.name;
}

// Pages built to make the parser's work grow with the square of their size
// (deep foreign and template content inside tables; one tag of a couple of
// hundred thousand attributes) once ran the reader out of its limits, and
// the page became a stub: their text is kept.
TEST(ExtractHtml, HostileNestingAndAttributeCountsKeepTheirText) {
  std::string nested_page = "<html><body>";
  int levels = 0;
  // Each round adds six open tags and a numbered word, about 42 bytes, which makes roughly 4,400
  // rounds. The number in the word lets the check below look for a given depth.
  while (nested_page.size() < 180 * 1024) {
    nested_page += "<table><tr><td><svg><math><template>w" + std::to_string(levels) + " ";
    ++levels;
  }
  nested_page += "</body></html>";
  std::string wide_page = "<html><body><p>before</p><div";
  for (int i = 0; i < 200'000; ++i) wide_page += " a" + std::to_string(i) + "=v";
  wide_page += ">inside</div><p>after</p></body></html>";

  // The added spaces let the first and last word match as whole words too; searching with a space
  // on both sides keeps w1 from matching inside w10.
  const std::string deep_text = " " + ingestion::extract_text_from_html_string(nested_page) + " ";
  // Samples the outermost two levels, the middle and the innermost, which is levels - 1 because
  // counting starts at 0.
  for (int level : {0, 1, levels / 2, levels - 1})
    EXPECT_NE(deep_text.find(" w" + std::to_string(level) + " "), std::string::npos) << level;
  EXPECT_EQ(ingestion::extract_text_from_html_string(wide_page), "before inside after");
}

// An element counts when its name without the prefix is exactly t, so tt is passed over. Its text,
// nested elements included, is followed by one space at the end tag, hence "Hello world " with a
// trailing space. An empty <t/> adds nothing, not even the space.
TEST(ExtractXml, KeepsOnlyTextOfTElements) {
  const std::vector<Case> cases = {
      {"word runs", "<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t>world</w:t></w:r></w:p>", "Hello world "},
      {"no t element", "<note><body>text</body></note>", ""},
      {"predefined and numeric references", "<w:t>a &amp; b &#233;</w:t>", "a & b \u00e9 "},
      {"unknown entity appends nothing", "<w:t>&copy;</w:t>", " "},
      {"hex reference and invalid one", "<a:t>&#x41;&#0;B</a:t>", "AB "},
      {"namespace in braces and nesting", "<r><x:t>one <b>two</b>\n three</x:t><tt>no</tt><t/></r>", "one two\n three "},
      {"cdata and comments ignored", "<t><![CDATA[hidden]]><!-- c -->shown</t>", "shown "},
  };
  for (const auto& c : cases) EXPECT_EQ(ingestion::extract_text_from_xml(c.input), c.expected) << c.name;
}

// Unlike the reader for t elements, this one keeps text from any element and from CDATA. Line
// breaks in the text stay, but each line loses its indentation and blank lines go, so "first\n
// line" becomes "first\nline".
TEST(ExtractXml, PlainXmlFileKeepsTheTextOfEveryElement) {
  const std::vector<Case> cases = {
      {"note without t elements", "<note><body>text</body></note>", "text"},
      {"neighbouring elements stay words", "<r><a>one</a><b>two</b><c/>three</r>", "one two three"},
      {"indentation dropped, lines kept",
       "<?xml version=\"1.0\"?>\n<doc>\n  <p>first\n  line</p>\n\n  <p>second</p>\n</doc>\n", "first\nline\nsecond"},
      {"cdata kept, comments and instructions not", "<d><![CDATA[a < b]]><!-- c --><?pi x?> end</d>", "a < b end"},
      {"references", "<d>a &amp; b &#233; &copy;</d>", "a & b \u00e9"},
      {"office part text too", "<w:p><w:t>Hello</w:t><w:t>world</w:t></w:p>", "Hello world"},
  };
  for (const auto& c : cases) EXPECT_EQ(ingestion::extract_text_from_xml_document(c.input), c.expected) << c.name;
}

TEST(ExtractXml, LargeDocumentIsReadWhole) {
  std::string xml = "<w:document>", expected;
  for (int i = 0; i < 20000; ++i) {
    // The empty w:t in each paragraph must leave no extra space, which is why expected has one
    // space per word.
    xml += "<w:p><w:t>w" + std::to_string(i) + "</w:t><w:t/></w:p>";
    expected += "w" + std::to_string(i) + " ";
  }
  EXPECT_EQ(ingestion::extract_text_from_xml(xml + "</w:document>"), expected);
}

TEST(ExtractXml, MismatchedTagKeepsTheTextBeforeItWithOneErrorLine) {
  // Capture starts right before the call and ends right after it, so only output of the parser is
  // compared.
  testing::internal::CaptureStderr();
  std::string text = ingestion::extract_text_from_xml("<r><w:t>ok</w:t><w:t>abc</w:x><w:t>after</w:t></r>");
  std::string err = testing::internal::GetCapturedStderr();
  // The space after "ok" comes from its end tag. The second element never closes properly, so
  // "abc" is kept without a space, and nothing after the mismatch is read.
  EXPECT_EQ(text, "ok abc");
  // rfind with position 0 can match only at the very start, so this is a prefix test; the reported
  // position itself is left open.
  EXPECT_EQ(err.rfind("[Vellumark] XML parse error at position ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// Runs of white space, line breaks and tabs included, collapse to one space. A body holding only
// white space counts as empty and the title is used.
TEST(ExtractHtml, BodyTextWithoutScriptsAndStyles) {
  const std::vector<Case> cases = {
      {"paragraphs", "<html><head><title>T</title></head><body><p>a</p>\n<p>b   c</p></body></html>", "a b c"},
      {"empty body falls back to title", "<html><head><title>T</title></head><body> </body></html>", "T"},
      {"script and style skipped",
       "<html><head><style>p{color:red}</style></head><body><p>keep</p><script>var x = 1;</script>"
       "<style>.a{}</style><div>this\ttoo</div></body></html>",
       "keep this too"},
      {"tolerant of broken markup", "<p>one<b>two<p>three", "one two three"},
  };
  for (const auto& c : cases) EXPECT_EQ(ingestion::extract_text_from_html_string(c.input), c.expected) << c.name;
}

// One space or line feed after a control word ends it and goes with it. In "\b0  world" the second
// space therefore survives, while "\par" followed by a line feed leaves no line break and the
// words join. Remaining lines are trimmed and empty ones dropped.
TEST(StripRtf, DropsControlWordsAndBraces) {
  const std::vector<Case> cases = {
      {"bold run", "{\\rtf1\\ansi Hello \\b bold\\b0  world}", "Hello bold world"},
      {"font table text stays", "{\\fonttbl{\\f0 Arial;}}", "{Arial;"},
      {"escapes are not decoded", "caf\\'e9 ok", "cafok"},
      {"par with line feed joins lines", "{\\rtf1 one\\par\ntwo\\par\nthree}", "onetwothree"},
      {"escaped braces and backslash", "a \\{b\\} c\\\\ d", "a {b} cd"},
      {"blank and indented lines", "{\\rtf1\n\n   first  \r\n\n\tsecond\n}", "first\nsecond"},
  };
  for (const auto& c : cases) EXPECT_EQ(ingestion::strip_rtf(c.input), c.expected) << c.name;
}

TEST(ReadTextLossy, DecodesUtf8AndReplacesInvalidBytes) {
  test_support::TempDir dir;
  // In Latin-1 these accented letters are single bytes, which are invalid as UTF-8 here, so each
  // becomes one U+FFFD.
  test_support::write_file(dir.path() / "latin1.txt", "caf\xe9 cr\xe8me");
  test_support::write_file(dir.path() / "bom.txt", "\xef\xbb\xbfhi");
  EXPECT_EQ(ingestion::read_text_lossy(dir.str("latin1.txt")).value(), "caf\ufffd cr\ufffdme");
  // The byte order mark is kept as U+FEFF rather than removed.
  EXPECT_EQ(ingestion::read_text_lossy(dir.str("bom.txt")).value(), "\ufeffhi");
  auto missing = ingestion::read_text_lossy(dir.str("gone.txt"));
  // The error may be asked for only when there is one, so the test stops here if the read
  // succeeded.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ingestion::IngestionError::Kind::DocumentExtraction);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

// The cap is inclusive: 52428800 bytes, which is 50 * 1024 * 1024, are still read in full, and one
// byte more gives the stub.
TEST(ReadTextLossy, FileOverTheCapBecomesTheStub) {
  test_support::TempDir dir;
  auto exact = dir.path() / "exact.log";
  auto big = dir.path() / "big.log";
  { std::ofstream(exact) << ""; }
  { std::ofstream(big) << ""; }
  // Growing a file this way fills it with zero bytes, so no large buffer has to be written. Zero
  // bytes are valid UTF-8, so the decoded text keeps the file's length.
  std::filesystem::resize_file(exact, 52428800);
  std::filesystem::resize_file(big, 52428801);
  EXPECT_EQ(ingestion::read_text_lossy(exact.string()).value().size(), 52428800u);
  // Starts after the file of exactly the cap was read, so the captured text belongs to the larger
  // file alone.
  testing::internal::CaptureStderr();
  auto stub = ingestion::read_text_lossy(big.string());
  std::string err = testing::internal::GetCapturedStderr();
  // The stub names the file without its folder, while the warning below carries the full path.
  EXPECT_EQ(stub.value(),
            "Document: big.log\nThis file was indexed but automated text extraction returned little or no content. "
            "The file is 52428801 bytes, over the 52428800 byte size limit for full-text indexing.");
  EXPECT_EQ(err, "[Vellumark] Warning: " + big.string() +
                     " is 52428801 bytes, exceeding the 52428800 byte ingestion cap \u2014 indexing a metadata stub "
                     "instead of reading the full file into memory\n");
}

}  // namespace
