// The job posting bodies: the create-or-update choice of a save, the
// desktop's creator, the page of 200 and the texts the page gets.
#include "desktop/commands/postings.hpp"

#include <gtest/gtest.h>

#include "db/postings/links.hpp"
#include "body_fixture.hpp"

namespace {

using common::Json;
using desktop_test::err;
using desktop_test::ok;
namespace cmd = desktop::commands;

class PostingCommands : public desktop_test::BodyDb {};

TEST_F(PostingCommands, SaveCreatesUnlessTheInputCarriesANonEmptyTextId) {
  const Json base = {{"company", "Acme"}, {"title", "Engineer"}};
  struct Case {
    Json id;  // null: key left out
    // Tells a missing "id" key apart from one that is present and null; both must create.
    bool leave_out;
  } creates[] = {{nullptr, true}, {nullptr, false}, {"", false}, {7, false}};
  // Gives each case its own title, so that the four saves stay four postings for the count at the
  // end.
  int n = 0;
  for (const auto& c : creates) {
    Json input = base;
    input["title"] = "Engineer " + std::to_string(n++);
    if (!c.leave_out) input["id"] = c.id;
    auto saved = ok(cmd::save_job_posting(db(), input));
    EXPECT_EQ(saved["status"], "saved") << input;
    EXPECT_EQ(saved["posting"]["created_by"], "user (desktop app)");
    EXPECT_EQ(saved["posting"]["status"], "saved");
  }
  const std::string id = ok(cmd::list_job_postings(db()))[0]["id"].get<std::string>();
  // An update needs only the id and the changed field; company and title may be left out.
  auto updated = ok(cmd::save_job_posting(db(), Json{{"id", id}, {"status", "applied"}}));
  EXPECT_EQ(updated["status"], "updated");
  EXPECT_EQ(updated["posting"]["status"], "applied");
  // A single space is not empty, so this takes the update route; the id is trimmed only then,
  // which is why the text shows ''.
  EXPECT_EQ(err(cmd::save_job_posting(db(), Json{{"id", " "}, {"status", "offer"}})),
            "Query execution failed: no job posting with id ''");
  // An input that is no object counts as a create without fields and fails on the first required
  // one.
  EXPECT_EQ(err(cmd::save_job_posting(db(), Json(nullptr))), "Query execution failed: 'company' is required");
  // The four creates remain: the update and the two refused saves added nothing.
  EXPECT_EQ(ok(cmd::list_job_postings(db())).size(), 4u);
}

TEST_F(PostingCommands, ReadDeleteAndUnlinkTexts) {
  const Json saved = ok(cmd::save_job_posting(
      db(), Json{{"company", "Acme"}, {"title", "Engineer"}, {"url", "HTTPS://acme.example/job"}, {"text", "Do it"}}));
  const std::string id = saved["posting"]["id"].get<std::string>();
  // Only the letter case of scheme and host differs, so the address counts as the same. A
  // duplicate is a status in a successful answer, not an error.
  EXPECT_EQ(ok(cmd::save_job_posting(db(), Json{{"company", "X"}, {"title", "Y"}, {"url", "https://ACME.example/job"}}))
                ["status"],
            "duplicate");

  auto full = ok(cmd::get_job_posting(db(), " " + id));
  EXPECT_EQ(full["text"], "Do it");
  EXPECT_EQ(full["text_is_untrusted"], true);
  // The id is quoted as it was given, trailing space included, and without the "Query execution
  // failed" prefix the other commands put in front.
  EXPECT_EQ(err(cmd::get_job_posting(db(), "job-none ")), "no job posting with id 'job-none '");

  const std::string doc = dir().string() + "/cv.md";
  test_support::write_file(doc, "cv");
  ASSERT_TRUE(db::postings::link_document(db(), id, doc, std::nullopt, "cv").ok());
  EXPECT_TRUE(ok(cmd::unlink_posting_document(db(), id, doc)).is_null());
  // Unlinking twice is an error, not a silent success; deleting twice behaves the same way below.
  EXPECT_EQ(err(cmd::unlink_posting_document(db(), id, doc)),
            "Query execution failed: that document is not linked to this posting");
  EXPECT_TRUE(ok(cmd::delete_job_posting(db(), id)).is_null());
  EXPECT_EQ(err(cmd::delete_job_posting(db(), id)), "Query execution failed: no job posting with id '" + id + "'");
}

TEST_F(PostingCommands, ListAnswersTheTwoHundredMostRecentlyUpdated) {
  // Five more than the page holds, so the limit has to cut something off.
  for (int i = 0; i < 205; ++i)
    ASSERT_TRUE(cmd::save_job_posting(db(), Json{{"company", "C" + std::to_string(i)}, {"title", "T"}}).ok());
  auto list = ok(cmd::list_job_postings(db()));
  ASSERT_EQ(list.size(), 200u);
  EXPECT_FALSE(list[0].contains("text"));
}

}  // namespace
