// A burst of notes between two whole installations with device sync on:
// N notes copied into a's vault at once, then, once b holds them all (each
// with a's text, each found in b's index), deleted at once until b holds none.
// Each round reports what reached b, how long it took, the "database is
// locked" lines of both services and what get_sync_status said on both.
//
//        a: 10.39.1.1 ---- direct ---- 10.39.1.2 :b
//           10.39.2.1                  10.39.3.1
//               \                        /
//             10.39.2.2  relay ns   10.39.3.2
//                   relay on 10.39.9.9:3340
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installation.hpp"

namespace sync_burst {

namespace fs = std::filesystem;
using netns_install::Installation;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where the burst lands, relative to the vault.
inline constexpr const char* kBurstFolder = "notes/burst";

struct Side {
  std::string summary;
  bool any_problem = false;
  std::int64_t unrecorded_changes = -1;
  std::size_t locked_lines = 0;  // "database is locked" lines logged during the round
  std::size_t locked_manifest_lines = 0;  // of those, about a sync-manifest change
};

struct RoundFigures {
  int round = 0;
  int notes = 0;
  int arrived = 0;          // notes b held with a's text when the arrival phase ended
  int indexed = 0;          // of those, found in b's index
  int deletions_reached = 0;  // notes gone from b (file, index and manifest) when the deletion phase ended
  double arrive_seconds = 0, delete_seconds = 0;
  // When each part of a phase was first complete, in seconds from its start:
  // a's manifest (sampled every 20 ms with b's index), b's files, b's index.
  double arrive_a_manifest = -1, arrive_b_files = -1, arrive_b_index = -1;
  double delete_a_manifest = -1, delete_b_files = -1, delete_b_index = -1;
  // When b's index first held every note of the round (with a's text), and
  // then none, sampled every 20 ms: the times the ratios are taken from
  // (the checks above run every 0.5 s and read much more).
  double arrive_index_exact = -1, delete_index_exact = -1;
  bool arrived_all = false, deleted_all = false;
  Side a, b;
  std::vector<std::string> left_over;  // what was left unequal, a few examples
  std::vector<std::string> locked_examples;
  bool equal() const { return arrived_all && deleted_all && a.unrecorded_changes == 0 && b.unrecorded_changes == 0; }
};

inline std::string note_name(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "note-%04d.md", index);
  return name;
}

inline std::string note_text(int round, int index) {
  std::string text = "# Burst note " + std::to_string(index) + "\n\nburstround" + std::to_string(round) + " mark" +
                     std::to_string(index) + "\n\n";
  for (int line = 0; line < 6; ++line)
    text += "harbour ledger tide meeting budget " + std::to_string((index * 7 + line * 3 + round) % 97) + "\n";
  return text;
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

inline std::vector<std::string> lines_with(const std::string& text, const std::string& what, std::size_t most) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line) && found.size() < most;)
    if (line.find(what) != std::string::npos) found.push_back(line);
  return found;
}

// The live manifest rows under the burst folder: path -> hash.
inline std::map<std::string, std::string> live_manifest(const Installation& inst) {
  auto env = inst.key_env();
  return netns_install::query(inst.db(), std::string("SELECT relative_path, content_hash FROM sync_manifest WHERE "
                                                     "deleted_at IS NULL AND relative_path LIKE '") +
                                             kBurstFolder + "/%'");
}

// The burst's files in b's index: path -> 1 when its text holds `token`.
inline std::map<std::string, std::string> indexed_files(const Installation& inst, const std::string& token) {
  auto env = inst.key_env();
  const std::string prefix = (inst.vault() / kBurstFolder).string() + "/";
  return netns_install::query(inst.db(), "SELECT source_file, MAX(content LIKE '%" + token +
                                             "%') FROM embeddings WHERE source_file LIKE '" + prefix +
                                             "%' GROUP BY source_file");
}

// How many of the burst's files b's index holds with `token` in their text;
// one cheap read, for sampling often. -1 when the database cannot be read.
inline int indexed_count(const Installation& inst, const std::string& token) {
  auto env = inst.key_env();
  const std::string prefix = (inst.vault() / kBurstFolder).string() + "/";
  const auto rows = netns_install::query(inst.db(), "SELECT 'n', COUNT(DISTINCT source_file) FROM embeddings WHERE "
                                                    "source_file LIKE '" + prefix + "%' AND content LIKE '%" +
                                                        token + "%'");
  return rows.empty() ? -1 : std::atoi(rows.begin()->second.c_str());
}

// How many live manifest rows the burst folder has; one cheap read.
inline int live_manifest_count(const Installation& inst) {
  auto env = inst.key_env();
  const auto rows = netns_install::query(inst.db(), std::string("SELECT 'n', COUNT(*) FROM sync_manifest WHERE "
                                                                "deleted_at IS NULL AND relative_path LIKE '") +
                                                        kBurstFolder + "/%'");
  return rows.empty() ? -1 : std::atoi(rows.begin()->second.c_str());
}

// The burst's files on disk: name -> text.
inline std::map<std::string, std::string> files_on_disk(const Installation& inst) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(inst.vault() / kBurstFolder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files[it->path().filename().string()] = test_support::read_file(it->path());
  return files;
}

class BurstLab {
 public:
  BurstLab() : lab_({"a", "b", "relay"}), a_("a", scratch_.path() / "a", 3101), b_("b", scratch_.path() / "b", 3102) {}

  // Empty when the machine cannot make network namespaces.
  const std::string& unavailable() const { return lab_.error(); }

  // The network, the relay, both installations started with sync on and
  // paired as by an earlier pairing.
  void set_up() {
    ASSERT_EQ(netns_install::link_two_and_relay(lab_), "");
    relay_ = std::make_unique<e2e::Program>(
        lab_.ip(), scratch_.path(),
        lab_.exec_argv("relay", {std::string(RA_BINARY_DIR) + "/rodazavur-relay", "10.39.9.9", "3340"}),
        std::map<std::string, std::string>{});
    ASSERT_TRUE(relay_->wait_for_output("relay listening on ", 30s)) << relay_->out() << relay_->err();
    for (auto* inst : {&a_, &b_}) {
      ASSERT_NO_FATAL_FAILURE(netns_install::prepare(*inst));
      fs::create_directories(inst->vault() / kBurstFolder);
    }
    for (auto* inst : {&a_, &b_}) {
      ASSERT_NO_FATAL_FAILURE(netns_install::start(lab_, *inst, {{"VELLUMARK_SERVICE_ENABLE_SYNC", "1"}}));
      ASSERT_TRUE(inst->service->wait_for_output("Vault rescan completed", 60s)) << inst->logs();
    }
    ASSERT_NO_FATAL_FAILURE(netns_install::pair_directly(lab_, a_, b_, "10.39.1.2"));
    ASSERT_NO_FATAL_FAILURE(netns_install::pair_directly(lab_, b_, a_, "10.39.1.1"));
  }

  // One round: copy, wait until b holds all, delete, wait until b holds none.
  RoundFigures run_round(int round, int notes, std::chrono::seconds limit) {
    RoundFigures figures;
    figures.round = round;
    figures.notes = notes;
    const std::size_t locked_a = locked_count(a_), locked_b = locked_count(b_);
    const std::size_t manifest_a = locked_manifest_count(a_), manifest_b = locked_manifest_count(b_);
    const std::string token = "burstround" + std::to_string(round);

    const fs::path staging = a_.root / ("staging-" + std::to_string(round));
    fs::create_directories(staging);
    std::map<std::string, std::string> expected;
    for (int index = 0; index < notes; ++index) {
      expected[note_name(index)] = note_text(round, index);
      test_support::write_file(staging / note_name(index), expected[note_name(index)]);
    }

    // Arrival: every note on b with a's text and in b's index, and both
    // manifests naming the same versions.
    const auto copied = Clock::now();
    for (const auto& [name, text] : expected) fs::copy_file(staging / name, a_.vault() / kBurstFolder / name);
    figures.arrive_index_exact = exact_wait(copied, limit, [&] {
      first_time(figures.arrive_a_manifest, copied, live_manifest_count(a_) == notes);
      return indexed_count(b_, token) == notes;
    });
    std::vector<std::string> left;
    figures.arrived_all = wait_until(limit, [&] {
      const auto on_b = files_on_disk(b_);
      const auto index_b = indexed_files(b_, token);
      const auto rows_a = live_manifest(a_), rows_b = live_manifest(b_);
      figures.arrived = figures.indexed = 0;
      left.clear();
      std::size_t recorded_on_a = 0;
      for (const auto& [name, text] : expected) {
        const auto file = on_b.find(name);
        const bool arrived = file != on_b.end() && file->second == text;
        const auto row = index_b.find((b_.vault() / kBurstFolder / name).string());
        const bool indexed = row != index_b.end() && row->second == "1";
        figures.arrived += arrived;
        figures.indexed += arrived && indexed;
        const std::string key = std::string(kBurstFolder) + "/" + name;
        const bool recorded = rows_a.contains(key) && rows_b.contains(key) && rows_a.at(key) == rows_b.at(key);
        recorded_on_a += rows_a.contains(key);
        if (!arrived) left.push_back(key + ": not on b");
        else if (!indexed) left.push_back(key + ": not in b's index");
        else if (!recorded) left.push_back(key + ": the manifests differ (a " + (rows_a.contains(key) ? "has" : "lacks") +
                                           " it, b " + (rows_b.contains(key) ? "has" : "lacks") + " it)");
      }
      first_time(figures.arrive_a_manifest, copied, recorded_on_a == expected.size());
      first_time(figures.arrive_b_files, copied, figures.arrived == notes);
      first_time(figures.arrive_b_index, copied, figures.indexed == notes);
      return left.empty();
    });
    figures.arrive_seconds = seconds_since(copied);
    keep_examples(left, figures.left_over);

    // Deletion: nothing of the notes left on b (file, index, live row), and
    // no live row on a.
    const auto deleted = Clock::now();
    for (const auto& [name, text] : expected) fs::remove(a_.vault() / kBurstFolder / name);
    figures.delete_index_exact = exact_wait(deleted, limit, [&] {
      first_time(figures.delete_a_manifest, deleted, live_manifest_count(a_) == 0);
      return indexed_count(b_, token) == 0;
    });
    figures.deleted_all = wait_until(limit, [&] {
      const auto on_b = files_on_disk(b_);
      const auto index_b = indexed_files(b_, token);
      const auto rows_a = live_manifest(a_), rows_b = live_manifest(b_);
      figures.deletions_reached = 0;
      left.clear();
      std::size_t files_left = 0, index_left = 0, live_on_a = 0;
      for (const auto& [name, text] : expected) {
        const std::string key = std::string(kBurstFolder) + "/" + name;
        const bool on_disk = on_b.contains(name);
        const bool in_index = index_b.contains((b_.vault() / kBurstFolder / name).string());
        if (!on_disk && !in_index && !rows_b.contains(key)) ++figures.deletions_reached;
        files_left += on_disk;
        index_left += in_index;
        live_on_a += rows_a.contains(key);
        if (on_disk) left.push_back(key + ": still on b");
        else if (in_index) left.push_back(key + ": still in b's index");
        else if (rows_b.contains(key)) left.push_back(key + ": still live in b's manifest");
        if (rows_a.contains(key)) left.push_back(key + ": still live in a's manifest");
      }
      first_time(figures.delete_a_manifest, deleted, live_on_a == 0);
      first_time(figures.delete_b_files, deleted, files_left == 0);
      first_time(figures.delete_b_index, deleted, index_left == 0);
      return left.empty();
    });
    figures.delete_seconds = seconds_since(deleted);
    keep_examples(left, figures.left_over);
    fs::remove_all(staging);

    for (auto [inst, side, before] : {std::tuple{&a_, &figures.a, locked_a}, std::tuple{&b_, &figures.b, locked_b}}) {
      side->locked_lines = locked_count(*inst) - before;
      side->locked_manifest_lines = locked_manifest_count(*inst) - (inst == &a_ ? manifest_a : manifest_b);
      for (const auto& line : lines_with(inst->service->out() + inst->service->err(), "database is locked", 3))
        if (figures.locked_examples.size() < 6) figures.locked_examples.push_back(inst->ns + ": " + line);
      const auto status = netns_install::call_tool(lab_, *inst, "get_sync_status", common::Json::object());
      side->summary = status.value("summary", "");
      side->any_problem = status.value("any_problem", false);
      side->unrecorded_changes = status.value("unrecorded_changes", std::int64_t{-1});
    }
    return figures;
  }

  // How long b takes to index the same number of notes written on b itself
  // (the floor for notes that arrive from a), in seconds; then they are
  // deleted again and the test waits until neither side holds them. -1 when
  // b did not index them all within `limit`.
  double own_indexing_seconds(int round, int notes, std::chrono::seconds limit) {
    const std::string token = "ownround" + std::to_string(round);
    const fs::path staging = b_.root / ("own-staging-" + std::to_string(round));
    fs::create_directories(staging);
    std::vector<std::string> names;
    for (int index = 0; index < notes; ++index) {
      names.push_back("own-" + note_name(index));
      std::string text = note_text(round, index);
      text.replace(text.find("burstround"), std::string("burstround").size(), "ownround");
      test_support::write_file(staging / names.back(), text);
    }
    const auto copied = Clock::now();
    for (const auto& name : names) fs::copy_file(staging / name, b_.vault() / kBurstFolder / name);
    const double exact = exact_wait(copied, limit, [&] { return indexed_count(b_, token) == notes; });
    const bool indexed = wait_until(limit, [&] {
      const auto index_b = indexed_files(b_, token);
      for (const auto& name : names) {
        const auto row = index_b.find((b_.vault() / kBurstFolder / name).string());
        if (row == index_b.end() || row->second != "1") return false;
      }
      return true;
    });
    const double took = exact >= 0 ? exact : seconds_since(copied);
    // a pulls these notes too, and b deletes them while a may still be
    // fetching them: the round starts once a has ended a pass since the
    // deletions (the one fetching them, or the one that hears they are
    // gone), so that it times a burst between two quiet computers rather
    // than beside the end of this phase.
    const auto passes_of_a = [&] { return count_of(a_.service->out(), "scheduled device-sync with "); };
    const std::size_t passes_before = passes_of_a();
    for (const auto& name : names) fs::remove(b_.vault() / kBurstFolder / name);
    (void)wait_until(limit, [&] {
      if (!indexed_files(b_, token).empty()) return false;
      for (const auto& [name, text] : files_on_disk(a_))
        if (name.starts_with("own-")) return false;
      return passes_of_a() > passes_before;
    });
    fs::remove_all(staging);
    return indexed ? took : -1;
  }

  std::string logs() const { return a_.logs() + b_.logs(); }
  // Everything both services printed, for a look at where the time went.
  void save_full_logs(const fs::path& prefix) const {
    for (const auto* inst : {&a_, &b_})
      test_support::write_file(prefix.string() + "-" + inst->ns + ".log", inst->service->out() + inst->service->err());
  }

 private:
  static double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  static void first_time(double& when, Clock::time_point start, bool complete) {
    if (complete && when < 0) when = seconds_since(start);
  }

  // Seconds from `start` until `done` first holds, looked at every 20 ms;
  // -1 when it did not within `limit`.
  static double exact_wait(Clock::time_point start, std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = start + limit;
    for (;;) {
      if (done()) return seconds_since(start);
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }

  static bool wait_until(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(500ms);
    }
  }

  static void keep_examples(const std::vector<std::string>& left, std::vector<std::string>& kept) {
    for (std::size_t idx = 0; idx < left.size() && idx < 10; ++idx) kept.push_back(left[idx]);
    if (left.size() > 10) kept.push_back("... and " + std::to_string(left.size() - 10) + " more");
  }

  static std::size_t locked_manifest_count(const Installation& inst) {
    std::size_t count = 0;
    for (const auto& line : lines_with(inst.service->out() + inst.service->err(), "database is locked", SIZE_MAX))
      count += line.find("sync manifest") != std::string::npos;
    return count;
  }

  static std::size_t locked_count(const Installation& inst) {
    return count_of(inst.service->out() + inst.service->err(), "database is locked");
  }

  netns_lab::Lab lab_;
  test_support::TempDir scratch_;
  std::unique_ptr<e2e::Program> relay_;
  Installation a_, b_;
};

inline void print_round(const RoundFigures& f) {
  std::printf(
      "round %d: %d/%d notes reached b (%d indexed) in %.1f s; %d/%d deletions reached b in %.1f s; "
      "\"database is locked\": a %zu (%zu about the manifest), b %zu (%zu); %s\n",
      f.round, f.arrived, f.notes, f.indexed, f.arrive_seconds, f.deletions_reached, f.notes, f.delete_seconds,
      f.a.locked_lines, f.a.locked_manifest_lines, f.b.locked_lines, f.b.locked_manifest_lines, f.equal() ? "equal" : "NOT EQUAL");
  std::printf("  arrival: b's index held all at %.2f s; a's manifest complete at %.1f s, b's files at %.1f s, b's "
              "index at %.1f s\n",
              f.arrive_index_exact, f.arrive_a_manifest, f.arrive_b_files, f.arrive_b_index);
  std::printf("  deletion: b's index held none at %.2f s; a's manifest complete at %.1f s, b's files at %.1f s, b's "
              "index at %.1f s\n",
              f.delete_index_exact, f.delete_a_manifest, f.delete_b_files, f.delete_b_index);
  for (const auto* side : {&f.a, &f.b})
    std::printf("  get_sync_status on %s: any_problem %s, unrecorded_changes %lld: %s\n", side == &f.a ? "a" : "b",
                side->any_problem ? "true" : "false", static_cast<long long>(side->unrecorded_changes),
                side->summary.c_str());
  for (const auto& line : f.left_over) std::printf("  left unequal: %s\n", line.c_str());
  for (const auto& line : f.locked_examples) std::printf("  logged: %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace sync_burst
