/*
 * Finds where two JSON versions of a record differ and turns the outcome into key names, a JSON
 * object or one line of text. same_value is the test of equality under all the comparisons:
 * differing_keys applies it key by key, and documents_difference pairs list entries by path and
 * hands each pair to differing_keys. Keys are gathered in ordered sets, so the same two inputs
 * give the same list in the same order on every call. The one object shared between calls is a
 * constant null.
 */
#include "db/sync_diagnostics/conflict.hpp"

#include <map>
#include <set>

namespace db::sync_diagnostics {

using common::Json;

Json SyncConflict::to_json() const {
  Json out = Json::object();
  out["kind"] = kind;
  out["id"] = id;
  out["differing"] = differing;
  out["winner"] = winner;
  out["applied"] = applied;
  return out;
}

Json to_json(const std::vector<SyncConflict>& conflicts) {
  Json out = Json::array();
  for (const auto& conflict : conflicts) out.push_back(conflict.to_json());
  return out;
}

// A record past the cap is dropped without a signal, so the length of the list cannot serve as the
// number of conflicts.
void push_conflict(std::vector<SyncConflict>& list, SyncConflict conflict) {
  if (list.size() < kMaxConflicts) list.push_back(std::move(conflict));
}

bool same_value(const Json& a, const Json& b) {
  // Numbers come before the type test because the library gives signed and unsigned integers
  // different types: a 5 set from an int and a 5 parsed from text would fail that test.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Equal sizes plus every key of `a` found in `b` means equal key sets. The descent is by hand
    // so that the number rule holds at every depth; the library's own == takes a nested 1 and 1.0
    // as equal.
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !same_value(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

namespace {

const Json kNull;

// The reference points into `object` or to kNull, so it is good only while `object` lives.
const Json& value_or_null(const Json& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::set<std::string> union_of_keys(const Json& a, const Json& b) {
  std::set<std::string> keys;
  for (const auto& [key, value] : a.items()) keys.insert(key);
  for (const auto& [key, value] : b.items()) keys.insert(key);
  return keys;
}

// The documents of a list by relative_path, the last of a repeated path
// standing for it.
std::map<std::string, const Json*> by_path(const Json& documents) {
  // The map holds pointers into `documents` and must not outlive it. Entries that are no object or
  // have no string path are left out.
  std::map<std::string, const Json*> out;
  if (!documents.is_array()) return out;
  for (const auto& document : documents) {
    if (!document.is_object()) continue;
    auto it = document.find("relative_path");
    if (it != document.end() && it->is_string()) out[it->get<std::string>()] = &document;
  }
  return out;
}

}  // namespace

std::vector<std::string> differing_keys(const Json& local, const Json& peer) {
  if (!local.is_object() || !peer.is_object()) {
    if (same_value(local, peer)) return {};
    return {"(value)"};
  }
  std::vector<std::string> out;
  for (const auto& key : union_of_keys(local, peer)) {
    const Json& a = value_or_null(local, key);
    const Json& b = value_or_null(peer, key);
    if (same_value(a, b)) continue;
    // Only two objects are taken apart: {"a":1} against {"a":2,"b":3} gives "fields.a" and
    // "fields.b". When one side is missing or of another type, the plain key "fields" is reported.
    if (key == "fields" && a.is_object() && b.is_object()) {
      for (const auto& sub : union_of_keys(a, b))
        if (!same_value(value_or_null(a, sub), value_or_null(b, sub))) out.push_back("fields." + sub);
      continue;
    }
    out.push_back(key);
  }
  return out;
}

std::vector<std::string> documents_difference(const Json& local, const Json& peer) {
  const auto here = by_path(local);
  const auto there = by_path(peer);
  std::size_t only_here = 0, only_there = 0;
  for (const auto& [path, document] : here) only_here += !there.count(path);
  for (const auto& [path, document] : there) only_there += !here.count(path);
  std::vector<std::string> out;
  if (only_here > 0) out.push_back("documents (" + std::to_string(only_here) + " only here)");
  if (only_there > 0) out.push_back("documents (" + std::to_string(only_there) + " only on peer)");
  // A set, so that two shared documents that both differ in "title" give one "documents.title".
  std::set<std::string> keys;
  for (const auto& [path, document] : here) {
    auto other = there.find(path);
    if (other == there.end()) continue;
    for (auto& key : differing_keys(*document, *other->second)) keys.insert("documents." + key);
  }
  out.insert(out.end(), keys.begin(), keys.end());
  if (out.empty()) {
    // Anything but an array counts as an empty list, so null against [] is no difference.
    const Json& a = local.is_array() ? local : Json::array();
    const Json& b = peer.is_array() ? peer : Json::array();
    if (!same_value(a, b)) out.push_back("documents (order only)");
  }
  return out;
}

std::string describe(const SyncConflict& conflict) {
  std::string keys;
  for (const auto& key : conflict.differing) {
    if (!keys.empty()) keys += ", ";
    keys += key;
  }
  std::string out = conflict.kind + " " + conflict.id + " differs in [" + keys + "]; " + conflict.winner + " wins";
  if (conflict.applied) out += " (peer's version written here)";
  return out;
}

}  // namespace db::sync_diagnostics
