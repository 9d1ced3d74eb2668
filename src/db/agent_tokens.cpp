/*
 * Creates, checks, revokes and lists agent tokens. A token's text exists in the result of
 * create_agent_token and in the caller's hands; the table holds its SHA-256 hash, which serves as
 * the lookup key and as the public token id. Checking a token hashes it, looks for an unrevoked
 * row and then refreshes its last-used time through the turn rules of agent_last_seen. Revoking
 * marks the row and keeps it, which matters to the question whether an agent is protected.
 */
#include "db/agent_tokens.hpp"

#include <openssl/evp.h>

#include "common/hex.hpp"
#include "db/agent_last_seen.hpp"
#include "db/agent_sql.hpp"
#include "db/crypto.hpp"

namespace db {
namespace {

// Gives 43 characters of text: ten groups of three bytes make 40, and the two bytes left over make
// 3.
constexpr std::size_t kTokenBytes = 32;

std::string base64url_no_padding(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t pos = 0;
  for (; pos + 3 <= bytes.size(); pos += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes, highest first: bytes
    // 1, 2, 3 give 0, 16, 8, 3, which is "AQID".
    std::uint32_t n = (bytes[pos] << 16) | (bytes[pos + 1] << 8) | bytes[pos + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  std::size_t rest = bytes.size() - pos;
  if (rest == 1) {
    // One byte left gives two characters, the second filled up with four zero bits: 255 gives 63
    // and 48, which is "_w".
    std::uint32_t n = bytes[pos] << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    // Two bytes left give 16 bits and so three characters, the last one filled up with two zero
    // bits.
    std::uint32_t n = (bytes[pos] << 16) | (bytes[pos + 1] << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

using agent_sql::prepare;

// An unknown hash and a revoked one both give an empty optional, so a caller cannot tell them
// apart; an error means that the query itself failed.
DbResult<std::optional<std::string>> unrevoked_token_agent(Connection& conn, const std::string& hash) {
  TRY_ASSIGN(Statement stmt, agent_sql::prepare_cached(conn, "SELECT agent_id FROM agent_tokens WHERE token_hash = ? AND "
                                           "revoked_at IS NULL"));
  if (auto b = stmt.bind(1, hash); !b) return common::Err(query_error(b.error()));
  auto row = stmt.step();
  if (!row) return common::Err(query_error(row.error()));
  if (!*row) return std::optional<std::string>();
  auto id = stmt.text(0);
  if (!id) return common::Err(query_error(id.error()));
  return std::optional<std::string>(std::move(id).value());
}

}  // namespace

// Both storing and checking go through this function, so a change of digest or of hex form would
// leave the stored tokens unmatched. The result is 64 hex characters.
std::string agent_token_hash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  return common::hex_encode(digest, length);
}

DbResult<bool> agent_is_token_protected(const std::string& db_path, const std::string& agent_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return agent_is_token_protected(conn, agent_id);
}

// Counts revoked tokens as well: revoking an agent's last token does not turn it back into an
// unprotected agent. In this code the rows go away through delete_agent_scope.
DbResult<bool> agent_is_token_protected(Connection& conn, const std::string& agent_id) {
  TRY_ASSIGN(Statement stmt, agent_sql::prepare_cached(conn, "SELECT 1 FROM agent_tokens WHERE agent_id = ? LIMIT 1"));
  if (auto b = stmt.bind(1, agent_id); !b) return common::Err(query_error(b.error()));
  auto row = stmt.step();
  if (!row) return common::Err(query_error(row.error()));
  return *row;
}

DbResult<std::optional<std::string>> validate_agent_token(const std::string& db_path,
                                                          std::string_view token) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return validate_agent_token(conn, token);
}

DbResult<std::optional<std::string>> validate_agent_token(Connection& conn, std::string_view token) {
  const std::string hash = agent_token_hash(token);
  TRY_ASSIGN(auto agent, unrevoked_token_agent(conn, hash));
  const std::string subject = "token:" + hash;
  // The value is empty because just the time matters here, so the stamp becomes due by age alone.
  if (agent && last_seen_due(conn, subject, "")) {
    const StampTurn turn(conn, subject);
    // A failed or postponed stamp does not change the answer, since the agent is already known. It
    // is noted after a successful write, so otherwise it stays due for the next call.
    if (turn.taken() &&
        conn.execute_cached("UPDATE agent_tokens SET last_used_at = CURRENT_TIMESTAMP WHERE token_hash = ?", hash))
      note_last_seen_written(conn, subject, "");
  }
  return agent;
}

// Takes the hash and not the token, and leaves last_used_at alone, so looking up a token this way
// does not count as using it.
DbResult<std::optional<std::string>> agent_of_token_hash(const std::string& db_path, const std::string& token_hash) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  return unrevoked_token_agent(conn, token_hash);
}

DbResult<std::string> create_agent_token(const std::string& db_path, const std::string& agent_id,
                                         const std::optional<std::string>& label) {
  std::string token = base64url_no_padding(common::random_bytes(kTokenBytes));
  TRY_ASSIGN(Connection conn, connect(db_path));
  if (auto r = conn.execute("INSERT INTO agent_tokens (token_hash, agent_id, label) VALUES (?, ?, ?)",
                            agent_token_hash(token), agent_id, label);
      !r)
    return common::Err(query_error(r.error()));
  // The one time the token's text is handed out; the stored hash cannot be turned back into it.
  return token;
}

DbResult<void> revoke_agent_token(const std::string& db_path, const std::string& token_id) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  // The id is the token_hash that list_agent_tokens gives as token_id. Revoking twice keeps the
  // first revoked_at, and an id that matches no row is still a success.
  if (auto r = conn.execute("UPDATE agent_tokens SET revoked_at = CURRENT_TIMESTAMP WHERE token_hash = ? "
                            "AND revoked_at IS NULL",
                            token_id);
      !r)
    return common::Err(query_error(r.error()));
  return {};
}

DbResult<std::vector<common::Json>> list_agent_tokens(const std::string& db_path) {
  TRY_ASSIGN(Connection conn, connect(db_path));
  TRY_ASSIGN(Statement stmt, prepare(conn, "SELECT token_hash, agent_id, label, created_at, last_used_at, "
                                           "revoked_at FROM agent_tokens ORDER BY created_at DESC"));
  std::vector<common::Json> out;
  auto text_or_null = [&](int col) -> SqlResult<common::Json> {
    TRY_ASSIGN(auto value, stmt.text_opt(col));
    return value ? common::Json(*value) : common::Json(nullptr);
  };
  while (true) {
    auto row = stmt.step();
    if (!row) return common::Err(query_error(row.error()));
    if (!*row) break;
    // Collects the column reads under one SqlResult, so that a failure in any of them is turned
    // into a DbError at a single place below. One unreadable row fails the whole list.
    auto read = [&]() -> SqlResult<common::Json> {
      common::Json entry = common::Json::object();
      TRY_ASSIGN(entry["token_id"], stmt.text(0));
      TRY_ASSIGN(entry["agent_id"], stmt.text(1));
      TRY_ASSIGN(entry["label"], text_or_null(2));
      TRY_ASSIGN(entry["created_at"], text_or_null(3));
      TRY_ASSIGN(entry["last_used_at"], text_or_null(4));
      TRY_ASSIGN(entry["revoked_at"], text_or_null(5));
      return entry;
    };
    auto entry = read();
    if (!entry) return common::Err(query_error(entry.error()));
    out.push_back(std::move(entry).value());
  }
  return out;
}

}  // namespace db
