/*
 * Answers agent requests to search, read, write, delete and merge graph entities, turning each
 * storage result into a reply plus a log record. Control runs the same way in each handler:
 * arguments are checked first, one storage call follows, its error branch logs and returns early,
 * and the success branch builds its text before the JSON is handed to the reply. The profile
 * entity gets special care: search passes the agent's read permission to storage, the single read
 * refuses before lookup, and the batch write filters it out element by element. Handlers that
 * write announce the change only after storage has reported success, and delete and merge also
 * look at the returned status word. The table filled at the end is what makes the handlers
 * reachable by tool name.
 */
#include "mcp_tools/entity_tools.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/text.hpp"
#include "common/time_format.hpp"
#include "db/graph_entities.hpp"
#include "db/graph_entity_batch.hpp"
#include "db/graph_merge.hpp"
#include "db/graph_queries.hpp"
#include "db/profile_entity.hpp"
#include "db/reserved_entity.hpp"
#include "mcp_server/agent_events.hpp"
#include "mcp_server/replies.hpp"
#include "mcp_tools/tool_support.hpp"
#include "mcp_tools/tool_groups.hpp"

namespace mcp_tools {
namespace {

using common::Json;
using mcp_tools::error_response;


// Every write here changes what the Entities and Graph views show.
const std::vector<std::string> kEntityAreas = {"entities", "graph"};

}  // namespace

// Also yields "{}" when the entity itself is not a JSON object, so callers need not check the
// shape first. A metadata value that is present goes to the dump whatever its type, so it need not
// be an object.
std::string format_metadata_text(const Json& entity) {
  if (!entity.is_object()) return "{}";
  auto found = entity.find("metadata");
  if (found == entity.end()) return "{}";
  return mcp_tools::dump_indented(*found);
}

// Shared by search, get and upsert so that an entity reads the same in each reply. It only reads
// the entity, so callers run it before they move that entity into the structured part of the
// reply.
std::string format_entity_text(const Json& entity) {
  return fmt::format("Entity ID: {}\nType: {}\nDisplay Name: {}\nMetadata:\n{}",
                     mcp_tools::string_or(entity, "entity_id", "unknown"),
                     mcp_tools::string_or(entity, "entity_type", "unknown"),
                     mcp_tools::string_or(entity, "display_name", "unknown"), format_metadata_text(entity));
}

// Returns one page of matches twice over: as text blocks for reading and as a structured page
// carrying total, offset and limit so the agent can ask for the next one.
Json tool_search_entities(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                          Json arguments, Json request_id) {
  auto name = mcp_tools::required_text_arg(arguments, "name");
  if (!name) return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'name' parameter");
  const std::uint64_t limit = mcp_tools::page_size_arg(arguments, "limit");
  // An absent offset starts at the first match.
  const std::uint64_t offset = mcp_tools::count_arg(arguments, "offset").value_or(0);

  // The last argument is true when this agent may not read the profile, so the permission is
  // applied inside the search and not by dropping rows afterwards, which would leave the page and
  // its total out of step.
  auto page = db::search_entities(mcp_tools::tool_db_path(state), *name, limit, offset,
                                  !mcp_tools::agent_may_read_profile(state, agent_id));
  // Built before the result is examined because the failure log and the success log both use these
  // strings.
  const std::string log_args = fmt::format("name='{}', limit={}, offset={}", *name, limit, offset);
  const std::string log_message = fmt::format("Agent searched entities for '{}'", *name);
  if (!page) {
    emit_mcp_log(state, agent_id, client_ip, "search_entities", log_args, log_message, error_response(page.error()));
    return mcp_server::mcp_text_error(request_id, "Entity search failed: " + mcp_tools::agent_text(page.error()));
  }
  // These names refer into `page` and copy nothing; `entities` is moved out in the final return,
  // so whatever needs it, such as the count and the text blocks, has to come earlier.
  auto& [entities, total] = *page;
  const std::uint64_t returned = entities.size();
  emit_mcp_log(state, agent_id, client_ip, "search_entities", log_args, log_message,
               fmt::format("Returned: {} of {} entities", returned, total));

  std::string text;
  if (returned == 0) {
    text = fmt::format("No entities found matching name '{}'.", *name);
  } else {
    // Each entity becomes one block, and the join puts the "---" rule between blocks only, so a
    // single match has none. With 25 matches, offset 20 and limit 10, the heading reads "5 shown
    // of 25".
    std::vector<std::string> blocks;
    blocks.reserve(entities.size());
    for (const auto& entity : entities) blocks.push_back(format_entity_text(entity));
    text = fmt::format("Entities matching '{}' ({} shown of {}):\n\n{}", *name, returned, total,
                       fmt::join(blocks, "\n\n---\n\n"));
  }
  // The footer is added to the empty reply as well, since it is computed from the counts and not
  // from the blocks.
  text += mcp_tools::paging_footer(offset, returned, total);
  return mcp_server::mcp_structured_success(request_id, std::move(text),
                                mcp_tools::paged_result("entities", std::move(entities), total, offset, limit));
}

// Has three non-error-code outcomes: a refusal for the profile, an answer with `found` false, and
// the entity with `found` true. The agent can therefore branch on `found` without parsing the
// text.
Json tool_get_entity(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                     Json arguments, Json request_id) {
  auto entity_id = mcp_tools::required_text_arg(arguments, "entity_id");
  if (!entity_id) return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'entity_id' parameter");

  const std::string log_args = fmt::format("entity_id='{}'", *entity_id);
  const std::string log_message = fmt::format("Agent fetched entity '{}'", *entity_id);
  // The id is trimmed for this comparison so that surrounding spaces cannot make the profile id
  // look like another one. The check stands before the lookup, so a refused agent's call never
  // reads the entity.
  if (common::trim(*entity_id) == db::kProfileEntityId && !mcp_tools::agent_may_read_profile(state, agent_id)) {
    const std::string refusal = fmt::format(
        "Entity '{}' is the user's profile: it is shown only to agents granted the 'profile' scope (ask the user "
        "to grant it in the Agents page).",
        db::kProfileEntityId);
    emit_mcp_log(state, agent_id, client_ip, "get_entity", log_args, log_message, "Refused: no 'profile' scope");
    return mcp_server::mcp_text_error(request_id, refusal);
  }
  auto found = db::get_entity(mcp_tools::tool_db_path(state), *entity_id);
  // The result is nested: the outer level says whether the lookup worked, the inner one whether an
  // entity exists. This tests the outer level; the inner test follows once the outer has passed.
  if (!found) {
    emit_mcp_log(state, agent_id, client_ip, "get_entity", log_args, log_message, error_response(found.error()));
    return mcp_server::mcp_text_error(request_id, "Entity lookup failed: " + mcp_tools::agent_text(found.error()));
  }
  if (!*found) {
    emit_mcp_log(state, agent_id, client_ip, "get_entity", log_args, log_message, "Returned: 0 entities");
    // An unknown id is an answer, not a failure: agents probe ids freely.
    Json result = Json::object();
    result["entity_id"] = *entity_id;
    result["found"] = false;
    return mcp_server::mcp_structured_success(request_id, fmt::format("No entity found with id '{}'.", *entity_id),
                                  std::move(result));
  }
  emit_mcp_log(state, agent_id, client_ip, "get_entity", log_args, log_message,
               fmt::format("Returned: entity '{}'", *entity_id));
  // The two stars unwrap the result and then the optional inside it, which the checks above have
  // shown to be filled. The move empties `found`, so nothing after this may read it.
  Json entity = std::move(**found);
  entity["found"] = true;
  // Made as its own statement because the next line moves both `text` and `entity`; formatting
  // inside that call could read an entity already moved from.
  std::string text = format_entity_text(entity);
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(entity));
}

// Writes one entity and replies with the record storage hands back, not with the arguments, so the
// agent sees what storage reports as stored.
Json tool_upsert_entity(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                        Json arguments, Json request_id) {
  auto entity_id = mcp_tools::required_text_arg(arguments, "entity_id");
  auto entity_type = mcp_tools::required_text_arg(arguments, "entity_type");
  auto display_name = mcp_tools::required_text_arg(arguments, "display_name");
  if (!entity_id || !entity_type || !display_name)
    return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'entity_id', 'entity_type', or 'display_name'");
  // Checked after presence and before any write; the refusal text names the problem and no storage
  // call or log record follows.
  if (auto refusal = mcp_tools::control_character(arguments, {"entity_id", "entity_type", "display_name"}))
    return mcp_tools::invalid_argument(request_id, *refusal);

  // A pointer into `arguments`, null when the key is absent. The value is copied below so the
  // stamps go into the copy and leave the request as it was.
  const Json* given_metadata = mcp_tools::arg(arguments, "metadata");
  Json metadata = given_metadata ? *given_metadata : Json::object();
  // Object metadata records who wrote it and when; the agent's own source wins.
  if (metadata.is_object()) {
    // Sent {"source": "cv"}, the entity keeps "cv"; sent {} or nothing, it gets "mcp_agent". The
    // `updated_at` line has no such test, so a time sent by the agent is overwritten. Metadata
    // that is not an object skips both stamps and goes to storage as given.
    if (!metadata.contains("source")) metadata["source"] = "mcp_agent";
    metadata["updated_at"] = common::local_offset_now();
  }

  auto stored = db::upsert_entity(mcp_tools::tool_db_path(state), *entity_id, *entity_type, *display_name,
                                  std::move(metadata));
  const std::string log_args =
      fmt::format("entity_id='{}', entity_type='{}', display_name='{}'", *entity_id, *entity_type, *display_name);
  const std::string log_message = fmt::format("Agent upserted entity '{}'", *entity_id);
  if (!stored) {
    emit_mcp_log(state, agent_id, client_ip, "upsert_entity", log_args, log_message, error_response(stored.error()));
    return mcp_server::mcp_text_error(request_id, "Failed to upsert entity: " + mcp_tools::agent_text(stored.error()));
  }
  emit_mcp_log(state, agent_id, client_ip, "upsert_entity", log_args, log_message,
               fmt::format("Success: upserted entity '{}'", *entity_id));
  // Reached only past the error return, so views are told to refresh only when storage has
  // accepted the write.
  emit_vault_changed(state, kEntityAreas, "upsert_entity",
                     fmt::format("Agent upserted {} '{}'", *entity_type, *display_name));
  // The text has to be composed while `*stored` is still whole, since the reply then takes it by
  // move.
  std::string text = "Entity upserted successfully.\n\n" + format_entity_text(*stored);
  return mcp_server::mcp_structured_success(request_id, std::move(text), std::move(*stored));
}

// Splits the batch into elements passed to storage and elements refused here, then joins both sets
// of errors into one reply. One bad element does not stop the others from being passed on.
Json tool_batch_upsert_entities(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                                Json arguments, Json request_id) {
  const Json* elements = mcp_tools::arg(arguments, "entities");
  // The order of these tests matters: the pointer must be non-null before it is used. An empty
  // array is rejected like a missing one.
  if (!elements || !elements->is_array() || elements->empty())
    return mcp_server::jsonrpc_error(request_id, -32602, "Missing or empty 'entities' array");
  // Counts what the agent sent, before filtering, and is the number used in the log and the
  // announcement. With 3 sent and 1 refused they say 3, while the reply's errors show the refusal.
  const std::size_t sent = elements->size();

  // The profile entity is written only by the profile sync path; a batch must
  // not be a way around the refusal the single upsert gives. Storage trims
  // ids, so the trimmed id is what would be written.
  std::vector<Json> writable;
  writable.reserve(sent);
  // Each entry holds `entity_id` and `error`, enough for the agent to match a refusal to the
  // element it sent.
  Json refused = Json::array();
  for (const auto& element : *elements) {
    // Runs before the reserved-id check, so an element failing both is listed once, with this
    // error. The id falls back to an empty string when the element has no text id.
    if (auto bad = mcp_tools::control_character(element, {"entity_id", "entity_type", "display_name"})) {
      Json entry = Json::object();
      entry["entity_id"] = mcp_tools::string_or(element, "entity_id", "");
      entry["error"] = *bad;
      refused.push_back(std::move(entry));
      continue;
    }
    // An element whose id is missing or not text is not judged here; it goes on to the storage
    // call with the rest.
    const Json* id = mcp_tools::arg(element, "entity_id");
    if (id && id->is_string()) {
      // A view into the element's own string, valid because `arguments` lives for the whole call.
      // It is copied into a std::string where it enters the refusal entry.
      const std::string_view trimmed = common::trim(id->get_ref<const std::string&>());
      // The call returns a result whose error state means "reserved", hence the negation: the
      // branch is taken when the write is not allowed.
      if (auto refusal = db::refuse_reserved_entity_write(trimmed); !refusal) {
        Json entry = Json::object();
        entry["entity_id"] = std::string(trimmed);
        entry["error"] = mcp_tools::agent_text(refusal.error());
        refused.push_back(std::move(entry));
        continue;
      }
    }
    writable.push_back(element);
  }

  // Called even when every element was refused and `writable` is empty, so the reply's shape still
  // comes from storage.
  auto result = db::batch_upsert_entities(mcp_tools::tool_db_path(state), writable);
  const std::string log_args = fmt::format("entities_count={}", sent);
  const std::string log_message = fmt::format("Agent batch upserted {} entities", sent);
  if (!result) {
    emit_mcp_log(state, agent_id, client_ip, "batch_upsert_entities", log_args, log_message,
                 error_response(result.error()));
    return mcp_server::mcp_text_error(request_id, "Failed to batch upsert entities: " + mcp_tools::agent_text(result.error()));
  }
  Json outcome = std::move(*result);
  // Refusals made here come first, followed by the errors storage reported. With 1 refused element
  // and 2 storage errors, `errors` ends with 3 entries. When nothing was refused, the storage
  // outcome is left as it is.
  if (!refused.empty()) {
    Json errors = std::move(refused);
    if (outcome.contains("errors") && outcome["errors"].is_array())
      for (auto& error : outcome["errors"]) errors.push_back(std::move(error));
    outcome["errors"] = std::move(errors);
  }
  // Logged after the merge so that the error count includes the refusals. A count absent from the
  // outcome is logged through the zero fallback.
  emit_mcp_log(state, agent_id, client_ip, "batch_upsert_entities", log_args, log_message,
               fmt::format("Success: {} created, {} updated, {} errors",
                           mcp_tools::int64_or_zero(mcp_tools::arg(outcome, "created")),
                           mcp_tools::int64_or_zero(mcp_tools::arg(outcome, "updated")),
                           mcp_tools::array_field_size(outcome, "errors")));
  emit_vault_changed(state, kEntityAreas, "batch_upsert_entities",
                     fmt::format("Agent batch upserted {} entities", sent));
  return mcp_server::mcp_json_success(request_id, outcome);
}

// Deletes an entity or, with `dry_run`, reports what a deletion would take with it. The reply is
// chosen by the status word in the outcome and not by the flag, so text and effect agree.
Json tool_delete_entity(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                        Json arguments, Json request_id) {
  auto entity_id = mcp_tools::required_text_arg(arguments, "entity_id");
  if (!entity_id) return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'entity_id' parameter");
  const bool dry_run = mcp_tools::flag_arg(arguments, "dry_run");

  // The flag goes into the storage call itself, so preview and deletion share one path and one
  // outcome format.
  auto result = db::delete_entity_impl(mcp_tools::tool_db_path(state), *entity_id, dry_run);
  const std::string log_args = fmt::format("entity_id='{}', dry_run={}", *entity_id, dry_run);
  const std::string log_message = dry_run ? fmt::format("Agent previewed deleting entity '{}'", *entity_id)
                                           : fmt::format("Agent deleted entity '{}'", *entity_id);
  if (!result) {
    emit_mcp_log(state, agent_id, client_ip, "delete_entity", log_args, log_message, error_response(result.error()));
    return mcp_server::mcp_text_error(request_id,
                          fmt::format("Failed to delete entity '{}': {}", *entity_id, mcp_tools::agent_text(result.error())));
  }
  const Json& outcome = *result;
  // The fallbacks keep the texts below printable when the outcome lacks a field; a missing display
  // name falls back to the id the agent sent.
  const std::string status = mcp_tools::string_or(outcome, "status", "unknown");
  const std::string type = mcp_tools::string_or(outcome, "entity_type", "unknown");
  const std::string name = mcp_tools::string_or(outcome, "display_name", *entity_id);
  const std::int64_t relationships = mcp_tools::int64_or_zero(mcp_tools::arg(outcome, "relationships_removed"));
  const std::int64_t embeddings = mcp_tools::int64_or_zero(mcp_tools::arg(outcome, "embeddings_removed"));

  std::string text;
  // "deleted" and "would_delete" are the two successes. Any other word, including the "unknown"
  // fallback, gets the not-found text and is returned as a tool error further down.
  if (status == "deleted") {
    text = fmt::format(
        "Deleted entity '{}' (type: {}, display name: '{}') and cascade-removed {} relationship(s) and {} "
        "embedding(s).",
        *entity_id, type, name, relationships, embeddings);
  } else if (status == "would_delete") {
    text = fmt::format(
        "Dry run: deleting entity '{}' (type: {}, display name: '{}') would cascade-remove {} relationship(s) and "
        "{} embedding(s) (search chunks). Nothing was deleted.",
        *entity_id, type, name, relationships, embeddings);
  } else {
    text = fmt::format("Entity '{}' not found.", *entity_id);
  }
  emit_mcp_log(state, agent_id, client_ip, "delete_entity", log_args, log_message,
               fmt::format("Status: {} ({} {} relationships, {} embeddings)", status,
                           dry_run ? "would remove" : "removed", relationships, embeddings));
  // A preview changes nothing, so it is logged but not announced to the views.
  if (status == "deleted")
    emit_vault_changed(state, kEntityAreas, "delete_entity", fmt::format("Agent deleted entity '{}'", *entity_id));
  // Nothing deleted where a deletion was asked: the agent must not read it
  // as done.
  if (status != "deleted" && status != "would_delete") return mcp_server::mcp_tool_error(request_id, text, text);
  return mcp_server::mcp_structured_success(request_id, std::move(text), outcome);
}

// Folds the source entity into the target; the direction matters, because on success the source is
// the one reported as deleted.
Json tool_merge_entities(const mcp_server::McpState& state, const std::string& agent_id, const std::string& client_ip,
                         Json arguments, Json request_id) {
  auto source = mcp_tools::required_text_arg(arguments, "source_entity_id");
  auto target = mcp_tools::required_text_arg(arguments, "target_entity_id");
  if (!source || !target)
    return mcp_server::jsonrpc_error(request_id, -32602, "Missing 'source_entity_id' or 'target_entity_id' parameter");

  auto result = db::merge_entities(mcp_tools::tool_db_path(state), *source, *target);
  const std::string log_args = fmt::format("source='{}' target='{}'", *source, *target);
  const std::string log_message = fmt::format("Agent merged '{}' into '{}'", *source, *target);
  if (!result) {
    emit_mcp_log(state, agent_id, client_ip, "merge_entities", log_args, log_message, error_response(result.error()));
    return mcp_server::mcp_text_error(request_id, "Failed to merge entities: " + mcp_tools::agent_text(result.error()));
  }
  // Success of the storage call does not yet mean a merge happened: the status word decides, and
  // anything but "merged" takes the message storage supplied, or "Merge failed." if there is none.
  const Json& outcome = *result;
  const std::string status = mcp_tools::string_or(outcome, "status", "unknown");
  std::string text;
  if (status == "merged") {
    text = fmt::format("Merged entity '{}' into '{}', migrating {} relationship(s). Source entity deleted.", *source,
                       *target, mcp_tools::int64_or_zero(mcp_tools::arg(outcome, "relationships_migrated")));
  } else {
    text = mcp_tools::string_or(outcome, "message", "Merge failed.");
  }
  // Logged before the status splits the reply, so a merge that did not take place leaves a record
  // too.
  emit_mcp_log(state, agent_id, client_ip, "merge_entities", log_args, log_message, "Status: " + status);
  if (status == "merged")
    emit_vault_changed(state, kEntityAreas, "merge_entities",
                       fmt::format("Agent merged '{}' into '{}'", *source, *target));
  // A missing source or target merged nothing: the agent must see it failed.
  if (status != "merged") return mcp_server::mcp_text_error(request_id, text);
  return mcp_server::mcp_structured_success(request_id, std::move(text), outcome);
}

// The keys are the names agents call and match the names the handlers put in their log records, so
// rename both together. Assigning through the index replaces a handler already registered under
// the same name.
void add_entity_tools(Handlers& handlers) {
  handlers["search_entities"] = tool_search_entities;
  handlers["get_entity"] = tool_get_entity;
  handlers["upsert_entity"] = tool_upsert_entity;
  handlers["batch_upsert_entities"] = tool_batch_upsert_entities;
  handlers["delete_entity"] = tool_delete_entity;
  handlers["merge_entities"] = tool_merge_entities;
}

}  // namespace mcp_tools
