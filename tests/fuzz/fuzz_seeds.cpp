// Writes the starting inputs of every harness into DIR/NAME (DIR is the
// first argument): small valid files made with the test fixtures, plus the
// hostile shapes the tests pin down, so that each run begins where the
// readers' interesting paths are.
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tabular_fixtures.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

fs::path root;

void seed(const std::string& harness, const std::string& name, const std::string& bytes) {
  test_support::write_file(root / harness / name, bytes);
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Nine levels of three aliases each: a few hundred bytes that stand for
// tens of thousands of nodes.
std::string laughs_block() {
  std::string out = "a0: &a0 [xxxxxxxxxxxxxxxx, xxxxxxxxxxxxxxxx, xxxxxxxxxxxxxxxx]\n";
  for (int level = 1; level < 9; ++level)
    out += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [*a" + std::to_string(level - 1) +
           ", *a" + std::to_string(level - 1) + ", *a" + std::to_string(level - 1) + "]\n";
  return out;
}

// The bytes of a ZIP archive made from `entries`.
std::string zip_bytes(const Entries& entries) {
  const fs::path scratch = root / ".scratch.zip";
  tabular_fixtures::write_zip(scratch.string(), entries);
  std::string bytes = test_support::read_file(scratch);
  fs::remove(scratch);
  return bytes;
}

const std::string kSlide =
    "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r>"
    "<a:t>Quarterly plan</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";

const std::string kOdf =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\"><office:body><office:text>"
    "<text:h>Title</text:h><text:p>Body <text:s text:c=\"3\"/>text<text:tab/>end</text:p></office:text>"
    "<office:spreadsheet><table:table table:name=\"S\"><table:table-row><table:table-cell><text:p>a</text:p>"
    "</table:table-cell></table:table-row></table:table></office:spreadsheet></office:body>"
    "</office:document-content>";

const std::string kContainer =
    "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
    "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
    "</rootfiles></container>";

const std::string kOpf =
    "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
    "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Notes</dc:title><dc:creator>Ada</dc:creator>"
    "</metadata><manifest><item id=\"c1\" href=\"one.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
    "<spine><itemref idref=\"c1\"/><itemref idref=\"c1\"/></spine></package>";

const std::string kXlsxSheet =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet "
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row r=\"1\"><c r=\"A1\" "
    "t=\"s\"><v>0</v></c><c r=\"B1\"><v>2.5</v></c><c r=\"C1\" t=\"inlineStr\"><is><t>x</t></is></c></row>"
    "</sheetData></worksheet>";

Entries xlsx_parts() {
  return {{"_rels/.rels",
           "<?xml version=\"1.0\"?><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
           "Target=\"xl/workbook.xml\"/></Relationships>"},
          {"xl/workbook.xml",
           "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet "
           "name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
          {"xl/_rels/workbook.xml.rels",
           "<?xml version=\"1.0\"?><Relationships "
           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
           "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
           "Target=\"worksheets/sheet1.xml\"/></Relationships>"},
          {"xl/sharedStrings.xml",
           "<?xml version=\"1.0\"?><sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si>"
           "<t>Item</t></si></sst>"},
          {"xl/worksheets/sheet1.xml", kXlsxSheet}};
}

// The documents harness reads its first byte as the reader to use.
void document(unsigned char reader, const std::string& name, const std::string& bytes) {
  seed("documents_fuzz", name, std::string(1, static_cast<char>(reader)) + bytes);
}

void documents() {
  document(0, "docx", zip_bytes({{"word/document.xml", "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                                                      "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>Hello"
                                                      "</w:t></w:r></w:p></w:body></w:document>"}}));
  document(1, "pptx", zip_bytes({{"ppt/slides/slide1.xml", kSlide}, {"ppt/notesSlides/notesSlide1.xml", kSlide}}));
  document(2, "odt", zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", kOdf}}));
  document(3, "odp", zip_bytes({{"content.xml", kOdf}}));
  document(4, "epub", zip_bytes({{"META-INF/container.xml", kContainer},
                                 {"OEBPS/content.opf", kOpf},
                                 {"OEBPS/one.xhtml", "<html><body><h1>One</h1><p>Words.</p></body></html>"}}));
  document(5, "xlsx", zip_bytes(xlsx_parts()));
  document(6, "ods", zip_bytes({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", kOdf}}));
  document(7, "csv", "name,qty\n\"Bolt, M6\",12\nNut,-3\n");
  document(8, "html", "<html><head><title>T</title><script>x()</script></head><body><p>Para &amp; more</p></body>");
  document(9, "xml", "<?xml version=\"1.0\"?><a><b>text</b><![CDATA[raw]]></a>");
  document(10, "rtf", "{\\rtf1\\ansi{\\fonttbl\\f0 Arial;}\\f0 Hello \\b bold\\b0 \\u8364? end\\par}");
  document(11, "odf", kOdf);
}

void xls() {
  using namespace tabular_fixtures;
  const fs::path scratch = root / ".scratch.xls";
  write_xls(scratch.string(), {{"Inventory", {{XlsText{"Item"}, XlsText{"Qty"}, XlsText{"Added"}},
                                              {XlsText{"Bolt"}, XlsInt{12}, XlsDate{45292}},
                                              {XlsText{"Nut"}, XlsNumber{0.5}, XlsBool{true}}}}});
  seed("xls_fuzz", "workbook", test_support::read_file(scratch));
  fs::remove(scratch);
}

void frontmatter() {
  seed("frontmatter_fuzz", "concept", "---\ntype: Note\ntitle: A\ntags: [a, b]\nresource:\n  - url: https://x\n---\nBody\n");
  seed("frontmatter_fuzz", "profile", "---\ntype: User_Profile\ndisplay_name: Ada\nrole: r\n---\n");
  seed("frontmatter_fuzz", "aliases", "---\ntype: x\nbase: &b {k: [1, 2]}\ncopy: *b\n---\n");
  seed("frontmatter_fuzz", "comma", "---\n,\n---\n");
  // Found by fuzzing: a few hundred bytes of aliases that were written back
  // as megabytes the reader refused.
  seed("frontmatter_fuzz", "aliases-expanded", "---\ntype: x\n" + laughs_block() + "---\n");
  seed("frontmatter_fuzz", "long-escaped-key", "---\ntype: x\n? \"" + repeat("\\x01", 300) + "\"\n: v\n---\n");
  seed("frontmatter_fuzz", "scalars", "---\ntype: 'q'\nn: 0x1F\nf: .inf\nz: ~\nd: 2024-01-01\nblock: |\n  x\n---\n");
}

void facts_file() {
  seed("facts_file_fuzz", "export",
       "# Facts\n\n## career  (1 fact)\n\n### Works at Acme (role, confirmed)\n\n```yaml\nid: fact-1\n"
       "rev: '0a1b2c3d'\ndomain: career\nkind: role\nstatement: Works at Acme\nfields:\n  since: 2020\n"
       "tags:\n- job\n```\n");
  seed("facts_file_fuzz", "new", "```yaml\ndomain: health\nkind: diet\nstatement: |-\n  No peanuts\n  ever\n"
       "tags: a, b\n```\n");
  seed("facts_file_fuzz", "aliases", "```yaml\ndomain: &d career\nkind: role\nstatement: *d\n"
       "fields: &f {a: [1, 2]}\nmore: *f\n```\n");
  // Found by fuzzing: keys under 1,024 bytes that escaping took past it, in
  // a mapping, a nested mapping and a sequence item, and aliases written
  // back as megabytes.
  const std::string controls = "\"" + repeat("\\x01", 300) + "\"";
  seed("facts_file_fuzz", "long-escaped-key", "? " + controls + "\n: v\n");
  seed("facts_file_fuzz", "long-escaped-nested-key", "fields:\n  ? " + controls + "\n  : [1, {a: b}]\n");
  seed("facts_file_fuzz", "long-escaped-item-key", "tags:\n- ? " + controls + "\n  : x\n");
  seed("facts_file_fuzz", "aliases-expanded", laughs_block());
  seed("facts_file_fuzz", "scalars", "statement: 'q'\nn: 0x1F\nf: .inf\nz: ~\nd: 2024-01-01\ny: yes\n");
}

void chunking() {
  seed("chunking_fuzz", "prose", "The quick brown fox.\n\nA second paragraph, longer than the first one, with words.");
  seed("chunking_fuzz", "unicode", "caf\xc3\xa9 na\xc3\xafve \xe4\xb8\xad\xe6\x96\x87 \xc2\xbf\xc3\xbc" "ber? \xf0\x9f\x98\x80");
  seed("chunking_fuzz", "markdown", "# Title\n\n- item one\n- item two\n\n```\ncode block\n```\n| a | b |\n");
}

void http() {
  seed("http_request_fuzz", "health", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  seed("http_request_fuzz", "post",
       "POST /mcp HTTP/1.1\r\nHost: localhost:3001\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}");
  seed("http_request_fuzz", "chunked",
       "POST /message?session_id=s HTTP/1.1\r\nHost: 127.0.0.1:1@evil\r\nTransfer-Encoding: chunked\r\n"
       "Authorization: Bearer abcdefghijklmnopqrstuvwxyz\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n");
  seed("http_request_fuzz", "sse", "GET /sse?pairing_code=1234 HTTP/1.1\r\nHost: [::1]:3001\r\nOrigin: x\r\n\r\n");
  seed("http_request_fuzz", "pipelined",
       "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nHEAD /mcp HTTP/1.1\r\nExpect: 100-continue\r\n\r\n");
}

void jsonrpc() {
  seed("jsonrpc_fuzz", "initialize",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
       "\"clientInfo\":{\"name\":\"agent\"}}}");
  seed("jsonrpc_fuzz", "call",
       "{\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"tools/call\",\"params\":{\"name\":\"search_memory\","
       "\"arguments\":{\"query\":\"garden\",\"limit\":[1,{\"a\":null}]}}}");
  seed("jsonrpc_fuzz", "resources", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"resources/list\"}");
  seed("jsonrpc_fuzz", "read",
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"resources/read\",\"params\":{\"uri\":\"vault://documents/a.md\"}}");
  seed("jsonrpc_fuzz", "prompt",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"prompts/get\",\"params\":{\"name\":\"seed_facts\","
       "\"arguments\":{\"domain\":\"health\"}}}");
  seed("jsonrpc_fuzz", "notification", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}");
  seed("jsonrpc_fuzz", "deep", std::string(200, '[') + std::string(200, ']'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  root = argv[1];
  fs::create_directories(root);
  documents();
  xls();
  frontmatter();
  facts_file();
  chunking();
  http();
  jsonrpc();
  return 0;
}
