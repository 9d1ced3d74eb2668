// What hostile inputs cost, next to their floor in the same run:
//  - masking the debug-log line of a 200 KB request body made of bearer
//    tokens, against one pass that only counts the body's characters;
//  - the résumé step on an 8 MiB page with a person's name on every line
//    and the section words of a résumé, against the same step on a one-page
//    résumé (a real encrypted database in a temporary folder, both);
//  - the peak memory of extracting hostile ZIP documents (a presentation of
//    a few MB whose slides inflate to 256 MiB, a Word file with one 200 MB
//    part, an e-book whose long spine names many chapters, each listed
//    again and again), each in a fresh process of its own and then all at
//    once beside an ordinary Word file, against that ordinary file alone;
//  - the peak memory of preparing hostile files for storage as the service
//    does (extraction, chunks, vectors, the semantic stage's plan, against
//    a real encrypted database): a page of 100,000 nested <div>, a CSV of
//    157 MB with one field, a CSV and a text of one 50 MB word (just under
//    the size cap), the Word file with one 200 MB part and the two others
//    above; each in a fresh process and then all at once beside the
//    ordinary file, against the ordinary file alone. A page is parsed in a
//    child process of its own, whose peak is counted when it is larger.
//    Vectors come from a stand-in of the encoder's size (384 floats): the
//    memory of the model is the same for every file.
//  - the text of two hostile pages, 180 KB of nested
//    <table><tr><td><svg><math><template> and one tag of 200,000
//    attributes, against an ordinary page of paragraphs of the same size;
//  - the graph health report over 300 entities of one type whose names are
//    as long as an agent may make them (500 characters), and five
//    relationships whose ends and predicates are too, against the same
//    report over 300 entities with names of 20 characters.
// Medians of five runs; ratio first.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/graph_health.hpp"
#include "db/schema.hpp"
#include "ingestion/extract/markup.hpp"
#include "ingestion/extract/zip_documents.hpp"
#include "ingestion/pipeline.hpp"
#include "ingestion/semantic/resume_detection.hpp"
#include "mcp_server/debug_log.hpp"
#include "test_support.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[2];
}

void report(const char* what, double ours, const char* floor_name, double floor) {
  std::printf("%-44s ratio %8.2f   ours %10.3f ms   %s %10.3f ms\n", what, ours / floor, ours, floor_name, floor);
}

using Entries = std::vector<std::pair<std::string, std::string>>;

bool write_zip(const std::string& path, const Entries& entries) {
  int err = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!zip) return false;
  for (const auto& [name, content] : entries) {
    zip_source_t* src = zip_source_buffer(zip, content.data(), content.size(), 0);
    if (!src || zip_file_add(zip, name.c_str(), src, 0) < 0) return false;
  }
  return zip_close(zip) == 0;
}

std::string words(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) out += "lorem ipsum dolor " + std::to_string(i % 997) + " ";
  return out;
}

std::string slide_xml(const std::string& text) {
  return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

std::string word_xml(const std::string& run, std::size_t runs) {
  std::string out = "<w:document xmlns:w=\"w\"><w:body>";
  for (std::size_t i = 0; i < runs; ++i) out += "<w:p><w:r><w:t>" + run + "</w:t></w:r></w:p>";
  return out + "</w:body></w:document>";
}

constexpr const char* kContainer =
    "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
    "<rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>";

bool write_hostile_files(const std::string& folder) {
  const std::string slide_text = words(850 << 10);
  Entries slides;
  for (int i = 1; i <= 300; ++i) slides.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", slide_xml(slide_text));
  if (!write_zip(folder + "/deck.pptx", slides)) return false;
  slides.clear();
  if (!write_zip(folder + "/big.docx", {{"word/document.xml", word_xml(words(64 << 10), 3000)}})) return false;
  std::string opf = "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\"><manifest>";
  std::string spine;
  Entries book = {{"META-INF/container.xml", kContainer}};
  const std::string chapter = "<html><body><p>" + words(1 << 20) + "</p></body></html>";
  for (int i = 0; i < 250; ++i) {
    const std::string id = "c" + std::to_string(i);
    opf += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\"/>";
    book.emplace_back("OEBPS/" + id + ".xhtml", chapter);
  }
  for (int round = 0; round < 20; ++round)
    for (int i = 0; i < 250; ++i) spine += "<itemref idref=\"c" + std::to_string(i) + "\"/>";
  book.emplace_back("OEBPS/content.opf", opf + "</manifest><spine>" + spine + "</spine></package>");
  if (!write_zip(folder + "/spine.epub", book)) return false;
  return write_zip(folder + "/ordinary.docx", {{"word/document.xml", word_xml(words(2000), 40)}});
}

ingestion::DocumentText extract(const std::string& file) {
  if (file.ends_with(".pptx")) return ingestion::extract_pptx(file);
  if (file.ends_with(".epub")) return ingestion::extract_epub(file);
  return ingestion::extract_docx(file);
}

// The peak resident memory of this process in kB (the high-water mark of
// its own address space: what a parent held before the exec is not in it).
long own_peak_kb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  std::fclose(status);
  return kb;
}

// As a child: extracts the files at once, one thread each, and writes its
// peak memory to `out`; fails unless every one gives text.
int extract_child(const char* out, int argc, char** argv) {
  std::vector<std::thread> threads;
  std::vector<int> ok(static_cast<std::size_t>(argc), 0);
  for (int i = 0; i < argc; ++i)
    threads.emplace_back([&, i] {
      auto text = extract(argv[i]);
      ok[static_cast<std::size_t>(i)] = text.ok() && !text->empty();
    });
  for (auto& t : threads) t.join();
  if (std::FILE* f = std::fopen(out, "w")) {
    std::fprintf(f, "%ld\n", own_peak_kb());
    std::fclose(f);
  }
  return std::all_of(ok.begin(), ok.end(), [](int v) { return v == 1; }) ? 0 : 1;
}

// As a child: prepares the files for storage at once, one thread each, and
// writes the larger of its own peak and its largest child's to `out`; fails
// unless every one gives chunks.
int prepare_child(const char* out, const char* db_path, int argc, char** argv) {
  const ingestion::ChunkEmbedder embed = [](std::string_view) { return std::vector<float>(384, 0.0f); };
  std::vector<std::thread> threads;
  std::vector<int> ok(static_cast<std::size_t>(argc), 0);
  for (int i = 0; i < argc; ++i)
    threads.emplace_back([&, i] {
      auto prepared = ingestion::prepare_document(argv[i], db_path, nullptr, embed);
      ok[static_cast<std::size_t>(i)] = prepared.ok() && !prepared->chunks.empty();
    });
  for (auto& t : threads) t.join();
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  if (std::FILE* f = std::fopen(out, "w")) {
    std::fprintf(f, "%ld\n", std::max(own_peak_kb(), static_cast<long>(children.ru_maxrss)));
    std::fclose(f);
  }
  return std::all_of(ok.begin(), ok.end(), [](int v) { return v == 1; }) ? 0 : 1;
}

// Peak resident memory in MB of a fresh process extracting `files` (with
// `db_path`: preparing them for storage); -1 on failure.
double peak_mb(const std::vector<std::string>& files, const std::string& db_path = {}) {
  const std::string out = files.front() + ".peak";
  std::vector<std::string> args = {"/proc/self/exe", db_path.empty() ? "--extract" : "--prepare", out};
  if (!db_path.empty()) args.push_back(db_path);
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  long kb = -1;
  if (std::FILE* f = std::fopen(out.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &kb) != 1) kb = -1;
    std::fclose(f);
  }
  return kb < 0 ? -1 : static_cast<double>(kb) / 1024.0;
}

void report_memory(const char* what, double ours, double floor) {
  std::printf("%-44s ratio %8.2f   ours %10.1f MB   ordinary file %7.1f MB\n", what, ours / floor, ours, floor);
}

}  // namespace

// The hostile files of the preparation run, beside those of write_hostile_files.
bool write_hostile_texts(const std::string& folder) {
  std::string page = "<html><body>";
  for (int i = 0; i < 100'000; ++i) page += "<div>";
  test_support::write_file(folder + "/deep.html", page + "at the bottom</body></html>");
  // One field: the first line names the column, the second is one word.
  const std::size_t under_cap = (50u << 20) - 4096;
  test_support::write_file(folder + "/wide.csv", "note\n" + std::string(under_cap, 'w') + "\n");
  test_support::write_file(folder + "/huge.csv", "note\n" + std::string(157u << 20, 'h') + "\n");
  test_support::write_file(folder + "/word.txt", std::string(under_cap, 'a'));
  return true;
}

// Near-alike names from three letters, so every comparison runs in full.
std::string alike_name(std::size_t length, unsigned seed) {
  std::string out;
  for (std::size_t k = 0; k < length; ++k) {
    seed = seed * 1103515245u + 12345u;
    out += static_cast<char>('a' + (k % 7 == 0 ? (seed >> 16) % 3 : k % 3));
  }
  return out;
}

// get_graph_health over 300 Person entities with names of `name_chars`
// characters, and five relationships with ends of `end_chars`.
double graph_health_ms(std::size_t name_chars, std::size_t end_chars) {
  test_support::TempVault vault;
  if (!db::initialize_schema(vault.db_path())) return -1;
  auto conn = db::crypto::open_encrypted(vault.db_path());
  if (!conn || !conn->execute_batch("BEGIN").ok()) return -1;
  for (unsigned i = 0; i < 300; ++i)
    if (!conn->execute("INSERT INTO entities (entity_id, entity_type, display_name, metadata) VALUES (?, 'Person', ?, '{}')",
                       "person-" + std::to_string(i), alike_name(name_chars, i)))
      return -1;
  for (unsigned i = 0; i < 5; ++i) {
    const std::string subject = alike_name(end_chars, 1000 + i), object = alike_name(end_chars, 2000 + i);
    for (const auto& end : {subject, object})
      if (!conn->execute("INSERT OR IGNORE INTO entities (entity_id, entity_type, display_name) VALUES (?, 'Concept', ?)",
                         end, end))
        return -1;
    if (!conn->execute("INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id) VALUES (?, ?, ?, ?)",
                       "t" + std::to_string(i), subject, alike_name(end_chars, 3000 + i), object))
      return -1;
  }
  if (!conn->execute_batch("COMMIT").ok()) return -1;
  bool failed = false;
  const double ms = median_ms([&] { failed = failed || !db::get_graph_health(vault.db_path()); });
  return failed ? -1 : ms;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--extract") == 0) return extract_child(argv[2], argc - 3, argv + 3);
  if (argc > 3 && std::strcmp(argv[1], "--prepare") == 0)
    return prepare_child(argv[2], argv[3], argc - 4, argv + 4);

  {
    test_support::TempDir files;
    if (!write_hostile_files(files.path().string())) return 1;
    const std::string ordinary = files.str("ordinary.docx");
    const double floor = peak_mb({ordinary});
    double set_peak = 0;
    for (const char* name : {"deck.pptx", "big.docx", "spine.epub"}) {
      const double peak = peak_mb({files.str(name)});
      report_memory((std::string("peak memory extracting ") + name).c_str(), peak, floor);
      if (peak < 0) return 1;
    }
    set_peak = peak_mb({files.str("deck.pptx"), files.str("big.docx"), files.str("spine.epub"), ordinary});
    report_memory("peak memory, all three and the ordinary file", set_peak, floor);
    if (set_peak < 0) return 1;

    // The same files and the hostile texts as the service prepares them.
    if (!write_hostile_texts(files.path().string())) return 1;
    test_support::TempVault store;
    if (!db::initialize_schema(store.db_path())) return 1;
    const double prepared_floor = peak_mb({ordinary}, store.db_path());
    std::vector<std::string> all;
    double largest = 0;
    for (const char* name : {"deep.html", "huge.csv", "wide.csv", "word.txt", "big.docx", "deck.pptx", "spine.epub"}) {
      const double peak = peak_mb({files.str(name)}, store.db_path());
      report_memory((std::string("peak memory preparing ") + name).c_str(), peak, prepared_floor);
      if (peak < 0) return 1;
      largest = std::max(largest, peak);
      all.push_back(files.str(name));
    }
    all.push_back(ordinary);
    const double prepared_set = peak_mb(all, store.db_path());
    report_memory("peak memory preparing all and the ordinary", prepared_set, prepared_floor);
    std::printf("largest single document %.1f MB (bound 512 MB), whole set %.1f MB (bound 1536 MB)\n", largest,
                prepared_set);
    if (prepared_set < 0) return 1;
  }

  std::string body = "Raw Body: ";
  while (body.size() < 200 * 1024) body += "Bearer abcdefghijklmnopqrstuvwxyz0123456789 ";
  std::size_t sink = 0;
  const double mask = median_ms([&] { sink += mcp_server::debug_log_text(body).size(); });
  const double count = median_ms([&] { sink += common::char_count(body); });
  report("debug-log line of a 200 KB body of tokens", mask, "count chars", count);

  test_support::TempVault vault;
  if (!db::initialize_schema(vault.db_path())) return 1;
  std::string page = "Ann Lee\nExperience\nEducation\n";
  while (page.size() < (8u << 20)) page += "Bob Fay and Cy Dee wrote this line of the reference.\n";
  const std::string resume =
      "Ann Lee\nSoftware engineer\n\nExperience\nAlpha Inc\nBeta Corp\n\nEducation\nState University\n";
  const double long_page =
      median_ms([&] { ingestion::auto_extract_resume_entities(vault.db_path(), "/vault/page.html", page); });
  const double one_page =
      median_ms([&] { ingestion::auto_extract_resume_entities(vault.db_path(), "/vault/cv.md", resume); });
  report("resume step on an 8 MiB page of names", long_page, "one-page resume", one_page);

  std::string nested_page = "<html><body>", wide_page = "<html><body><div", plain_page = "<html><body>";
  for (int level = 0; nested_page.size() < 180 * 1024; ++level)
    nested_page += "<table><tr><td><svg><math><template>w" + std::to_string(level) + " ";
  for (int i = 0; i < 200'000; ++i) wide_page += " a" + std::to_string(i) + "=v";
  wide_page += ">inside</div></body></html>";
  while (plain_page.size() < 180 * 1024) plain_page += "<p>An ordinary paragraph of an ordinary page.</p>\n";
  const double plain_html = median_ms([&] { sink += ingestion::extract_text_from_html_string(plain_page).size(); });
  report("HTML text of 180 KB of nested tables",
         median_ms([&] { sink += ingestion::extract_text_from_html_string(nested_page).size(); }),
         "ordinary 180 KB page", plain_html);
  report("HTML text of a tag of 200,000 attributes",
         median_ms([&] { sink += ingestion::extract_text_from_html_string(wide_page).size(); }),
         "ordinary 180 KB page", plain_html);

  const double capped = graph_health_ms(500, 200);
  const double short_names = graph_health_ms(20, 20);
  report("graph health, 300 names at the caps", capped, "names of 20 chars", short_names);
  return sink == 0 || capped < 0 ? 1 : 0;
}
