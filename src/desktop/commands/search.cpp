/*
 * Serves the window's read-only views: search, profile, entities, relationships and graph health.
 * Each command copies the database path out of the context, queries the database layer and shapes
 * the answer as JSON. Search does the most: it checks the query's length, runs the hybrid search,
 * then asks separately for a total. A failed search fails the command, but a failed count is only
 * logged.
 */
#include "desktop/commands/search.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/graph_health.hpp"
#include "db/graph_queries.hpp"
#include "db/search.hpp"
#include "db/search_count.hpp"
#include "db/search_hit.hpp"
#include "desktop/commands/frame.hpp"
#include "desktop/tool_caps.hpp"

namespace desktop::commands {

namespace {
// Shared by the entity list and the relationship page, so changing it moves both limits.
constexpr std::int64_t kViewLimit = 5000;
}

Reply search_memory(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  const std::string& query = args.text("query");
  // An oversized query is refused before any search runs, with the same "Search failed: " prefix
  // as a database error.
  if (auto fits = check_tool_text_cap("search_memory", "query", "search text", query); !fits)
    return common::Err("Search failed: " + fits.error());
  db::SearchFilters filters;
  filters.mode = db::SearchMode::Hybrid;
  filters.include_derived = true;
  auto hits = db::hybrid_search_with_filters(*db_path, query, filters);
  if (!hits) {
    const std::string text = hits.error().display();
    common::log_error("Search error: {}", text);
    return common::Err("Search failed: " + text);
  }
  common::Json list = common::Json::array();
  for (const auto& hit : *hits) list.push_back(db::search_hit_json(hit));
  // The list now holds one record although hits is still empty. That is why the totals below start
  // from hits->size() and not from list.size().
  if (list.empty())
    list.push_back({{"message", "No chunks found matching query"},
                    {"query", query},
                    {"search_type", "none"},
                    {"mode", filters.mode.text()}});
  // A count that cannot be had leaves the hits as they are: they still
  // answer the search, only without saying how many lie beyond them.
  db::SearchTotal total{hits->size(), false};
  // If counting fails, the starting value stands: 12 hits give found 12 and at_least false, the
  // same answer as an exact count of 12.
  if (auto counted = db::count_search_matches(*db_path, query, *hits))
    total = *counted;
  else
    common::log_error("Search count error: {}", counted.error().display());
  // The log gets the length of the query, not its text.
  common::log_info("Found {} results for a query of {} characters", list.size(), common::char_count(query));
  // Logged only when the search reached beyond the returned hits: 20 hits with found 57 reads "57
  // chunks in all", and found 20 with at_least true reads "more than 20".
  if (total.found > hits->size() || total.at_least)
    common::log_info("The search found {}{} chunks in all", total.at_least ? "more than " : "", total.found);
  return common::Json{{"hits", std::move(list)}, {"found", total.found}, {"at_least", total.at_least}};
}

Reply get_profile_summary(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  auto profiles = db::get_entity_by_type(*db_path, "User_Profile");
  if (!profiles) {
    const std::string text = profiles.error().display();
    common::log_error("Profile fetch error: {}", text);
    return common::Err("Profile fetch failed: " + text);
  }
  common::log_info("Retrieved {} profile entities", profiles->size());
  // Having no profile yet is a success with a null value, so the caller must tell null from an
  // error.
  if (profiles->empty()) return common::Json(nullptr);
  // If several profile entities exist, the first one returned by the query is shown.
  return profiles->front();
}

Reply get_entities(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return db_reply(db::list_all_entities(*db_path, kViewLimit));
}

Reply get_knowledge_graph_data(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  auto page = db::get_knowledge_graph_page(*db_path, std::nullopt, kViewLimit, 0);
  if (!page) return common::Err(page.error().display());
  return common::Json(std::move(page->first));
}

Reply get_graph_health(const Args&, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  return db_reply(db::get_graph_health(*db_path));
}

}  // namespace desktop::commands
