/*
 * Turns the manifest's bytes into the `Checked` record. signature_is_valid judges the raw bytes
 * against the release's keys, read_manifest parses them into a Manifest, and build_checked
 * compares that with the running version. The caller must keep this order, since read_manifest
 * looks at no signature itself. A field of the wrong type fails the reading, while an address or
 * severity that is merely unusable is replaced by nothing or by a default. No state is kept
 * between calls.
 */
#include "app/update_manifest.hpp"

#include <fmt/core.h>

#include "app/minisign.hpp"
#include "app/update_release.hpp"
#include "app/update_url.hpp"
#include "app/updates_json.hpp"
#include "common/text.hpp"

namespace update_check {
namespace {

using common::Err;
using common::Json;

// A missing key and an explicit null both give an empty optional, while "" stays a present but
// empty text. Any other type is an error, so "notes": 5 is not quietly read as having no notes.
common::Result<std::optional<std::string>, std::string> optional_text(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Err(fmt::format("{} must be a string or null", key));
  return std::optional<std::string>(it->get<std::string>());
}

// Stricter than optional_text: only a missing key gives the empty list, and null is an error. One
// element that is not a string fails the whole list, so a malformed entry cannot silently drop out
// of the blocked versions.
common::Result<std::vector<std::string>, std::string> string_array(const Json& doc, const char* key) {
  std::vector<std::string> out;
  const auto it = doc.find(key);
  if (it == doc.end()) return out;
  if (!it->is_array()) return Err(fmt::format("{} must be an array of strings", key));
  for (const auto& item : *it) {
    if (!item.is_string()) return Err(fmt::format("{} must hold only strings", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

common::Json UpdateCheckResult::to_json() const {
  Json out = Json::object();
  out["available"] = available;
  out["current_version"] = current_version;
  out["latest_version"] = latest_version;
  out["release_notes"] = release_notes;
  out["release_url"] = release_url;
  // Both arms are wrapped in Json because the conditional operator needs one common type.
  out["download_url"] = download_url ? Json(*download_url) : Json(nullptr);
  out["severity"] = severity;
  out["message"] = message ? Json(*message) : Json(nullptr);
  return out;
}

// "vv1.2.0" becomes "1.2.0", while "V1.2.0" stays as it is. The result is a view into the argument
// and must not outlive its buffer.
std::string_view strip_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

std::vector<std::string> trusted_keys() {
  std::vector<std::string> keys;
  std::string_view text = trusted_key_text();
  while (!text.empty()) {
    const auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim(line);
    if (!line.empty() && !line.starts_with('#')) keys.emplace_back(line);
    // The last line may lack a newline. Without this break, npos + 1 would wrap to 0,
    // remove_prefix would remove nothing and the loop would never end.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return keys;
}

// The signature is unwrapped once, before the loop: Base64 first, then the minisign text inside
// it. If either step fails, no key is tried. Each key has the same two layers, and an empty key
// list gives false.
bool signature_is_valid(std::string_view content, std::string_view signature, const std::vector<std::string>& keys) {
  const auto decoded = minisign::decode_base64(common::trim(signature));
  if (!decoded) return false;
  const auto sig = minisign::parse_signature(common::utf8_lossy(*decoded));
  if (!sig) return false;
  for (const auto& key_text : keys) {
    const auto key_bytes = minisign::decode_base64(common::trim(key_text));
    if (!key_bytes) continue;
    const auto key = minisign::parse_public_key(common::utf8_lossy(*key_bytes));
    if (!key) continue;
    // One match is enough, so the spare key works without the primary. `content` has to be the
    // bytes exactly as received; parsing and writing the JSON again could change them and break
    // the match.
    if (minisign::verify(*key, *sig, content)) return true;
  }
  return false;
}

// Only `latest` loses its leading "v"s. "v1.9.0" against a running "1.8.1" gives true, and equal
// versions give false. Both optionals are tested before either is dereferenced.
bool is_newer(std::string_view current, std::string_view latest) {
  const auto latest_version = semver::parse_version(strip_v(latest));
  const auto current_version = semver::parse_version(current);
  return latest_version && current_version && *latest_version > *current_version;
}

// The result can only be one of three words, so code that reads the severity needs no case for
// unknown text. "CRITICAL" becomes "critical", and "urgent" becomes "info".
std::string normalize_severity(const std::optional<std::string>& severity) {
  if (!severity) return "info";
  const auto word = common::ascii_lower(common::trim(*severity));
  if (word == "critical" || word == "recommended") return word;
  return "info";
}

// With current 1.2.0 and latest 1.5.0, a minimum of "v1.4.0" retires the running version. A
// minimum of "1.6.0" is ignored because it lies above the latest release, which could not meet it
// either; the blocked list then decides. When both rules apply, the minimum supplies the text.
std::optional<std::string> block_reason(const semver::Version& current, const semver::Version& latest,
                                        const std::optional<std::string>& minimum,
                                        const std::vector<std::string>& blocked) {
  // A manifest never retires the release it names as newest, nor a newer one.
  if (!(current < latest)) return std::nullopt;
  if (minimum) {
    if (const auto floor = semver::parse_version(strip_v(*minimum)); floor && !(*floor > latest) && current < *floor) {
      return fmt::format("version {} is older than the minimum supported version {}", current.to_string(),
                         floor->to_string());
    }
  }
  for (const auto& entry : blocked) {
    const auto req = semver::parse_req(entry);
    // A requirement that does not parse is skipped, and the entries after it still count.
    if (req && req->matches(current)) {
      return fmt::format("version {} is on the list of blocked versions", current.to_string());
    }
  }
  return std::nullopt;
}

common::Result<Manifest, std::string> read_manifest(std::string_view bytes) {
  const auto doc = updates::parse_strict_json(bytes);
  if (!doc) return Err(std::string("not one well-formed JSON document without repeated keys"));
  if (!doc->is_object()) return Err(std::string("not a JSON object"));
  Manifest m;

  const auto version = doc->find("version");
  if (version == doc->end() || !version->is_string()) return Err(std::string("version must be a string"));
  m.version = version->get<std::string>();

  // Only a missing seq keeps the default 0. A present but unusable value is an error, because
  // reading it as 0 would pass the document off as the oldest edition.
  if (const auto seq = doc->find("seq"); seq != doc->end()) {
    const auto value = updates::json_u64(*seq);
    if (!value) return Err(std::string("seq must be an integer from 0 to 2^64 - 1"));
    m.seq = *value;
  }

  TRY_ASSIGN(m.notes, optional_text(*doc, "notes"));
  TRY_ASSIGN(m.download_page, optional_text(*doc, "download_page"));
  TRY_ASSIGN(m.minimum, optional_text(*doc, "minimum"));
  TRY_ASSIGN(m.severity, optional_text(*doc, "severity"));
  TRY_ASSIGN(m.message, optional_text(*doc, "message"));
  TRY_ASSIGN(m.blocked, string_array(*doc, "blocked"));

  if (const auto downloads = doc->find("downloads"); downloads != doc->end()) {
    if (!downloads->is_object()) return Err(std::string("downloads must be an object of strings"));
    for (const auto& [platform, address] : downloads->items()) {
      if (!address.is_string()) return Err(std::string("downloads must hold only strings"));
      // Every platform is kept and type-checked here; the choice of one is left to build_checked.
      m.downloads.emplace_back(platform, address.get<std::string>());
    }
  }
  return m;
}

common::Result<Checked, std::string> build_checked(const Manifest& manifest, std::string_view running_version) {
  // A view into manifest.version, valid while the manifest lives; the record below receives its
  // own copy.
  const auto latest_text = strip_v(manifest.version);
  const auto latest = semver::parse_version(latest_text);
  if (!latest) return Err(std::string(kBadVersion));

  Checked checked;
  auto& r = checked.result;
  r.available = is_newer(running_version, latest_text);
  r.current_version = std::string(running_version);
  r.latest_version = std::string(latest_text);
  r.release_notes = manifest.notes.value_or("");
  // A download is offered only for a newer version. If the "linux" address is not on a trusted
  // host, download_url stays empty, but the update is still reported as available.
  if (r.available) {
    for (const auto& [platform, address] : manifest.downloads) {
      if (platform == "linux") r.download_url = trusted_url(address);
    }
  }
  std::optional<std::string> page;
  if (manifest.download_page) page = trusted_url(*manifest.download_page);
  // release_url is never empty: a missing or untrusted page falls back to the built-in download
  // page.
  r.release_url = page ? *page : download_page_url();
  r.severity = normalize_severity(manifest.severity);
  if (manifest.message && !common::trim(*manifest.message).empty()) r.message = manifest.message;

  // If the running version does not parse, the check still succeeds, with `available` false and no
  // block reason.
  if (const auto current = semver::parse_version(running_version)) {
    checked.block_reason = block_reason(*current, *latest, manifest.minimum, manifest.blocked);
  }
  checked.seq = manifest.seq;
  return checked;
}

}  // namespace update_check
