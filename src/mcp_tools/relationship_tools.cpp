/*
 * Turns agent calls about graph relationships into storage calls and the storage results into
 * JSON-RPC replies. A handler reads its arguments, calls one db function, writes its log entry on
 * either outcome, then builds the reply. The adding and deleting handlers also announce a change
 * in the graph area, but only after storage reports success. Query and browse share the line
 * formatting and the paging, and along with the health report they hold back the user's profile
 * from agents not allowed to read it. Nothing is kept between calls; add_relationship_tools puts
 * the handlers into the table under their tool names.
 */
#include "mcp_tools/relationship_tools.hpp"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <utility>

#include "common/text.hpp"
#include "db/graph_health.hpp"
#include "db/graph_queries.hpp"
#include "db/graph_suggestions.hpp"
#include "db/graph_triple_batch.hpp"
#include "db/graph_triples.hpp"
#include "db/profile_entity.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_support.hpp"
#include "mcp_tools/tool_groups.hpp"

namespace mcp_tools {
namespace {

using common::Json;
using mcp_tools::error_response;


// The area named in the change event by add, batch add and delete alike.
const std::vector<std::string> kGraphArea = {"graph"};

// Gives the score as a whole percentage, or "?" when the triple is no object or has no numeric
// score. The value isn't clamped here: a score of 1.5 would read 150%.
std::string confidence_text(const Json& triple) {
  if (!triple.is_object()) return "?";
  auto found = triple.find("confidence_score");
  if (found == triple.end() || !found->is_number()) return "?";
  // nearbyint under the default rounding mode sends an exact half to the even
  // neighbour (0.125 reads 12%).
  return fmt::format("{:.0f}%", std::nearbyint(found->get<double>() * 100.0));
}

}  // namespace

// Each part falls back on its own, so a triple with subject a, predicate knows, no object and a
// score of 0.5 still gives a full line: a ─── knows ───▶ ? (confidence: 50%).
std::string format_kg_triple_line(const Json& triple) {
  return fmt::format("{} \u2500\u2500\u2500 {} \u2500\u2500\u2500\u25B6 {} (confidence: {})",
                     mcp_tools::string_or(triple, "subject_id", "?"),
                     mcp_tools::string_or(triple, "predicate", "?"),
                     mcp_tools::string_or(triple, "object_id", "?"), confidence_text(triple));
}

std::string format_kg_triples_text(const std::vector<Json>& triples) {
  std::string text;
  for (const auto& triple : triples) {
    // The break goes in front of each line but the first, so the text has no trailing line feed
    // and an empty list gives an empty string. The test on the text works as a "first line" check
    // because a formatted line is never empty: the arrows are always there.
    if (!text.empty()) text += '\n';
    text += format_kg_triple_line(triple);
  }
  return text;
}

// Checks the three texts, stores the triple and answers with the link as storage returned it. The
// confidence may be absent, and it is handed on unjudged.
Json tool_add_relationship(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                           Json arguments, Json request_id) {
  // All three are read before the test, and one message covers whichever is missing.
  auto subject = mcp_tools::required_text_arg(arguments, "subject");
  auto predicate = mcp_tools::required_text_arg(arguments, "predicate");
  auto object = mcp_tools::required_text_arg(arguments, "object");
  if (!subject || !predicate || !object)
    return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'subject', 'predicate', or 'object'");
  // A missing end becomes an entity named after it.
  if (auto refusal = mcp_tools::control_character(arguments, {"subject", "predicate", "object"}))
    return mcp_tools::invalid_argument(request_id, *refusal);
  // Storage applies the default and the 0 to 1 bounds.
  const std::optional<double> confidence = mcp_tools::number_arg(arguments, "confidence");

  auto stored = db::add_relationship(mcp_tools::tool_db_path(state), *subject, *predicate, *object, confidence);
  // Built before the outcome is known, since the failure and the success entry both use them. They
  // quote the agent's own wording, not what storage made of it.
  const std::string log_args =
      fmt::format("subject='{}', predicate='{}', object='{}'", *subject, *predicate, *object);
  const std::string log_message = fmt::format("Agent added graph relationship {} \u2192 {}", *subject, *object);
  if (!stored) {
    emit_mcp_log(state, agent_id, client_ip, "add_relationship", log_args, log_message,
                 error_response(stored.error()));
    return mcp_server::mcp_text_error(request_id, "Failed to add relationship: " + mcp_tools::agent_text(stored.error()));
  }
  // Prefers the ids in the stored triple and falls back to the argument when a field is missing,
  // so the reply can differ from what was typed. This has to be put together before the stored
  // triple is moved into the reply.
  const std::string link = fmt::format("{} \u2192 {} \u2192 {}",
                                       mcp_tools::string_or(*stored, "subject_id", *subject),
                                       mcp_tools::string_or(*stored, "predicate", *predicate),
                                       mcp_tools::string_or(*stored, "object_id", *object));
  emit_mcp_log(state, agent_id, client_ip, "add_relationship", log_args, log_message, "Success: " + link);
  emit_vault_changed(state, kGraphArea, "add_relationship",
                     fmt::format("Agent linked {} \u2192 {}", *subject, *object));
  return mcp_server::mcp_structured_success(request_id, "Relationship added successfully.\n" + link, std::move(*stored));
}

// Hands the whole array to storage in one call and returns the result as it is. Elements aren't
// checked here; those that fail come back in the result's errors list rather than as a failed
// call.
Json tool_batch_add_relationships(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                  Json arguments, Json request_id) {
  const Json* elements = mcp_tools::arg(arguments, "relationships");
  // The null test must come first, as the later ones dereference the pointer. An empty array is
  // refused like a missing one, so storage is never called with nothing to add.
  if (!elements || !elements->is_array() || elements->empty())
    return mcp_server::jsonrpc_error(request_id, -32602, "Missing or empty 'relationships' array");
  const std::vector<Json> items(elements->begin(), elements->end());

  auto result = db::batch_add_relationships(mcp_tools::tool_db_path(state), items);
  const std::string log_args = fmt::format("relationships_count={}", items.size());
  // The count is of elements submitted, not of triples created; the change event below uses the
  // same number.
  const std::string log_message = fmt::format("Agent batch added {} relationships", items.size());
  if (!result) {
    emit_mcp_log(state, agent_id, client_ip, "batch_add_relationships", log_args, log_message,
                 error_response(result.error()));
    return mcp_server::mcp_text_error(request_id, "Failed to batch add relationships: " + mcp_tools::agent_text(result.error()));
  }
  // A partial batch still counts as a success. If five elements give created 3 and two errors,
  // this logs "Success: 3 created, 2 errors" while the message beside it says 5.
  emit_mcp_log(state, agent_id, client_ip, "batch_add_relationships", log_args, log_message,
               fmt::format("Success: {} created, {} errors",
                           mcp_tools::int64_or_zero(mcp_tools::arg(*result, "created")),
                           mcp_tools::array_field_size(*result, "errors")));
  emit_vault_changed(state, kGraphArea, "batch_add_relationships",
                     fmt::format("Agent batch added {} relationships", items.size()));
  return mcp_server::mcp_json_success(request_id, *result);
}

// Deletes by id or by the full subject, predicate and object. Storage can succeed without having
// deleted anything, so the status in its result decides the reply.
Json tool_delete_relationship(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                              Json arguments, Json request_id) {
  // Empty texts count as given here: storage answers them with its own refusal.
  auto triple_id = mcp_tools::text_arg(arguments, "triple_id");
  auto subject = mcp_tools::text_arg(arguments, "subject");
  auto predicate = mcp_tools::text_arg(arguments, "predicate");
  auto object = mcp_tools::text_arg(arguments, "object");
  // An id alone is enough, whatever else is given; without one, all three texts are needed.
  // Subject and predicate without object are refused, while an id plus a subject passes and both
  // reach storage.
  if (!triple_id && !(subject && predicate && object))
    return mcp_server::jsonrpc_error(request_id, -32602,
                         "Must provide either 'triple_id' OR all of 'subject', 'predicate', 'object'");

  // The id goes last, after the three texts. All four have the same type, so a swapped pair would
  // still compile.
  auto result = db::delete_relationship(mcp_tools::tool_db_path(state), subject, predicate, object, triple_id);
  const std::string log_args =
      fmt::format("triple_id={} subject={} predicate={} object={}", common::debug_optional(triple_id),
                  common::debug_optional(subject), common::debug_optional(predicate), common::debug_optional(object));
  const std::string log_message = "Agent deleted a knowledge graph relationship";
  if (!result) {
    emit_mcp_log(state, agent_id, client_ip, "delete_relationship", log_args, log_message,
                 error_response(result.error()));
    return mcp_server::mcp_text_error(request_id, "Failed to delete relationship: " + mcp_tools::agent_text(result.error()));
  }
  const Json& outcome = *result;
  // A result without a status reads as "unknown" and is then treated like any other status but
  // "deleted": as not found.
  const std::string status = mcp_tools::string_or(outcome, "status", "unknown");
  std::string text;
  if (status == "deleted") {
    // The wording follows what storage reports, not which arguments the agent chose: an id in the
    // result names the triple, otherwise its three parts do.
    if (const Json* id = mcp_tools::arg(outcome, "triple_id"); id && id->is_string())
      text = fmt::format("Deleted relationship triple '{}'.", id->get<std::string>());
    else
      text = fmt::format("Deleted relationship: {} \u2192 {} \u2192 {}", mcp_tools::string_or(outcome, "subject", "?"),
                         mcp_tools::string_or(outcome, "predicate", "?"),
                         mcp_tools::string_or(outcome, "object", "?"));
  } else {
    text = "Relationship not found.";
  }
  emit_mcp_log(state, agent_id, client_ip, "delete_relationship", log_args, log_message, "Status: " + status);
  // Leaves after the log entry but before the change event, so a call that removed nothing is
  // logged and answered as a tool error without announcing a change.
  if (status != "deleted") return mcp_server::mcp_tool_error(request_id, text, text);
  emit_vault_changed(state, kGraphArea, "delete_relationship", "Agent deleted a relationship triple");
  return mcp_server::mcp_structured_success(request_id, std::move(text), outcome);
}

// Looks up triples by exact and by partial texts, one page at a time. No filter is required: a
// call without any goes to storage with all six fields unset.
Json tool_query_knowledge_graph(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                Json arguments, Json request_id) {
  db::KnowledgeGraphQuery filter;
  // The plain and the _contains arguments fill separate fields, so both may be set for the same
  // part of a triple.
  filter.subject = mcp_tools::text_arg(arguments, "subject");
  filter.predicate = mcp_tools::text_arg(arguments, "predicate");
  filter.object = mcp_tools::text_arg(arguments, "object");
  filter.subject_contains = mcp_tools::text_arg(arguments, "subject_contains");
  filter.predicate_contains = mcp_tools::text_arg(arguments, "predicate_contains");
  filter.object_contains = mcp_tools::text_arg(arguments, "object_contains");
  const std::uint64_t limit = mcp_tools::page_size_arg(arguments, "limit");
  const std::uint64_t offset = mcp_tools::count_arg(arguments, "offset").value_or(0);

  // The profile's triples are the user's own facts, of the profile tier.
  auto page = db::query_knowledge_graph_filtered(mcp_tools::tool_db_path(state), filter, limit, offset,
                                                 !mcp_tools::agent_may_read_profile(state, agent_id));
  // Covers the filter only; the page size and offset aren't in this log entry.
  const std::string log_args = filter.debug_string();
  const std::string log_message = "Agent queried Knowledge Graph with filters";
  if (!page) {
    emit_mcp_log(state, agent_id, client_ip, "query_knowledge_graph", log_args, log_message,
                 error_response(page.error()));
    return mcp_server::mcp_text_error(request_id, "Knowledge graph query failed: " + mcp_tools::agent_text(page.error()));
  }
  // Bound by reference, so moving the triples further down empties the page itself instead of
  // copying the list.
  auto& [triples, total] = *page;
  // Taken before the triples are moved away; the log, the text and the footer all rely on this
  // number.
  const std::uint64_t returned = triples.size();
  emit_mcp_log(state, agent_id, client_ip, "query_knowledge_graph", log_args, log_message,
               fmt::format("Returned: {} of {} relationship linkages", returned, total));
  // The lines must be rendered while the triples are still here, because the reply's payload takes
  // them over below.
  std::string text = returned == 0 ? std::string("No matching relationship paths found in graph.")
                                   : "Knowledge Graph Matches:\n" + format_kg_triples_text(triples);
  text += mcp_tools::paging_footer(offset, returned, total);
  return mcp_server::mcp_structured_success(request_id, std::move(text),
                                mcp_tools::paged_result("triples", std::move(triples), total, offset, limit));
}

// Pages through the graph without a filter. Paging, profile rule and payload are those of the
// query tool; the text differs in also stating how many triples are shown out of the total.
Json tool_browse_knowledge_graph(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                 Json arguments, Json request_id) {
  const std::uint64_t limit = mcp_tools::page_size_arg(arguments, "limit");
  const std::uint64_t offset = mcp_tools::count_arg(arguments, "offset").value_or(0);

  auto page = db::get_knowledge_graph_page(mcp_tools::tool_db_path(state), std::nullopt, limit, offset,
                                           !mcp_tools::agent_may_read_profile(state, agent_id));
  const std::string log_args = fmt::format("limit={}, offset={}", limit, offset);
  const std::string log_message = "Agent browsed knowledge graph";
  if (!page) {
    emit_mcp_log(state, agent_id, client_ip, "browse_knowledge_graph", log_args, log_message,
                 error_response(page.error()));
    return mcp_server::mcp_text_error(request_id, "Failed to browse knowledge graph: " + mcp_tools::agent_text(page.error()));
  }
  // A reference again: count and text come first, the move into the payload last.
  auto& [triples, total] = *page;
  const std::uint64_t returned = triples.size();
  emit_mcp_log(state, agent_id, client_ip, "browse_knowledge_graph", log_args, log_message,
               fmt::format("Returned: {} of {} relationship triples", returned, total));
  std::string text =
      returned == 0 ? std::string("Knowledge graph is empty \u2014 no relationship triples found.")
                    : fmt::format("Knowledge graph triples ({} shown of {}):\n\n{}", returned, total,
                                  format_kg_triples_text(triples));
  text += mcp_tools::paging_footer(offset, returned, total);
  return mcp_server::mcp_structured_success(request_id, std::move(text),
                                mcp_tools::paged_result("triples", std::move(triples), total, offset, limit));
}

namespace {

// The report without the user's profile entity, for an agent not granted
// the profile: its display name is the user's own.
void leave_out_profile(Json& report) {
  // Matches on the entity id, as the display name is the user's own and can't be relied on to
  // recognise the entry.
  const auto is_profile = [](const Json& entry) {
    return mcp_tools::string_or(entry, "entity_id", "") == db::kProfileEntityId;
  };
  // Removes the profile from one list and rewrites the matching count, so three orphans with the
  // profile among them become two in both places. A report without that list keeps its count
  // untouched.
  const auto filter = [&](const char* list_key, const char* count_key) {
    // Checked before indexing, since operator[] on a mutable object would add the missing key to
    // the report.
    if (!report.contains(list_key) || !report[list_key].is_array()) return;
    Json& list = report[list_key];
    // erase returns the position after the removed entry, so the iterator steps forward only when
    // an entry is kept. Stepping after an erase too would skip an entry.
    for (auto it = list.begin(); it != list.end();) it = is_profile(*it) ? list.erase(it) : it + 1;
    report[count_key] = list.size();
  };
  filter("orphan_entities", "orphan_entity_count");
  filter("thin_metadata_entities", "thin_metadata_count");
  // Clusters need a pass of their own, as the profile sits one level deeper, among a cluster's
  // entities.
  if (report.contains("possible_duplicate_clusters") && report["possible_duplicate_clusters"].is_array()) {
    Json& clusters = report["possible_duplicate_clusters"];
    for (auto it = clusters.begin(); it != clusters.end();) {
      if (it->contains("entities") && (*it)["entities"].is_array()) {
        Json& members = (*it)["entities"];
        for (auto m = members.begin(); m != members.end();) m = is_profile(*m) ? members.erase(m) : m + 1;
        // A duplicate needs at least two members. A cluster of the profile and one other entity is
        // dropped whole, while one of the profile and two others stays with two.
        if (members.size() < 2) {
          it = clusters.erase(it);
          // The iterator already stands on the next cluster, so the increment below must be
          // skipped.
          continue;
        }
      }
      ++it;
    }
    // Set after the loop, when dropped clusters are gone.
    report["possible_duplicate_cluster_count"] = clusters.size();
  }
}

}  // namespace

// Reports figures on the state of the graph as text, with the whole report as payload. It takes no
// arguments, which is why the log entries carry empty ones.
Json tool_get_graph_health(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                           Json /*arguments*/, Json request_id) {
  // Decided once and used twice: storage gets the flag, and the finished report is filtered by it
  // as well.
  const bool without_profile = !mcp_tools::agent_may_read_profile(state, agent_id);
  auto report = db::get_graph_health(mcp_tools::tool_db_path(state), without_profile);
  const std::string log_message = "Agent requested knowledge-graph health report";
  if (!report) {
    emit_mcp_log(state, agent_id, client_ip, "get_graph_health", "", log_message, error_response(report.error()));
    return mcp_server::mcp_text_error(request_id, "Failed to get graph health: " + mcp_tools::agent_text(report.error()));
  }
  // Has to run before any count is read. The log, the text and the payload then all show the
  // filtered figures.
  if (without_profile) leave_out_profile(*report);
  // Reads from the live report, so every use must come before the report is moved into the reply.
  // An absent figure becomes 0.
  auto count = [&](const char* key) { return mcp_tools::int64_or_zero(mcp_tools::arg(*report, key)); };
  const auto entities = count("total_entities");
  const auto excluding_stubs = count("total_entities_excluding_stubs");
  const auto orphans = count("orphan_entity_count");
  const auto duplicates = count("possible_duplicate_cluster_count");
  const auto variance = count("predicate_variance_count");
  const auto thin = count("thin_metadata_count");
  emit_mcp_log(state, agent_id, client_ip, "get_graph_health", "", log_message,
               fmt::format("Returned: entities={} (excluding_stubs={}) orphans={} dup_clusters={} "
                           "predicate_variance={} thin_metadata={}",
                           entities, excluding_stubs, orphans, duplicates, variance, thin));
  std::string text = fmt::format(
      "Knowledge Graph Health\n"
      "Total entities (including Data_Source file stubs): {}\n"
      "Total entities excluding file stubs: {}\n"
      "Total relationships: {}\n"
      "Orphan entities (no relationships): {}\n"
      "Possible duplicate entity clusters: {}\n"
      "Predicate spelling variance clusters: {}\n"
      "Entities with thin/empty metadata: {}\n"
      "\n"
      "Duplicate clusters can be reviewed and resolved with merge_entities. Orphans and thin-metadata entities "
      "are candidates for add_relationship / upsert_entity follow-up, not necessarily errors.",
      entities, excluding_stubs, count("total_relationships"), orphans, duplicates, variance, thin);
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(*report));
}

// Asks storage for entity candidates in one named file and returns its result unchanged. Unlike
// the adding tools it sends no change event.
Json tool_suggest_entities(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                           Json arguments, Json request_id) {
  auto filename = mcp_tools::required_text_arg(arguments, "filename");
  if (!filename) return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'filename' parameter");
  const std::optional<double> min_confidence = mcp_tools::number_arg(arguments, "min_confidence");
  // Absent and empty are kept apart: without an array this stays unset, while an array holding no
  // strings gives a list that is set but empty.
  std::optional<std::vector<std::string>> types;
  if (const Json* wanted = mcp_tools::arg(arguments, "types"); wanted && wanted->is_array()) {
    types.emplace();
    // Entries that aren't strings are skipped without an error, so ["person", 7] asks for person
    // alone.
    for (const auto& type : *wanted)
      if (type.is_string()) types->push_back(type.get<std::string>());
  }

  auto result = db::suggest_entities(mcp_tools::tool_db_path(state), *filename, min_confidence, types);
  const std::string log_args = fmt::format("filename='{}'", *filename);
  const std::string log_message = fmt::format("Agent requested entity suggestions for '{}'", *filename);
  if (!result) {
    emit_mcp_log(state, agent_id, client_ip, "suggest_entities", log_args, log_message,
                 error_response(result.error()));
    return mcp_server::mcp_text_error(request_id, "Failed to suggest entities: " + mcp_tools::agent_text(result.error()));
  }
  const std::size_t found = mcp_tools::array_field_size(*result, "candidates");
  // Finding no candidates is a success with its own wording, not an error.
  emit_mcp_log(state, agent_id, client_ip, "suggest_entities", log_args, log_message,
               found > 0 ? fmt::format("Success: Found {} entity candidates in '{}'", found, *filename)
                         : fmt::format("Success: No entity candidates found in '{}'", *filename));
  return mcp_server::mcp_json_success(request_id, *result);
}

// Fills the caller's table; an entry already there under one of these names is replaced. The keys
// are the same names the handlers write to the agent log, so change both together.
void add_relationship_tools(Handlers& handlers) {
  handlers["add_relationship"] = tool_add_relationship;
  handlers["batch_add_relationships"] = tool_batch_add_relationships;
  handlers["delete_relationship"] = tool_delete_relationship;
  handlers["query_knowledge_graph"] = tool_query_knowledge_graph;
  handlers["browse_knowledge_graph"] = tool_browse_knowledge_graph;
  handlers["get_graph_health"] = tool_get_graph_health;
  handlers["suggest_entities"] = tool_suggest_entities;
}

}  // namespace mcp_tools
