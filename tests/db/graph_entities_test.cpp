// Entity records, the single upsert, stubs and the user-profile update, on a
// real encrypted database.
#include "db/graph_entities.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime_paths.hpp"
#include "db/crypto.hpp"
#include "db/entity_upsert_hook.hpp"
#include "graph_test_fixture.hpp"
#include "ingestion/okf_sync.hpp"

namespace {

using graph_test::json;
namespace fs = std::filesystem;

class Entities : public graph_test::GraphDb {};

TEST_F(Entities, RecordsCarryMetadataAsStored) {
  // Rowids start at 10 to stay clear of the profile entity that a new database already holds at
  // rowid 1.
  exec(R"(INSERT INTO entities (entity_id, rowid, entity_type, display_name, metadata) VALUES
          ('none', 10, 'T', 'None', NULL),
          ('ordered', 11, 'T', 'Ordered', '{"b":1,"a":2}'),
          ('text', 12, 'T', 'Text', 'not json'),
          ('array', 13, 'T', 'Array', '[1,2]'))");
  struct Case {
    const char* id;
    const char* expected;
  };
  // NULL metadata leaves the key out of the record, unparsable text comes back as a JSON string,
  // and an object keeps b ahead of a as stored.
  const Case cases[] = {
      {"none", R"({"entity_id":"none","entity_type":"T","display_name":"None"})"},
      {"ordered", R"({"entity_id":"ordered","entity_type":"T","display_name":"Ordered","metadata":{"b":1,"a":2}})"},
      {"text", R"({"entity_id":"text","entity_type":"T","display_name":"Text","metadata":"not json"})"},
      {"array", R"({"entity_id":"array","entity_type":"T","display_name":"Array","metadata":[1,2]})"},
  };
  for (const auto& c : cases) {
    auto entity = db::get_entity(db(), c.id);
    ASSERT_TRUE(entity.ok()) << entity.error().display();
    // There are two layers: the outer result tells whether the query worked, the inner optional
    // whether the id exists, hence the double dereference below.
    ASSERT_TRUE(entity->has_value()) << c.id;
    EXPECT_EQ(common::dump_compact(**entity), c.expected);
  }
  EXPECT_FALSE(db::get_entity(db(), "Profile-Default").value().has_value());
  EXPECT_TRUE(db::get_entity(db(), "profile-default").value().has_value());
}

TEST_F(Entities, UpsertCreatesThenMergesMetadataOneLevelDeep) {
  auto created = db::upsert_entity(db(), "org-1", "Organization", "Harbor Labs",
                                   json(R"({"a":1,"b":{"x":1}})"));
  ASSERT_TRUE(created.ok()) << created.error().display();
  EXPECT_EQ(common::dump_compact(*created),
            R"({"entity_id":"org-1","entity_type":"Organization","display_name":"Harbor Labs","metadata":{"a":1,"b":{"x":1}}})");

  // The type organization resolves to the stored Organization. The merge replaces values key by
  // key and does not descend: b loses x and holds y alone. A null in the patch is stored as a
  // value; it does not delete the key, as it would in a JSON merge patch.
  auto merged = db::upsert_entity(db(), "org-1", "organization", "Harbor Labs Ltd",
                                  json(R"({"b":{"y":2},"c":null})"));
  ASSERT_TRUE(merged.ok()) << merged.error().display();
  EXPECT_EQ(common::dump_compact(*merged),
            R"({"entity_id":"org-1","entity_type":"Organization","display_name":"Harbor Labs Ltd","metadata":{"a":1,"b":{"y":2},"c":null}})");

  // Without metadata the stored metadata stays; type and name follow the call.
  auto renamed = db::upsert_entity(db(), "org-1", "Company", "Harbor", std::nullopt);
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ(common::dump_compact(*renamed),
            R"({"entity_id":"org-1","entity_type":"Company","display_name":"Harbor","metadata":{"a":1,"b":{"y":2},"c":null}})");
  // The full-text index follows the display name.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities_fts WHERE entities_fts MATCH 'Harbor'"), "1");
}

TEST_F(Entities, UpsertOfProfileIdIsRefusedWithItsMessage) {
  testing::internal::CaptureStderr();
  auto r = db::upsert_entity(db(), "profile-default", "User_Profile", "Someone", json(R"({"a":1})"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), db::DbError::Kind::ReservedEntity);
  EXPECT_EQ(r.error().display(),
            "Refusing to write reserved entity id 'profile-default': only the dedicated profile sync "
            "path may update the user profile entity");
  // The refusal is the caller's to tell (an agent's call has its one
  // console line), not a second line of its own.
  EXPECT_EQ(err, "");
  EXPECT_EQ(one("SELECT display_name || '|' || metadata FROM entities WHERE entity_id = 'profile-default'"),
            "My Profile|{}");

  // Only the exact id is reserved.
  for (const char* id : {"Profile-Default", "profile-default "}) {
    auto other = db::upsert_entity(db(), id, "Person", "Other", std::nullopt);
    ASSERT_TRUE(other.ok()) << id;
    EXPECT_EQ((*other)["entity_id"], id);
  }
}

TEST_F(Entities, TypesConvergeOnStoredTypes) {
  ASSERT_TRUE(db::upsert_entity(db(), "p-1", "Person", "Ann Lee", std::nullopt).ok());
  ASSERT_TRUE(db::upsert_entity(db(), "f-1", "Data_Source", "a.txt", std::nullopt).ok());
  struct Case {
    const char* id;
    const char* type;
    const char* stored;
  };
  // The second case goes through two steps: white space is collapsed to Data Source, which then
  // matches Data_Source by similarity. The type companies resembles none of the stored types
  // closely enough and is stored as written.
  const Case cases[] = {
      {"p-2", "person", "Person"},
      {"f-2", "  Data   Source ", "Data_Source"},
      {"p-3", "Persons", "Person"},
      {"c-1", "companies", "companies"},
  };
  for (const auto& c : cases) {
    auto r = db::upsert_entity(db(), c.id, c.type, c.id, std::nullopt);
    ASSERT_TRUE(r.ok()) << c.type;
    EXPECT_EQ((*r)["entity_type"], c.stored) << c.type;
  }
  auto blank = db::upsert_entity(db(), "x", "   ", "X", std::nullopt);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().display(), "Query execution failed: entity_type cannot be empty");
}

TEST_F(Entities, NewEntityResemblingOneOfItsTypeIsFlagged) {
  ASSERT_TRUE(db::upsert_entity(db(), "person-mariah", "Person", "Mariah Lopez", std::nullopt).ok());
  ASSERT_TRUE(db::upsert_entity(db(), "org-maria", "Organization", "Mariah Lopez", std::nullopt).ok());

  // Maria Lopez and Mariah Lopez score 0.983 and count as alike. The flag goes on the newcomer as
  // an extra metadata key naming the earlier id; the earlier entity is not changed.
  auto flagged = db::upsert_entity(db(), "person-maria", "Person", "Maria Lopez", json(R"({"role":"x"})"));
  ASSERT_TRUE(flagged.ok());
  EXPECT_EQ(common::dump_compact((*flagged)["metadata"]),
            R"({"role":"x","possible_duplicate_of":"person-mariah"})");
  // The same name under another type was not compared.
  EXPECT_EQ((*db::get_entity(db(), "org-maria").value()).contains("metadata"), false);

  // Array metadata is not an object: with a duplicate only the flag is stored.
  auto array_dup = db::upsert_entity(db(), "person-maria-2", "Person", "maria lopez", json("[1,2]"));
  ASSERT_TRUE(array_dup.ok());
  // Ignoring case, the name equals that of person-maria and scores 0.983 against person-mariah, so
  // the closer match is named. The array given by the caller is dropped.
  EXPECT_EQ(common::dump_compact((*array_dup)["metadata"]), R"({"possible_duplicate_of":"person-maria"})");

  // Updating never recomputes the flag.
  auto updated = db::upsert_entity(db(), "person-mariah", "Person", "Maria Lopez", std::nullopt);
  ASSERT_TRUE(updated.ok());
  // The entity now bears the same name as person-maria under the same type, yet gets no flag, and
  // its record still has no metadata.
  EXPECT_FALSE(updated->contains("metadata"));
}

TEST_F(Entities, NonObjectMetadataAndUnusableStoredMetadata) {
  // A new entity takes an array as it is; a merge into an existing one needs an object, so the
  // same kind of value is refused below.
  auto array = db::upsert_entity(db(), "arr", "Thing", "Array thing", json("[1,2]"));
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(common::dump_compact((*array)["metadata"]), "[1,2]");

  auto refused = db::upsert_entity(db(), "arr", "Other", "Renamed", json("[3]"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Query execution failed: metadata must be a JSON object");
  EXPECT_EQ(one("SELECT entity_type || '|' || display_name || '|' || metadata FROM entities WHERE entity_id = 'arr'"),
            "Thing|Array thing|[1,2]");

  exec("UPDATE entities SET metadata = 'oops' WHERE entity_id = 'arr'");
  // Stored text that cannot be parsed counts as empty, so the patch becomes the whole metadata and
  // the entity stays writable.
  auto repaired = db::upsert_entity(db(), "arr", "Thing", "Array thing", json(R"({"a":1})"));
  ASSERT_TRUE(repaired.ok());
  EXPECT_EQ(common::dump_compact((*repaired)["metadata"]), R"({"a":1})");
}

TEST_F(Entities, MergeMetadataJson) {
  struct Case {
    std::optional<std::string> stored;
    const char* patch;
    const char* expected;
  };
  // A missing value, blank text and a stored null all count as an empty object. Where keys exist,
  // their places are kept: z stays first, a is replaced where it stands and n goes to the end. The
  // escape in the patch comes out as the UTF-8 character itself.
  const Case cases[] = {
      {std::nullopt, R"({"a":1})", R"({"a":1})"},
      {"   ", R"({"a":1})", R"({"a":1})"},
      {"null", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1,"b":{"x":1}})", R"({"b":{"y":2},"c":null})", R"({"a":1,"b":{"y":2},"c":null})"},
      {R"({"z":0,"a":1})", R"({"a":[2],"n":"\u00e9"})", "{\"z\":0,\"a\":[2],\"n\":\"\u00e9\"}"},
  };
  for (const auto& c : cases) {
    auto r = db::merge_metadata_json(c.stored, json(c.patch));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.expected);
  }
  for (const char* patch : {"[1]", "null", "\"x\"", "3"}) {
    auto r = db::merge_metadata_json(std::string("{}"), json(patch));
    ASSERT_FALSE(r.ok()) << patch;
    EXPECT_EQ(r.error().display(), "Query execution failed: metadata must be a JSON object");
  }
}

// Files indexed side by side name the same organisation at once: every
// writer must land, none may fail on the id another has just inserted.
TEST_F(Entities, ConcurrentUpsertsOfOneNewIdAllLand) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex error_mutex;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "organization-harbor-" + std::to_string(round);
    // The writers spin until the last one has started, so that the upserts overlap; without it the
    // first thread could finish before the last begins.
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The index t is copied because the loop changes it while the thread starts up. The rest is
      // captured by reference, which holds since the threads are joined before the round ends.
      writers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Each writer brings a key of its own, such as from_3 with the value 3, so an overwritten
        // merge shows up as a missing key.
        const std::string patch = "{\"from_" + std::to_string(t) + "\":" + std::to_string(t) + "}";
        auto stored = db::upsert_entity(db(), id, "Organization", "Harbor", json(patch.c_str()));
        if (!stored) {
          failures.fetch_add(1);
          std::lock_guard<std::mutex> lock(error_mutex);
          if (first_error.empty()) first_error = stored.error().to_string_unredacted();
        }
      });
    }
    for (auto& writer : writers) writer.join();
    // Each writer's key survived the others' merges.
    auto entity = db::get_entity(db(), id);
    ASSERT_TRUE(entity.ok() && entity->has_value());
    std::size_t kept = 0;
    // Adding the bool counts the matching keys. Other keys can be there: from the second round on,
    // the new entity has the same name and type as earlier ones and so can carry
    // possible_duplicate_of.
    for (const auto& [key, value] : (**entity)["metadata"].items()) kept += key.starts_with("from_");
    EXPECT_EQ(kept, static_cast<std::size_t>(kThreads)) << common::dump_compact(**entity);
  }
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities WHERE entity_id LIKE 'organization-harbor-%'"),
            std::to_string(kRounds));
}

TEST_F(Entities, RowidIsOneMoreThanTheLargest) {
  exec("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('r2', 2, 'T', 'x'), ('r5', 5, 'T', 'y')");
  ASSERT_TRUE(db::upsert_entity(db(), "next", "T", "z", std::nullopt).ok());
  // With rowids 1, 2 and 5 taken the next is 5 + 1 = 6; the gap at 3 and 4 is not filled.
  EXPECT_EQ(one("SELECT rowid FROM entities WHERE entity_id = 'next'"), "6");
  // Deleting the row with the largest rowid frees that number, so 6 is handed out again. A rowid
  // therefore does not identify an entity for good.
  exec("DELETE FROM entities WHERE entity_id = 'next'");
  ASSERT_TRUE(db::upsert_entity(db(), "again", "T", "w", std::nullopt).ok());
  EXPECT_EQ(one("SELECT rowid FROM entities WHERE entity_id = 'again'"), "6");
}

TEST_F(Entities, StubsTakeTheirTypeFromTheId) {
  auto conn = db_test::open(db());
  // The id ending in cv.pdf has a file extension and gives Data_Source; acme and .env have none
  // and give Person, since a leading dot does not start an extension.
  for (const char* id : {"file:/home/u/cv.pdf", "acme", ".env"}) ASSERT_TRUE(db::ensure_entity_stub(conn, id).ok());
  // An entity that exists is left alone, even though the id known.pdf would have given
  // Data_Source.
  exec("INSERT INTO entities (entity_id, rowid, entity_type, display_name) VALUES ('known.pdf', 50, 'Org', 'Known')");
  ASSERT_TRUE(db::ensure_entity_stub(conn, "known.pdf").ok());
  // The rowid > 1 condition leaves out the profile entity. The parentheses around the vector keep
  // the commas of its list from splitting the macro's arguments.
  EXPECT_EQ(rows("SELECT entity_id, entity_type, display_name, metadata FROM entities WHERE rowid > 1 ORDER BY rowid"),
            (std::vector<std::string>{"file:/home/u/cv.pdf|Data_Source|file:/home/u/cv.pdf|NULL",
                                      "acme|Person|acme|NULL", ".env|Person|.env|NULL",
                                      "known.pdf|Org|Known|NULL"}));
}

TEST_F(Entities, ConceptWriteBackWarnsButUpsertSucceeds) {
  test_support::TempDir vault_dir;
  // Runtime paths and the hook are process-wide, so both are put back at the end of the test; left
  // set, they would reach the upserts of later tests.
  common::set_runtime_paths(db(), vault_dir.str());
  ingestion::okf_sync::install_concept_write_back();

  // No concept files in the vault: nothing is written back and nothing printed.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(db::upsert_entity(db(), "people/carol", "Person", "Carol", std::nullopt).ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(vault_dir.path() / "people"));

  // With a concept file present, an id that would leave the vault is refused
  // by the write-back; the entity itself is stored.
  test_support::write_file(vault_dir.path() / "notes" / "a.md", "---\ntype: Note\n---\nbody\n");
  testing::internal::CaptureStderr();
  // From the notes folder the two '..' steps lead out of the vault to an outside folder beside it,
  // which is the place checked last.
  auto r = db::upsert_entity(db(), "notes/../../outside/x", "Note", "Outside", std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(err,
            "[Vellumark] Warning: Failed to write OKF file for notes/../../outside/x: Invalid OKF "
            "structure: concept_id contains a '..' component: notes/../../outside/x\n");
  EXPECT_FALSE(fs::exists(vault_dir.path().parent_path() / "outside"));
  common::set_runtime_paths("", "");
  db::set_entity_upsert_hook({});
}

TEST_F(Entities, UpsertHandsTheStoredTypeToTheInstalledHook) {
  std::vector<std::string> seen;
  // The hook holds a reference to seen, so it has to be removed before the test returns and seen
  // is gone.
  db::set_entity_upsert_hook([&](std::string_view id, std::string_view type, std::string_view name,
                                 const std::optional<common::Json>& metadata) {
    seen.push_back(std::string(id) + "|" + std::string(type) + "|" + std::string(name) + "|" +
                   (metadata ? common::dump_compact(*metadata) : "none"));
  });
  ASSERT_TRUE(db::upsert_entity(db(), "people/dana", "Person", "Dana", common::Json{{"k", 1}}).ok());
  // The type person is handed on as Person: the hook runs with the resolved type, not with the one
  // the caller wrote.
  ASSERT_TRUE(db::upsert_entity(db(), "people/erin", "person", "Erin", std::nullopt).ok());
  // A refused write stores nothing and so hands nothing on.
  EXPECT_FALSE(db::upsert_entity(db(), "profile-default", "Person", "X", std::nullopt).ok());
  db::set_entity_upsert_hook({});
  ASSERT_TRUE(db::upsert_entity(db(), "people/fay", "Person", "Fay", std::nullopt).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{R"(people/dana|Person|Dana|{"k":1})", "people/erin|Person|Erin|none"}));
}

TEST_F(Entities, ProfileUpdateChangesOnlyNameAndMetadata) {
  auto named = db::update_user_profile(db(), std::string("Ada Park"), std::nullopt);
  ASSERT_TRUE(named.ok()) << named.error().display();
  EXPECT_EQ(common::dump_compact(*named),
            R"({"entity_id":"profile-default","entity_type":"User_Profile","display_name":"Ada Park","metadata":{}})");

  ASSERT_TRUE(db::update_user_profile(db(), std::nullopt, json(R"({"role":"engineer"})")).ok());
  ASSERT_TRUE(db::update_user_profile(db(), std::nullopt, json(R"({"about":"hi"})")).ok());
  // Patches add up over the calls: role is replaced in its first place, about is kept from the
  // call before and focus_areas is stored as null.
  auto lead = db::update_user_profile(db(), std::nullopt, json(R"({"role":"lead","focus_areas":null})"));
  ASSERT_TRUE(lead.ok());
  EXPECT_EQ(common::dump_compact((*lead)["metadata"]), R"({"role":"lead","about":"hi","focus_areas":null})");

  auto bad = db::update_user_profile(db(), std::string("X"), json("[1]"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Query execution failed: metadata must be a JSON object");
  // The name X has been stored although the metadata was refused, so an error here does not mean
  // an unchanged row. The refusal in upsert_entity differs: it leaves name and type alone.
  EXPECT_EQ(one("SELECT display_name || '|' || rowid FROM entities WHERE entity_id = 'profile-default'"), "X|1");

  exec("DELETE FROM entities WHERE entity_id = 'profile-default'");
  auto missing = db::update_user_profile(db(), std::string("Y"), json(R"({"a":1})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "Query execution failed: Profile entity not found");
  // An update does not bring back a deleted profile; it fails and inserts nothing.
  EXPECT_EQ(one("SELECT COUNT(*) FROM entities"), "0");
}

TEST_F(Entities, ProfileReaderNeverSeesANameWithoutItsMetadata) {
  // The profile file's sync writes name and metadata in one call; a reader in
  // between must see both or neither.
  constexpr int kUpdates = 150;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto e = db::get_entity(db(), "profile-default");
      // Failed or empty reads are passed over, so the count speaks of mixed records and not of
      // busy or missing ones.
      if (!e.ok() || !e->has_value()) continue;
      const auto name = (**e)["display_name"].get<std::string>();
      auto metadata = (**e)["metadata"];
      // Name 7 goes with n = 7: the five characters of the prefix are cut off and the rest is
      // compared. The name the database starts with lacks the prefix and is ignored.
      if (name.rfind("Name ", 0) == 0 && metadata.value("n", std::string()) != name.substr(5)) ++torn;
    }
  });
  for (int n = 0; n < kUpdates; ++n) {
    const std::string tag = std::to_string(n);
    ASSERT_TRUE(db::update_user_profile(db(), "Name " + tag, common::Json{{"n", tag}}).ok());
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
