// Cutting texts into chunks, and storing chunks in a real encrypted database.
#include "ingestion/chunking.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "db/canonical_path.hpp"
#include "db/chunk_rows.hpp"
#include "db/chunk_terms.hpp"
#include "db/connection_pool.hpp"
#include "db/crypto.hpp"
#include "db/embedding_blob.hpp"
#include "db/schema.hpp"
#include "ingestion/chunk_storage.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace {

using ingestion::chunk_text;

// Builds n words that each carry their index, so words(3) is "w0 w1 w2" and words(0) is empty.
// Since no word repeats within one call, a chunk that loses, doubles or reorders a word can be
// told apart by its text and not only by its count.
std::string words(std::size_t n, const std::string& stem = "w") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += stem + std::to_string(i);
  }
  return out;
}

std::vector<std::size_t> word_counts(const std::vector<std::string>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(common::split_white_space(c).size());
  return out;
}

TEST(ChunkText, WordCountsFollowParagraphLimits) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::size_t> counts;
  };
  // The counts pin three limits. Paragraphs are packed together up to 100 words: 60 + 40 fills a
  // chunk, and the next single word opens another. A paragraph of up to 150 words is never cut, so
  // 120 stays whole although it is over 100. Above 150 it is cut every 80 words, so 200 becomes
  // 80, 80 and 40. The tail of a cut paragraph takes in nothing that follows: 40 + 3 would fit in
  // 100, yet the 3 words stand alone. "\r\n\r\n" holds no "\n\n", so that text is a single
  // paragraph of 120 words.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"white space only", " \n\n\t \n\n", {}},
      {"120 words in one paragraph", words(120), {120}},
      {"exactly 150 words", words(150), {150}},
      {"151 words are cut into 80 and 71", words(151), {80, 71}},
      {"three paragraphs of 30 pack into one", words(30) + "\n\n" + words(30) + "\n\n" + words(30), {90}},
      {"60, 40 and 1 words", words(60) + "\n\n" + words(40) + "\n\n" + words(1), {100, 1}},
      {"101 words after 10 stay alone", words(10) + "\n\n" + words(101) + "\n\n" + words(2), {10, 101, 2}},
      {"long paragraph between short ones", words(5) + "\n\n" + words(200) + "\n\n" + words(3), {5, 80, 80, 40, 3}},
      {"CRLF blank line does not separate", words(60) + "\r\n\r\n" + words(60), {120}},
  };
  for (const auto& c : cases) EXPECT_EQ(word_counts(chunk_text(c.text)), c.counts) << c.name;
}

TEST(ChunkText, WhiteSpaceInsideAChunkBecomesSingleSpaces) {
  // The no-break space between "four" and "five" counts as white space too, and so does the blank
  // line between two paragraphs that are packed into one chunk.
  EXPECT_EQ(chunk_text("  one\ttwo\nthree  \n\n four\u00a0five  "),
            (std::vector<std::string>{"one two three four five"}));
  // Every word of the text lands in exactly one chunk, in order.
  std::string text = words(5, "a") + "\n\n" + words(300, "b") + "\n\n" + words(7, "c");
  // The middle paragraph of 300 words is over the cutting limit, so the comparison runs across cut
  // pieces as well as paragraph borders. Joining the chunks with one space must give the same
  // string as joining the words of the source text.
  std::string joined;
  for (const auto& c : chunk_text(text)) joined += (joined.empty() ? "" : " ") + c;
  std::string expected;
  for (auto w : common::split_white_space(text)) expected += (expected.empty() ? "" : " ") + std::string(w);
  EXPECT_EQ(joined, expected);
}

// A run without white space became one chunk of any size (5 MB of one
// letter, one chunk of 5,000,000 characters); now no chunk passes the cap,
// a break is taken where there is one, and nothing is lost or reordered.
TEST(ChunkText, NoChunkIsLongerThanTheCap) {
  const std::string euro = "\u20ac";  // three bytes: 4000 is no multiple of it
  struct Case {
    std::string name;
    std::string text;
    std::size_t pieces;
  };
  // With a cap of 4000 bytes, 5,000,000 letters make exactly 1250 pieces. The 9,000-letter word
  // gives "short", two pieces of 4000, and the last 1000 letters together with " words". A euro
  // sign takes three bytes, so a piece ends at 3999 and 9000 bytes split into 3999, 3999 and 1002.
  // Of the 150-letter words, 26 with their 25 spaces take 3925 bytes and a 27th would make 4076,
  // so 100 words need four pieces.
  const std::vector<Case> cases = {
      {"5 MB of one letter", std::string(5'000'000, 'a'), 1250},
      {"a long word among short ones", "short " + std::string(9'000, 'b') + " words", 4},
      {"multi-byte letters are not split", [&] {
         std::string t;
         for (int i = 0; i < 3000; ++i) t += euro;
         return t;
       }(), 3},
      {"long words with spaces break at a space", [] {
         std::string t;
         for (int i = 0; i < 100; ++i) t += (i ? " " : "") + std::string(150, 'c');
         return t;
       }(), 4},
  };
  for (const auto& c : cases) {
    const auto chunks = chunk_text(c.text);
    EXPECT_EQ(chunks.size(), c.pieces) << c.name;
    // Spaces are left out on both sides because a break may swallow the space it falls on. What
    // remains must match letter for letter, which shows that nothing was lost, doubled or moved
    // whatever the places of the cuts.
    std::string letters, expected;
    for (const auto& chunk : chunks) {
      EXPECT_LE(chunk.size(), ingestion::kMaxChunkBytes) << c.name;
      EXPECT_TRUE(common::is_valid_utf8(chunk)) << c.name;
      for (char ch : chunk) letters += ch == ' ' ? "" : std::string(1, ch);
    }
    for (char ch : c.text) expected += ch == ' ' ? "" : std::string(1, ch);
    EXPECT_EQ(letters, expected) << c.name;
  }
  // A break is taken when there is one: the pieces of the spaced text are
  // whole words.
  for (const auto& chunk : chunk_text(cases[3].text))
    for (auto word : common::split_white_space(chunk)) EXPECT_EQ(word.size(), 150u);
}

TEST(CapChunkSizes, CutsOnlyChunksOverTheCapAndKeepsTheirOrder) {
  // The text before the long run is 25 bytes and ends in a space. That is the last space within
  // the first 4000 bytes, so the first cut falls there and drops it. The run of 5,000 letters
  // offers no space and is cut hard at 4000. Unlike chunk_text, this function leaves line breaks
  // as they are: they survive inside the first piece and at the end of the last one. Chunks under
  // the cap pass through unchanged around the pieces.
  const std::string table = "Sheet: S\nname | note\nA | " + std::string(5'000, 'x') + "\n";
  const auto capped = ingestion::cap_chunk_sizes({"first", table, "last"});
  EXPECT_EQ(capped, (std::vector<std::string>{"first", "Sheet: S\nname | note\nA |", std::string(4'000, 'x'),
                                              std::string(1'000, 'x') + "\n", "last"}));
}

TEST(ChunkId, IsSha256OfTextPathAndPositionBackToBack) {
  // Digest of "abc0": the parts are hashed with nothing between them.
  EXPECT_EQ(db::chunk_id("ab", "c", 0), "56abfbd7d2ea606e667945422de5a368b8b0272b8f29081cb058b594dd7e3249");
  EXPECT_EQ(db::chunk_id("a", "bc", 0), db::chunk_id("ab", "c", 0));
  // The position alone must change the id. A file that holds the same text twice would otherwise
  // give both chunks one id, and the second row would replace the first.
  EXPECT_NE(db::chunk_id("a", "b", 1), db::chunk_id("a", "b", 0));
  // The position is decimal without leading zeros: "b" at 10 hashes like "b1" at 0.
  EXPECT_EQ(db::chunk_id("a", "b", 10), db::chunk_id("a", "b1", 0));
}

// GoogleTest builds a new fixture object for each test, so each one gets its own vault and starts
// with an empty schema. Rows or triggers that one test leaves behind don't reach the next.
class ChunkStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db::initialize_schema(vault.db_path()).ok()); }

  // Reads the table through a connection of its own, so it sees only what has been committed. Rows
  // come in rowid order, and each column is taken as text, with NULL turned into an empty string.
  // The checks are EXPECT and not ASSERT because a fatal assertion returns without a value and
  // can't be used in a function that returns one.
  std::vector<std::vector<std::string>> rows() {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    EXPECT_TRUE(conn.ok());
    std::vector<std::vector<std::string>> out;
    auto stmt = conn->prepare(
        "SELECT chunk_id, entity_id, content, source_file, length(embedding), created_at FROM embeddings ORDER BY rowid");
    EXPECT_TRUE(stmt.ok());
    while (stmt->step().value()) {
      std::vector<std::string> row;
      for (int i = 0; i < 6; ++i) row.push_back(stmt->as_text(i).value_or(""));
      out.push_back(row);
    }
    return out;
  }

  test_support::TempVault vault;
  ingestion::ChunkEmbedder embed = [](std::string_view text) {
    return embeddings::fallback_embedding(common::trim(text), "test");
  };
};

TEST_F(ChunkStore, StoresRowsWithIdsBlobAndCanonicalPath) {
  // The path goes in with a "." part, and the checks below compare with canonical_file_path(file).
  // Both the saved source_file and the path hashed into the id must therefore be the canonical
  // form, not the spelling the caller used. The two chunks have equal text, so only their
  // positions keep the rows apart.
  std::string file = vault.dir().str("notes/./a.txt");
  std::vector<std::string> chunks = {"same text", "same text"};
  test_support::CaptureStdout out;
  auto stored = ingestion::embed_and_store_chunks(vault.db_path(), file, chunks, nullptr, embed);
  std::string printed = out.finish();
  ASSERT_TRUE(stored.ok()) << stored.error().display();
  EXPECT_EQ(*stored, 2u);
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  std::string canonical = db::canonical_file_path(file);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r[i][0], db::chunk_id("same text", canonical, i));
    EXPECT_EQ(r[i][1], "profile-default");
    EXPECT_EQ(r[i][2], "same text");
    EXPECT_EQ(r[i][3], canonical);
    // SQLite's length() counts bytes for a blob, so this is the stored size of the vector and not
    // its number of dimensions.
    EXPECT_EQ(r[i][4], "1536");
    EXPECT_EQ(r[i][5].size(), 19u);
    EXPECT_EQ(printed.find("Stored chunk"), std::string::npos) << "one line per chunk";
  }
  // Storing again at the same positions replaces the rows.
  ASSERT_TRUE(ingestion::embed_and_store_chunks(vault.db_path(), file, chunks, nullptr, embed).ok());
  // Text, canonical path and position are the same as in the first pass, so the ids are too. Four
  // rows here would mean that the ids had changed between the passes.
  EXPECT_EQ(rows().size(), 2u);
}

// The words of stored chunks go into the vocabulary the search looks parts
// of words up in, as the full-text index holds them (folded, no accents).
TEST_F(ChunkStore, StoredChunksAddTheirWordsToTheVocabulary) {
  // Seven words go in and six terms come out. "Kestrels" and "kestrels" fold to one term across
  // two chunks, "Café" becomes "cafe", and the comma is not part of any term.
  const std::vector<std::string> chunks = {"Kestrels nesting", "beside the Café, kestrels again"};
  ASSERT_TRUE(ingestion::embed_and_store_chunks(vault.db_path(), vault.dir().str("k.md"), chunks, nullptr, embed).ok());
  auto conn = db::crypto::open_encrypted(vault.db_path());
  ASSERT_TRUE(conn.ok());
  std::vector<std::string> terms;
  auto stmt = conn->prepare("SELECT term FROM embeddings_terms ORDER BY term");
  ASSERT_TRUE(stmt.ok());
  while (stmt->step().value()) terms.push_back(stmt->text(0).value());
  EXPECT_EQ(terms, (std::vector<std::string>{"again", "beside", "cafe", "kestrels", "nesting", "the"}));
}

// Held rows record their words once for the whole batch: a word two kept
// files share is there, the words only a rolled-back file had are not.
TEST_F(ChunkStore, HeldRowsRecordTheWordsOfTheFilesTheBatchKept) {
  // The order matters from here on: begin the unit, open the held rows on its connection, run one
  // savepoint for each file, tell end_file how that savepoint ended, then release, and commit
  // last. The release must come before the commit, as it writes what was held through the unit's
  // connection.
  auto unit = db::UnitOfWork::begin(vault.db_path(), db::Durability::Rebuildable);
  ASSERT_TRUE(unit.ok());
  auto held = db::HeldChunkRows::open(unit->connection());
  ASSERT_TRUE(held.ok());
  // The inner block ends the savepoint before end_file is called, so the held rows learn the
  // outcome only once it is settled. A failed ASSERT inside the lambda leaves the lambda alone,
  // not the whole test.
  const auto store = [&](const char* name, const std::vector<std::string>& chunks, bool keep) {
    {
      auto savepoint = db::Transaction::savepoint(unit->connection(), "file");
      ASSERT_TRUE(savepoint.ok());
      ASSERT_TRUE(ingestion::embed_and_store_chunks(vault.db_path(), vault.dir().str(name), chunks, nullptr, embed).ok());
      // Dropped uncommitted, the savepoint rolls back.
      if (keep) {
        ASSERT_TRUE(savepoint->commit().ok());
      }
    }
    held->end_file(keep);
  };
  store("a.md", {"Kestrels nesting"}, true);
  // The rolled-back file shares "kestrels" with both kept files and has "plovers" and "and" to
  // itself. The expected list keeps the shared word and lacks the other two, so dropping a file
  // must not take away words that its neighbours also have.
  store("b.md", {"plovers and kestrels"}, false);
  store("c.md", {"kestrels again"}, true);
  ASSERT_TRUE(held->release().ok());
  ASSERT_TRUE(unit->commit().ok());
  auto conn = db::crypto::open_encrypted(vault.db_path());
  ASSERT_TRUE(conn.ok());
  std::vector<std::string> terms;
  auto stmt = conn->prepare("SELECT term FROM embeddings_terms ORDER BY term");
  ASSERT_TRUE(stmt.ok());
  while (stmt->step().value()) terms.push_back(stmt->text(0).value());
  EXPECT_EQ(terms, (std::vector<std::string>{"again", "kestrels", "nesting"}));
}

// However the held rows get a file's terms (found by the writer, handed in
// and copied, handed in and pointed at), the batch records the very
// vocabulary that storing the kept files one by one records: every term of
// every kept file once, none only a rolled-back file had, past the few
// thousand terms that make the batch's set grow.
TEST_F(ChunkStore, HeldRowsRecordTheWordsOfKeptFilesWhereverTheirTermsLie) {
  struct File {
    std::string name;
    std::vector<std::string> chunks;
    bool keep;
  };
  std::vector<File> files;
  // File f takes the numbers f * 97 + (w * 31 % 3000); for f = 1 and w = 2 that is "w159". Since
  // 31 and 3000 share no factor, the 120 numbers of one file are distinct, while different files
  // overlap in part. Files 3, 10, 17, 24, 31 and 38 are dropped, and each has a term of its own,
  // such as "f3", that must not show up later.
  for (int f = 0; f < 40; ++f) {
    std::string text = "shared kestrel words";
    for (int w = 0; w < 120; ++w) text += " w" + std::to_string(f * 97 + w * 31 % 3000);
    files.push_back({"f" + std::to_string(f) + ".md", {text, "Café f" + std::to_string(f)}, f % 7 != 3});
  }
  files.push_back({"gone.md", {"onlyinrolledback plover"}, false});
  const auto vocabulary = [&] {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    std::vector<std::string> terms;
    auto stmt = conn->prepare("SELECT term FROM embeddings_terms ORDER BY term");
    while (stmt->step().value()) terms.push_back(stmt->text(0).value());
    return terms;
  };
  const auto vectors_of = [&](const File& file) {
    std::vector<std::vector<float>> vectors;
    for (const std::string& chunk : file.chunks) vectors.push_back(embed(chunk));
    return vectors;
  };
  // One by one, no rows held: what the batch must record.
  for (const File& file : files) {
    if (!file.keep) continue;
    ASSERT_TRUE(
        ingestion::embed_and_store_chunks(vault.db_path(), vault.dir().str(file.name), file.chunks, nullptr, embed).ok());
  }
  const std::vector<std::string> expected = vocabulary();
  // Guards the test itself: with a small vocabulary the batch's set would not have to grow, and
  // the rounds below would pass without trying that path.
  ASSERT_GT(expected.size(), 2000u);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), "onlyinrolledback"), 0);
  enum class Terms { Found, Copied, Referenced };
  for (const Terms given : {Terms::Found, Terms::Copied, Terms::Referenced}) {
    SCOPED_TRACE(static_cast<int>(given));
    {
      auto conn = db::crypto::open_encrypted(vault.db_path());
      // Both tables are emptied before each round. Terms left by the one-by-one pass or by the
      // round before would make the final comparison succeed even if the batch recorded nothing.
      ASSERT_TRUE(conn->execute("DELETE FROM embeddings; DELETE FROM embeddings_terms").ok());
    }
    // Kept, as the batch writer keeps its documents, until the release.
    std::vector<std::vector<std::string>> terms(files.size());
    // Both outer lists get their full size before any element's address is handed out and are not
    // resized afterwards, so &terms[f] and vectors[f] stay where they are. They are also declared
    // before the unit and the held rows, and so outlive them on every way out of the loop body.
    std::vector<std::vector<std::vector<float>>> vectors(files.size());
    auto unit = db::UnitOfWork::begin(vault.db_path(), db::Durability::Rebuildable);
    ASSERT_TRUE(unit.ok());
    auto held = db::HeldChunkRows::open(unit->connection());
    ASSERT_TRUE(held.ok());
    for (std::size_t f = 0; f < files.size(); ++f) {
      vectors[f] = vectors_of(files[f]);
      terms[f] = db::full_text_terms(unit->connection(), files[f].chunks).value();
      {
        auto savepoint = db::Transaction::savepoint(unit->connection(), "file");
        ASSERT_TRUE(savepoint.ok());
        // A null terms pointer makes the writer find the terms itself. Found and Copied both hold
        // copies and differ only in where the terms come from. With Referenced the caller's
        // chunks, vectors and terms must stay unchanged until release.
        auto stored = db::store_embedded_chunks(
            vault.db_path(), vault.dir().str(files[f].name), files[f].chunks, vectors[f], {},
            given == Terms::Found ? nullptr : &terms[f],
            given == Terms::Referenced ? db::HeldChunks::Referenced : db::HeldChunks::Copied);
        ASSERT_TRUE(stored.ok());
        if (files[f].keep) {
          ASSERT_TRUE(savepoint->commit().ok());
        }
      }
      held->end_file(files[f].keep);
      // A copy owes the caller's list nothing once stored.
      if (given == Terms::Copied) terms[f].assign(terms[f].size(), "overwritten");
    }
    ASSERT_TRUE(held->release().ok());
    ASSERT_TRUE(unit->commit().ok());
    // In the Copied round the caller's lists were overwritten after each file. If a held row still
    // pointed into them, the word "overwritten" would turn up here and kept terms would be
    // lacking.
    EXPECT_EQ(vocabulary(), expected);
  }
}

// Held rows that point at the caller's chunks and vectors (kept by it until
// the release) become the very rows that copies of them become: ids, texts,
// vectors and paths in the order stored, none of a file rolled back; and so
// do rows whose ids the caller made, held or not.
TEST_F(ChunkStore, HeldRowsByReferenceJoinTheIndexAsCopiesDo) {
  struct File {
    std::string name;
    std::vector<std::string> chunks;
    bool keep;
  };
  const std::vector<File> files = {
      {"a.md", {"Kestrels nesting", "by the old quarry"}, true},
      {"b.md", {"plovers and kestrels"}, false},
      {"c.md", {"kestrels again", "a third chunk", "and a fourth"}, true},
  };
  std::vector<std::vector<std::vector<float>>> vectors;
  for (const File& file : files) {
    vectors.emplace_back();
    for (const std::string& chunk : file.chunks) vectors.back().push_back(embed(chunk));
  }
  // Works out the rows by hand, for kept files only: id, text, vector as hex and canonical path,
  // joined with "|". The position starts again at 0 for each file, so "a third chunk" in c.md is
  // hashed with 1 although it is the fourth kept chunk overall.
  std::vector<std::string> expected;
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (!files[f].keep) continue;
    const std::string canonical = db::canonical_file_path(vault.dir().str(files[f].name));
    for (std::size_t i = 0; i < files[f].chunks.size(); ++i) {
      const std::vector<std::uint8_t> blob = db::embedding_blob(vectors[f][i]);
      expected.push_back(db::chunk_id(files[f].chunks[i], canonical, i) + "|" + files[f].chunks[i] + "|" +
                         common::hex_encode(blob.data(), blob.size()) + "|" + canonical);
    }
  }
  // Ids are made for the dropped file as well, so that ids[f] lines up with files[f] and can be
  // passed for every file.
  std::vector<std::vector<std::string>> ids(files.size());
  for (std::size_t f = 0; f < files.size(); ++f)
    for (std::size_t i = 0; i < files[f].chunks.size(); ++i)
      ids[f].push_back(db::chunk_id(files[f].chunks[i], db::canonical_file_path(vault.dir().str(files[f].name)), i));
  struct Way {
    db::HeldChunks held_as;
    bool given_ids, held;
  };
  // Four ways cover copied and referenced rows, each with and without ids from the caller. The
  // fifth holds nothing, so its rows are written without waiting for a release.
  for (const Way way : {Way{db::HeldChunks::Copied, false, true}, Way{db::HeldChunks::Referenced, false, true},
                        Way{db::HeldChunks::Copied, true, true}, Way{db::HeldChunks::Referenced, true, true},
                        Way{db::HeldChunks::Copied, true, false}}) {
    const db::HeldChunks held_as = way.held_as;
    SCOPED_TRACE(std::string(held_as == db::HeldChunks::Copied ? "copied" : "referenced") +
                 (way.given_ids ? ", ids given" : "") + (way.held ? ", held" : ""));
    {
      auto conn = db::crypto::open_encrypted(vault.db_path());
      ASSERT_TRUE(conn->execute("DELETE FROM embeddings").ok());
    }
    auto unit = db::UnitOfWork::begin(vault.db_path(), db::Durability::Rebuildable);
    ASSERT_TRUE(unit.ok());
    // Stays empty in the way that holds nothing; the savepoint alone then undoes b.md and there is
    // no end_file to call. Being declared after the unit, the held rows are destroyed before the
    // connection they were opened on.
    std::optional<db::HeldChunkRows> held;
    if (way.held) {
      auto opened = db::HeldChunkRows::open(unit->connection());
      ASSERT_TRUE(opened.ok());
      held.emplace(std::move(opened).value());
    }
    for (std::size_t f = 0; f < files.size(); ++f) {
      {
        auto savepoint = db::Transaction::savepoint(unit->connection(), "file");
        ASSERT_TRUE(savepoint.ok());
        auto stored = db::store_embedded_chunks(vault.db_path(), vault.dir().str(files[f].name), files[f].chunks,
                                                vectors[f], {}, nullptr, held_as, way.given_ids ? &ids[f] : nullptr);
        ASSERT_TRUE(stored.ok());
        if (files[f].keep) {
          ASSERT_TRUE(savepoint->commit().ok());
        }
      }
      if (held) held->end_file(files[f].keep);
    }
    if (held) {
      ASSERT_TRUE(held->release().ok());
    }
    ASSERT_TRUE(unit->commit().ok());
    auto conn = db::crypto::open_encrypted(vault.db_path());
    // SQLite's hex() gives capital letters, so lower() is needed to match the expected strings.
    // Ordering by rowid checks the order of insertion as well: the two rows of a.md, then the
    // three of c.md.
    auto stmt = conn->prepare(
        "SELECT chunk_id || '|' || content || '|' || lower(hex(embedding)) || '|' || source_file FROM embeddings "
        "ORDER BY rowid");
    ASSERT_TRUE(stmt.ok());
    std::vector<std::string> got;
    while (stmt->step().value()) got.push_back(stmt->text(0).value());
    EXPECT_EQ(got, expected);
  }
}

TEST_F(ChunkStore, ProgressEveryThirdChunkFromFour) {
  struct Case {
    std::size_t chunks;
    std::vector<std::string> messages;
  };
  // Counting from 0, chunks 0, 3 and 6 are reported, shown to the reader as 1, 4 and 7. With three
  // chunks there is no message at all, not even for the first.
  const std::vector<Case> cases = {
      {3, {}},
      {4, {"Indexing chunk 1 of 4...", "Indexing chunk 4 of 4..."}},
      {7, {"Indexing chunk 1 of 7...", "Indexing chunk 4 of 7...", "Indexing chunk 7 of 7..."}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The callback writes into the local list by reference, and the list is compared as soon as
    // the call returns. The messages must therefore be delivered during the call, not after it.
    auto reporter = std::make_shared<const std::function<void(const std::string&)>>(
        [&](const std::string& m) { got.push_back(m); });
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < c.chunks; ++i) chunks.push_back("chunk " + std::to_string(i));
    test_support::CaptureStdout quiet;
    ASSERT_TRUE(ingestion::embed_and_store_chunks(vault.db_path(), "p" + std::to_string(c.chunks), chunks, reporter, embed).ok());
    quiet.finish();
    EXPECT_EQ(got, c.messages) << c.chunks;
  }
}

TEST_F(ChunkStore, CapsAtTwoThousandChunks) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 2001; ++i) chunks.push_back("c" + std::to_string(i));
  // Going over the cap is not an error: the call succeeds, returns the 2000 chunks it stored and
  // leaves out "c2000". The warning on stderr is the only sign of the loss, so its text is checked
  // here.
  testing::internal::CaptureStderr();
  test_support::CaptureStdout quiet;
  auto stored = ingestion::embed_and_store_chunks(vault.db_path(), "big.txt", chunks, nullptr, embed);
  quiet.finish();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, 2000u);
  EXPECT_EQ(rows().size(), 2000u);
  EXPECT_NE(err.find("[Vellumark] Warning: big.txt produced 2001 chunks, exceeding the 2000 chunk cap \u2014 only "
                     "the first 2000 will be embedded/indexed"),
            std::string::npos)
      << err;
}

TEST_F(ChunkStore, UnopenableDatabaseFailsAtFirstChunk) {
  std::string bad = vault.dir().str("missing/folder/memory.db");
  auto stored = ingestion::embed_and_store_chunks(bad, "a.txt", {"x"}, nullptr, embed);
  ASSERT_FALSE(stored.ok());
  // rfind with start 0 can match only at the beginning, so this is a prefix test. The database's
  // own reason follows the prefix and is left open.
  EXPECT_EQ(stored.error().display().rfind("Embedding generation failed: Cannot open database for chunk storage: ", 0), 0u)
      << stored.error().display();
  // No chunks: no connection, nothing stored, zero.
  auto none = ingestion::embed_and_store_chunks(bad, "a.txt", {}, nullptr, embed);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
}

TEST_F(ChunkStore, FailedInsertStoresNoneOfTheFile) {
  {
    auto conn = db::crypto::open_encrypted(vault.db_path());
    // The trigger is part of the database, so it also fires for the connection that the store call
    // uses. RAISE(ABORT) undoes only the statement that failed; the rows inserted before it go
    // away only if the store wraps the whole file in one transaction and rolls that back.
    ASSERT_TRUE(conn->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON embeddings WHEN NEW.content = 'bad' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .ok());
  }
  // The failing row early in the file and in a later batch of inserts.
  for (std::size_t bad_at : {std::size_t{1}, std::size_t{40}}) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < 50; ++i) chunks.push_back(i == bad_at ? "bad" : "c" + std::to_string(i));
    std::string file = "f" + std::to_string(bad_at) + ".txt";
    test_support::CaptureStdout quiet;
    auto stored = ingestion::embed_and_store_chunks(vault.db_path(), file, chunks, nullptr, embed);
    quiet.finish();
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().display(), "Embedding generation failed: Cannot insert chunk: refused");
    auto conn = db::crypto::open_encrypted(vault.db_path());
    // The stored path is the canonical form of the bare name passed in, so the rows are found by
    // its ending. "%f1.txt" does not match "f40.txt", which keeps the two rounds apart.
    auto st = conn->prepare("SELECT count(*) FROM embeddings WHERE source_file LIKE ?;");
    ASSERT_TRUE(st->bind_all("%" + file).ok());
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->int64(0).value(), 0) << "rows before the failing one at " << bad_at << " stayed";
  }
}

// Many files stored side by side, as the watcher does: none may fail with
// "database is locked" for want of its turn.
TEST_F(ChunkStore, FilesStoredSideBySideAllSucceed) {
  std::vector<std::string> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back("chunk " + std::to_string(i));
  // The worker threads only count failures, and the total is checked after every join. All of them
  // read the same chunks and call the same embedder at once. The file names differ, "t3-2" for
  // instance, so equal chunk texts still get separate ids and all 12 * 4 * 40 = 1920 rows must be
  // there.
  std::atomic<int> failures{0};
  test_support::CaptureStdout quiet;
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      for (int f = 0; f < 4; ++f) {
        auto r = ingestion::embed_and_store_chunks(vault.db_path(), "t" + std::to_string(t) + "-" + std::to_string(f),
                                                   chunks, nullptr, embed);
        if (!r.ok()) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  quiet.finish();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rows().size(), 12u * 4u * 40u);
}

}  // namespace
