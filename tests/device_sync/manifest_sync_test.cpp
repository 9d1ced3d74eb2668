// File sync between two devices in one process: each with its own database,
// vault folder, blob store and endpoint on loopback, serving its manifest and
// blobs through a router to the other, paired both ways.
#include "device_sync/sync/file_sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>

#include "common/log.hpp"
#include "db/paired_devices.hpp"
#include "db/schema.hpp"
#include "db/watch_roots.hpp"
#include "db/sync_manifest.hpp"
#include "device_sync/blobs/protocol.hpp"
#include "device_sync/manifest/hash_file.hpp"
#include "device_sync/manifest/scanner.hpp"
#include "device_sync/manifest/watcher_hooks.hpp"
#include "device_sync/paired_blobs_protocol.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/service.hpp"
#include "device_sync/sync/file_paths.hpp"
#include "device_sync/sync/manifest_exchange.hpp"
#include "device_sync/sync_with_paired_device.hpp"
#include "device_sync/transport/relay_server.hpp"
#include "device_sync/transport/router.hpp"
#include "ingestion/watcher/rescan.hpp"
#include "ingestion/watcher/sync_manifest.hpp"
#include "test_support.hpp"
#include "trace_events.hpp"
#include "two_devices.hpp"

namespace {

using namespace device_sync;
using device_sync::sync::SyncStats;
namespace fs = std::filesystem;

void set_mtime(const fs::path& path, std::int64_t secs) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

using two_devices::bind_endpoint;

// A device that serves its files.
struct Device : two_devices::Device {
  Device(const fs::path& home, const std::string& name) : two_devices::Device(home, name, two_devices::Serves::Files) {}
  fs::path write(const std::string& key, const std::string& content, std::int64_t mtime) {
    const fs::path path = root / key;
    fs::create_directories(path.parent_path());
    test_support::write_file(path, content);
    set_mtime(path, mtime);
    return path;
  }
  void scan() {
    auto s = manifest::rescan(root.string(), db);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  // Rescans both sides, as their watchers would have, then pulls from `other`.
  SyncStats pull(Device& other) {
    other.scan();
    scan();
    auto stats = sync::sync_with_device_on(endpoint, store, db, other.id(), root);
    EXPECT_TRUE(stats.ok()) << stats.error();
    return stats.ok() ? *stats : SyncStats{};
  }
  std::string read(const std::string& key) const {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(root / key, ec))) return "<none>";
    return test_support::read_file(root / key);
  }
  // Every regular file: relative path -> content.
  std::map<std::string, std::string> files(bool with_conflict_copies) const {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file() || it->is_symlink()) continue;
      const std::string key = fs::relative(it->path(), root).string();
      if (!with_conflict_copies && key.find(".conflict") != std::string::npos) continue;
      out[key] = test_support::read_file(it->path());
    }
    return out;
  }
  std::optional<common::Json> row(const std::string& key) { return db::get_sync_manifest_entry(db, key).value(); }
};

class ManifestSync : public two_devices::Pair<Device> {};

constexpr std::int64_t T = 1'700'000'000;

TEST_F(ManifestSync, NewEditedRenamedAndDeletedFilesReachThePeer) {
  a->write("notes/new.md", "first", T);
  a->write("old-name.md", "renamed content", T);
  a->write("tasks/mirror.md", "rebuilt from records, never copied", T);
  auto s = b->pull(*a);
  EXPECT_EQ(s.downloaded, (std::vector<std::string>{"notes/new.md", "old-name.md"}));
  EXPECT_EQ(b->read("notes/new.md"), "first");
  EXPECT_EQ(b->read("tasks/mirror.md"), "<none>");
  EXPECT_EQ(fs::last_write_time(b->root / "notes/new.md"), fs::last_write_time(a->root / "notes/new.md"));
  EXPECT_EQ((*b->row("notes/new.md"))["mtime"], T);

  // B still holds what the last pass brought: an edit on A alone replaces
  // it without a conflict copy.
  a->write("notes/new.md", "second", T + 10);
  fs::rename(a->root / "old-name.md", a->root / "new-name.md");
  s = b->pull(*a);
  EXPECT_EQ(s.downloaded, (std::vector<std::string>{"new-name.md", "notes/new.md"}));
  EXPECT_EQ(s.deleted, (std::vector<std::string>{"old-name.md"}));
  EXPECT_EQ(b->read("notes/new.md"), "second");
  EXPECT_EQ(b->read("notes/new.md.conflict"), "<none>");
  EXPECT_TRUE(s.conflicts.empty());
  // What arrived is kept once: in the vault, not also in the blob store.
  EXPECT_TRUE(fs::is_empty(b->dir / "device-sync-blobs" / "data"));
  EXPECT_EQ(b->read("new-name.md"), "renamed content");
  EXPECT_EQ(b->read("old-name.md"), "<none>");
  EXPECT_TRUE((*b->row("old-name.md"))["deleted_at"].is_string());

  fs::remove(a->root / "notes/new.md");
  s = b->pull(*a);
  EXPECT_EQ(s.deleted, (std::vector<std::string>{"notes/new.md"}));
  EXPECT_EQ(b->read("notes/new.md"), "<none>");
  // Nothing left to do: a second pass changes nothing.
  s = b->pull(*a);
  EXPECT_TRUE(s.downloaded.empty() && s.deleted.empty() && s.conflicts.empty() && s.failed.empty());
  EXPECT_EQ(b->files(false), (std::map<std::string, std::string>{{"new-name.md", "renamed content"}}));
}

// Who changed a file since the last pass left both sides equal decides:
// one side's edit travels both ways without a conflict copy, however the
// clocks stand; only edits on both sides keep a copy.
TEST_F(ManifestSync, AnEditOnOneSideReplacesTheOtherCopyWithoutAConflictCopy) {
  a->write("shared.md", "v1", T);
  a->write("both.md", "v1", T);
  a->write("gone.md", "v1", T);
  // Only B pulls: A learns what both held from B's manifest.
  b->pull(*a);
  // B edits with a clock behind A's: its edit still wins, being the only one.
  b->write("shared.md", "v2 from b", T - 50);
  a->write("both.md", "v2 from a", T + 20);
  b->write("both.md", "v2 from b", T + 10);
  fs::remove(b->root / "gone.md");
  auto s = a->pull(*b);
  EXPECT_EQ(a->read("shared.md"), "v2 from b");
  EXPECT_EQ(a->read("shared.md.conflict"), "<none>");
  EXPECT_EQ(a->read("gone.md"), "<none>");
  EXPECT_EQ(a->read("gone.md.conflict"), "<none>");
  EXPECT_EQ(a->read("both.md"), "v2 from a");
  EXPECT_EQ(a->read("both.md.conflict"), "v2 from b") << "changed on both sides: both contents kept";
  EXPECT_EQ(s.conflicts, std::vector<std::string>{"both.md"});
  auto back = b->pull(*a);
  EXPECT_EQ(b->read("shared.md"), "v2 from b");
  EXPECT_EQ(b->read("shared.md.conflict"), "<none>");
  EXPECT_EQ(b->read("both.md"), "v2 from a");
  EXPECT_TRUE(back.failed.empty());
  // A deleted file's received content is not kept anywhere once a pass ends.
  EXPECT_TRUE(fs::is_empty(a->dir / "device-sync-blobs" / "data"));
  EXPECT_TRUE(fs::is_empty(b->dir / "device-sync-blobs" / "data"));
}

// A's manifest kept only by the passes that index its folder, as start-up
// runs them: a file edited while the program was stopped is seen as changed
// by the next pass and reaches B.
TEST_F(ManifestSync, AFileEditedWhileStoppedIsSentAfterTheNextIndexingPass) {
  device_sync::manifest::install_watcher_hooks();
  const auto index_a = [&] {
    test_support::CaptureStdout quiet;
    ingestion::index_primary_root(a->root.string(), a->db, common::AppHandle());
    quiet.finish();
  };
  const auto pull_from_a = [&] {
    b->scan();
    auto stats = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root);
    EXPECT_TRUE(stats.ok()) << stats.error();
  };
  a->write("notes/edited.md", "before the stop", T);
  a->write("kept.md", "never edited", T);
  index_a();
  pull_from_a();
  EXPECT_EQ(b->read("notes/edited.md"), "before the stop");
  // Stopped: no watcher sees this edit.
  a->write("notes/edited.md", "edited while the program was stopped", T + 90);
  index_a();
  EXPECT_EQ((*a->row("notes/edited.md"))["mtime"], T + 90);
  pull_from_a();
  EXPECT_EQ(b->read("notes/edited.md"), "edited while the program was stopped");
  EXPECT_EQ(b->read("kept.md"), "never edited");
  ingestion::set_sync_manifest_hooks(ingestion::default_sync_manifest_hooks());
}

// Each case uses its own file, so one pass decides them all.
TEST_F(ManifestSync, ConflictRulesKeepBothContents) {
  struct Case {
    const char* key;
    const char* a_content;  // nullptr: no file on that side
    std::int64_t a_time;
    const char* b_content;
    std::int64_t b_time;
    const char* b_after;           // B's file after B pulls from A
    const char* b_conflict_copy;   // content of B's "<key>.conflict", nullptr: none
  };
  // Equal times: the smaller hash wins on both devices alike.
  const std::string h1 = blobs::hash_bytes("tie one").to_hex(), h2 = blobs::hash_bytes("tie two").to_hex();
  const char* tie_winner = h1 < h2 ? "tie one" : "tie two";
  const char* tie_loser = h1 < h2 ? "tie two" : "tie one";
  const Case cases[] = {
      {"same.md", "same", T, "same", T + 5, "same", nullptr},
      {"remote-newer.md", "from a", T + 20, "from b", T + 10, "from a", "from b"},
      {"local-newer.md", "from a", T + 10, "from b", T + 20, "from b", "from a"},
      {"tie.md", "tie one", T, "tie two", T, tie_winner, tie_loser},
      // A file the manifest of B does not know yet is still B's own version.
      {"unrecorded.md", "from a", T + 20, "from b, not scanned", T + 10, "from a", "from b, not scanned"},
  };
  for (const auto& c : cases) {
    if (c.a_content) a->write(c.key, c.a_content, c.a_time);
    if (c.b_content) b->write(c.key, c.b_content, c.b_time);
  }
  a->scan();
  b->scan();
  ASSERT_TRUE(db::clear_sync_manifest(b->db).ok());  // B's watcher has recorded none of them
  for (const auto& c : cases) {
    if (std::string(c.key) == "unrecorded.md") continue;
    ASSERT_TRUE(manifest::update_single_file(b->root.string(), (b->root / c.key).string(), b->db).ok());
  }
  auto s = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root).value();
  for (const auto& c : cases) {
    EXPECT_EQ(b->read(c.key), c.b_after) << c.key;
    EXPECT_EQ(b->read(std::string(c.key) + ".conflict"), c.b_conflict_copy ? c.b_conflict_copy : "<none>") << c.key;
  }
  EXPECT_EQ(s.unchanged, 1u);
  EXPECT_EQ(s.conflicts.size(), 4u);
  EXPECT_EQ(s.conflict_backups.size(), 4u);
  EXPECT_TRUE(s.failed.empty()) << s.failed[0];

  // The other way round the same pairs resolve the same way, and a second
  // pass finds the copies it already made.
  auto back = a->pull(*b);
  for (const auto& c : cases) EXPECT_EQ(a->read(c.key), c.b_after) << c.key;
  EXPECT_TRUE(back.failed.empty());
  auto again = b->pull(*a);
  EXPECT_TRUE(again.conflicts.empty() && again.conflict_backups.empty() && again.downloaded.empty());
}

TEST_F(ManifestSync, DeletionsAgainstEditsAndRevivals) {
  a->write("edited-here.md", "v1", T);
  a->write("edited-here-late.md", "v1", T);
  a->write("deleted-here.md", "v1", T);
  a->write("unscanned-edit.md", "v1", T);
  b->pull(*a);
  // B edits two files; A deletes all four (its tombstones are stamped now,
  // later than B's edit of "edited-here.md" and earlier than the other).
  b->write("edited-here.md", "v2 from b", T + 100);
  const auto future = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
  b->write("edited-here-late.md", "v2 from b, later", future);
  fs::remove(b->root / "deleted-here.md");
  for (const char* key : {"edited-here.md", "edited-here-late.md", "deleted-here.md", "unscanned-edit.md"})
    fs::remove(a->root / key);
  a->scan();
  b->scan();
  b->write("unscanned-edit.md", "v2 the watcher missed", T + 200);  // after B's last scan
  auto s = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root).value();
  EXPECT_EQ(b->read("edited-here.md"), "<none>");
  EXPECT_EQ(b->read("edited-here.md.conflict"), "v2 from b");
  EXPECT_EQ(b->read("edited-here-late.md"), "v2 from b, later");  // the later edit outlives the deletion
  EXPECT_EQ(b->read("unscanned-edit.md"), "<none>");
  EXPECT_EQ(b->read("unscanned-edit.md.conflict"), "v2 the watcher missed");
  EXPECT_EQ(s.deleted.size(), 2u);
  EXPECT_EQ(s.conflicts.size(), 2u);

  // A local deletion stands against an older remote file and gives way to a newer one.
  b->write("revived.md", "old", T);
  b->write("revived-late.md", "old", T);
  a->pull(*b);
  fs::remove(a->root / "revived.md");
  fs::remove(a->root / "revived-late.md");
  a->scan();
  b->write("revived-late.md", "new after the deletion", future);
  auto r = a->pull(*b);
  EXPECT_EQ(a->read("revived.md"), "<none>");
  EXPECT_EQ(a->read("revived-late.md"), "new after the deletion");
  EXPECT_TRUE(r.failed.empty());
}

TEST_F(ManifestSync, ConflictCopiesInOneSecondNeverShareAName) {
  b->write("busy.md", "b0", T + 50);
  // Copies from earlier runs hold every name the next seconds would give.
  std::set<std::string> contents;
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  b->write("busy.md.conflict", "earlier copy", T);
  contents.insert("earlier copy");
  for (std::int64_t t = now; t < now + 30; ++t) {
    const std::string old = "earlier copy " + std::to_string(t);
    b->write("busy.md.conflict." + std::to_string(t), old, T);
    contents.insert(old);
  }
  for (int round = 0; round < 3; ++round) {
    const std::string mine = "b" + std::to_string(round + 1);
    b->write("busy.md", mine, T + 100 + round * 10);
    a->write("busy.md", "a" + std::to_string(round + 1), T + 105 + round * 10);
    contents.insert(mine);
    b->pull(*a);
  }
  std::multiset<std::string> copies;
  for (const auto& [key, content] : b->files(true))
    if (key.starts_with("busy.md.conflict")) copies.insert(content);
  EXPECT_EQ(copies, std::multiset<std::string>(contents.begin(), contents.end()));
  EXPECT_EQ(b->read("busy.md"), "a3");
}

TEST_F(ManifestSync, ALinkAtAFileNameIsNeverWrittenThrough) {
  const fs::path outside = vault.dir().path() / "outside.txt";
  test_support::write_file(outside, "not part of any vault");
  const fs::path elsewhere = vault.dir().path() / "elsewhere";
  fs::create_directories(elsewhere);
  test_support::write_file(elsewhere / "inner.md", "outside too");
  a->write("linked.md", "v1", T);
  a->write("folder/inner.md", "v1", T);
  b->pull(*a);
  a->write("linked.md", "v2", T + 10);
  a->write("folder/inner.md", "v2", T + 10);
  b->write("mine.md", "b's own", T);
  // A link left at a temporary name is removed, never written through.
  a->write("fresh.md", "fresh", T);
  fs::create_symlink(outside, b->root / "fresh.md.vellumark-sync-tmp");
  a->scan();
  b->scan();
  // Then, before B's watcher notices, files turn into links to outside and
  // a folder into a link.
  for (const char* key : {"linked.md", "mine.md"}) {
    fs::remove(b->root / key);
    fs::create_symlink(outside, b->root / key);
  }
  fs::remove_all(b->root / "folder");
  fs::create_directory_symlink(elsewhere, b->root / "folder");

  auto s = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root).value();
  EXPECT_EQ(test_support::read_file(outside), "not part of any vault");
  EXPECT_EQ(test_support::read_file(elsewhere / "inner.md"), "outside too");
  EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "inner.md");  // nothing beside it
  EXPECT_TRUE(fs::is_symlink(b->root / "linked.md"));
  EXPECT_EQ(b->read("fresh.md"), "fresh");
  ASSERT_EQ(s.failed.size(), 1u);
  EXPECT_NE(s.failed[0].find("linked.md: refusing"), std::string::npos) << s.failed[0];

  // Served the other way, a link's target is never offered for a live row.
  auto back = sync::sync_with_device_on(a->endpoint, a->store, a->db, b->id(), a->root).value();
  EXPECT_EQ(a->read("mine.md"), "<none>");
  for (const auto& [key, content] : a->files(true)) EXPECT_NE(content, "not part of any vault") << key;
  EXPECT_EQ(back.failed.size(), 1u);
}

// A pass that skips many files names the first few on the console and the
// rest in the debug log, then says how many those were: a burst deleted on
// the peer while this side fetched it once put a thousand lines on the
// console. Every skipped file is still in the pass's result.
std::atomic<int> g_detail_lines{0};
TEST_F(ManifestSync, APassSkippingManyFilesNamesTheFirstFewOnTheConsoleAndTheRestInTheDebugLog) {
  const fs::path outside = vault.dir().path() / "outside.txt";
  test_support::write_file(outside, "not part of any vault");
  constexpr int kFiles = 30;
  for (int n = 0; n < kFiles; ++n) a->write("linked-" + std::to_string(n) + ".md", "v1", T);
  b->pull(*a);
  for (int n = 0; n < kFiles; ++n) a->write("linked-" + std::to_string(n) + ".md", "v2", T + 10);
  a->scan();
  b->scan();
  // Then, before b's watcher notices, its files turn into links.
  for (int n = 0; n < kFiles; ++n) {
    const std::string key = "linked-" + std::to_string(n) + ".md";
    fs::remove(b->root / key);
    fs::create_symlink(outside, b->root / key);
  }
  g_detail_lines = 0;
  common::set_detail_sink([](std::string_view line) {
    if (line.find("skipped linked-") != std::string_view::npos) ++g_detail_lines;
  });
  ::testing::internal::CaptureStderr();
  auto s = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root);
  const std::string console = ::testing::internal::GetCapturedStderr();
  common::set_detail_sink(nullptr);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->failed.size(), static_cast<std::size_t>(kFiles));
  std::size_t said = 0;
  for (auto at = console.find("skipped linked-"); at != std::string::npos; at = console.find("skipped linked-", at + 1))
    ++said;
  EXPECT_EQ(said, sync::PassLines::kOnConsole) << console;
  EXPECT_EQ(g_detail_lines.load(), kFiles - static_cast<int>(sync::PassLines::kOnConsole));
  EXPECT_NE(console.find(": 20 more line(s) about single files are in the debug log"), std::string::npos) << console;
  EXPECT_EQ(test_support::read_file(outside), "not part of any vault");
}

std::size_t occurrences_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using two_devices::CannedFrame;
using two_devices::frame;

std::string entry_json(const std::string& path, const std::string& hash, bool deleted = false) {
  common::Json e = common::Json::object();
  e["relative_path"] = path;
  e["content_hash"] = hash;
  e["deleted"] = deleted;
  e["timestamp"] = T;
  return e.dump();
}

TEST_F(ManifestSync, HostileManifestsAreRefusedWithNothingWritten) {
  const std::string good_hash = blobs::hash_bytes("x").to_hex();
  fs::create_directory_symlink(vault.dir().path(), b->root / "escape");
  struct Case {
    std::string name;
    std::string frame;
    std::string error;  // empty: the pass succeeds and refuses the entries
  };
  const Case cases[] = {
      {"not json", frame("[{\"relative_path\":"), "parse error"},
      {"not an array", frame("{}"), "invalid type: map, expected a sequence"},
      {"missing key", frame("[{\"relative_path\":\"a\",\"content_hash\":\"" + good_hash + "\",\"timestamp\":1}]"),
       "missing field `deleted`"},
      {"duplicate key",
       frame("[{\"relative_path\":\"a\",\"relative_path\":\"b\",\"content_hash\":\"h\",\"deleted\":false,"
             "\"timestamp\":1}]"),
       "duplicate field `relative_path`"},
      {"wrong type", frame("[{\"relative_path\":1,\"content_hash\":\"h\",\"deleted\":false,\"timestamp\":1}]"),
       "invalid type"},
      {"trailing bytes", frame("[] x"), "parse error"},
      {"oversized", frame("[]", 16'777'217), "manifest payload exceeds the 16777216-byte cap (announced 16777217 bytes)"},
      {"short payload", frame("[]", 1000), "reading manifest payload: "},
      {"escaping paths",
       frame("[" + entry_json("../x.md", good_hash) + "," + entry_json("/etc/x.md", good_hash) + "," +
             entry_json("a/../../x.md", good_hash) + "," + entry_json("escape/x.md", good_hash) + "," +
             entry_json("escape/memory.db", good_hash) + "," + entry_json("ok.md", "not a hash") + "]"),
       ""},
  };
  for (const auto& c : cases) {
    auto server = bind_endpoint();
    auto router = std::make_shared<transport::Router>(server);
    router->add(sync::kManifestAlpn, std::make_shared<CannedFrame>(c.frame));
    router->spawn();
    const auto hints = pairing::format_address_hints(std::nullopt, server->direct_addresses());
    ASSERT_TRUE(db::upsert_paired_device(b->db, server->id(), std::nullopt, hints.relay_part, hints.address_part).ok());
    auto r = sync::sync_with_device_on(b->endpoint, b->store, b->db, server->id(), b->root);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_TRUE(r->downloaded.empty()) << c.name;
      ASSERT_EQ(r->failed.size(), 1u) << c.name;  // only the bad hash counts; the rest are refused
      EXPECT_NE(r->failed[0].find("ok.md: invalid hash from peer"), std::string::npos) << r->failed[0];
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
    router->shutdown();
  }
  EXPECT_TRUE(b->files(true).empty());
  EXPECT_TRUE(db::list_sync_manifest_entries(b->db, true).value().empty());
  std::set<std::string> outside;
  for (const auto& e : fs::directory_iterator(vault.dir().path())) outside.insert(e.path().filename().string());
  EXPECT_EQ(outside, (std::set<std::string>{"a", "b", "db.key"}));
}

TEST_F(ManifestSync, UnpairedDevicesGetNothing) {
  a->write("secret.md", "private", T);
  ASSERT_TRUE(db::revoke_paired_device(a->db, b->id()).ok());
  a->scan();
  auto r = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root);
  ASSERT_FALSE(r.ok());
  // The refusal closes the connection at once; under load the close can reach
  // the stream's open or finish before the length read, which then adds no
  // "reading manifest length: " prefix. The close itself is what is certain.
  EXPECT_NE(r.error().find("connection closed with code 1: not a paired device"), std::string::npos) << r.error();
  EXPECT_EQ(b->read("secret.md"), "<none>");
  // Nor is a device this side no longer trusts asked at all.
  ASSERT_TRUE(db::revoke_paired_device(b->db, a->id()).ok());
  r = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), a->id() + " is not a currently-paired device");
}

TEST_F(ManifestSync, APullReportsItsCountsAndItsChangesBeforeDone) {
  auto& events = trace_test::TraceEvents::installed();
  events.clear();
  for (int i = 0; i < 7; ++i) a->write("n" + std::to_string(i) + ".md", "note " + std::to_string(i), T);
  b->pull(*a);
  const std::string from = " " + a->id();
  EXPECT_EQ(events.pull_story(), (std::vector<std::string>{"pull documents running 0/0" + from,
                                                           "pull documents running 0/7" + from,
                                                           "pull documents running 5/7" + from,
                                                           "changed: Synced 7 file(s) from a paired device",
                                                           "pull documents done 0/0" + from}));
  EXPECT_EQ(events.closed_progress("serve", "documents", b->id()), (std::vector<std::string>{"running 0/0", "done 0/0"}));
  for (const auto& changed : events.named("vault-data-changed"))
    EXPECT_EQ(changed["areas"], common::Json::array({"files", "graph", "entities"}));

  // Nothing new: counts, but no change to announce.
  events.clear();
  b->pull(*a);
  EXPECT_TRUE(events.lines_starting("changed").empty());
  EXPECT_EQ(events.progress("pull", "documents", a->id()).back(), "done 0/0");
}

TEST_F(ManifestSync, AFailedPullEndsAsFailedAndARefusedPeerIsNeverShownAsServed) {
  auto& events = trace_test::TraceEvents::installed();
  events.clear();
  ASSERT_TRUE(db::revoke_paired_device(a->db, b->id()).ok());
  EXPECT_FALSE(sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root).ok());
  EXPECT_EQ(events.progress("pull", "documents", a->id()), (std::vector<std::string>{"running 0/0", "failed 0/0"}));
  EXPECT_TRUE(events.lines_starting("serve").empty());
}

TEST_F(ManifestSync, AServedFileEditedSinceItsScanIsServedAsItIsNow) {
  a->write("stale.md", "as scanned", T);
  a->scan();
  a->write("stale.md", "edited since", T + 1);
  b->scan();
  auto s = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root).value();
  EXPECT_EQ(b->read("stale.md"), "edited since");
  EXPECT_EQ((*a->row("stale.md"))["content_hash"], blobs::hash_bytes("edited since").to_hex());
  EXPECT_TRUE(s.failed.empty());
}

// `size` bytes that do not repeat.
std::string random_content(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937_64 gen(seed);
  for (std::size_t pos = 0; pos + 8 <= out.size(); pos += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&out[pos], &v, 8);
  }
  return out;
}

// Cuts every datagram of `device` once more than 4 MiB of the blob are
// held. The filter runs on the endpoint's receiving thread, so no part of
// the transfer slips by; `cut` tells whether it came to that.
void cut_once_partly_held(Device& device, const blobs::Hash& hash, std::atomic<bool>& cut) {
  device.endpoint->set_drop_filter(
      [&cut, partial = device.store->partial_path(hash)](const transport::SocketAddr&, const transport::SocketAddr&) {
        std::error_code ec;
        if (!cut && fs::file_size(partial, ec) > (4u << 20) && !ec) cut = true;
        return cut.load();
      });
}

TEST_F(ManifestSync, ALargeFileResumesAfterTheLinkIsCut) {
  std::string big = random_content(100u << 20, 7);
  a->write("big.bin", big, T);
  big.clear();
  a->scan();
  b->scan();
  const auto hash = blobs::parse_hash((*a->row("big.bin"))["content_hash"].get<std::string>()).value();
  std::atomic<bool> cut{false};
  cut_once_partly_held(*b, hash, cut);
  auto first = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root);
  ASSERT_TRUE(cut.load()) << "the transfer ended before it could be cut";
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->failed.size(), 1u);
  EXPECT_EQ(b->read("big.bin"), "<none>");
  EXPECT_FALSE(fs::exists(b->root / "big.bin.vellumark-sync-tmp"));
  std::error_code ec;
  const auto kept = fs::file_size(b->store->partial_path(hash), ec);
  EXPECT_GT(kept, 4u << 20);

  b->endpoint->set_drop_filter({});
  auto second = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root).value();
  EXPECT_EQ(second.downloaded, (std::vector<std::string>{"big.bin"}));
  EXPECT_EQ(manifest::hash_file_hex((b->root / "big.bin").string()).value(), hash.to_hex());
}

// b pulls from a and from c, one after the other, as the scheduler does. A
// download from a that a cut link left half done survives b's pass with c
// (which does not offer it) and resumes at b's next pass with a; what no
// paired device offers goes once every device has been heard from, and
// before that only what has lain untouched for a week.
TEST_F(ManifestSync, AnUnfinishedDownloadFromOneDeviceSurvivesThePassOfAnother) {
  Device c(vault.dir().path(), "c");
  c.trust(*b);
  b->trust(c);
  std::string big = random_content(24u << 20, 11);
  a->write("big.bin", big, T);
  big.clear();
  c.write("small.md", "from c", T);
  a->scan();
  c.scan();
  b->scan();
  const auto hash = blobs::parse_hash((*a->row("big.bin"))["content_hash"].get<std::string>()).value();
  const fs::path partial = b->store->partial_path(hash);
  const fs::path stale_old = b->store->partial_path(blobs::hash_bytes("nobody, old"));
  const fs::path stale_new = b->store->partial_path(blobs::hash_bytes("nobody, new"));
  test_support::write_file(stale_old, "old");
  fs::last_write_time(stale_old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  test_support::write_file(stale_new, "new");

  // Before a has been heard from, only the old leftover goes.
  EXPECT_EQ(b->pull(c).downloaded, (std::vector<std::string>{"small.md"}));
  EXPECT_FALSE(fs::exists(stale_old));
  EXPECT_TRUE(fs::exists(stale_new));

  std::atomic<bool> cut{false};
  cut_once_partly_held(*b, hash, cut);
  auto first = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root);
  ASSERT_TRUE(cut.load()) << "the transfer ended before it could be cut";
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_EQ(first->failed.size(), 1u);
  b->endpoint->set_drop_filter({});
  std::error_code ec;
  const auto held = fs::file_size(partial, ec);
  ASSERT_FALSE(ec);

  // c's pass: a still offers the blob, so its partial stays; every paired
  // device has now been heard from, so what none offers goes.
  EXPECT_TRUE(b->pull(c).failed.empty());
  EXPECT_EQ(fs::file_size(partial, ec), held) << "the half-received file was removed by another device's pass";
  EXPECT_FALSE(fs::exists(stale_new));

  auto second = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root).value();
  EXPECT_EQ(second.downloaded, (std::vector<std::string>{"big.bin"}));
  EXPECT_EQ(manifest::hash_file_hex((b->root / "big.bin").string()).value(), hash.to_hex());
}

// Random edits, creations, renames and deletions on both sides with syncs in
// between end with the same files on both, and nothing a user wrote is lost
// unless that user overwrote or deleted it.
TEST_F(ManifestSync, RandomOperationsOnBothSidesConverge) {
  std::mt19937 gen(20261227);
  std::int64_t clock = T;
  std::set<std::string> written, discarded;
  int serial = 0;
  auto op = [&](Device& d, const std::string& tag) {
    auto present = d.files(false);
    std::vector<std::string> keys;
    for (const auto& [k, v] : present) keys.push_back(k);
    const int kind = keys.empty() ? 0 : static_cast<int>(gen() % 4);
    const std::string content = tag + " wrote #" + std::to_string(++serial);
    if (kind == 0) {  // create
      const std::string key = "f" + std::to_string(gen() % 12) + (gen() % 3 == 0 ? "/deep.md" : ".md");
      if (present.count(key)) discarded.insert(present[key]);
      d.write(key, content, ++clock);
      written.insert(content);
      return;
    }
    const std::string& key = keys[gen() % keys.size()];
    if (kind == 1) {  // edit
      discarded.insert(present[key]);
      d.write(key, content, ++clock);
      written.insert(content);
    } else if (kind == 2) {  // delete
      discarded.insert(present[key]);
      fs::remove(d.root / key);
    } else {  // rename
      const std::string to = "r" + std::to_string(gen() % 12) + ".md";
      if (present.count(to)) discarded.insert(present[to]);
      fs::rename(d.root / key, d.root / to);
    }
  };
  for (int step = 0; step < 100; ++step) {
    op(*a, "a");
    op(*b, "b");
    if (step % 10 == 9) {
      b->pull(*a);
      a->pull(*b);
    }
  }
  for (int round = 0; round < 3 && a->files(false) != b->files(false); ++round) {
    b->pull(*a);
    a->pull(*b);
  }
  EXPECT_EQ(a->files(false), b->files(false));
  std::set<std::string> kept;
  for (const auto* d : {a.get(), b.get()})
    for (const auto& [k, v] : d->files(true)) kept.insert(v);
  for (const auto& c : written) {
    if (discarded.count(c)) continue;
    EXPECT_TRUE(kept.count(c)) << "lost: " << c;
  }
}

}  // namespace

namespace {

// The frame as a client that does not use fetch_manifest sees it.
std::string raw_manifest(Device& client, Device& server, const std::string& request) {
  transport::PeerAddr peer{server.id(), std::nullopt, server.endpoint->direct_addresses()};
  auto conn = client.endpoint->dial(peer, sync::kManifestAlpn).value();
  auto stream = conn.open_bi().value();
  EXPECT_TRUE(stream.write(request).ok());
  EXPECT_TRUE(stream.finish().ok());
  const std::string length = stream.read_exact(4).value();
  const std::uint32_t n = static_cast<std::uint8_t>(length[0]) | (static_cast<std::uint8_t>(length[1]) << 8) |
                          (static_cast<std::uint8_t>(length[2]) << 16) |
                          (static_cast<std::uint32_t>(static_cast<std::uint8_t>(length[3])) << 24);
  std::string body = stream.read_exact(n).value();
  conn.close(0, "done");
  return body;
}

TEST_F(ManifestSync, TheWireFormIsCompactInKeyOrderAndIgnoresRequestBytes) {
  EXPECT_EQ(raw_manifest(*b, *a, ""), "[]");
  a->write("a.md", "x", T);
  a->write("gone.md", "y", T);
  a->scan();
  fs::remove(a->root / "gone.md");
  a->scan();
  const auto tombstone_time = (*a->row("gone.md"))["mtime"].get<std::int64_t>();
  EXPECT_EQ(raw_manifest(*b, *a, "bytes the server must ignore"),
            "[{\"relative_path\":\"a.md\",\"content_hash\":\"" + blobs::hash_bytes("x").to_hex() +
                "\",\"deleted\":false,\"timestamp\":1700000000},{\"relative_path\":\"gone.md\",\"content_hash\":\"" +
                blobs::hash_bytes("y").to_hex() + "\",\"deleted\":true,\"timestamp\":" +
                std::to_string(tombstone_time) + "}]");
  // The served live file is now held by the server's store; the tombstone's is not looked at.
  EXPECT_EQ(a->store->status(blobs::hash_bytes("x")), blobs::Status::Complete);
}

TEST(ManifestWire, RowsWithoutAUsableTimeAreLeftOutAndExtraKeysAreRead) {
  auto row = [](common::Json mtime) {
    common::Json r = common::Json::object();
    r["relative_path"] = "a.md";
    r["content_hash"] = "h";
    r["size"] = 1;
    r["mtime"] = std::move(mtime);
    r["updated_at"] = "2026-01-01 00:00:00";
    r["deleted_at"] = nullptr;
    return r;
  };
  EXPECT_EQ(sync::row_to_wire_entry(row(-5))->timestamp, -5);
  for (const common::Json& bad : {common::Json(1.5), common::Json("1"), common::Json(nullptr),
                                  common::Json(std::uint64_t(9'223'372'036'854'775'808ull))})
    EXPECT_FALSE(sync::row_to_wire_entry(row(bad)).has_value()) << bad.dump();
  auto parsed = sync::parse_manifest(
      " [{\"extra\":{\"nested\":[1,{\"deleted\":1}]},\"relative_path\":\"a\",\"content_hash\":\"h\",\"deleted\":true,"
      "\"timestamp\":-3}] ");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->at(0), (sync::WireEntry{"a", "h", true, -3, ""}));
}

}  // namespace

namespace {

// The running service serves its folder's manifest, and its own pass pulls
// with the service's endpoint and store.
// This process's device-sync service (own key file, a relay on loopback, a
// database with an empty vault folder, no watch root yet) and a second
// device to pair with it.
class ManifestSyncService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    ASSERT_TRUE(db::initialize_schema(db).ok());
  }
  void TearDown() override { stop(); }

  test_support::TempVault vault;
  std::unique_ptr<transport::RelayServer> relay = transport::RelayServer::start("127.0.0.1", 0).value();
  test_support::ScopedEnv relay_env{kRelaysEnv, relay->url()};
  test_support::ScopedEnv key_env{"VELLUMARK_DEVICE_KEY_FILE", vault.dir().str("device.key")};
  const fs::path root = vault.dir().path() / "vault";
  const std::string db = vault.db_path();
};

TEST_F(ManifestSyncService, TheRunningServiceServesAndPullsTheSyncFolder) {
  ASSERT_TRUE(db::add_watch_root(db, root.string()).ok());
  test_support::write_file(root / "served.md", "from the service");
  ASSERT_TRUE(manifest::rescan(root.string(), db).ok());
  ASSERT_TRUE(start(db).ok());
  auto running = running_handles().value();

  Device other(vault.dir().path(), "other");
  const auto hints = pairing::format_address_hints(std::nullopt, running.endpoint->direct_addresses());
  ASSERT_TRUE(db::upsert_paired_device(other.db, running.endpoint->id(), std::nullopt, hints.relay_part,
                                       hints.address_part).ok());
  const auto back = pairing::format_address_hints(std::nullopt, other.endpoint->direct_addresses());
  ASSERT_TRUE(db::upsert_paired_device(db, other.id(), std::nullopt, back.relay_part, back.address_part).ok());

  auto pulled = sync::sync_with_device_on(other.endpoint, other.store, other.db, running.endpoint->id(), other.root);
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  EXPECT_EQ(other.read("served.md"), "from the service");

  other.write("from-other.md", "pulled by the service", T);
  other.scan();
  auto inner = sync::sync_with_device_inner(db, other.id(), root);
  stop();
  ASSERT_TRUE(inner.ok()) << inner.error();
  EXPECT_EQ(test_support::read_file(root / "from-other.md"), "pulled by the service");
  EXPECT_FALSE(sync::sync_with_device_inner(db, other.id(), root).ok());  // not running any more
}

// The manual sync with a peer that serves files but not tasks or records:
// the documents phase succeeds with one file skipped, the two later phases
// fail, and each failure reaches the activity list.
TEST_F(ManifestSyncService, AManualSyncTracesEveryFailedPhaseAndTheSkippedFiles) {
  auto& events = trace_test::TraceEvents::installed();
  Device other(vault.dir().path(), "other");

  events.clear();
  auto no_root = sync_with_paired_device(db, other.id());
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error(), "no watch root configured yet");
  EXPECT_TRUE(events.lines().empty());

  ASSERT_TRUE(db::add_watch_root(db, root.string()).ok());
  ASSERT_TRUE(start(db).ok());
  auto running = running_handles().value();
  two_devices::trust(other.db, *running.endpoint);
  two_devices::trust(db, *other.endpoint);
  other.write("good.md", "taken", T);
  other.write("blocked.md", "refused", T);
  fs::create_symlink(vault.dir().path() / "nowhere", root / "blocked.md");
  other.scan();

  events.clear();
  auto result = sync_with_paired_device(db, other.id());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)["downloaded"], common::Json::array({"good.md"}));
  ASSERT_EQ((*result)["failed"].size(), 1u);
  const std::string skipped = (*result)["failed"][0].get<std::string>();
  const std::string id = other.id();
  const auto story = events.pull_story();
  const std::vector<std::string> expected_head = {"pull documents running 0/0 " + id,
                                                  "pull documents running 0/2 " + id,
                                                  "changed: Synced 1 file(s) from a paired device",
                                                  "pull documents done 0/0 " + id,
                                                  "log: document sync with " + id + " failed: 1 file(s) skipped: " + skipped,
                                                  "pull tasks running 0/0 " + id,
                                                  "pull tasks failed 0/0 " + id};
  ASSERT_GE(story.size(), expected_head.size() + 4);
  EXPECT_EQ(std::vector<std::string>(story.begin(), story.begin() + 7), expected_head);
  EXPECT_EQ(story[7], "log: task sync with " + id + " failed: " + (*result)["task_sync_error"].get<std::string>());
  EXPECT_EQ(story[8], "pull records running 0/0 " + id);
  EXPECT_EQ(story[9], "pull records failed 0/0 " + id);
  EXPECT_EQ(story[10], "log: records sync with " + id + " failed: " + (*result)["records_sync_error"].get<std::string>());
  EXPECT_EQ(story.size(), 11u);

  // With device sync off the documents phase fails before its guard: a
  // failure entry, and no progress at all.
  stop();
  events.clear();
  auto off = sync_with_paired_device(db, other.id());
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(events.lines(), std::vector<std::string>{"log: document sync with " + id + " failed: " + off.error()});
}

}  // namespace

// The peer stops answering in the middle of a pass (its computer gone to
// sleep, its cable pulled): the pass meets that once, after the connection
// in hand times out and one dial fails, not again for every file left, each
// waiting the whole dial time; every file not fetched is in `failed`, and
// the console names the first few and counts the rest.
TEST_F(ManifestSync, PeerVanishingMidPassEndsThePassSoonWithEveryUnfetchedFileFailed) {
  constexpr int kFiles = 100;
  for (int n = 0; n < kFiles; ++n) a->write("burst/n-" + std::to_string(n) + ".md", random_content(128u << 10, n), T);
  a->scan();
  b->scan();
  // A fifth of the way through the blobs, nothing passes any more.
  std::atomic<int> datagrams{0};
  b->endpoint->set_drop_filter([&](const auto&, const auto&) { return ++datagrams > 4000; });
  ::testing::internal::CaptureStderr();
  const auto began = std::chrono::steady_clock::now();
  auto s = sync::sync_with_device_on(b->endpoint, b->store, b->db, a->id(), b->root);
  const auto took = std::chrono::steady_clock::now() - began;
  const std::string console = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_GT(datagrams.load(), 4000) << "the pass ended before the peer went";
  EXPECT_GT(s->failed.size(), 0u);
  EXPECT_EQ(s->downloaded.size() + s->failed.size(), static_cast<std::size_t>(kFiles));
  // The connection's idle time (4 s here) and one dial's, with room: each
  // file dialling again would take minutes.
  EXPECT_LT(took, std::chrono::seconds(40)) << std::chrono::duration<double>(took).count() << " s";
  EXPECT_EQ(occurrences_of(console, ": skipped burst/"), std::min<std::size_t>(s->failed.size(), sync::PassLines::kOnConsole))
      << console;
  if (s->failed.size() > sync::PassLines::kOnConsole) {
    EXPECT_NE(console.find(": " + std::to_string(s->failed.size() - sync::PassLines::kOnConsole) +
                           " more line(s) about single files are in the debug log"),
              std::string::npos)
        << console;
  }
}
