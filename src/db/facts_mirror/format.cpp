/*
 * Turns the stored facts into the text of the facts file and computes the digests that tie the two
 * together. Rendering lists the facts, sorts them and gives each one a heading and a fenced YAML
 * block, which carries a rev hashed from the fact's editable content in canonical form. The import
 * computes revs with the same functions, so a change to the canonical form or to what is hashed
 * makes the revs in files already written stop matching.
 */
#include "db/facts_mirror/format.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "db/facts/review.hpp"
#include "db/facts_mirror/yaml.hpp"

namespace db::facts_mirror {
namespace {

using common::Json;

// The import reads only what stands between yaml fences, so this prose is ignored there. It must
// not contain a line that is just an opening yaml fence, or the text after it would be taken for a
// block.
constexpr const char* kIntroduction =
    "# Rodazavur Adure facts\n"
    "\n"
    "This is a readable copy of your facts. Edit a block's `statement`, `fields`, `tags`, `kind` or `domain`,\n"
    "save, then use **Import changes** on the Facts page in Rodazavur Adure \u2014 nothing here is read back until you do.\n"
    "\n"
    "- `id`, `rev`, `status`, `version` and `sources` are read-only (approve, reject and delete in the app;\n"
    "  changing a status here does nothing). Editing a fact here never approves it.\n"
    "- Deleting a block deletes nothing. Importing only applies what you changed.\n"
    "- To add a fact yourself, add a new block with no `id`/`rev` lines (just `domain`, `kind`, `statement`,\n"
    "  and optionally `fields` and `tags`). It is saved as confirmed, since you wrote it.\n"
    "- If a fact changed in the app after this file was written, your edit to it is skipped as *stale*;\n"
    "  export again and redo the edit.\n";

constexpr const char* kNoFacts =
    "\n_No facts yet._ Add one by writing a block with `domain`, `kind` and `statement`.\n";

std::string text_of(const Json& fact, const char* key) {
  auto it = fact.find(key);
  return it != fact.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing member becomes null, so the block has all its keys whatever the fact holds.
Json value_of(const Json& fact, const char* key) {
  auto it = fact.find(key);
  return it == fact.end() ? Json(nullptr) : *it;
}

std::string title_of(const std::string& statement) {
  std::string title(common::first_chars(statement, 70));
  // A statement of 70 characters stays whole; one of 71 is cut to its first 70 and gets an
  // ellipsis. Line breaks then become spaces, because a heading must fit on one line.
  if (common::char_count(statement) > 70) title += "\u2026";
  std::replace(title.begin(), title.end(), '\n', ' ');
  return title;
}

}  // namespace

Json canonical(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(canonical(item));
    return out;
  }
  if (value.is_object()) {
    // The map orders the keys and only points at the members of value, which outlives it, so
    // nothing is copied before the recursive call.
    std::map<std::string, const Json*> sorted;
    for (const auto& [key, member] : value.items()) sorted.emplace(key, &member);
    Json out = Json::object();
    for (const auto& [key, member] : sorted) out[key] = canonical(*member);
    return out;
  }
  return value;
}

std::string canonical_text(const Json& value) { return common::dump_compact(canonical(value)); }

std::string hex(std::string_view bytes) { return common::hex_encode(bytes); }

std::string digest_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  // SHA-256 fills 32 bytes of the larger buffer, and size limits the encoding to those.
  return common::hex_encode(digest, size);
}

std::string rev_of(const std::string& domain, const std::string& kind, const std::string& statement,
                   const Json& fields, const std::vector<std::string>& tags) {
  Json object = Json::object();
  object["domain"] = domain;
  object["kind"] = kind;
  object["statement"] = statement;
  object["fields"] = fields;
  object["tags"] = tags;
  // Eight hex digits keep 32 bits of the digest. A rev is compared only with other revs of the
  // same fact, to notice a change, and doesn't serve as a key across facts. The order of the tags
  // counts, since canonical leaves arrays as they are.
  return digest_of(canonical_text(object)).substr(0, 8);
}

std::string fact_rev(const Json& fact) {
  std::vector<std::string> tags;
  if (auto it = fact.find("tags"); it != fact.end() && it->is_array())
    for (const Json& tag : *it)
      if (tag.is_string()) tags.push_back(tag.get<std::string>());
  // Missing fields, or fields that aren't an object, hash as an empty object, so such a fact has
  // the same rev as one with no fields set.
  Json fields = Json::object();
  if (auto it = fact.find("fields"); it != fact.end() && it->is_object()) fields = *it;
  return rev_of(text_of(fact, "domain"), text_of(fact, "kind"), text_of(fact, "statement"), fields, tags);
}

std::string block_for(const Json& fact) {
  Json mapping = Json::object();
  mapping["id"] = value_of(fact, "id");
  // Computed from the fact as it is now, so the block records the state of the store at export
  // time.
  mapping["rev"] = fact_rev(fact);
  for (const char* key : {"status", "version", "domain", "kind", "statement", "fields", "tags", "sources"})
    mapping[key] = value_of(fact, key);
  const std::string yaml = write_yaml_mapping(mapping);
  std::string out;
  std::size_t start = 0;
  // Copies the YAML line by line, dropping a carriage return at a line's end. Line breaks go
  // between lines only, so "a: 1\n" comes out as "a: 1".
  while (start < yaml.size()) {
    std::size_t end = yaml.find('\n', start);
    if (end == std::string::npos) end = yaml.size();
    std::string_view line(yaml.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!out.empty()) out += '\n';
    out.append(line);
    // A key counts only at the very start of a line: "id: x" becomes "id: x  # read-only", while
    // an indented "id:" line gets no mark. To a YAML reader the mark is a comment and not part of
    // the value.
    for (std::string_view key : {"id:", "rev:", "status:", "version:", "sources:"})
      if (line.starts_with(key)) {
        out += "  # read-only";
        break;
      }
    start = end + 1;
  }
  return out;
}

DbResult<std::string> render(const std::string& db_path) {
  TRY_ASSIGN(Json listed, db::facts::list_facts_for_review(db_path));
  struct Keyed {
    std::string domain, kind, statement;
    const Json* fact;
  };
  // Holds lower-cased sort keys beside pointers into listed, which must therefore stay alive and
  // unchanged until the text is finished.
  std::vector<Keyed> facts;
  for (const Json& fact : listed) {
    if (text_of(fact, "status") == "rejected") continue;
    facts.push_back({common::to_lower(text_of(fact, "domain")), common::to_lower(text_of(fact, "kind")),
                     common::to_lower(text_of(fact, "statement")), &fact});
  }
  // The stable sort leaves facts whose three keys are equal in the order the store listed them.
  std::stable_sort(facts.begin(), facts.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.domain, a.kind, a.statement) < std::tie(b.domain, b.kind, b.statement);
  });
  std::map<std::string, std::size_t> per_domain;
  // Counted before any output, because each heading states its total ahead of its facts. The key
  // is the domain as stored, not lower-cased, just as the heading shows it.
  for (const Keyed& k : facts) ++per_domain[text_of(*k.fact, "domain")];

  std::string out = kIntroduction;
  std::string previous_domain;
  for (const Keyed& k : facts) {
    const Json& fact = *k.fact;
    const std::string domain = text_of(fact, "domain");
    if (domain != previous_domain) {
      const std::size_t n = per_domain[domain];
      out += fmt::format("\n## {}  ({} fact{})\n", domain, n, n == 1 ? "" : "s");
      previous_domain = domain;
    }
    const bool disputed = fact.contains("disputed") && fact["disputed"] == true;
    // Any status other than "user_confirmed" is shown as pending review; rejected facts were
    // dropped above.
    out += fmt::format("\n### {} ({}, {}{})\n\n```yaml\n{}\n```\n", title_of(text_of(fact, "statement")),
                       text_of(fact, "kind"), text_of(fact, "status") == "user_confirmed" ? "confirmed" : "pending review",
                       disputed ? ", disputed" : "", block_for(fact));
  }
  if (facts.empty()) out += kNoFacts;
  return out;
}

}  // namespace db::facts_mirror
