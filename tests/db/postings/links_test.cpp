// Posting lists and the documents linked to postings.
#include "db/postings/links.hpp"

#include <gtest/gtest.h>

#include "db/canonical_path.hpp"
#include "db/vault_reset.hpp"
#include "postings_fixture.hpp"

namespace {

using common::Json;
using postings_test::PostingsDb;

// Adds two helpers to the shared fixture. companies reduces a page to its company names, in page
// order, and doc only forms a path in the vault directory, as link_document is handed the
// document's text separately.
class PostingLinks : public PostingsDb {
 protected:
  std::vector<std::string> companies(const Json& page) {
    std::vector<std::string> out;
    for (const Json& p : page) out.push_back(p["company"]);
    return out;
  }
  std::string doc(const std::string& name) { return vault_.dir().str("vault/" + name); }
};

TEST_F(PostingLinks, ListsFilterAndPage) {
  save({{"company", "Acme"}, {"title", "Engineer"}, {"status", "applied"}});
  save({{"company", "Initech"}, {"title", "Analyst"}, {"notes", "Met at the Fair"}});
  save({{"company", "Hooli"}, {"title", "Designer"}, {"text", "Remote friendly ROLE"}});
  // Equal stamps take recency out of the ordering, leaving the id to decide.
  sql("UPDATE job_postings SET updated_at = '2024-01-01T00:00:00+00:00'");
  struct Case {
    std::optional<std::string> search, status;
    std::vector<std::string> companies;
  };
  // Search ignores case and outer blanks and may span fields, as "ACME engineer" joins company and
  // title. The next two rows find words from the notes and the text. A blank search or status
  // counts as not given, so the last row returns all three.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"Acme", "Hooli", "Initech"}},  // equal stamps: by id
      {std::string("  ACME engineer "), std::nullopt, {"Acme"}},
      {std::string("the fair"), std::nullopt, {"Initech"}},
      {std::string("friendly role"), std::nullopt, {"Hooli"}},
      {std::nullopt, std::string("APPLIED"), {"Acme"}},
      {std::string(" "), std::string(" "), {"Acme", "Hooli", "Initech"}},
  };
  for (const Case& c : cases) {
    auto r = db::postings::list_postings_page(db(), c.search, c.status, std::nullopt, 0);
    ASSERT_TRUE(r.ok()) << r.error().display();
    auto expected = c.companies;
    if (c.companies.size() == 3) {
      // Equal stamps order by id, which is random: compare as sets here.
      auto got = companies(r->first);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected);
    } else {
      EXPECT_EQ(companies(r->first), expected);
    }
    // The second part of the result is the number of matches, and the full text is left out of the
    // listed postings even when the search matched in it.
    EXPECT_EQ(r->second, c.companies.size());
    for (const Json& p : r->first) EXPECT_FALSE(p.contains("text"));
  }
  // An unknown status is an error that names the accepted values, not an empty page.
  EXPECT_EQ(db::postings::list_postings_page(db(), std::nullopt, std::string("hired"), std::nullopt, 0).error().text(),
            "'status' must be one of: saved, applied, interviewing, offer, rejected, withdrawn");
  auto ids = db::postings::list_postings_page(db(), std::nullopt, std::nullopt, std::nullopt, 0).value().first;
  EXPECT_LT(ids[0]["id"].get<std::string>(), ids[1]["id"].get<std::string>());
}

TEST_F(PostingLinks, LimitsAndOffsets) {
  // 205 postings exceed the largest page of 200 and leave a remainder of 5 behind offset 200.
  for (int i = 0; i < 205; ++i) save({{"company", "C" + std::to_string(i)}, {"title", "T"}});
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t offset;
    std::size_t returned;
  };
  // No limit means 50, 0 is raised to 1 and 1000 is cut to 200. An offset at or past the end gives
  // an empty page while the total stays 205.
  const Case cases[] = {{std::nullopt, 0, 50}, {0, 0, 1}, {1000, 0, 200}, {50, 200, 5}, {10, 205, 0}, {10, 999, 0}};
  for (const Case& c : cases) {
    auto r = db::postings::list_postings_page(db(), std::nullopt, std::nullopt, c.limit, c.offset).value();
    EXPECT_EQ(r.first.size(), c.returned);
    EXPECT_EQ(r.second, 205u);
  }
}

TEST_F(PostingLinks, LinkingKeepsOneLinkPerPathWithItsFactSnapshot) {
  const std::string id = save_id({{"company", "Acme"}, {"title", "Engineer"}});
  const std::string other = save_id({{"company", "Initech"}, {"title", "Analyst"}});
  const std::string path = doc("letters/cover.md");
  // The id and type are passed with blanks and capitals to show that both are cleaned up before
  // use. fact-b2@v3 is cited twice but counts once, so two references remain, and they are stored
  // sorted.
  auto linked = db::postings::link_document(
      db(), " " + id + " ", path, std::string(" Cover_Letter "),
      "Hello <!-- facts: fact-b2@v3, fact-a1 -->\n<!-- fact: fact-b2@v3 -->\n");
  ASSERT_TRUE(linked.ok()) << linked.error().display();
  EXPECT_EQ(linked->dump(), Json({{"status", "linked"},
                                  {"posting_id", id},
                                  {"file", db::canonical_file_path(path)},
                                  {"facts_cited", 2},
                                  {"fact_refs", {"fact-a1", "fact-b2@v3"}}})
                                .dump());
  EXPECT_EQ(one("SELECT doc_type || ' ' || fact_refs FROM posting_documents"), R"(cover_letter ["fact-a1","fact-b2@v3"])");

  // Linking moves the posting to the front of the list.
  auto front = db::postings::list_postings_page(db(), std::nullopt, std::nullopt, std::nullopt, 0).value().first;
  // Acme was saved before Initech, so it can only come first if linking renewed its update time.
  EXPECT_EQ(front[0]["id"], id);
  EXPECT_EQ(front[0]["documents"][0]["document_type"], "cover_letter");

  struct Case {
    std::optional<std::string> type;
    std::string stored;
  };
  // The rows run in order on one link, so each sees the type left by the one before. A missing
  // type, one of 41 characters, or one with a space or a dot leaves cover_letter in place; only
  // RESUME is accepted, and it is stored in lower case.
  const Case cases[] = {{std::nullopt, "cover_letter"},
                        {std::string(41, 'a'), "cover_letter"},
                        {std::string("cover letter"), "cover_letter"},
                        {std::string("v1.2"), "cover_letter"},
                        {std::string("RESUME"), "resume"}};
  for (const Case& c : cases) {
    auto again = db::postings::link_document(db(), id, path, c.type, "No citations.");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)["facts_cited"], 0);
    EXPECT_EQ((*again)["fact_refs"], Json::array());
    // The count stays at 1 because linking the same path again updates the existing row. The fact
    // references are replaced by those of the new text, here none, and not added to the old ones.
    EXPECT_EQ(one("SELECT COUNT(*) || ' ' || doc_type || ' ' || fact_refs FROM posting_documents"), "1 " + c.stored + " []");
  }
  // This posting has no earlier type to fall back on, so the unusable "x y" leaves NULL. The same
  // path may be linked to several postings, each with its own row.
  auto fresh = db::postings::link_document(db(), other, path, std::string("x y"), "");
  EXPECT_EQ(one("SELECT COALESCE(doc_type, 'NULL') FROM posting_documents WHERE posting_id = '" + other + "'"), "NULL");
  (void)fresh;

  EXPECT_EQ(db::postings::link_document(db(), "job-none", path, std::nullopt, "").error().text(),
            "no job posting with id 'job-none'");
  // One link for each of the two postings; the failed call added nothing.
  EXPECT_EQ(one("SELECT COUNT(*) FROM posting_documents"), "2");

  // The trailing slash still finds the link, since paths are compared in canonical form. The
  // second call fails although the other posting is still linked to this path, so links are looked
  // up per posting.
  ASSERT_TRUE(db::postings::unlink_document(db(), id, path + "/").ok());
  EXPECT_EQ(db::postings::unlink_document(db(), id, path).error().text(), "that document is not linked to this posting");
}

TEST_F(PostingLinks, ForgettingADocumentAndClearingEverything) {
  const std::string a = save_id({{"company", "Acme"}, {"title", "Engineer"}});
  const std::string b = save_id({{"company", "Initech"}, {"title", "Analyst"}});
  const std::string path = doc("cv.md");
  ASSERT_TRUE(db::postings::link_document(db(), a, path, std::nullopt, "").ok());
  ASSERT_TRUE(db::postings::link_document(db(), b, path, std::nullopt, "").ok());
  ASSERT_TRUE(db::postings::link_document(db(), b, doc("other.md"), std::nullopt, "").ok());
  // Old stamps make it visible which postings are touched by the call that follows.
  sql("UPDATE job_postings SET updated_at = '2000-01-01T00:00:00+00:00'");
  db::postings::forget_document(db(), path);
  // Both links to cv.md go, one from each posting, and only other.md remains. Both postings then
  // have a stamp later than 2001.
  EXPECT_EQ(one("SELECT COUNT(*) FROM posting_documents"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM job_postings WHERE updated_at > '2001'"), "2");
  // Neither an unlinked document nor a database path in a missing directory may disturb the
  // caller.
  db::postings::forget_document(db(), doc("unlinked.md"));
  db::postings::forget_document(vault_.dir().str("no-such-dir/db"), path);  // never fails

  ASSERT_TRUE(db::postings::delete_posting(db(), a).ok());
  auto conn = db_test::open(db());
  // clear_all works on an open connection, unlike the calls above, which take the database path.
  ASSERT_TRUE(db::postings::clear_all(conn).ok());
  // The three counts are joined as text, so "001" reads as no postings, no linked documents and
  // one tombstone. Clearing therefore keeps a tombstone, and posting b, removed by the clearing
  // itself, does not add a second one.
  EXPECT_EQ(db_test::one(conn, "SELECT (SELECT COUNT(*) FROM job_postings) || (SELECT COUNT(*) FROM "
                               "posting_documents) || (SELECT COUNT(*) FROM posting_tombstones)"),
            "001");
}

}  // namespace
