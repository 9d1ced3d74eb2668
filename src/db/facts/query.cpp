/*
 * Turns the tool's JSON arguments into a FactQuery, then answers it by loading the whole table and
 * filtering, sorting and paging it in memory. A bad format, slug or tag list is refused during
 * parsing, while a query, flag or count of the wrong type counts as absent. Grants are tested
 * before the database is opened and again on every fact, so a read that names no domain stays
 * within the granted ones.
 */
#include "db/facts/query.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "db/facts/denial.hpp"
#include "db/facts/grants.hpp"
#include "db/facts/normalize.hpp"
#include "db/facts/record.hpp"

namespace db::facts {
namespace {

using common::Json;

// Absent, null or blank text: no value; anything else goes to the slug rule.
DbResult<std::optional<std::string>> optional_slug(const Json& arguments, const char* name) {
  const Json* value = member(arguments, name);
  if (!value || value->is_null()) return std::optional<std::string>{};
  if (value->is_string() && common::trim(value->get_ref<const std::string&>()).empty())
    return std::optional<std::string>{};
  TRY_ASSIGN(std::string slug, normalize_slug(name, value));
  return std::optional<std::string>(std::move(slug));
}

// Gives nothing for a missing, fractional or negative number, so get_facts uses its default
// instead of failing; 3.0 also gives nothing because JSON holds it as a float.
std::optional<std::uint64_t> count_arg(const Json& arguments, const char* name) {
  const Json* value = member(arguments, name);
  if (!value || !value->is_number_integer()) return std::nullopt;
  // Read as unsigned first, since a value above the signed 64-bit maximum would not survive the
  // signed read below.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// Drops the id of the dispute group and writes the flag when that key is met. Fact::to_json always
// writes dispute_group, even as null, so the flag is never lost.
Json full_form(const Fact& f) {
  Json object = f.to_json();
  Json out = Json::object();
  for (auto& [key, value] : object.items()) {
    if (key == "dispute_group")
      out["disputed"] = f.disputed;
    else if (key != "disputed")
      out[key] = std::move(value);
  }
  return out;
}

// A key added to Fact::to_json reaches the full form by itself, but has to be added here by hand.
Json compact_form(const Fact& f) {
  Json out = Json::object();
  out["id"] = f.id;
  out["ref"] = f.ref();
  out["domain"] = f.domain;
  out["kind"] = f.kind;
  out["statement"] = f.statement;
  out["status"] = f.status;
  out["version"] = f.version;
  out["parent_id"] = f.parent_id ? Json(*f.parent_id) : Json(nullptr);
  out["disputed"] = f.disputed;
  return out;
}

}  // namespace

DbResult<FactQuery> FactQuery::from_json(const Json& arguments) {
  FactQuery q;
  if (const Json* format = member(arguments, "format"); format && !format->is_null()) {
    if (*format == "compact")
      q.compact = true;
    else if (*format != "full")
      return common::Err(err("format must be 'full' or 'compact'"));
  }
  TRY_ASSIGN(q.domain, optional_slug(arguments, "domain"));
  // A missing list is handed on as a null pointer, which normalize_tags has to accept.
  TRY_ASSIGN(q.tags, normalize_tags(member(arguments, "tags")));
  TRY_ASSIGN(q.kind, optional_slug(arguments, "kind"));
  if (const Json* text = member(arguments, "query"); text && text->is_string()) {
    std::string lowered = common::to_lower(common::trim(text->get_ref<const std::string&>()));
    if (!lowered.empty()) q.query = std::move(lowered);
  }
  if (const Json* flag = member(arguments, "include_unconfirmed"); flag && flag->is_boolean())
    q.include_unconfirmed = flag->get<bool>();
  q.limit = count_arg(arguments, "limit");
  q.offset = count_arg(arguments, "offset");
  return q;
}

DbResult<Json> get_facts(const std::string& db_path, const FactQuery& query,
                         const std::optional<std::vector<std::string>>& grants) {
  if (grants) {
    if (query.domain && !grants_domain(*grants, *query.domain)) return common::Err(err(domain_denial(*query.domain)));
    // Without this, an agent with no grants would get an empty page, which looks the same as no
    // fact matching.
    if (!query.domain && grants->empty()) return common::Err(err(any_domain_denial()));
  }
  TRY_ASSIGN(Connection conn, open(db_path));
  TRY_ASSIGN(std::vector<Fact> all, load_all(conn));

  // Holds the lower-cased sort keys, built once per fact rather than in each comparison. The
  // pointer refers into `all`, which must not change while `kept` is in use.
  struct Keyed {
    std::string domain, kind, statement;
    const Fact* fact;
  };
  std::vector<Keyed> kept;
  std::uint64_t unconfirmed_hidden = 0;
  for (const Fact& f : all) {
    if (grants && !grants_domain(*grants, f.domain)) continue;
    if (f.status == "rejected") continue;
    if (query.domain && f.domain != *query.domain) continue;
    if (query.kind && f.kind != *query.kind) continue;
    // One shared tag is enough; a fact need not carry all the requested ones.
    if (!query.tags.empty() && std::none_of(query.tags.begin(), query.tags.end(), [&](const std::string& tag) {
          return std::find(f.tags.begin(), f.tags.end(), tag) != f.tags.end();
        }))
      continue;
    if (query.query && common::to_lower(f.statement).find(*query.query) == std::string::npos) continue;
    // Has to stay the last filter: the count then covers only facts that this query would
    // otherwise return, and reveals nothing about domains outside the grants.
    if (f.status != "user_confirmed" && !query.include_unconfirmed) {
      ++unconfirmed_hidden;
      continue;
    }
    kept.push_back({common::to_lower(f.domain), common::to_lower(f.kind), common::to_lower(f.statement), &f});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.statement < b.statement;
  });

  const std::uint64_t total = kept.size();
  const std::uint64_t disputed =
      std::count_if(kept.begin(), kept.end(), [](const Keyed& k) { return k.fact->disputed; });
  // A limit of 0 becomes 1 and 1000 becomes 200, so a page can always move forward.
  const std::uint64_t limit = std::clamp<std::uint64_t>(query.limit.value_or(kDefaultFactLimit), 1, kMaxFactLimit);
  const std::uint64_t offset = query.offset.value_or(0);

  Json page = Json::array();
  for (std::uint64_t i = offset; i < total && page.size() < limit; ++i)
    page.push_back(query.compact ? compact_form(*kept[i].fact) : full_form(*kept[i].fact));
  const std::uint64_t returned = page.size();

  Json out = Json::object();
  out["total"] = total;
  out["returned"] = returned;
  out["offset"] = offset;
  // With 120 matches and a limit of 50, offset 50 gives 100; offset 100 returns 20 facts and gives
  // null, since 100 + 20 reaches the total.
  out["next_offset"] = returned > 0 && offset + returned < total ? Json(offset + returned) : Json(nullptr);
  out["format"] = query.compact ? "compact" : "full";
  out["unconfirmed_hidden"] = unconfirmed_hidden;
  out["disputed"] = disputed;
  out["accessible_domains"] = grants ? Json(*grants) : Json(nullptr);
  out["facts"] = std::move(page);
  return out;
}

}  // namespace db::facts
