// Whole files through the processing pipeline into a real encrypted database.
#include "ingestion/pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "pipeline_fixture.hpp"

namespace {

namespace fs = std::filesystem;

// A one-page PDF whose page draws `text` (empty: a page with no text layer),
// with a correct cross-reference table.
std::string make_pdf(const std::string& text) {
  // Without text the page only strokes a line, so it has a valid content stream but nothing to
  // extract. The text goes into a PDF string literal unescaped, so callers must pass no backslash
  // or unbalanced parenthesis.
  std::string content = text.empty() ? std::string("0 0 m 10 10 l S") : "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET";
  // Position decides the object number: entry i is written as object i + 1, and references such as
  // "4 0 R" rely on that. Reordering the list breaks them.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so the offset points at the first digit of its "N 0
    // obj" line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = pdf.size();
  // The table has one entry more than there are objects, because entry 0 is the head of the free
  // list: five objects give "0 6".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  // Cross-reference entries have a fixed width of 20 bytes, hence the zero-padded ten digits and
  // the space before the newline.
  for (auto off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class Pipeline : public pipeline_fixture::PipelineDb {
 protected:
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = vault.dir().str(name);
    test_support::write_file(path, bytes);
    return path;
  }
};

// Each file is short enough for one chunk, and the expected texts show runs of spaces and line
// breaks folded into single spaces. The names matter as much as the bytes: "Readme.MD" checks an
// upper-case extension, and ".profile" a file with none.
TEST_F(Pipeline, ExtractsEachTextKindIntoChunks) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string chunk;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "first line\nsecond\n\nnext paragraph", "first line second next paragraph"},
      {"Readme.MD", "\n---\n# Title\n\nSome *text*.", "--- # Title Some *text*."},
      {"main.py", "def f():\n    return 1\n", "def f(): return 1"},
      {"page.html",
       "<html><head><style>b{}</style><script>alert(1)</script></head><body><h1>Head</h1><p>Body "
       "text</p><script>var x;</script></body></html>",
       "Head Body text"},
      {"doc.xml", "<w:document><w:p><w:t>Alpha</w:t><w:t>Beta</w:t></w:p><other>too</other></w:document>",
       "Alpha Beta too"},
      {"note.xml", "<?xml version=\"1.0\"?>\n<note>\n  <title>Trip</title>\n  <body>Pack the tent</body>\n</note>\n",
       "Trip Pack the tent"},
      {"letter.rtf", "{\\rtf1\\ansi{\\fonttbl\\f0 Arial;}\n\\f0 Dear \\b friend\\b0 ,\n}", "{Arial; Dear friend,"},
      {"report.pdf", make_pdf("Quarterly figures rose"), "Quarterly figures rose"},
      {".profile", "export A=1", "export A=1"},
  };
  for (const auto& c : cases) {
    std::string path = file(c.name, c.bytes);
    auto n = process(path);
    // Must stop the test on failure, since the next line reads the value that only a successful
    // result holds.
    ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().display();
    EXPECT_EQ(*n, 1u) << c.name;
    EXPECT_EQ(stored(path), std::vector<std::string>{c.chunk}) << c.name;
    EXPECT_NE(stdout_text.find("[Vellumark] Processed 1 chunks from " + path + "\n"), std::string::npos) << c.name;
  }
}

// Finding no text is a success, not an error. The .doc and .pdf files then get one stub chunk that
// keeps them findable by name, while the .txt and .xml files store nothing and return 0.
TEST_F(Pipeline, EmptyOrUnreadableContentStubsOnlyForStubKinds) {
  const std::string sentence = "The file is indexed with a metadata stub so it remains searchable by filename.";
  auto stub = [&](const std::string& name) {
    // The chunk joins the stub's two lines with a space.
    return "Document: " + name +
           " This file was indexed but automated text extraction returned little or no content. " + sentence;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> chunks;
  };
  // The explicit lengths keep the NUL bytes inside the binary samples, where a plain C string
  // would end at the first one. "\x7f" stands apart from "ELF" because E is a hex digit and would
  // be read into the escape.
  const std::vector<Case> cases = {
      {"empty.txt", "  \n\n ", {}},
      {"binary-renamed.txt", std::string("\x7f" "ELF\0\0\x01\x02 some bytes", 20), {}},
      {"legacy.doc", std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1\0\0word text", 19), {stub("legacy.doc")}},
      {"scan.pdf", make_pdf(""), {stub("scan.pdf")}},
      {"comments.xml", "<root><!-- nothing --></root>", {}},
  };
  for (const auto& c : cases) {
    std::string path = file(c.name, c.bytes);
    auto n = process(path);
    ASSERT_TRUE(n.ok()) << c.name << ": " << n.error().display();
    EXPECT_EQ(*n, c.chunks.size()) << c.name;
    EXPECT_EQ(stored(path), c.chunks) << c.name;
    // The warning is expected for every case, whether or not a stub was stored.
    EXPECT_NE(stdout_text.find("[Vellumark] Warning: No content extracted from " + path + "\n"), std::string::npos)
        << c.name;
  }
}

TEST_F(Pipeline, PdfThatDoesNotOpenFailsAsABrokenWorkbookDoesAndStoresNothing) {
  std::string random_bytes;
  // A xorshift generator with a fixed seed gives the same noise on every run, so a failure can be
  // repeated. The seed must not be zero, because zero would only ever produce zeros.
  std::uint32_t state = 2463534242u;
  for (int n = 0; n < 30 * 1024; ++n) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    random_bytes += static_cast<char>(state & 0xff);
  }
  // Twenty bytes hold the 9-byte header line and the first 11 bytes of object 1, so the cut file
  // has neither a page nor a cross-reference table. Unlike scan.pdf, which opens but has no text,
  // these files must give an error and no stub.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"broken.pdf", make_pdf("Hidden words").substr(0, 20)}, {"noise.pdf", random_bytes}}) {
    SCOPED_TRACE(name);
    std::string path = file(name, bytes);
    auto n = process(path);
    ASSERT_FALSE(n.ok()) << *n;
    EXPECT_EQ(n.error().kind(), ingestion::IngestionError::Kind::DocumentExtraction);
    EXPECT_EQ(n.error().message(), "Not a readable PDF: the PDF reader could not parse the document");
    EXPECT_TRUE(stored(path).empty());
  }
}

TEST_F(Pipeline, OversizedTextFileIsIndexedAsItsStub) {
  std::string path = vault.dir().str("huge.log");
  { std::ofstream(path) << ""; }
  // Growing the empty file avoids writing 50 MiB by hand; the added bytes read as zeros. The size
  // is one byte over the limit of 52428800, the smallest that must be refused.
  fs::resize_file(path, 52428801);
  auto n = process(path);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(stored(path),
            std::vector<std::string>{"Document: huge.log This file was indexed but automated text extraction returned "
                                     "little or no content. The file is 52428801 bytes, over the 52428800 byte size "
                                     "limit for full-text indexing."});
}

TEST_F(Pipeline, CsvStoresTableChunksAndStructuredTable) {
  std::string csv = "name,qty\n";
  for (int i = 1; i <= 25; ++i) csv += "item" + std::to_string(i) + "," + std::to_string(i) + "\n";
  std::string path = file("stock.csv", csv);
  auto n = process(path);
  ASSERT_TRUE(n.ok()) << n.error().display();
  // The 25 rows are spread over three chunks, yet the count at the end expects a single structured
  // table for the file.
  EXPECT_EQ(*n, 3u);
  auto chunks = stored(path);
  ASSERT_EQ(chunks.size(), 3u);
  // rfind with position 0 tests only the start of the chunk, which must carry the sheet name and
  // the header row before the first data row.
  EXPECT_EQ(chunks[0].rfind("Sheet: Sheet1\nname | qty\nitem1 | 1\n", 0), 0u) << chunks[0];
  auto conn = db::crypto::open_encrypted(vault.db_path());
  auto stmt = conn->prepare("SELECT count(*) FROM structured_tables WHERE source_file = ?");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message;
  ASSERT_TRUE(stmt->bind(1, path).ok());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->int64(0).value(), 1);
}

TEST_F(Pipeline, CsvOverTheSizeCapIsIndexedAsItsStubWithoutATable) {
  std::string path = vault.dir().str("huge.csv");
  { std::ofstream(path) << "name,note\nA,"; }
  // The file still begins with a valid header and the start of a row, so it is the size that rules
  // out the table.
  fs::resize_file(path, 52428801);
  auto n = process(path);
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(stored(path),
            std::vector<std::string>{"Document: huge.csv This file was indexed but automated text extraction returned "
                                     "little or no content. The file is 52428801 bytes, over the 52428800 byte size "
                                     "limit for full-text indexing."});
  auto conn = db::crypto::open_encrypted(vault.db_path());
  auto stmt = conn->prepare("SELECT count(*) FROM structured_tables WHERE source_file = ?");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message;
  ASSERT_TRUE(stmt->bind(1, path).ok());
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->int64(0).value(), 0);
}

// One field of 300,000 letters: no stored chunk is over the cap, and the
// pieces together still hold the whole field.
TEST_F(Pipeline, CsvWithOneHugeFieldStoresChunksUnderTheCap) {
  // The letter q occurs nowhere else in the file or its name, nor in the sheet and header text, so
  // counting it measures the field alone.
  const std::string field(300'000, 'q');
  std::string path = file("wide.csv", "name,note\nA," + field + "\n");
  auto n = process(path);
  ASSERT_TRUE(n.ok()) << n.error().display();
  const auto chunks = stored(path);
  ASSERT_GT(chunks.size(), 1u);
  std::size_t letters = 0;
  for (const auto& chunk : chunks) {
    EXPECT_LE(chunk.size(), ingestion::kMaxChunkBytes);
    letters += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), 'q'));
  }
  // Equality catches both a lost piece and an overlap between chunks that would store letters
  // twice.
  EXPECT_EQ(letters, field.size());
}

// The 100,000 div elements are never closed, so each nests in the one before. A parser or tree
// walk that recursed once per level could run out of stack here.
TEST_F(Pipeline, DeeplyNestedHtmlIsIndexedWithItsText) {
  std::string html = "<html><body>";
  for (int i = 0; i < 100'000; ++i) html += "<div>";
  html += "bottom of the well</body></html>";
  std::string path = file("deep.html", html);
  auto n = process(path);
  ASSERT_TRUE(n.ok()) << n.error().display();
  EXPECT_EQ(stored(path), std::vector<std::string>{"bottom of the well"});
}

TEST_F(Pipeline, MissingFileFailsWithTheReadError) {
  // The path is built without file(), so nothing exists there. The system's own error text must
  // come through unchanged.
  auto n = process(vault.dir().str("gone.txt"));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().kind(), ingestion::IngestionError::Kind::DocumentExtraction);
  EXPECT_EQ(n.error().message(), "No such file or directory");
}

TEST(DocumentExtension, LowerCasedAfterTheLastDot) {
  // A leading dot starts a hidden name rather than an extension, and a dot in a folder name does
  // not count. An extension that is not valid UTF-8 is treated as none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v/Report.DOCX", "docx"}, {"/v/archive.tar.gz", "gz"}, {"/v/.profile", ""},
      {"/v/noext", ""},           {"/v.d/noext", ""},          {"/v/x.\xff", ""},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(ingestion::document_extension(path), ext) << path;
}

}  // namespace
