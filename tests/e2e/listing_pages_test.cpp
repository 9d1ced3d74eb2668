// An agent pages through the vault's file list on the real service while the
// folder changes under it (notes are deleted, new ones dropped in): each
// listing's pages together name every file that stayed, each once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "../mcp_server/connector_test_support.hpp"
#include "installation.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;

struct Page {
  std::vector<std::string> paths;
  Json next_cursor;  // null on the last page
  std::uint64_t total = 0;
};

// One listing an agent pages through: the file list tool, and the document
// resources (named by their file names).
struct Listing {
  const char* name;
  std::function<Page(std::uint16_t port, const connector_test::HeaderList&, const Json& cursor)> page;
};

Json rpc(std::uint16_t port, const connector_test::HeaderList& headers, const std::string& method, Json params) {
  Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
  const auto reply = connector_test::post(port, "/mcp", request.dump(), headers);
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.json();
}

Page tool_page(std::uint16_t port, const connector_test::HeaderList& headers, const Json& cursor) {
  Json arguments = {{"limit", 40}};
  if (!cursor.is_null()) arguments["cursor"] = cursor;
  const Json reply = rpc(port, headers, "tools/call", {{"name", "list_ingested_files"}, {"arguments", arguments}});
  const Json& listed = reply["result"]["structuredContent"];
  Page page;
  for (const Json& file : listed["files"]) page.paths.push_back(file["path"].get<std::string>());
  page.next_cursor = listed["next_cursor"];
  page.total = listed["total"].get<std::uint64_t>();
  return page;
}

Page resource_page(std::uint16_t port, const connector_test::HeaderList& headers, const Json& cursor) {
  Json params = Json::object();
  if (!cursor.is_null()) params["cursor"] = cursor;
  const Json reply = rpc(port, headers, "resources/list", params);
  Page page;
  for (const Json& resource : reply["result"]["resources"]) page.paths.push_back(resource["name"].get<std::string>());
  page.next_cursor = reply["result"].value("nextCursor", Json());
  return page;
}

TEST(ListingPages, FilesDeletedAndAddedBetweenPagesNeitherRepeatNorHideTheFilesThatStayed) {
  const std::vector<Listing> listings = {{"list_ingested_files", tool_page}, {"resources/list", resource_page}};

  test_support::TempDir scratch;
  const auto port = e2e::free_port();
  const e2e::Env env = e2e::installation_env(scratch.path(), port);
  const std::string vault = env.at("VELLUMARK_WATCH_PATH");
  constexpr int kNotes = 250;  // more than a page of either listing
  const auto note = [&](const std::string& name) { return vault + "/" + name + ".md"; };
  for (int i = 0; i < kNotes; ++i)
    test_support::write_file(note("note-" + std::to_string(i)), "Harbour note " + std::to_string(i) + ".");

  e2e::Program service(scratch.path(), {"--service"}, env);
  ASSERT_TRUE(service.wait_for_output("[Vellumark] Vault rescan completed for 1 root(s)", std::chrono::seconds(120)))
      << service.out() << service.err();
  const std::string token = e2e::grant_agent(scratch.path(), "pager", true, true, true);
  ASSERT_FALSE(token.empty());
  const connector_test::HeaderList headers = {{"User-Agent", "pager"}, {"Authorization", "Bearer " + token}};

  // Waits until the file list holds `count` files.
  const auto listed_files_reach = [&](std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (tool_page(port, headers, Json()).total == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  ASSERT_TRUE(listed_files_reach(kNotes)) << service.out();

  std::set<std::string> present;
  for (int i = 0; i < kNotes; ++i) present.insert("note-" + std::to_string(i));
  std::uint64_t files = kNotes;
  int added = 0;
  // More files come than go (later pages would start further on), and
  // more go than come (they would start too soon).
  struct Round {
    std::size_t deleted, added;
  };
  for (const Listing& listing : listings) {
    for (const Round round : {Round{2, 5}, Round{5, 1}}) {
      SCOPED_TRACE(std::string(listing.name) + ": " + std::to_string(round.deleted) + " deleted, " +
                   std::to_string(round.added) + " added");
      Page page = listing.page(port, headers, Json());
      ASSERT_FALSE(page.next_cursor.is_null());
      std::vector<std::string> seen = page.paths;

      // Notes of the first page go, and newer notes come, before the agent
      // asks for the next page: those sort first, newest first.
      std::vector<std::string> gone;
      for (const std::string& path : page.paths) {
        const std::string name = fs::path(path).stem().string();
        if (gone.size() < round.deleted && present.contains(name)) gone.push_back(name);
      }
      ASSERT_EQ(gone.size(), round.deleted);
      for (const std::string& name : gone) {
        fs::remove(note(name));
        present.erase(name);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later second than every listed file's
      const int first_late = added + 1;
      for (std::size_t i = 0; i < round.added; ++i)
        test_support::write_file(note("late-" + std::to_string(++added)), "A late note.");
      files = files + round.added - round.deleted;
      ASSERT_TRUE(listed_files_reach(files)) << service.out();

      while (!page.next_cursor.is_null()) {
        page = listing.page(port, headers, page.next_cursor);
        seen.insert(seen.end(), page.paths.begin(), page.paths.end());
      }
      std::set<std::string> once;
      for (const std::string& path : seen)
        EXPECT_TRUE(once.insert(fs::path(path).stem().string()).second) << path << " twice";
      for (const std::string& name : present) EXPECT_TRUE(once.contains(name)) << name << " never listed";
      // The late notes were there before the next listing began.
      for (int i = first_late; i <= added; ++i) present.insert("late-" + std::to_string(i));
    }
  }
  service.stop();
}

}  // namespace
