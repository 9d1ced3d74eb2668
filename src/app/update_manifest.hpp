// The update manifest ("/latest.json" on the update server), its detached
// signature, and the record a verified manifest becomes.
//
// The manifest is one JSON object:
//   version        string (required)  newest release, semantic version, may
//                                     carry leading lowercase "v"s
//   seq            u64, default 0     edition number; older editions are
//                                     refused by the retirement state
//   notes          string|null        release notes
//   download_page  string|null        the release's web page
//   downloads      {string: string}   per platform; only "linux" is read
//   minimum        string|null        oldest supported version ("v"s allowed)
//   blocked        [string]           version requirements of blocked versions
//   severity       string|null        "critical", "recommended", else "info"
//   message        string|null        text for the user
// Unknown keys are ignored; a key given twice, null where the table does not
// allow it, a negative or fractional seq, nesting deeper than 128 levels or
// anything after the object makes the document unreadable. It is read from
// the exact bytes whose signature verified. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/semver.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace update_check {

struct Manifest {
  std::string version;
  std::uint64_t seq = 0;
  std::optional<std::string> notes;
  std::optional<std::string> download_page;
  std::vector<std::pair<std::string, std::string>> downloads;
  std::optional<std::string> minimum;
  std::vector<std::string> blocked;
  std::optional<std::string> severity;
  std::optional<std::string> message;
};

// What a successful check reports, fields in the order of its JSON form.
struct UpdateCheckResult {
  bool available = false;
  std::string current_version;
  std::string latest_version;
  std::string release_notes;
  std::string release_url;
  std::optional<std::string> download_url;
  std::string severity;
  std::optional<std::string> message;

  // Absent download_url and message are written as null.
  common::Json to_json() const;
};

struct Checked {
  UpdateCheckResult result;
  std::optional<std::string> block_reason;  // set when the manifest retires the running version
  std::uint64_t seq = 0;
};

// The messages of the check that this module decides.
inline constexpr std::string_view kNotVerified = "The update information could not be verified";
inline constexpr std::string_view kBadFormat = "The update information was not in the expected format";
inline constexpr std::string_view kBadVersion = "The update information named a version that could not be read";

// The key lines of the trusted-key text, in order (primary, then spare).
std::vector<std::string> trusted_keys();

// Whether the signature document (one Base64 token around a minisign
// signature file) is valid for the content under at least one key. Keys
// that do not decode are skipped.
bool signature_is_valid(std::string_view content, std::string_view signature, const std::vector<std::string>& keys);

// True exactly when `latest` (leading "v"s removed) ranks above `current`;
// false when either does not read.
bool is_newer(std::string_view current, std::string_view latest);

// "critical", "recommended" or "info".
std::string normalize_severity(const std::optional<std::string>& severity);

// Why a manifest naming `latest` retires `current`, or none.
std::optional<std::string> block_reason(const semver::Version& current, const semver::Version& latest,
                                        const std::optional<std::string>& minimum,
                                        const std::vector<std::string>& blocked);

// The error text says which rule the document broke (for diagnostics only).
common::Result<Manifest, std::string> read_manifest(std::string_view bytes);

// Fails with kBadVersion when the manifest's version does not read.
common::Result<Checked, std::string> build_checked(const Manifest& manifest, std::string_view running_version);

// Removes every leading lowercase "v".
std::string_view strip_v(std::string_view text);

}  // namespace update_check
