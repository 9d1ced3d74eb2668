#include "desktop/commands/search.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "db/graph_health.hpp"
#include "db/graph_queries.hpp"
#include "db/search.hpp"
#include "db/search_hit.hpp"
#include "desktop/commands/frame.hpp"
#include "desktop/tool_caps.hpp"

namespace desktop::commands {

namespace {
constexpr std::int64_t kViewLimit = 5000;
}

Reply search_memory(const Args& args, const CallEnv& env) {
  auto db_path = context_db_path(env);
  if (!db_path) return common::Err(std::move(db_path).error());
  const std::string& query = args.text("query");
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
  common::Json out = common::Json::array();
  for (const auto& hit : *hits) out.push_back(db::search_hit_json(hit));
  if (out.empty())
    out.push_back({{"message", "No chunks found matching query"},
                   {"query", query},
                   {"search_type", "none"},
                   {"mode", filters.mode.text()}});
  common::log_info("Found {} results for a query of {} characters", out.size(), common::char_count(query));
  return out;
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
  if (profiles->empty()) return common::Json(nullptr);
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
