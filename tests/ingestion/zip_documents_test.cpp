// Word, PowerPoint, OpenDocument and e-book files made by the tests, read
// through the extractors and the processing pipeline, and the archive guards
// against oversized, lying and broken archives.
#include "ingestion/extract/zip_documents.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <tuple>

#include "ingestion/extract/markup.hpp"
#include "ingestion/extract/text.hpp"
#include "ingestion/extract/zip_guard.hpp"
#include "ingestion/pipeline.hpp"
#include "pipeline_fixture.hpp"
#include "tabular_fixtures.hpp"
#include "test_support.hpp"

namespace {

using tabular_fixtures::write_zip;
using Entries = std::vector<std::pair<std::string, std::string>>;

// The builders below write the `w:` prefix without binding it, so the root element around them has
// to declare this namespace for the part to be well-formed XML.
constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The text is pasted in unescaped. Callers may therefore pass references such as `&amp;` as
// markup, and must not pass a bare `<` or `&` that they mean as text.
std::string word_paragraph(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// Unlike word_paragraph, this gives a complete part with its own root and namespaces, so the
// result can be stored as an archive entry as it is. The text goes in unescaped here too.
std::string slide(const std::string& text) {
  return "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody><a:p>"
         "<a:r><a:t>" +
         text + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// Binds the four prefixes the OpenDocument tests use. `body` has to bring its own `office:text` or
// `office:presentation` wrapper, because it is placed directly under `office:body`.
std::string odf_content(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
         "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\">"
         "<office:body>" +
         body + "</office:body></office:document-content>";
}

// The path named here ties the e-book tests together: the package has to be stored as
// `OEBPS/content.opf`, and the manifest's hrefs are then relative to `OEBPS/`.
const std::string kContainer =
    "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
    "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
    "</rootfiles></container>";

// A package whose manifest maps each id to its href and whose spine lists
// `spine` in order.
std::string opf(const std::vector<std::pair<std::string, std::string>>& manifest,
                const std::vector<std::string>& spine) {
  // Two creators are declared on purpose. The expected texts below show `Author: Ada Park` alone,
  // which pins that the first creator is taken and the second is left out.
  std::string out =
      "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Field Notes</dc:title>"
      "<dc:creator>Ada Park</dc:creator><dc:creator>Second Author</dc:creator></metadata><manifest>";
  // Each item is given the XHTML media type whatever its href, so even the cover image in a later
  // test is declared as a page.
  for (const auto& [id, href] : manifest)
    out += "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"application/xhtml+xml\"/>";
  out += "</manifest><spine>";
  // Ids are written as given, without a check against the manifest, and repeats are kept. The test
  // with a looping spine depends on that.
  for (const auto& id : spine) out += "<itemref idref=\"" + id + "\"/>";
  return out + "</spine></package>";
}

// The title goes into both the head and the heading. Expected texts such as `Morning Fog over the
// bay.` hold it once, so a reader that also took the head's title would fail them.
std::string chapter(const std::string& title, const std::string& body) {
  return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>" + title + "</title></head><body><h1>" + title +
         "</h1><p>" + body + "</p></body></html>";
}

// An archive of `entries` whose first entry is rewritten to declare
// `declared` bytes while it still inflates to its full content (CRC intact).
void write_understated_zip(const std::string& path, const Entries& entries, std::uint32_t declared) {
  // The archive is first written honestly through libzip and then patched as raw bytes, because
  // libzip itself records the true sizes. The ASSERT macros return from this helper alone, so a
  // caller that must stop on failure wraps the call in ASSERT_NO_FATAL_FAILURE.
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, content] : entries) {
    // The buffers outlive zip_close, so libzip need not copy them.
    zip_source_t* src = zip_source_buffer(zip, content.data(), content.size(), 0);
    // A negative index means the entry was not added. On success the archive owns the source, so
    // it is not freed here.
    ASSERT_GE(zip_file_add(zip, name.c_str(), src, 0), 0);
  }
  // Nothing is on disk until the close succeeds, so the file can be read back for patching only
  // after this line.
  ASSERT_EQ(zip_close(zip), 0);
  std::string bytes = test_support::read_file(path);
  // 22 bytes is the length of an end-of-central-directory record without a comment. The check
  // keeps the subtraction below from wrapping around on a short file.
  ASSERT_GE(bytes.size(), 22u);
  // Overwrites a four-byte field in place, so the file keeps its length and the offsets stored in
  // it stay valid.
  auto patch = [&](std::size_t at) { std::memcpy(&bytes[at], &declared, 4); };
  // The first entry's local header begins at byte 0. Checking its signature makes sure that offset
  // 22 really lands in that header's size field.
  ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
  patch(22);  // the first local header: uncompressed size
  // The archive has no comment, so the end record is exactly the last 22 bytes and need not be
  // searched for.
  const std::size_t eocd = bytes.size() - 22;
  ASSERT_EQ(bytes.compare(eocd, 4, "PK\x05\x06"), 0);
  // Bytes 16 to 19 of the end record hold the offset of the central directory, whose first record
  // belongs to the first entry. Both copies of the size are changed so that the two headers agree
  // with each other and differ only from the content.
  std::uint32_t central = 0;
  std::memcpy(&central, &bytes[eocd + 16], 4);
  ASSERT_EQ(bytes.compare(central, 4, "PK\x01\x02"), 0);
  patch(central + 24);  // its central directory record: uncompressed size
  test_support::write_file(path, bytes);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// directory and empty captured texts.
class ZipDocuments : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir.str(name); }

  // The extractor's result with its console output captured.
  ingestion::DocumentText run(ingestion::DocumentText (*extract)(const std::string&), const std::string& file) {
    // Both streams are captured before the extractor runs and released before returning, so that a
    // failing assertion in the test prints normally. The extractor is passed as a plain function
    // pointer, which lets tables of cases hold different extractors.
    test_support::CaptureStdout out;
    testing::internal::CaptureStderr();
    auto result = extract(file);
    stderr_text = testing::internal::GetCapturedStderr();
    stdout_text = out.finish();
    return result;
  }

  test_support::TempDir dir;
  // These hold the output of the latest run() alone, since each call overwrites them. Tests that
  // loop over files have to check them before the next call.
  std::string stdout_text, stderr_text;
};

TEST_F(ZipDocuments, DocxReadsBodyAndTablesButNotTheHeaderPart) {
  // The table sits between two ordinary paragraphs, so the expected text also proves that cells
  // are read in document order and not gathered at the end.
  const std::string body = std::string("<w:document xmlns:w=\"") + kWordNs + "\"><w:body>" +
                           word_paragraph("Quarterly report") + "<w:tbl><w:tr><w:tc>" + word_paragraph("Alpha") +
                           "</w:tc><w:tc>" + word_paragraph("Beta") + "</w:tc></w:tr></w:tbl>" +
                           word_paragraph("Closing line") + "</w:body></w:document>";
  const std::string header =
      std::string("<w:hdr xmlns:w=\"") + kWordNs + "\">" + word_paragraph("Confidential") + "</w:hdr>";
  const std::string file = path("report.docx");
  write_zip(file, {{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", body}, {"word/header1.xml", header}});
  auto text = run(ingestion::extract_docx, file);
  ASSERT_TRUE(text.ok()) << text.error().display();
  // Each paragraph's text ends in one space, which is what keeps the neighbouring cells `Alpha`
  // and `Beta` apart and leaves a space at the very end. `Confidential` is missing because it
  // lives in the header part.
  EXPECT_EQ(*text, "Quarterly report Alpha Beta Closing line ");
  EXPECT_NE(stdout_text.find(file), std::string::npos) << stdout_text;
}

TEST_F(ZipDocuments, PptxReadsSlidesByNumberThenNotesThenMasters) {
  const std::string file = path("deck.pptx");
  // The entries are shuffled so that archive order cannot pass by luck, and slide 10 is there
  // because plain name order would put it before slide 2. The relationships file and the image lie
  // under `ppt/` but must not be read as slides.
  write_zip(file, {{"ppt/slides/slide2.xml", slide("Second")},
                   {"ppt/notesSlides/notesSlide1.xml", slide("Speaker note")},
                   {"ppt/slides/slide10.xml", slide("Tenth")},
                   {"ppt/slides/slide1.xml", slide("First")},
                   {"ppt/slideMasters/slideMaster1.xml", slide("Master title")},
                   {"ppt/slides/_rels/slide1.xml.rels", slide("never read")},
                   {"ppt/media/image1.png", "\x89PNG"},
                   {"ppt/slides/slide3.xml", "<p:sld xmlns:p=\"x\"><p:pic/></p:sld>"}});
  auto text = run(ingestion::extract_pptx, file);
  ASSERT_TRUE(text.ok()) << text.error().display();
  // Slide 3 holds just a picture, so it gets no `[Slide]` line at all, not even an empty one.
  EXPECT_EQ(*text,
            " [Slide] First \n [Slide] Second \n [Slide] Tenth \n [Notes] Speaker note \n [Part] Master title \n");

  int err = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(zip, nullptr);
  // The collector does list slide 3, so it is the later text step that drops parts without words.
  // This also checks the order on its own: slides by number, then notes, then masters.
  EXPECT_EQ(ingestion::collect_pptx_xml_entries(zip),
            (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide2.xml", "ppt/slides/slide3.xml",
                                      "ppt/slides/slide10.xml", "ppt/notesSlides/notesSlide1.xml",
                                      "ppt/slideMasters/slideMaster1.xml"}));
  // Closes the archive without writing anything back.
  zip_discard(zip);
}

TEST_F(ZipDocuments, PptxWithoutSlidePartsScansEveryPptXmlInDirectoryOrder) {
  const std::string file = path("odd.pptx");
  // The theme is stored before the presentation, the reverse of alphabetical order, so the
  // expected text shows that this fallback keeps the archive's order. The entry under `docProps/`
  // has text too, and proves that the scan stays within `ppt/`.
  write_zip(file, {{"ppt/theme/theme1.xml", "<a:theme xmlns:a=\"x\"><a:t>Theme words</a:t></a:theme>"},
                   {"ppt/presentation.xml", "<p:presentation xmlns:p=\"x\"><p:t>Deck words</p:t></p:presentation>"},
                   {"docProps/app.xml", "<x><t>outside ppt</t></x>"}});
  auto text = run(ingestion::extract_pptx, file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, " [Part] Theme words \n [Part] Deck words \n");
  EXPECT_NE(stderr_text.find("[Vellumark] No slide XML found in PPTX " + file + "; scanning all ppt/*.xml entries\n"),
            std::string::npos)
      << stderr_text;
}

TEST_F(ZipDocuments, PptxPartsShareOneBudgetSoManyLargeSlidesCannotAddUp) {
  // Each slide is under the entry cap; the first two together are over the
  // document's budget, so the second is refused before it is inflated and
  // the small one after it is still read.
  const std::string file = path("heavy.pptx");
  // 130 MiB is 136,314,880 bytes, under the entry cap of 209,715,200. Two such slides make
  // 272,629,760, over the budget of 268,435,456, so after the first slide 132,120,576 bytes are
  // left and the second does not fit.
  const std::size_t big = 130u << 20;
  auto padded = [&](const std::string& words) {
    std::string xml = slide(words);
    xml.resize(big, ' ');  // white space after the root: cheap to skip
    return xml;
  };
  write_zip(file, {{"ppt/slides/slide1.xml", padded("First")},
                   {"ppt/slides/slide2.xml", padded("Second")},
                   {"ppt/slides/slide3.xml", slide("Third")}});
  auto text = run(ingestion::extract_pptx, file);
  ASSERT_TRUE(text.ok()) << text.error().display();
  // The refused slide costs the document neither its success nor the rest of the budget: the small
  // third slide still fits.
  EXPECT_EQ(*text, " [Slide] First \n [Slide] Third \n");
  // The budget is written out as digits here while the remainder is computed from the constant, so
  // changing the constant makes this test fail until the message is updated too.
  EXPECT_NE(stderr_text.find("[Vellumark] Warning: zip entry 'ppt/slides/slide2.xml' declares a decompressed size of " +
                             std::to_string(big) + " bytes, more than the " +
                             std::to_string(ingestion::kZipDocumentBudget - big) +
                             " bytes left of the document's 268435456 byte budget \u2014 refusing to extract it "
                             "(possible zip bomb)\n"),
            std::string::npos)
      << stderr_text;
}

TEST(ZipBudget, AnEntryThatInflatesPastWhatIsLeftIsRefusedWhileReading) {
  // "b.xml" declares less than it holds, so only the read can tell.
  test_support::TempDir dir;
  const std::string file = dir.str("parts.zip");
  const std::string part(6000, 'x');
  // "b.xml" has to come first because the helper rewrites the first entry alone. "a.xml" keeps its
  // true size and serves as the honest read.
  ASSERT_NO_FATAL_FAILURE(write_understated_zip(file, {{"b.xml", part}, {"a.xml", part}}, 10));
  int err = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(zip, nullptr);
  ingestion::ZipBudget budget(10'000);
  testing::internal::CaptureStderr();
  // The honest entry is read first and spends 6,000 of the 10,000 bytes, leaving 4,000.
  auto first = ingestion::read_zip_entry_bytes_bounded(ingestion::ZipEntry::open_name(zip, "a.xml").value(), "a.xml",
                                                       budget);
  EXPECT_EQ(budget.left(), 4000u);
  // The declared 10 bytes fit in the 4,000 left, so the entry passes the check on its declared
  // size. Its real 6,000 bytes then run past the remainder while it is inflated.
  auto second = ingestion::read_zip_entry_bytes_bounded(ingestion::ZipEntry::open_name(zip, "b.xml").value(),
                                                        "b.xml", budget);
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, part);
  EXPECT_FALSE(second.has_value());
  // A read refused midway uses up the remainder instead of handing it back, so the budget ends at
  // 0 and not at 4,000.
  EXPECT_EQ(budget.left(), 0u);
  EXPECT_NE(warnings.find("[Vellumark] Warning: zip entry 'b.xml' exceeded what was left of the document's 10000 "
                          "byte budget while reading"),
            std::string::npos)
      << warnings;
  zip_discard(zip);
}

// Documents whose parts inflate to far more text than any real one: the
// text one document gives is cut at the cap, with a warning, whichever
// reader it goes through (one huge part, many parts, a spine of many items).
TEST_F(ZipDocuments, HostileDocumentsGiveAtMostTheTextCap) {
  const std::size_t cap = ingestion::kDocumentTextCap;
  // The phrase is 27 bytes long, so the loop stops at 1,048,599 bytes, just over 1 MiB.
  std::string run_of_words;
  while (run_of_words.size() < (1u << 20)) run_of_words += "lorem ipsum dolor sit amet ";
  // The division rounds down, and the four extra parts make up for that: together the parts hold
  // more than the cap plus three further runs of words, whatever the cap's value.
  const std::size_t parts = cap / run_of_words.size() + 4;

  std::string body = std::string("<w:document xmlns:w=\"") + kWordNs + "\"><w:body>";
  for (std::size_t i = 0; i < parts; ++i) body += word_paragraph(run_of_words);
  body += "</w:body></w:document>";
  const std::string docx = path("one-big-part.docx");
  write_zip(docx, {{"word/document.xml", body}});
  // The archive is on disk by now, so the large string is dropped before the next document is
  // built in memory.
  body = std::string();

  Entries slides;
  for (std::size_t i = 1; i <= parts; ++i) slides.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", slide(run_of_words));
  const std::string pptx = path("many-slides.pptx");
  write_zip(pptx, slides);
  slides.clear();

  std::vector<std::pair<std::string, std::string>> manifest;
  std::vector<std::string> spine;
  Entries book = {{"META-INF/container.xml", kContainer}};
  for (std::size_t i = 0; i < parts; ++i) {
    // The same id names the manifest item, the spine entry and the file, so every spine item
    // resolves to a chapter of its own and none is skipped as a repeat.
    const std::string id = "c" + std::to_string(i);
    manifest.emplace_back(id, id + ".xhtml");
    spine.push_back(id);
    book.emplace_back("OEBPS/" + id + ".xhtml", chapter(id, run_of_words));
  }
  book.emplace_back("OEBPS/content.opf", opf(manifest, spine));
  const std::string epub = path("long-spine.epub");
  write_zip(epub, book);
  book.clear();

  // The third field is both the trace label and the kind named in the warning, so it has to match
  // the extractor's own wording.
  const std::vector<std::tuple<std::string, ingestion::DocumentText (*)(const std::string&), std::string>> cases = {
      {docx, ingestion::extract_docx, "DOCX"},
      {pptx, ingestion::extract_pptx, "PPTX"},
      {epub, ingestion::extract_epub, "EPUB"}};
  for (const auto& [file, extract, kind] : cases) {
    SCOPED_TRACE(kind);
    auto text = run(extract, file);
    ASSERT_TRUE(text.ok()) << text.error().display();
    // The upper bound allows 64 bytes over the cap. The lower bound of half the cap shows that the
    // text was cut short and not thrown away, which an extractor returning almost nothing would
    // otherwise pass.
    EXPECT_LE(text->size(), cap + 64);
    EXPECT_GT(text->size(), cap / 2);
    EXPECT_NE(text->find("lorem ipsum"), std::string::npos);
    EXPECT_NE(stderr_text.find("Warning: " + kind + " " + file + " gives more than " + std::to_string(cap) +
                               " bytes of text \u2014 the rest of its text is left out"),
              std::string::npos)
        << stderr_text.substr(0, 2000);
  }
}

// The parts are streamed to the parser a piece at a time: characters and
// references that a piece boundary splits read as they do whole.
TEST_F(ZipDocuments, StreamedPartsReadAsTheyDoWhole) {
  std::string body = std::string("<w:document xmlns:w=\"") + kWordNs + "\"><w:body>";
  // The padding runs from zero to six letters and starts over, so paragraph lengths vary and the
  // multi-byte characters and references fall at shifting offsets over some 600 KiB. The unknown
  // entity and the reference to character zero are included so that malformed input is compared as
  // well.
  for (int i = 0; body.size() < (600u << 10); ++i)
    body += word_paragraph("\u00e9t\u00e9 &amp; \U0001F600 &#x263A;" + std::string(static_cast<std::size_t>(i % 7), 'x') +
                           " &bogus; &#0;");
  body += "</w:body></w:document>";
  const std::string file = path("pieces.docx");
  write_zip(file, {{"word/document.xml", body}});
  auto text = run(ingestion::extract_docx, file);
  ASSERT_TRUE(text.ok()) << text.error().display();
  // The whole-string parser is the yardstick here, so the test does not fix how `&bogus;` or
  // `&#0;` read, just that both ways agree.
  EXPECT_EQ(*text, ingestion::extract_text_from_xml(body));
  // Agreement alone would also hold if both readings lost the text, so one paragraph's decoded
  // characters are checked literally.
  EXPECT_NE(text->find("\u00e9t\u00e9 & \U0001F600 \u263A"), std::string::npos);
}

TEST(SlideSortKey, ConcatenatesAsciiDigitsOfTheWholeName) {
  // Digits anywhere in the path count, not just those of the file name: in
  // `ppt/v2/slides/slide3.xml` the 2 and the 3 join to 23. A name without digits and a number too
  // large for 64 bits both give 0, so such names share one key.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"ppt/slides/slide10.xml", 10},
      {"ppt/slides/slide9.xml", 9},
      {"ppt/v2/slides/slide3.xml", 23},
      {"ppt/slides/slide.xml", 0},
      {"ppt/slides/slide\xd9\xa3.xml", 0},  // an Arabic-Indic three is no ASCII digit
      {"slide18446744073709551615.xml", 18446744073709551615ull},
      {"slide18446744073709551616.xml", 0},  // one past the largest value
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(ingestion::slide_sort_key(name), key) << name;
}

TEST_F(ZipDocuments, OdtTextIsReadFromParagraphsHeadingsAndLists) {
  const std::string file = path("letter.odt");
  // Each piece of the content covers one rule: tracked deletions, nested spans, runs of white
  // space, list items, the space, tab and line-break elements, and an empty paragraph.
  write_zip(file, {{"mimetype", "application/vnd.oasis.opendocument.text"},
                   {"content.xml",
                    odf_content("<office:text><text:tracked-changes><text:changed-region><text:deletion>"
                                "<text:p>Deleted draft</text:p></text:deletion></text:changed-region>"
                                "</text:tracked-changes>"
                                "<text:h text:outline-level=\"1\">Project <text:span>Aurora</text:span></text:h>"
                                "<text:p>Dear   team,\n  the <text:span>launch</text:span> is near.</text:p>"
                                "<text:list><text:list-item><text:p>Order parts</text:p></text:list-item>"
                                "<text:list-item><text:p>Book<text:s text:c=\"3\"/>venue<text:tab/>now"
                                "<text:line-break/>today</text:p></text:list-item></text:list>"
                                "<text:p/></office:text>")},
                   {"styles.xml", "<x/>"}});
  auto text = run(ingestion::extract_odt, file);
  ASSERT_TRUE(text.ok()) << text.error().display();
  // `Deleted draft` is gone, and the raw spaces and line break in `Dear   team,` shrink to single
  // spaces. The `text:s` element with a count of 3 gives three real spaces, which are not shrunk.
  // Each paragraph or heading ends in a newline, so the empty paragraph accounts for the second
  // one at the end.
  EXPECT_EQ(*text, "Project Aurora\nDear team, the launch is near.\nOrder parts\nBook   venue\tnow\ntoday\n\n");
}

TEST_F(ZipDocuments, OdpTextIsReadFromItsTextBoxesAndNotes) {
  const std::string file = path("talk.odp");
  write_zip(file,
            {{"content.xml", odf_content("<office:presentation><draw:page draw:name=\"p1\"><draw:frame><draw:text-box>"
                                         "<text:p>Roadmap 2027</text:p></draw:text-box></draw:frame>"
                                         "<presentation:notes><draw:frame><draw:text-box><text:p>Mention the budget"
                                         "</text:p></draw:text-box></draw:frame></presentation:notes></draw:page>"
                                         "</office:presentation>")}});
  auto text = run(ingestion::extract_odp, file);
  ASSERT_TRUE(text.ok()) << text.error().display();
  // The speaker note follows its slide's text with no marker, unlike the `[Notes]` label in the
  // PowerPoint output. The page name `p1` is an attribute and does not appear.
  EXPECT_EQ(*text, "Roadmap 2027\nMention the budget\n");
}

TEST_F(ZipDocuments, MissingMainPartFailsWordAndOdtButNotOdp) {
  const std::string docx = path("empty.docx"), odt = path("empty.odt"), odp = path("empty.odp");
  // These archives open correctly and merely lack the main part, which separates this case from
  // the broken archives in the next test.
  for (const auto& file : {docx, odt, odp}) write_zip(file, {{"mimetype", "x"}});
  auto word = run(ingestion::extract_docx, docx);
  ASSERT_FALSE(word.ok());
  EXPECT_EQ(word.error().file(), docx);
  // `rfind` with position 0 can match at the start alone, so a result of 0 means that the message
  // begins with the prefix.
  EXPECT_EQ(word.error().message().rfind("Missing word/document.xml inside DOCX: ", 0), 0u) << word.error().message();
  auto text = run(ingestion::extract_odt, odt);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message().rfind("Missing content.xml inside ODT: ", 0), 0u) << text.error().message();
  // The message must carry some detail after the prefix, whose wording is left open.
  EXPECT_GT(text.error().message().size(), std::string("Missing content.xml inside ODT: ").size());
  auto slides = run(ingestion::extract_odp, odp);
  // For a presentation the missing part counts as an empty document, not an error. The pipeline
  // test at the end builds on this to get a stub for such a file.
  ASSERT_TRUE(slides.ok());
  EXPECT_EQ(*slides, "");
}

TEST_F(ZipDocuments, BrokenArchivesFailWithTheirKindsMessage) {
  // Starts with a valid local header signature, so a check of the first bytes alone would accept
  // it. The archive structure that should follow is absent.
  const std::string corrupt = "PK\x03\x04 this is not really an archive";
  struct Case {
    std::string name;
    ingestion::DocumentText (*extract)(const std::string&);
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"a.docx", ingestion::extract_docx, "Invalid DOCX zip archive: "},
      {"a.pptx", ingestion::extract_pptx, "Invalid PPTX zip archive: "},
      {"a.odt", ingestion::extract_odt, "Invalid ODT zip archive: "},
      {"a.odp", ingestion::extract_odp, "Invalid ODP zip archive: "},
      {"a.epub", ingestion::extract_epub, "Invalid zip archive: "},
      // A real MOBI book is a PalmDOC database, read as an e-book archive.
      {"a.mobi", ingestion::extract_epub, "Invalid zip archive: "},
  };
  for (const auto& c : cases) {
    const std::string file = path(c.name);
    // The length is passed explicitly because a plain C string would end at the first zero byte
    // and lose the last four bytes.
    test_support::write_file(file, c.name == "a.mobi" ? std::string("BOOKMOBI\0\0\0\0", 12) : corrupt);
    auto text = run(c.extract, file);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_EQ(text.error().kind(), ingestion::IngestionError::Kind::DocumentExtraction);
    EXPECT_EQ(text.error().file(), file);
    EXPECT_EQ(text.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << text.error().message();
  }
  // No file of this name is created, so the failure comes from opening it. The message differs
  // from the one for an invalid archive and ends in the system's own error text.
  auto gone = run(ingestion::extract_docx, path("gone.docx"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "Cannot open DOCX file: No such file or directory");
}

TEST_F(ZipDocuments, EpubGivesTitleAuthorAndEachChapterOnce) {
  const std::string file = path("notes.epub");
  // The href `text/ch%201.xhtml` has to be percent-decoded and joined to the package's folder to
  // find `OEBPS/text/ch 1.xhtml`. The image is in the manifest but neither in the spine nor in the
  // archive, and that must not disturb the result.
  write_zip(file,
            {{"mimetype", "application/epub+zip"},
             {"META-INF/container.xml", kContainer},
             {"OEBPS/content.opf",
              opf({{"c1", "text/ch%201.xhtml"}, {"c2", "text/ch2.xhtml"}, {"img", "../cover.png"}}, {"c1", "c2"})},
             {"OEBPS/text/ch 1.xhtml", chapter("Morning", "Fog over the bay.")},
             {"OEBPS/text/ch2.xhtml", chapter("Evening", "Lights on the pier.")}});
  auto text = run(ingestion::extract_epub, file);
  ASSERT_TRUE(text.ok()) << text.error().display();
  EXPECT_EQ(*text,
            "Title: Field Notes\n\nAuthor: Ada Park\n\nMorning Fog over the bay.\n\nEvening Lights on the pier.\n\n");
  EXPECT_NE(stdout_text.find("[Vellumark] Extracting EPUB file: " + file + "\n"), std::string::npos);
}

TEST_F(ZipDocuments, EpubReadsEachSpinePartOnceHoweverOftenItIsListed) {
  // A spine may list one chapter hundreds of times; it is read (and its
  // text kept) once, also when two ids name the same part.
  const std::string file = path("loop.epub");
  std::vector<std::string> spine;
  // Even turns add `again` and odd ones `c1`, giving 200 references to a single file through two
  // ids. `c2` comes last, so the test also shows that skipping repeats does not end the walk.
  for (int i = 0; i < 200; ++i) spine.push_back(i % 2 ? "c1" : "again");
  spine.push_back("c2");
  write_zip(file, {{"META-INF/container.xml", kContainer},
                   {"OEBPS/content.opf",
                    opf({{"c1", "one.xhtml"}, {"again", "./one.xhtml"}, {"c2", "two.xhtml"}}, spine)},
                   {"OEBPS/one.xhtml", chapter("One", "Read once.")},
                   {"OEBPS/two.xhtml", chapter("Two", "Then this.")}});
  auto text = run(ingestion::extract_epub, file);
  ASSERT_TRUE(text.ok()) << text.error().display();
  // The hrefs `one.xhtml` and `./one.xhtml` count as the same part, so repeats are recognised by
  // the resolved path and not by the id.
  EXPECT_EQ(*text, "Title: Field Notes\n\nAuthor: Ada Park\n\nOne Read once.\n\nTwo Then this.\n\n");
}

TEST_F(ZipDocuments, EpubStopsAtTheFirstUnresolvableSpineItem) {
  const std::string file = path("short.epub");
  // The second item is listed in the manifest but has no entry in the archive. The third one
  // exists, so its absence from the text shows that reading stops at the gap and does not step
  // over it.
  write_zip(file, {{"META-INF/container.xml", kContainer},
                   {"OEBPS/content.opf",
                    opf({{"c1", "one.xhtml"}, {"c2", "missing.xhtml"}, {"c3", "three.xhtml"}}, {"c1", "c2", "c3"})},
                   {"OEBPS/one.xhtml", chapter("One", "First words.")},
                   {"OEBPS/three.xhtml", chapter("Three", "Never reached.")}});
  auto text = run(ingestion::extract_epub, file);
  ASSERT_TRUE(text.ok()) << text.error().display();
  // The text gathered before the gap is kept, and the document still counts as a success.
  EXPECT_EQ(*text, "Title: Field Notes\n\nAuthor: Ada Park\n\nOne First words.\n\n");

  // Now the container points at a package that the archive does not hold. Without a package there
  // is no spine to follow, so this is an error for the whole document, unlike a missing chapter.
  write_zip(file, {{"META-INF/container.xml", kContainer}});
  auto broken = run(ingestion::extract_epub, file);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("Failed to open EPUB: ", 0), 0u) << broken.error().message();
}

TEST_F(ZipDocuments, EpubChapterThatInflatesPastTheCapIsRefused) {
  // The chapter declares 1,000 bytes, so the pre-flight passes it; read
  // whole it would inflate to more than the entry cap.
  const std::string file = path("bomb.epub");
  std::string huge = chapter("Bomb", "");
  // Padding with spaces after the closing tag takes the chapter 4,096 bytes past the cap, while
  // the archive on disk stays small because spaces compress well.
  huge.resize(ingestion::kZipEntryCap + 4096, ' ');
  // The oversized chapter is the first entry because the helper rewrites that one. The spine names
  // it second, so the good chapter is read before it.
  write_understated_zip(file,
                        {{"OEBPS/bomb.xhtml", huge},
                         {"META-INF/container.xml", kContainer},
                         {"OEBPS/content.opf", opf({{"c1", "one.xhtml"}, {"c2", "bomb.xhtml"}}, {"c1", "c2"})},
                         {"OEBPS/one.xhtml", chapter("One", "Kept words.")}},
                        1000);
  // Clearing a string keeps its storage, so the shrink request follows to let go of about 200 MiB
  // before the extractor runs.
  huge.clear();
  huge.shrink_to_fit();
  auto text = run(ingestion::extract_epub, file);
  ASSERT_TRUE(text.ok()) << text.error().display();
  // A chapter refused while reading costs its own text alone; the title, the author and the
  // earlier chapter are kept.
  EXPECT_EQ(*text, "Title: Field Notes\n\nAuthor: Ada Park\n\nOne Kept words.\n\n");
  EXPECT_NE(stderr_text.find("[Vellumark] Warning: zip entry 'OEBPS/bomb.xhtml' exceeded the 209715200 byte cap "
                             "while reading \u2014 refusing to extract it (possible zip bomb / mismatched declared "
                             "size)\n"),
            std::string::npos)
      << stderr_text;
}

TEST_F(ZipDocuments, EpubWhoseEntryDeclaresTooMuchFailsThePreflight) {
  const std::string file = path("big.epub");
  // The content is 7 bytes long and declares one byte more than the cap. No container or package
  // is present, so the error can come only from a check of the entries' declared sizes made before
  // the book is opened.
  tabular_fixtures::write_lying_zip(file, "OEBPS/big.xhtml", "<html/>", 209'715'201);
  auto text = run(ingestion::extract_epub, file);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(),
            "Zip entry 'OEBPS/big.xhtml' declares a decompressed size of 209715201 bytes, exceeding the 209715200 "
            "byte cap (possible zip bomb) \u2014 refusing to open this file");
}

TEST_F(ZipDocuments, BoundedReadRefusesDeclaredSizesOverTheCapOnly) {
  struct Case {
    std::uint32_t declared;
    bool read;
  };
  // The cap is inclusive: 209,715,200 passes the check and 209,715,201 does not.
  for (const Case c : {Case{300'000'000, false}, Case{209'715'201, false}, Case{209'715'200, true}}) {
    const std::string file = path("doc-" + std::to_string(c.declared) + ".docx");
    tabular_fixtures::write_lying_zip(file, "word/document.xml", "<w:document><w:t>Small</w:t></w:document>",
                                      c.declared);
    auto text = run(ingestion::extract_docx, file);
    // A refused main part leaves a DOCX readable but empty, whereas the e-book above fails
    // outright on the same declared size.
    ASSERT_TRUE(text.ok()) << text.error().display();
    if (c.read) {
      // The declared size passes; what is then read is the entry's content
      // (the fixture's CRC is not the content's, so the read itself may fail).
      EXPECT_EQ(stderr_text.find("declares a decompressed size"), std::string::npos) << stderr_text;
      continue;
    }
    EXPECT_EQ(*text, "");
    EXPECT_NE(stderr_text.find("[Vellumark] Warning: zip entry 'word/document.xml' declares a decompressed size of " +
                               std::to_string(c.declared) +
                               " bytes, exceeding the 209715200 byte cap \u2014 refusing to extract it (possible zip "
                               "bomb)\n"),
              std::string::npos)
        << stderr_text;
    // Two warnings are expected for one refusal: the one above names the entry and its size, and
    // this one names the document that lost its content.
    EXPECT_NE(stderr_text.find("[Vellumark] Warning: DOCX " + file +
                               " degraded to empty content \u2014 word/document.xml exceeded the extraction size "
                               "cap\n"),
              std::string::npos)
        << stderr_text;
  }
}

// Through the whole pipeline into a real database.
class ZipDocumentPipeline : public pipeline_fixture::PipelineDb {};

TEST_F(ZipDocumentPipeline, OpenDocumentTextIsIndexedInsteadOfItsStub) {
  // The upper-case extension is deliberate: the pipeline has to pick the OpenDocument extractor
  // whatever the letter case.
  const std::string odt = vault.dir().str("Minutes.ODT");
  write_zip(odt, {{"content.xml", odf_content("<office:text><text:p>Budget approved for Lisbon</text:p>"
                                              "</office:text>")}});
  auto n = process(odt);
  ASSERT_TRUE(n.ok()) << n.error().display();
  // The pipeline returns the number of chunks it stored, which the read back from the database
  // below confirms.
  EXPECT_EQ(*n, 1u);
  auto chunks = stored(odt);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_NE(chunks[0].find("Budget approved for Lisbon"), std::string::npos) << chunks[0];
  // Finding the text is not enough, since a stub might be stored with it, so its wording must be
  // absent as well.
  EXPECT_EQ(chunks[0].find("metadata stub"), std::string::npos) << chunks[0];
}

TEST_F(ZipDocumentPipeline, EmptyOfficeDocumentsGetTheStubButEbooksDoNot) {
  const std::string odp = vault.dir().str("blank.odp"), pptx = vault.dir().str("blank.pptx");
  const std::string epub = vault.dir().str("blank.epub");
  // Each file opens correctly but yields no text, by a different route: the ODP has no content
  // part, the PPTX slide holds just a picture, and the EPUB's package is empty.
  write_zip(odp, {{"mimetype", "application/vnd.oasis.opendocument.presentation"}});
  write_zip(pptx, {{"ppt/slides/slide1.xml", "<p:sld xmlns:p=\"x\"><p:pic/></p:sld>"}});
  write_zip(epub, {{"META-INF/container.xml", kContainer},
                   {"OEBPS/content.opf", "<package xmlns=\"http://www.idpf.org/2007/opf\"/>"}});
  for (const auto& file : {odp, pptx}) {
    auto n = process(file);
    ASSERT_TRUE(n.ok()) << n.error().display();
    EXPECT_EQ(*n, 1u) << file;
    auto chunks = stored(file);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].rfind("Document: " + ingestion::stub_file_name(file), 0), 0u) << chunks[0];
  }
  auto n = process(epub);
  ASSERT_TRUE(n.ok()) << n.error().display();
  // An e-book without text is a success with zero chunks, and nothing is stored for it.
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(stored(epub).empty());
}

}  // namespace
