// Searches while what they keep in memory is far behind the database: no
// search loads the vectors or the postings whole on its own thread, none
// waits for the background worker that does, and every answer meanwhile is
// the one a caught-up search gives on the same rows. The worker's own
// failure paths: the database replaced or removed while it works, and a
// stop in the middle of a load.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "db/connection_pool.hpp"
#include "db/search_catch_up.hpp"
#include "db/search_file_names.hpp"
#include "db/search_newest_rows.hpp"
#include "db/search_row_cache.hpp"
#include "db/search_text_index.hpp"
#include "db/vault_reset.hpp"
#include "db/vector_index.hpp"
#include "db/vocabulary_index.hpp"
#include "db/crypto.hpp"
#include "db_test_util.hpp"
#include "search_test_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using db::SearchMode;
using search_test::fixed;
using search_test::Index;
using search_test::kDim;
using search_test::mode;
using search_test::random_unit;
using search_test::search_ok;
using search_test::Vec;

// More rows than the load reads between two looks at a stop.
constexpr int kRows = 1200;


// While held, lets the worker past `pass` looks at a stop and holds it at
// the next one.
class WorkerGate {
 public:
  WorkerGate() {
    db::set_catch_up_checkpoint_for_tests([this] {
      std::unique_lock lock(mu_);
      if (!held_) return;
      if (passed_ < pass_) {
        ++passed_;
        return;
      }
      ++reached_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !held_; });
    });
  }
  ~WorkerGate() {
    release();
    db::set_catch_up_checkpoint_for_tests(nullptr);
  }
  WorkerGate(const WorkerGate&) = delete;
  WorkerGate& operator=(const WorkerGate&) = delete;

  void hold(int pass = 0) {
    std::lock_guard lock(mu_);
    held_ = true;
    pass_ = pass;
    passed_ = 0;
    reached_ = 0;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Whether the worker came to the gate within the limit.
  bool reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return reached_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int pass_ = 0, passed_ = 0, reached_ = 0;
};

std::string dump(const db::SearchHits& hits) { return search_test::records(hits).dump(1); }

bool catch_up_thread_runs() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "ra-catch-up") return true;
  }
  return false;
}

class SearchCatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_all();
    add_rows(0, kRows);
    loads_at_start_ = db::vector_index_stats().full_loads;
  }

  // Full loads of the vectors since the test began (the counts are the
  // process's).
  std::uint64_t loads() const { return db::vector_index_stats().full_loads - loads_at_start_; }
  void TearDown() override { clear_all(); }

  static void clear_all() {
    db::clear_vector_index_cache();
    db::clear_search_text_index();
    db::clear_search_row_cache();
    db::clear_vocabulary_index();
    db::clear_newest_rows();
    db::clear_file_names();
  }

  // Rows of a few common words, each near one of four topics.
  void add_rows(int from, int count) {
    static const char* words[] = {"harbour", "ledger", "tide", "budget", "meeting", "lantern"};
    index_.exec("BEGIN");
    for (int r = from; r < from + count; ++r) {
      Vec v = random_unit(rng_);
      const auto topic = static_cast<std::size_t>(r % 4);
      for (std::size_t k = 0; k < kDim; ++k) v[k] = 0.4f * v[k] + (k == topic ? 0.9f : 0.0f);
      const std::string text = std::string(words[r % 6]) + " " + words[(r / 6) % 6] + " note " + std::to_string(r);
      index_.add({"c" + std::to_string(r), text, (r % 3 ? "notes/" : "docs/") + std::to_string(r % 40) + ".md",
                  "2024-01-01 00:00:00", v});
    }
    index_.exec("COMMIT");
  }

  struct Query {
    const char* what;
    std::string text;
    db::SearchFilters filters;
    Vec vector;
  };
  std::vector<Query> queries() {
    Vec near = random_unit(rng_);
    for (std::size_t k = 0; k < kDim; ++k) near[k] = 0.3f * near[k] + (k == 1 ? 0.95f : 0.0f);
    db::SearchFilters in_docs = mode(SearchMode::Hybrid);
    in_docs.source_file = "docs/";
    return {{"keyword", "harbour budget", mode(SearchMode::Keyword), near},
            {"semantic", "anything", mode(SearchMode::Semantic), near},
            {"hybrid", "ledger tide", mode(SearchMode::Hybrid), near},
            {"hybrid, a word no row holds", "lighthouse", mode(SearchMode::Hybrid), near},
            {"hybrid with a source filter", "meeting lantern", in_docs, near}};
  }

  std::vector<std::string> answers(const std::vector<Query>& qs) {
    std::vector<std::string> out;
    for (const Query& q : qs) out.push_back(dump(search_ok(index_.db_path(), q.text, q.filters, fixed(q.vector))));
    return out;
  }

  Index index_;
  std::mt19937 rng_{7};
  std::uint64_t loads_at_start_ = 0;
};

// Before, a search that found the vectors a quarter behind loaded them
// whole on its own thread.
TEST_F(SearchCatchUp, FarBehindSearchReadsOnlyTheChangedRowsAndNeverLoadsOnItsThread) {
  const std::vector<Query> qs = queries();
  answers(qs);
  db::wait_for_search_catch_up();
  const db::VectorIndexStats loaded = db::vector_index_stats();
  ASSERT_GE(loaded.background_loads, 1u);

  WorkerGate gate;
  gate.hold();  // the worker follows nothing meanwhile
  add_rows(kRows, kRows);  // every row again as many: far more than a quarter
  db::VectorIndexStats mine;
  std::vector<std::string> behind;
  std::thread searcher([&] {
    behind = answers(qs);
    mine = db::vector_index_stats_of_this_thread();
  });
  searcher.join();
  EXPECT_EQ(mine.full_loads, 0u);
  EXPECT_EQ(mine.followed_rows, static_cast<std::uint64_t>(kRows));
  gate.release();
  db::wait_for_search_catch_up();
  EXPECT_EQ(db::vector_index_stats().full_loads, loaded.full_loads);
  EXPECT_EQ(behind, answers(qs));
}

// The answers from the database while nothing is kept, and from what is
// kept plus the rows changed since while it is far behind, are those of a
// caught-up search, for every kind of query.
TEST_F(SearchCatchUp, AnswersWhileBehindAreThoseOfACaughtUpSearch) {
  const std::vector<Query> qs = queries();
  WorkerGate gate;
  gate.hold();
  const std::vector<std::string> cold = answers(qs);
  ASSERT_TRUE(gate.reached());
  gate.release();
  db::wait_for_search_catch_up();
  const std::vector<std::string> caught_up = answers(qs);
  db::wait_for_search_catch_up();
  for (std::size_t i = 0; i < qs.size(); ++i) EXPECT_EQ(cold[i], caught_up[i]) << qs[i].what << ", nothing kept";

  // A little behind (followed by the search), then far behind: more rows
  // than are worth following in the postings.
  gate.hold();
  add_rows(kRows, 300);
  index_.exec("DELETE FROM embeddings WHERE rowid % 7 = 0");
  const std::vector<std::string> behind = answers(qs);
  add_rows(kRows + 300, 1300);
  const std::vector<std::string> far_behind = answers(qs);
  gate.release();
  db::wait_for_search_catch_up();
  const std::vector<std::string> then_caught_up = answers(qs);
  for (std::size_t i = 0; i < qs.size(); ++i)
    EXPECT_EQ(far_behind[i], then_caught_up[i]) << qs[i].what << ", far behind";
  // The rows of the middle state, caught up from scratch.
  clear_all();
  index_.exec("DELETE FROM embeddings WHERE rowid > " + std::to_string(kRows + 300));
  (void)answers(qs);
  db::wait_for_search_catch_up();
  const std::vector<std::string> middle_caught_up = answers(qs);
  for (std::size_t i = 0; i < qs.size(); ++i)
    EXPECT_EQ(behind[i], middle_caught_up[i]) << qs[i].what << ", a little behind";
  EXPECT_GE(db::search_text_index_stats().followed_by_worker + db::search_text_index_stats().loads, 2u);
}

// Before, concurrent searches waited on the cache's lock while one of them
// loaded every vector.
TEST_F(SearchCatchUp, ConcurrentSearchesDoNotWaitForTheLoad) {
  const std::vector<Query> qs = queries();
  WorkerGate gate;
  gate.hold(1);
  (void)answers({qs[1]});
  ASSERT_TRUE(gate.reached());  // the worker holds its load open
  std::vector<std::future<std::vector<std::string>>> searches;
  for (int s = 0; s < 4; ++s) searches.push_back(std::async(std::launch::async, [&] { return answers(qs); }));
  std::vector<std::vector<std::string>> got;
  for (auto& search : searches) {
    ASSERT_EQ(search.wait_for(60s), std::future_status::ready) << "a search waited for the held load";
    got.push_back(search.get());
  }
  EXPECT_EQ(loads(), 0u);
  gate.release();
  db::wait_for_search_catch_up();
  EXPECT_EQ(loads(), 1u);
  const std::vector<std::string> caught_up = answers(qs);
  for (const auto& one : got) EXPECT_EQ(one, caught_up);
}

// Before, a phrase search that found the kept newest-first order far
// behind sorted every row again on its own thread.
TEST_F(SearchCatchUp, KeptOrderFarBehindIsLoadedOffTheSearchThread) {
  auto newest = [&] {
    index_.exec("BEGIN");
    auto key = db::read_embeddings_change_key(index_.conn(), index_.db_path());
    EXPECT_TRUE(key.has_value());
    std::optional<std::vector<std::string>> ids;
    if (key)
      if (auto hits = db::newest_rows_like(index_.conn(), *key, index_.db_path(), "%harbour%", 10, 100000)) {
        ids.emplace();
        for (const auto& hit : *hits) ids->push_back(hit.chunk_id);
      }
    const std::vector<std::string> table = index_.rows(
        "SELECT chunk_id FROM embeddings WHERE LOWER(content) LIKE '%harbour%' ORDER BY created_at DESC LIMIT 10");
    index_.exec("COMMIT");
    if (ids) {
      EXPECT_EQ(*ids, table);
    }
    return ids.has_value();
  };
  (void)newest();
  db::wait_for_search_catch_up();
  ASSERT_TRUE(newest());  // kept

  WorkerGate gate;
  gate.hold();
  add_rows(kRows, 1500);  // more than are worth following
  EXPECT_FALSE(newest());  // the table answers; the order is not sorted here
  gate.release();
  db::wait_for_search_catch_up();
  EXPECT_TRUE(newest());
}

// The vocabulary (the terms parts of words are looked up in) is loaded by
// the worker too: read whole on the search's thread, it was read again for
// almost every search while files were being indexed, each search waiting
// for the one before. Meanwhile the table answers.
TEST_F(SearchCatchUp, VocabularyNotKeptOrFarBehindIsLoadedOffTheSearchThread) {
  auto holding = [&] {
    index_.exec("BEGIN");
    auto key = db::read_embeddings_change_key(index_.conn(), index_.db_path());
    EXPECT_TRUE(key.has_value());
    std::optional<std::vector<std::string>> terms;
    if (key) terms = db::kept_terms_holding(index_.conn(), *key, index_.db_path(), "arbou", 10);
    index_.exec("COMMIT");
    return terms;
  };
  (void)holding();
  db::wait_for_search_catch_up();
  db::clear_vocabulary_index();
  EXPECT_FALSE(holding()) << "loaded on the search's thread";
  EXPECT_EQ(db::kept_vocabulary_bytes(), 0u);
  db::wait_for_search_catch_up();
  const auto kept = holding();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<std::string>{"harbour"});

  WorkerGate gate;
  gate.hold();
  add_rows(kRows, 3000);  // more than are worth following
  EXPECT_FALSE(holding());
  gate.release();
  db::wait_for_search_catch_up();
  EXPECT_EQ(holding(), kept);
}

// Holds the first thread that comes to a follow's test hook (set with
// `set`) until released; every other thread passes.
class FollowGate {
 public:
  using SetHook = void (*)(std::function<void()>);
  explicit FollowGate(SetHook set = db::set_vocabulary_follow_hook_for_tests) : set_(set) {
    set_([this] {
      std::unique_lock lock(mu_);
      if (!holder_) {
        holder_ = std::this_thread::get_id();
        cv_.notify_all();
      }
      if (*holder_ != std::this_thread::get_id()) return;
      cv_.wait(lock, [this] { return released_; });
    });
  }
  ~FollowGate() {
    release();
    set_(nullptr);
  }
  FollowGate(const FollowGate&) = delete;
  FollowGate& operator=(const FollowGate&) = delete;

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return holder_.has_value(); });
  }

 private:
  SetHook set_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::thread::id> holder_;
  bool released_ = false;
};

// What `read(conn, key)` answers at the database's newest state, read on a
// connection of the calling thread's own; none when there is no key.
template <class Read>
auto at_newest_state(const std::string& db_path, Read read)
    -> decltype(read(std::declval<db::Connection&>(), std::declval<const db::EmbeddingsChangeKey&>())) {
  decltype(read(std::declval<db::Connection&>(), std::declval<const db::EmbeddingsChangeKey&>())) out;
  auto conn = db::connect(db_path);
  if (!conn) return out;
  db_test::exec(*conn, "BEGIN");
  if (auto key = db::read_embeddings_change_key(*conn, db_path)) out = read(*conn, *key);
  db_test::exec(*conn, "COMMIT");
  return out;
}

// The kept terms holding `piece` at the database's newest state.
std::optional<std::vector<std::string>> terms_holding_now(const std::string& db_path, std::string_view piece) {
  return at_newest_state(db_path, [&](db::Connection& conn, const db::EmbeddingsChangeKey& key) {
    return db::kept_terms_holding(conn, key, db_path, piece, 50);
  });
}

// What a vocabulary loaded whole at the newest state answers.
std::optional<std::vector<std::string>> terms_holding_loaded(const std::string& db_path, std::string_view piece) {
  db::clear_vocabulary_index();
  (void)terms_holding_now(db_path, piece);
  db::wait_for_search_catch_up();
  return terms_holding_now(db_path, piece);
}

// A vocabulary a few rows behind is followed with no lock held while the
// rows are read: before, the follow held the vocabulary's lock through up
// to 2,048 row reads, and every other search of terms waited for it.
TEST_F(SearchCatchUp, ASearchIsNotHeldByAnotherThreadsFollowOfTheVocabulary) {
  const std::string path = index_.db_path();
  ASSERT_TRUE(terms_holding_loaded(path, "130"));
  db::stop_search_catch_up();  // no follow of the worker's own meanwhile
  add_rows(kRows, 200);         // 1300 to 1309 are new terms

  std::optional<std::vector<std::string>> held_answer, free_answer;
  {
    FollowGate gate;
    auto held = std::async(std::launch::async, [&] { return terms_holding_now(path, "130"); });
    ASSERT_TRUE(gate.reached());
    auto free = std::async(std::launch::async, [&] { return terms_holding_now(path, "130"); });
    const bool answered = free.wait_for(10s) == std::future_status::ready;
    gate.release();
    EXPECT_TRUE(answered) << "waited for the other thread's follow";
    free_answer = free.get();
    held_answer = held.get();
  }
  const auto loaded = terms_holding_loaded(path, "130");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 12u);  // 130, 1130 and 1300 to 1309
  EXPECT_EQ(free_answer, loaded);
  EXPECT_EQ(held_answer, loaded);
}

// The kept full-text ranking of `terms` at the database's newest state.
std::optional<std::vector<std::int64_t>> kept_top_now(const std::string& db_path,
                                                      const std::vector<std::string>& terms) {
  return at_newest_state(db_path, [&](db::Connection& conn, const db::EmbeddingsChangeKey& key) {
    return db::kept_full_text_top(conn, key, db_path, terms, 100);
  });
}

// Two follows of the same rows at once (a search's and the worker's, which
// follows between searches): the one that comes second finds what is kept
// already at its state and answers from it. Before, it asked the index,
// which on common words takes ten times as long: most of the slowest
// searches while files were being indexed were these.
TEST_F(SearchCatchUp, ASearchWhoseFollowAnotherCompletedFirstAnswersFromWhatIsKept) {
  const std::string path = index_.db_path();
  const std::vector<std::string> words = {"harbour", "budget"};
  (void)kept_top_now(path, words);
  db::wait_for_search_catch_up();
  ASSERT_TRUE(kept_top_now(path, words));
  db::stop_search_catch_up();  // the two follows are the searches' own
  add_rows(kRows, 60);

  std::optional<std::vector<std::int64_t>> second, first;
  {
    FollowGate gate(db::set_search_text_follow_hook_for_tests);
    auto held = std::async(std::launch::async, [&] { return kept_top_now(path, words); });
    ASSERT_TRUE(gate.reached());
    first = kept_top_now(path, words);
    gate.release();
    second = held.get();
  }
  ASSERT_TRUE(first);
  EXPECT_TRUE(second) << "asked the index";
  EXPECT_EQ(second, first);
  db::clear_search_text_index();
  (void)kept_top_now(path, words);
  db::wait_for_search_catch_up();
  EXPECT_EQ(kept_top_now(path, words), first) << "not the ranking a fresh load gives";
}

// While searches come, a commit has the worker follow it at once, so that
// the next search finds the rows followed rather than following them on its
// own thread: the searches that followed a whole batch themselves were most
// of the slowest left while files were being indexed. No commit starts the
// worker when no search came.
TEST_F(SearchCatchUp, ACommitWhileSearchesComeIsFollowedAtOnce) {
  const std::vector<Query> qs = queries();
  db::stop_search_catch_up();
  add_rows(kRows, 20);
  EXPECT_FALSE(catch_up_thread_runs()) << "a commit started the worker with no search made";

  struct SlowTicks {
    SlowTicks() { db::set_catch_up_follow_interval_for_tests(std::chrono::hours(1)); }
    ~SlowTicks() { db::set_catch_up_follow_interval_for_tests(std::chrono::milliseconds(25)); }
  } slow_ticks;
  (void)answers(qs);  // the worker loads what the searches keep, and follows
  db::wait_for_search_catch_up();
  const std::uint64_t follows = db::vector_index_stats().background_follows;
  add_rows(kRows + 20, 50);
  bool followed = false;
  for (int tries = 0; tries < 500 && !followed; ++tries) {
    std::this_thread::sleep_for(10ms);
    followed = db::vector_index_stats().background_follows > follows;
  }
  EXPECT_TRUE(followed) << "the commit waited for the worker's next tick";
  db::wait_for_search_catch_up();
  for (const Query& q : qs)
    EXPECT_EQ(dump(search_ok(index_.db_path(), q.text, q.filters, fixed(q.vector))),
              dump(search_ok(index_.db_path(), q.text, q.filters, fixed(q.vector), db::SearchPath::Reference)))
        << q.what;
  db::stop_search_catch_up();
}

// The worker stopped in the middle of a follow keeps what was kept, true at
// its own state: the next search follows on from there with no load.
TEST_F(SearchCatchUp, StopDuringAVocabularyFollowKeepsWhatWasKept) {
  const std::string path = index_.db_path();
  db::note_search_made();  // the worker follows between searches from now on
  ASSERT_TRUE(terms_holding_loaded(path, "130"));
  const std::size_t kept_bytes = db::kept_vocabulary_bytes();
  ASSERT_GT(kept_bytes, 0u);
  FollowGate gate;
  db::note_search_made();
  add_rows(kRows, 200);  // the worker's next follow takes them
  ASSERT_TRUE(gate.reached());
  auto stopping = std::async(std::launch::async, [] { db::stop_search_catch_up(); });
  std::this_thread::sleep_for(50ms);
  gate.release();
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(db::kept_vocabulary_bytes(), kept_bytes);

  db::set_catch_up_checkpoint_for_tests([] { ADD_FAILURE() << "the search left the follow to the worker"; });
  const auto followed = terms_holding_now(path, "130");
  db::set_catch_up_checkpoint_for_tests(nullptr);
  db::wait_for_search_catch_up();
  EXPECT_EQ(followed, terms_holding_loaded(path, "130"));
}

// A stop while the load runs ends it at its next row and keeps nothing of
// it; the worker's thread is joined and the next search starts it again.
TEST_F(SearchCatchUp, StopDuringALoadEndsItAndKeepsNothing) {
  const std::vector<Query> qs = queries();
  WorkerGate gate;
  gate.hold(1);  // past the look before it opens the database: inside the load
  (void)answers({qs[1]});
  ASSERT_TRUE(gate.reached());
  const db::CatchUpStats before = db::search_catch_up_stats();
  auto stopping = std::async(std::launch::async, [] { db::stop_search_catch_up(); });
  std::this_thread::sleep_for(50ms);
  gate.release();
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(db::search_catch_up_stats().stopped, before.stopped + 1);
  EXPECT_EQ(loads(), 0u);
  EXPECT_FALSE(catch_up_thread_runs());

  const std::vector<std::string> after_stop = answers(qs);
  db::wait_for_search_catch_up();
  EXPECT_EQ(loads(), 1u);
  EXPECT_EQ(after_stop, answers(qs));
  // Once the searches stop, the thread does too.
  bool ended = false;
  for (int tries = 0; tries < 200 && !ended; ++tries) {
    std::this_thread::sleep_for(50ms);
    ended = !catch_up_thread_runs();
  }
  EXPECT_TRUE(ended);
}

// The vault reset (every chunk wiped) and other rows written while the
// worker loads the old ones: what it loaded is of an older state and never
// answers for the new one.
TEST_F(SearchCatchUp, VaultResetDuringALoadIsAnsweredFromTheNewRows) {
  const std::vector<Query> qs = queries();
  WorkerGate gate;
  gate.hold(1);  // inside the load
  (void)answers({qs[1]});
  ASSERT_TRUE(gate.reached());

  ASSERT_TRUE(db::clear_all_vault_data(index_.db_path()).ok());
  index_.exec("BEGIN");
  for (int r = 0; r < 50; ++r)
    index_.add({"other" + std::to_string(r), "harbour ledger tide other " + std::to_string(r), std::nullopt,
                "2024-01-01 00:00:00", random_unit(rng_)});
  index_.exec("COMMIT");
  gate.release();
  db::wait_for_search_catch_up();

  for (int round = 0; round < 2; ++round) {  // while the old load is kept, and once caught up
    for (const Query& q : qs) {
      const db::SearchHits hits = search_ok(index_.db_path(), q.text, q.filters, fixed(q.vector));
      const db::SearchHits reference =
          search_ok(index_.db_path(), q.text, q.filters, fixed(q.vector), db::SearchPath::Reference);
      EXPECT_EQ(dump(hits), dump(reference)) << q.what;
      for (const auto& hit : hits) EXPECT_EQ(hit.chunk_id.rfind("other", 0), 0u) << q.what << ": " << hit.chunk_id;
    }
    db::wait_for_search_catch_up();
  }
}

// A database removed after a search asked for its load is not made anew by
// the worker.
TEST_F(SearchCatchUp, DatabaseRemovedBeforeTheWorkerOpensItIsNotMadeAgain) {
  WorkerGate gate;
  gate.hold();
  (void)answers({queries()[2]});
  ASSERT_TRUE(gate.reached());  // the look before it opens the database
  db::drop_pooled_connections(index_.db_path());
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(index_.db_path() + suffix);
  gate.release();
  db::wait_for_search_catch_up();
  EXPECT_FALSE(std::filesystem::exists(index_.db_path()));
  EXPECT_EQ(loads(), 0u);
}

}  // namespace
