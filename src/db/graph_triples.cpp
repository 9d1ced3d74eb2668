/*
 * Adds and deletes relationship rows of `knowledge_graph`. An add trims both ends, brings the
 * predicate to normal form and matches it against the stored predicates, makes sure the entities
 * at both ends exist, and only then picks the id and writes the row. The id is built from the
 * three parts, so different relationships can ask for the same one; the slot lookup settles that
 * before the insert. No transaction is opened here: every step of an add uses one connection, and
 * a caller that needs them to hold together passes a connection with its own transaction.
 */
#include "db/graph_triples.hpp"

#include <openssl/evp.h>

#include <cmath>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "db/crypto.hpp"
#include "db/graph_detail.hpp"
#include "db/graph_entities.hpp"

namespace db {

namespace graph_detail {

// Spaces become "_" in the ids only, as a normalised predicate has none: ("Ann Lee", "KNOWS",
// "Bob") gives "Ann_Lee_KNOWS_Bob". The subject "Ann_Lee" gives the same text, so an id cannot be
// split back into its parts and does not prove which relationship it names.
std::string triple_id(std::string_view subject, std::string_view predicate, std::string_view object) {
  std::string id;
  id.reserve(subject.size() + predicate.size() + object.size() + 2);
  for (char c : subject) id += c == ' ' ? '_' : c;
  id += '_';
  id += predicate;
  id += '_';
  for (char c : object) id += c == ' ' ? '_' : c;
  return id;
}

namespace {

// 16 hex digits of the SHA-256 of subject NUL predicate NUL object.
std::string triple_digest(std::string_view subject, std::string_view predicate,
                          std::string_view object) {
  // The NUL bytes keep the borders of the parts in the hash: without them ("a", "BC", "d") and
  // ("aB", "C", "d") would both hash "aBCd".
  std::string input;
  input.append(subject).push_back('\0');
  input.append(predicate).push_back('\0');
  input.append(object);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
  // The first 8 of the 32 digest bytes, which keeps the suffix short.
  return common::hex_encode(digest, 8);
}

// What occupies `id`: none, this very triple, or another relationship.
enum class Occupant { None, Same, Other };

// Compares the three stored columns with the wanted ones, since the id alone does not tell whose
// row it is. A column that yields no text compares unequal, so such a row counts as Other and is
// not overwritten.
DbResult<Occupant> occupant(Connection& conn, const std::string& id, std::string_view subject,
                            std::string_view predicate, std::string_view object) {
  auto stmt = conn.prepare_cached("SELECT subject_id, predicate, object_id FROM knowledge_graph WHERE triple_id = ?");
  if (!stmt) return common::Err(query_error(stmt.error()));
  if (auto b = stmt->bind(1, id); !b) return common::Err(query_error(b.error()));
  auto row = stmt->step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return Occupant::None;
  const bool same = stmt->as_text(0) == std::optional<std::string>(subject) &&
                    stmt->as_text(1) == std::optional<std::string>(predicate) &&
                    stmt->as_text(2) == std::optional<std::string>(object);
  return same ? Occupant::Same : Occupant::Other;
}

}  // namespace

// Tries the plain id first and falls back to one with a digest suffix. If "Ann Lee" KNOWS "Bob"
// holds "Ann_Lee_KNOWS_Bob", then "Ann_Lee" KNOWS "Bob" finds Other there and gets
// "Ann_Lee_KNOWS_Bob~" plus 16 hex digits. The digest depends only on the three parts, so adding
// the second one again leads to the same suffixed id and finds Same. The flag in the slot tells
// whether the triple is already stored there.
DbResult<TripleSlot> resolve_triple_slot(Connection& conn, const std::string& base,
                                         std::string_view subject, std::string_view predicate,
                                         std::string_view object) {
  TRY_ASSIGN(Occupant at_base, occupant(conn, base, subject, predicate, object));
  if (at_base != Occupant::Other) return TripleSlot{base, at_base == Occupant::Same};
  std::string alternative = base + "~" + triple_digest(subject, predicate, object);
  TRY_ASSIGN(Occupant at_alternative, occupant(conn, alternative, subject, predicate, object));
  // There is no third candidate: a foreign row under the suffixed id too is an error, as using the
  // slot would replace that row.
  if (at_alternative == Occupant::Other)
    return common::Err(DbError::query("relationship id '" + alternative +
                                      "' is already used by a different relationship"));
  return TripleSlot{std::move(alternative), at_alternative == Occupant::Same};
}

}  // namespace graph_detail

common::Json parse_kg_row(const Statement& row) {
  common::Json triple = common::Json::object();
  if (auto id = row.text(0)) triple["triple_id"] = *id;
  if (auto subject = row.text(1)) triple["subject_id"] = *subject;
  if (auto predicate = row.text(2)) triple["predicate"] = *predicate;
  if (auto object = row.text(3)) triple["object_id"] = *object;
  // JSON has no form for infinity or NaN, so such a score is written as null; the key is still
  // there, unlike for a column that cannot be read.
  if (auto confidence = row.real(4))
    triple["confidence_score"] = std::isfinite(*confidence) ? common::Json(*confidence) : common::Json(nullptr);
  return triple;
}

// " works at " becomes "WORKS_AT". Applying it to its own result changes nothing, which lets
// add_relationship normalise before it calls add_relationship_on, which normalises again.
DbResult<std::string> normalize_predicate(std::string_view predicate) {
  std::string upper = common::to_upper(common::trim(predicate));
  // Only the ASCII space is replaced; a tab inside the text stays and is refused by the character
  // check below.
  for (char& c : upper)
    if (c == ' ') c = '_';
  if (upper.empty() || upper.size() > 64)
    return common::Err(DbError::query("predicate must be 1\u201364 characters"));
  // Works on bytes, so a letter outside ASCII fails here on its first byte.
  for (char c : upper)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return common::Err(
          DbError::query("predicate must contain only letters, digits, and underscores"));
  return upper;
}

DbResult<common::Json> add_relationship(const std::string& db_path, std::string_view subject_id,
                                        std::string_view predicate, std::string_view object_id,
                                        std::optional<double> confidence) {
  const std::string subject(common::trim(subject_id));
  const std::string object(common::trim(object_id));
  if (subject.empty() || object.empty())
    return common::Err(DbError::query("subject and object entity IDs are required"));
  TRY_ASSIGN(std::string normalized, normalize_predicate(predicate));
  const double score = graph_detail::clamp_confidence(confidence.value_or(1.0));

  // Opened after the input checks, so a bad argument is refused without touching the database.
  TRY_ASSIGN(Connection conn, connect(db_path));
  return add_relationship_on(conn, subject, normalized, object, score);
}

DbResult<common::Json> add_relationship_on(Connection& conn, std::string_view subject_id,
                                           std::string_view predicate, std::string_view object_id,
                                           std::optional<double> confidence) {
  const std::string subject(common::trim(subject_id));
  const std::string object(common::trim(object_id));
  if (subject.empty() || object.empty())
    return common::Err(DbError::query("subject and object entity IDs are required"));
  TRY_ASSIGN(std::string normalized, normalize_predicate(predicate));
  const double score = graph_detail::clamp_confidence(confidence.value_or(1.0));
  // Read before the insert, so the new predicate is matched only against those already stored.
  TRY_ASSIGN(std::vector<std::string> predicates,
             fetch_distinct(conn, "SELECT DISTINCT predicate FROM knowledge_graph"));
  // From here on `canonical` is the predicate: the id, the slot lookup, the insert and the answer
  // must use the same spelling, or the lookup would miss the stored triple.
  const std::string canonical = canonicalize_value(normalized, predicates);
  if (auto r = graph_detail::ensure_profile_entity(conn); !r)
    return common::Err(query_error(r.error()));
  // Both ends must exist before the row that links them. Outside a transaction these stubs stay
  // even when a later step fails.
  TRY(ensure_entity_stub(conn, subject));
  TRY(ensure_entity_stub(conn, object));

  TRY_ASSIGN(graph_detail::TripleSlot slot,
             graph_detail::resolve_triple_slot(conn, graph_detail::triple_id(subject, canonical, object),
                                               subject, canonical, object));
  // The slot is free or holds this very triple, so a clash on the id replaces the same
  // relationship with its new confidence, not another one.
  if (auto r = conn.execute(
          "INSERT OR REPLACE INTO knowledge_graph (triple_id, subject_id, predicate, object_id, "
          "confidence_score) VALUES (?, ?, ?, ?, ?)",
          slot.triple_id, subject, canonical, object, score);
      !r)
    return common::Err(query_error(r.error()));

  common::Json triple = common::Json::object();
  triple["triple_id"] = slot.triple_id;
  triple["subject_id"] = subject;
  triple["predicate"] = canonical;
  triple["object_id"] = object;
  triple["confidence_score"] = score;
  return triple;
}

DbResult<common::Json> delete_relationship(const std::string& db_path,
                                           const std::optional<std::string>& subject,
                                           const std::optional<std::string>& predicate,
                                           const std::optional<std::string>& object,
                                           const std::optional<std::string>& triple_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  common::Json result = common::Json::object();
  // A triple_id that is given but blank is an error; it does not fall back to the three parts.
  if (triple_id) {
    const std::string id(common::trim(*triple_id));
    if (id.empty()) return common::Err(DbError::query("triple_id cannot be empty"));
    auto deleted = conn.execute("DELETE FROM knowledge_graph WHERE triple_id = ?", id);
    if (!deleted) return common::Err(query_error(deleted.error()));
    result["status"] = *deleted > 0 ? "deleted" : "not_found";
    result["triple_id"] = id;
    if (*deleted > 0)
      result["deleted_count"] = *deleted;
    else
      result["message"] = "No relationship found with that triple_id";
    return result;
  }
  if (!subject) return common::Err(DbError::query("subject is required when triple_id is not provided"));
  if (!predicate)
    return common::Err(DbError::query("predicate is required when triple_id is not provided"));
  if (!object) return common::Err(DbError::query("object is required when triple_id is not provided"));
  const std::string s(common::trim(*subject));
  const std::string o(common::trim(*object));
  if (s.empty() || o.empty()) return common::Err(DbError::query("subject and object cannot be empty"));
  TRY_ASSIGN(std::string p, normalize_predicate(*predicate));
  // May remove more than one row, as the same three parts can be stored under different ids;
  // `deleted_count` gives the number.
  auto deleted = conn.execute(
      "DELETE FROM knowledge_graph WHERE subject_id = ? AND predicate = ? AND object_id = ?", s, p, o);
  if (!deleted) return common::Err(query_error(deleted.error()));
  result["status"] = *deleted > 0 ? "deleted" : "not_found";
  result["subject"] = s;
  result["predicate"] = p;
  result["object"] = o;
  if (*deleted > 0)
    result["deleted_count"] = *deleted;
  else
    result["message"] = "No relationship found matching subject+predicate+object";
  return result;
}

}  // namespace db
