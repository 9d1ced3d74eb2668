/*
 * Turns database rows into manifest entries and carries manifests to and from JSON text. Writing
 * builds a JSON tree and dumps it in one go. Reading streams parser events through a handler whose
 * callbacks share the nesting depth, the key still waiting for its value, the keys already seen
 * and the entry being filled. A callback that returns false stops the parse, and parse_manifest
 * then returns the stored message, not the entries read so far.
 */
#include "device_sync/sync/wire_entry.hpp"

#include <array>

namespace device_sync::sync {

namespace {

using Json = common::Json;

// Reads the array with a SAX handler: nothing of it is held but the entries
// themselves, a repeated key is seen (a tree would keep only one), and the
// values of unknown keys are skipped whatever their shape.
class ManifestReader : public nlohmann::json_sax<Json> {
 public:
  std::vector<WireEntry> entries;
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool value) override {
    if (!in_known_value()) return scalar("boolean");
    if (key_ != Key::Deleted) return fail("invalid type: boolean, expected " + expected());
    current_.deleted = value;
    return take();
  }
  // The parser reports negative integers here; zero and above arrive at number_unsigned, which
  // therefore needs the range check.
  bool number_integer(number_integer_t value) override {
    if (!in_known_value()) return scalar("integer");
    if (key_ != Key::Timestamp) return fail("invalid type: integer, expected " + expected());
    current_.timestamp = value;
    return take();
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (!in_known_value()) return scalar("integer");
    if (key_ != Key::Timestamp) return fail("invalid type: integer, expected " + expected());
    // 9223372036854775807 passes and 9223372036854775808 is refused; the cast below would turn the
    // latter into a negative time.
    if (value > static_cast<number_unsigned_t>(INT64_MAX)) return fail("invalid value: integer out of range for i64");
    current_.timestamp = static_cast<std::int64_t>(value);
    return take();
  }
  // No field takes a float, so 1.5 as a timestamp is refused, as is an integer too large for 64
  // bits, which the parser also reports here.
  bool number_float(number_float_t, const string_t&) override { return scalar("floating point"); }
  bool string(string_t& value) override {
    if (!in_known_value()) return scalar("string");
    if (key_ == Key::Path)
      current_.relative_path = value;
    else if (key_ == Key::Hash)
      current_.content_hash = value;
    else if (key_ == Key::Synced)
      current_.synced_hash = value;
    else
      return fail("invalid type: string, expected " + expected());
    return take();
  }
  bool binary(binary_t&) override { return scalar("binary"); }
  bool start_object(std::size_t) override {
    if (depth_ == 1) {
      // The previous entry was moved from when it was stored, and its seen flags would make every
      // key of this one a duplicate.
      current_ = WireEntry{};
      seen_ = {};
      key_ = Key::None;
    } else if (in_known_value()) {
      return fail("invalid type: map, expected " + expected());
    } else if (depth_ == 0) {
      return fail("invalid type: map, expected a sequence");
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    // Depth 1 after the decrement means a whole entry ended; an object inside an unknown key's
    // value only goes from 3 to 2 and stores nothing.
    if (depth_ == 1) {
      // Positions follow Key minus one, as in seen_. "synced" would be position 4 and is left out,
      // which makes it optional.
      static constexpr std::array<const char*, 4> kNames = {"relative_path", "content_hash", "deleted", "timestamp"};
      for (std::size_t idx = 0; idx < kNames.size(); ++idx)
        if (!seen_[idx]) return fail(std::string("missing field `") + kNames[idx] + "`");
      entries.push_back(std::move(current_));
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1) return fail("invalid type: sequence, expected struct WireEntry");
    if (in_known_value()) return fail("invalid type: sequence, expected " + expected());
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Deeper keys belong to an unknown key's value, so a nested "deleted" is neither read nor
    // counted as a duplicate.
    if (depth_ != 2) return true;
    key_ = name == "relative_path"  ? Key::Path
           : name == "content_hash" ? Key::Hash
           : name == "deleted"      ? Key::Deleted
           : name == "timestamp"    ? Key::Timestamp
           : name == "synced"       ? Key::Synced
                                    : Key::Other;
    if (key_ != Key::Other) {
      const auto idx = static_cast<std::size_t>(key_) - 1;
      if (seen_[idx]) return fail("duplicate field `" + name + "`");
      seen_[idx] = true;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = std::string(ex.what()) + " at byte " + std::to_string(position);
    return false;
  }

 private:
  enum class Key { None = 0, Path = 1, Hash = 2, Deleted = 3, Timestamp = 4, Synced = 5, Other = 6 };

  bool in_known_value() const { return depth_ == 2 && key_ != Key::None && key_ != Key::Other; }
  std::string expected() const {
    switch (key_) {
      case Key::Path:
      case Key::Hash:
      case Key::Synced:
        return "a string";
      case Key::Deleted:
        return "a boolean";
      default:
        return "i64";
    }
  }
  bool take() {
    key_ = Key::None;
    return true;
  }
  // Judges a value by where it stands: refused outside the array, directly in the array or under a
  // known key of another type, accepted anywhere inside an unknown key's value.
  bool scalar(const char* kind) {
    if (depth_ == 0) return fail(std::string("invalid type: ") + kind + ", expected a sequence");
    if (depth_ == 1) return fail(std::string("invalid type: ") + kind + ", expected struct WireEntry");
    if (in_known_value()) return fail(std::string("invalid type: ") + kind + ", expected " + expected());
    if (depth_ == 2) key_ = Key::None;  // an unknown key's value
    return true;
  }
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  // 0 before the array, 1 inside it, 2 inside an entry, 3 and more inside an unknown key's value.
  int depth_ = 0;
  Key key_ = Key::None;
  std::array<bool, 5> seen_{};
  WireEntry current_;
};

std::optional<std::int64_t> json_i64(const Json& value) {
  // Must come first: is_number_integer() is true for unsigned values too, and reading 2^63 as
  // signed there would skip the range check.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<WireEntry> row_to_wire_entry(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto path = row.find("relative_path");
  auto hash = row.find("content_hash");
  auto mtime = row.find("mtime");
  if (path == row.end() || !path->is_string() || hash == row.end() || !hash->is_string() || mtime == row.end())
    return std::nullopt;
  auto seconds = json_i64(*mtime);
  if (!seconds) return std::nullopt;
  auto deleted_at = row.find("deleted_at");
  // A missing or null deleted_at means a live file. The synced hash stays empty here, and
  // serialize_manifest leaves out an empty one.
  return WireEntry{path->get<std::string>(), hash->get<std::string>(),
                   deleted_at != row.end() && !deleted_at->is_null(), *seconds, ""};
}

std::string serialize_manifest(const std::vector<WireEntry>& entries) {
  Json array = Json::array();
  for (const auto& entry : entries) {
    Json object = Json::object();
    object["relative_path"] = entry.relative_path;
    object["content_hash"] = entry.content_hash;
    object["deleted"] = entry.deleted;
    object["timestamp"] = entry.timestamp;
    if (!entry.synced_hash.empty()) object["synced"] = entry.synced_hash;
    array.push_back(std::move(object));
  }
  // Paths from the file system need not be UTF-8; they travel replaced.
  return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

common::Result<std::vector<WireEntry>, std::string> parse_manifest(std::string_view text) {
  ManifestReader reader;
  // The last argument makes the parse strict, so text after the array is an error.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok) return common::Err(reader.error.empty() ? std::string("invalid manifest") : reader.error);
  return std::move(reader.entries);
}

}  // namespace device_sync::sync
