/*
 * Stores a list of subject, predicate and object items as triples over one connection and reports
 * the outcome of each. An item with unusable fields, or whose entities cannot be ensured, is put
 * under "errors" and the loop goes on; a failed slot lookup or insert ends the whole call with an
 * error instead.
 */
#include "db/graph_triple_batch.hpp"

#include <cstdint>

#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/graph_detail.hpp"
#include "db/graph_entities.hpp"
#include "db/graph_triples.hpp"

namespace db {
namespace {

// A missing confidence, or one that is not a number, such as the string "0.5", counts as 1.0.
double item_confidence(const common::Json& item) {
  auto it = item.find("confidence");
  return graph_detail::clamp_confidence(it != item.end() && it->is_number() ? it->get<double>() : 1.0);
}

}  // namespace

DbResult<common::Json> batch_add_relationships(const std::string& db_path,
                                               const std::vector<common::Json>& items) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // Read once before the loop, so predicates first introduced by this batch are not in the list.
  TRY_ASSIGN(std::vector<std::string> predicates,
             fetch_distinct(conn, "SELECT DISTINCT predicate FROM knowledge_graph"));

  std::int64_t created = 0;
  common::Json errors = common::Json::array();
  common::Json relationships = common::Json::array();
  for (const auto& item : items) {
    // Filled in as the checks pass, so an item without an object is reported with its subject and
    // predicate.
    common::Json entry = common::Json::object();
    // Moves the entry away, so the caller has to continue with the next item straight after.
    auto fail = [&](const char* message) {
      entry["error"] = message;
      errors.push_back(std::move(entry));
    };
    auto subject = graph_detail::non_blank_string(item, "subject");
    if (!subject) {
      // With no subject to identify the item by, the whole input is echoed.
      entry["relationship"] = item;
      fail("Missing or empty subject");
      continue;
    }
    entry["subject"] = *subject;
    auto raw_predicate = graph_detail::non_blank_string(item, "predicate");
    if (!raw_predicate) {
      fail("Missing or empty predicate");
      continue;
    }
    auto normalized = normalize_predicate(*raw_predicate);
    if (!normalized) {
      fail(("Invalid predicate: " + normalized.error().reader_text()).c_str());
      continue;
    }
    // The resulting form, not the caller's spelling, goes into the id, the row and the report.
    const std::string predicate = canonicalize_value(*normalized, predicates);
    entry["predicate"] = predicate;
    auto object = graph_detail::non_blank_string(item, "object");
    if (!object) {
      fail("Missing or empty object");
      continue;
    }
    entry["object"] = *object;
    const double confidence = item_confidence(item);

    // Both ends are ensured before the triple that refers to them is written.
    if (auto r = ensure_entity_stub(conn, *subject); !r) {
      fail(("Failed to ensure subject entity: " + r.error().reader_text()).c_str());
      continue;
    }
    if (auto r = ensure_entity_stub(conn, *object); !r) {
      fail(("Failed to ensure object entity: " + r.error().reader_text()).c_str());
      continue;
    }

    TRY_ASSIGN(graph_detail::TripleSlot slot,
               graph_detail::resolve_triple_slot(conn, graph_detail::triple_id(*subject, predicate, *object),
                                                 *subject, predicate, *object));
    // A triple already stored keeps its confidence; the new value is dropped. With one new item,
    // one duplicate and one lacking a subject, "created" is 1, "relationships" has two entries and
    // "errors" one.
    if (!slot.exists) {
      if (auto r = conn.execute(
              "INSERT INTO knowledge_graph (triple_id, subject_id, predicate, object_id, "
              "confidence_score) VALUES (?, ?, ?, ?, ?)",
              slot.triple_id, *subject, predicate, *object, confidence);
          !r)
        return common::Err(query_error(r.error()));
      ++created;
    }
    entry["status"] = slot.exists ? "skipped_duplicate" : "created";
    relationships.push_back(std::move(entry));
  }

  common::Json result = common::Json::object();
  result["created"] = created;
  result["errors"] = std::move(errors);
  result["relationships"] = std::move(relationships);
  return result;
}

}  // namespace db
