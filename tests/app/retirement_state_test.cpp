/*
 * Checks how the retirement status is worked out from the build time, the clock, a manifest and
 * the state file, and what is written back to that file. evaluate receives all of these as
 * arguments, so most tests use fixed times and a temporary folder and need no global clock.
 * Several tests call it repeatedly on one file, since a block or an expiry recorded by one call
 * has to shape the next. The process-wide slot that reports changes is tested apart from the file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/retirement.hpp"
#include "app/update_release.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using retirement::evaluate;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr std::int64_t kBuilt = 1792206650;  // 2026-10-17 03:10:50 UTC
// State file records apply only to the version they name, so the tests need the version that is
// really running.
const std::string kRunning(update_check::running_version());

// Builds a checked manifest: without a reason it lifts a block, with one it blocks this version.
update_check::Checked manifest(std::uint64_t seq, std::optional<std::string> reason = std::nullopt,
                               std::optional<std::string> message = std::nullopt) {
  update_check::Checked c;
  c.seq = seq;
  c.block_reason = std::move(reason);
  c.result.message = std::move(message);
  return c;
}

class RetirementState : public ::testing::Test {
 protected:
  std::string path() const { return dir_.str("VellumarkVault/update_state.json"); }
  // Evaluates at a number of seconds after the build. A negative value is fine, as the sum is
  // still positive when cast to unsigned.
  retirement::Status at(std::int64_t elapsed, const update_check::Checked* checked = nullptr) {
    return evaluate(path(), kBuilt, static_cast<std::uint64_t>(kBuilt + elapsed), checked);
  }
  // At 1000 seconds the clock alone cannot retire the version, so a retirement comes from the
  // manifest or from the file.
  retirement::Status apply(const update_check::Checked& checked) { return at(1000, &checked); }
  bool written() const { return fs::exists(path()); }

  TempDir dir_;
};

TEST_F(RetirementState, SupportWindowThresholds) {
  struct Case {
    std::int64_t elapsed;
    std::int64_t days_left;
    bool warning;
    bool expired;
  };
  // Days left are 365 less the full days of 86,400 seconds gone by. At 23,327,999 that is 269
  // days, leaving 96; one second later it is 270, leaving 95, and the warning begins. At
  // 31,536,000 all 365 are used up: expired takes over from the warning, and later times stay at
  // 0.
  const Case cases[] = {
      {-100, 365, false, false},  // a clock before the build counts as no time
      {0, 365, false, false},
      {86'399, 365, false, false},
      {86'400, 364, false, false},
      {23'327'999, 96, false, false},
      {23'328'000, 95, true, false},
      {31'535'999, 1, true, false},
      {31'536'000, 0, false, true},
      {40'000'000, 0, false, true},
  };
  for (const auto& c : cases) {
    // A new folder for each row, because an expiry is recorded in the file and would otherwise
    // carry over.
    TempDir dir;
    const auto status = evaluate(dir.str("state.json"), kBuilt, static_cast<std::uint64_t>(kBuilt + c.elapsed), nullptr);
    EXPECT_EQ(status.days_left, c.days_left) << c.elapsed;
    EXPECT_EQ(status.expiry_warning, c.warning) << c.elapsed;
    EXPECT_EQ(status.expires_on, "2027-10-17") << c.elapsed;
    EXPECT_EQ(status.retired.has_value(), c.expired) << c.elapsed;
    // The state file appears only in the rows that have an expiry to record.
    EXPECT_EQ(fs::exists(dir.str("state.json")), c.expired) << c.elapsed;
  }
}

TEST_F(RetirementState, UnknownBuildTimeNeverExpires) {
  // A build time of 0 means unknown: even a clock far in the future gives no date, no warning and
  // a full window.
  const auto status = evaluate(path(), 0, 4'000'000'000ull, nullptr);
  EXPECT_EQ(status.expires_on, "");
  EXPECT_EQ(status.days_left, 365);
  EXPECT_FALSE(status.expiry_warning);
  EXPECT_FALSE(status.retired);
  EXPECT_FALSE(written());
}

TEST_F(RetirementState, NothingToRecordWritesNothing) {
  EXPECT_FALSE(at(1000).retired);
  // Edition 0 without a block leaves the state at its defaults, so there is nothing to save.
  const auto plain = manifest(0);
  EXPECT_FALSE(apply(plain).retired);
  EXPECT_FALSE(written());
}

TEST_F(RetirementState, ExpiredMessageAndTheStatusJson) {
  const auto status = at(retirement::kSupportWindowSeconds);
  ASSERT_TRUE(status.retired);
  EXPECT_EQ(status.retired->reason, "expired");
  EXPECT_EQ(status.retired->message,
            "This version expired on 2027-10-17. Update to keep using the connector and device sync.");
  // Compared as text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(status.to_json().dump(),
            R"({"retired":{"reason":"expired","message":"This version expired on 2027-10-17. )"
            R"(Update to keep using the connector and device sync."},"expires_on":"2027-10-17",)"
            R"("days_left":0,"expiry_warning":false})");
  // A second folder, since the first now holds a recorded expiry that would retire this status
  // too.
  TempDir fresh;
  EXPECT_EQ(evaluate(fresh.str("s.json"), kBuilt, kBuilt + 10, nullptr).to_json().dump(),
            R"({"retired":null,"expires_on":"2027-10-17","days_left":365,"expiry_warning":false})");
}

TEST_F(RetirementState, BlockIsWrittenPrettyWithoutTrailingNewline) {
  // The manifest's own message is preferred to the reason, and the spaces around it are trimmed
  // before it is shown or stored.
  const auto block = manifest(5, "version x is on the list of blocked versions", std::string("  Update now  "));
  const auto status = apply(block);
  ASSERT_TRUE(status.retired);
  EXPECT_EQ(status.retired->reason, "blocked");
  EXPECT_EQ(status.retired->message, "Update now");
  EXPECT_EQ(read_file(path()), "{\n  \"last_seq\": 5,\n  \"blocked\": {\n    \"version\": \"" + kRunning +
                                   "\",\n    \"message\": \"Update now\",\n    \"seq\": 5\n  },\n"
                                   "  \"expired_version\": null\n}");
}

TEST_F(RetirementState, BlankBlockMessageGetsTheDefaultSentence) {
  // A missing message and one of spaces alone are treated alike: the reason goes into the default
  // sentence.
  for (const std::optional<std::string>& message : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    TempDir dir;
    const auto block = manifest(1, "version 1.8.1 is older than the minimum supported version 1.9.0", message);
    const auto status = evaluate(dir.str("s.json"), kBuilt, kBuilt + 10, &block);
    ASSERT_TRUE(status.retired);
    EXPECT_EQ(status.retired->message,
              "This version is no longer supported (version 1.8.1 is older than the minimum supported version "
              "1.9.0). Update to keep using the connector and device sync.");
  }
}

// Editions arrive as 5, 4, 5, 4. Each 4 is ignored because last_seq is already 5, while the second
// 5 is applied and lifts the block.
TEST_F(RetirementState, OlderEditionsAreIgnoredAndEqualOnesApplied) {
  const auto block5 = manifest(5, "blocked", std::string("Blocked at 5"));
  const auto lift4 = manifest(4);
  const auto block4 = manifest(4, "blocked", std::string("Blocked at 4"));
  const auto lift5 = manifest(5);
  ASSERT_TRUE(apply(block5).retired);
  const std::string after_block = read_file(path());
  EXPECT_EQ(apply(lift4).retired->message, "Blocked at 5");  // an older edition cannot lift
  // An ignored edition leaves the file unchanged to the byte.
  EXPECT_EQ(read_file(path()), after_block);
  EXPECT_FALSE(apply(lift5).retired);  // an equal edition is applied
  EXPECT_FALSE(apply(block4).retired);  // and cannot be undone by an older one
  EXPECT_EQ(read_file(path()), "{\n  \"last_seq\": 5,\n  \"blocked\": null,\n  \"expired_version\": null\n}");
}

TEST_F(RetirementState, RecordsOfAnotherVersionDoNotRetireThisOne) {
  const std::string other = "{\n  \"last_seq\": 3,\n  \"blocked\": {\n    \"version\": \"0.0.1\",\n    \"message\": "
                            "\"old\",\n    \"seq\": 3\n  },\n  \"expired_version\": \"0.0.1\"\n}";
  write_file(path(), other);
  // Both the block and the expiry name 0.0.1, so neither applies to the running version.
  EXPECT_FALSE(at(1000).retired);
  EXPECT_EQ(read_file(path()), other);  // unchanged, so not rewritten
}

TEST_F(RetirementState, ExpiryWinsAndOutlivesTheClock) {
  const auto block = manifest(2, "blocked", std::string("Blocked"));
  ASSERT_EQ(apply(block).retired->reason, "blocked");
  // The block is still on file here, so both grounds hold and the expiry is the one reported.
  EXPECT_EQ(at(retirement::kSupportWindowSeconds + 5).retired->reason, "expired");
  // The clock goes back before the build: still expired, with a full window shown.
  const auto back = evaluate(path(), kBuilt, kBuilt - 1000, nullptr);
  ASSERT_TRUE(back.retired);
  EXPECT_EQ(back.retired->reason, "expired");
  EXPECT_EQ(back.days_left, 365);
  EXPECT_FALSE(back.expiry_warning);
  // A manifest can lift the block, but not the expiry.
  const auto lift = manifest(3);
  // By the clock the version is within its window again and edition 3 has lifted the block, so
  // only the recorded expiry still retires it.
  EXPECT_EQ(apply(lift).retired->reason, "expired");
}

// One bad field discards the whole file. Most rows also carry a valid expiry for the running
// version, so retired shows whether the file was accepted; the clock is 10 seconds after the build
// and plays no part.
TEST_F(RetirementState, UnreadableStateFileIsTheDefaultState) {
  const std::string expired = "\"expired_version\":\"" + kRunning + "\"";
  struct Case {
    const char* name;
    std::string text;
    bool retired;
  };
  const Case cases[] = {
      {"well-formed", "{" + expired + "}", true},
      {"unknown key read normally", "{\"extra\":[1]," + expired + "}", true},
      {"last_seq twice", "{\"last_seq\":1,\"last_seq\":2," + expired + "}", false},
      {"blocked without seq", "{\"blocked\":{\"version\":\"x\",\"message\":\"m\"}," + expired + "}", false},
      {"negative last_seq", "{\"last_seq\":-1," + expired + "}", false},
      {"last_seq as text", "{\"last_seq\":\"1\"," + expired + "}", false},
      {"expired_version a number", "{\"expired_version\":1}", false},
      {"trailing garbage", "{" + expired + "}x", false},
      {"not JSON", "expired", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "s.json", c.text);
    EXPECT_EQ(evaluate(dir.str("s.json"), kBuilt, kBuilt + 10, nullptr).retired.has_value(), c.retired) << c.name;
  }
}

// The first step expects an empty slot, and the last leaves it empty again for other tests in the
// process.
TEST_F(RetirementState, SlotReportsOnlyRealChanges) {
  using retired::RetiredInfo;
  auto status_with = [](std::optional<RetiredInfo> info) {
    retirement::Status s;
    s.retired = std::move(info);
    return s;
  };
  // a and b differ only in message, a and expired only in reason; a difference in either one makes
  // a new value.
  const RetiredInfo a{"blocked", "A"}, b{"blocked", "B"}, expired{"expired", "A"};
  struct Step {
    std::optional<RetiredInfo> info;
    bool changed;
  };
  const Step steps[] = {{std::nullopt, false}, {a, true},       {a, false},           {b, true},
                        {expired, true},       {expired, false}, {std::nullopt, true}, {std::nullopt, false}};
  for (const auto& step : steps) {
    EXPECT_EQ(retirement::update_flag(status_with(step.info)).changed, step.changed);
    EXPECT_EQ(retired::info(), step.info);
  }
}

// Written in place, the file is empty for a moment at every write; a reader
// (or a crash) at that moment loses the block and last_seq.
TEST_F(RetirementState, ConcurrentReaderNeverSeesAPartialStateFile) {
  // The file has to exist before the reader starts, or a read of the missing file would be counted
  // as partial.
  ASSERT_TRUE(apply(manifest(1, "blocked", std::string("start"))).retired);
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = read_file(path());
      // A complete file ends in a brace, as it is written without a trailing newline.
      if (text.empty() || text.back() != '}') ++partial;
    }
  });
  for (std::uint64_t seq = 2; seq < 400; ++seq) {
    // Odd editions block and even ones lift, so each call changes the state and has to write. The
    // numbers rise because an older edition would be ignored.
    const auto next = seq % 2 ? manifest(seq, "blocked", "message " + std::to_string(seq)) : manifest(seq);
    (void)apply(next);
  }
  // Must be set before the join, as the reader loops until it sees it.
  done = true;
  reader.join();
  EXPECT_EQ(partial, 0);
  // No temporary file may be left beside the state file after the last write.
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

TEST(RetirementStatePath, LiesInTheVaultFolderOfTheBaseFolder) {
  TempDir base;
  // The override points the base folder at a temporary one, so the expected path does not depend
  // on the machine.
  test_support::ScopedEnv env("VELLUMARK_CONFIG_DIR", base.str());
  EXPECT_EQ(retirement::state_path(), base.str("VellumarkVault/update_state.json"));
}

}  // namespace
