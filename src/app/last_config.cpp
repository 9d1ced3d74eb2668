/*
 * The last-known configuration is a small JSON record that is read, checked and replaced here.
 * Reading goes through one checker: load_last_known_config passes its reason on, while the other
 * readers turn an invalid record into no value. Members the checker does not know travel in
 * `others` and are written back, so a rewrite keeps them. Both the record and its previous copy
 * are replaced atomically and with the same file mode.
 */
#include "app/last_config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/data_dir.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFolder = "VellumarkVault";

// The record names the user's database and vault: for the user's eyes only.
constexpr unsigned kConfigFileMode = 0600;

struct ReadError {
  std::string message;
};

// An empty file is not an error here: it gives empty text, which the checker then refuses as
// invalid JSON.
common::Result<std::string, ReadError> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Err(ReadError{std::strerror(errno)});
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return common::Err(ReadError{std::strerror(errno)});
  return buffer.str();
}

// An optional member: absent and null both give no value; a present value of
// another type makes the record invalid (returns false).
template <class T, class Check>
bool read_optional(const common::Json& object, const char* key, std::optional<T>& out, Check check) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!check(*it)) return false;
  out = it->template get<T>();
  return true;
}

// Makes spellings of one path comparable without touching the file system: "C:\Data\Mem.db" and
// "c:/data/mem.db/" both become "c:/data/mem.db".
std::string normalized_db_path(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  while (!text.empty() && text.back() == '/') text.pop_back();
  return common::to_lower(text);
}

// An unset member is written as null, which read_optional reads back as unset.
common::Json nullable(const auto& value) { return value ? common::Json(*value) : common::Json(nullptr); }

// Must name each key that to_json writes. A key left out would also land in `others`, and
// serializing would then put its old value over the new one.
constexpr const char* kMemberKeys[] = {"db_path", "watch_path", "mcp_port", "mcp_enabled", "mcp_lan_access"};

// The line (from 1) of byte `offset` of `text`.
std::size_t line_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// Where the member `key` is written: the line of the first `"key"` that a
// colon follows; none when it is not found spelt so.
std::optional<std::size_t> line_of_member(std::string_view text, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  // A quoted key that stands as a value is followed by a comma or brace, not a colon, so the
  // search moves on.
  for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
    const std::size_t after = text.find_first_not_of(" \t\r\n", at + quoted.size());
    if (after != std::string_view::npos && text[after] == ':') return line_at(text, at);
  }
  return std::nullopt;
}

std::string member_problem(std::string_view text, std::string_view key, std::string_view rule,
                           const common::Json* value) {
  std::string problem = fmt::format("\"{}\" {}", key, rule);
  if (value) problem += ", not " + common::dump_compact(*value);
  if (auto line = line_of_member(text, key)) return fmt::format("line {}: {}", *line, problem);
  return problem;
}

// A syntax error's own words, without the parser's prefix and position.
std::string syntax_problem(std::string_view text, const common::Json::parse_error& e) {
  std::string what = e.what();
  if (const auto column = what.find("column"); column != std::string::npos)
    if (const auto colon = what.find(": ", column); colon != std::string::npos) what = what.substr(colon + 2);
  // The parser counts bytes from 1 and uses 0 for no position, while line_at wants an offset from
  // 0.
  const std::size_t byte = e.byte == 0 ? 0 : e.byte - 1;
  return fmt::format("line {}: not valid JSON ({})", line_at(text, byte), what);
}

}  // namespace

common::Json LastKnownConfig::to_json() const {
  common::Json j = common::Json::object();
  j["db_path"] = db_path;
  j["watch_path"] = watch_path;
  j["mcp_port"] = nullable(mcp_port);
  j["mcp_enabled"] = nullable(mcp_enabled);
  j["mcp_lan_access"] = nullable(mcp_lan_access);
  return j;
}

fs::path last_config_path() { return platform::config_base_dir() / kConfigFolder / "last_config.json"; }
fs::path previous_config_path() { return platform::config_base_dir() / kConfigFolder / "last_config.previous.json"; }

common::Result<LastKnownConfig, std::string> check_last_known_config(std::string_view text) {
  // Checked before parsing, so that the messages built from the text and its values hold valid
  // UTF-8.
  if (!common::is_valid_utf8(text)) return common::Err(std::string("it is not UTF-8 text"));
  // Strict parse: trailing white space is allowed, any other trailing text is not.
  common::Json json;
  try {
    json = common::Json::parse(text.begin(), text.end());
  } catch (const common::Json::parse_error& e) {
    return common::Err(syntax_problem(text, e));
  }
  if (!json.is_object()) return common::Err(std::string("line 1: the file must hold one JSON object"));

  LastKnownConfig config;
  // Both paths are required and null is refused, unlike the optional members below; an empty
  // string passes.
  for (const char* key : {"db_path", "watch_path"}) {
    auto it = json.find(key);
    if (it == json.end()) return common::Err(fmt::format("\"{}\" is missing", key));
    if (!it->is_string()) return common::Err(member_problem(text, key, "must be a text (a path)", &*it));
  }
  config.db_path = json["db_path"].get<std::string>();
  config.watch_path = json["watch_path"].get<std::string>();

  // The parser stores whole numbers from 0 up as unsigned, so -1 and 80.5 fail the first test. The
  // range is tested on 64 bits because 70000 cut to 16 bits would read as 4464.
  const auto is_port = [](const common::Json& v) { return v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535; };
  const auto is_bool = [](const common::Json& v) { return v.is_boolean(); };
  // False means the member is present with a wrong value, so looking it up again for the message
  // inserts nothing.
  if (!read_optional(json, "mcp_port", config.mcp_port, is_port))
    return common::Err(member_problem(text, "mcp_port", "must be a whole number from 0 to 65535 or null",
                                      &json["mcp_port"]));
  for (auto [key, slot] : {std::pair{"mcp_enabled", &config.mcp_enabled}, std::pair{"mcp_lan_access",
                                                                                      &config.mcp_lan_access}})
    if (!read_optional(json, key, *slot, is_bool))
      return common::Err(member_problem(text, key, "must be true, false or null", &json[key]));

  for (const auto& [key, value] : json.items())
    if (std::find(std::begin(kMemberKeys), std::end(kMemberKeys), key) == std::end(kMemberKeys))
      config.others[key] = value;
  return config;
}

std::optional<LastKnownConfig> parse_last_known_config(std::string_view text) {
  auto checked = check_last_known_config(text);
  if (!checked) return std::nullopt;
  return std::move(checked).value();
}

std::string serialize_last_known_config(const LastKnownConfig& config) {
  common::Json whole = config.to_json();
  // Written last, so a key in `others` wins over a member of the same name; the checker keeps the
  // two sets apart.
  for (const auto& [key, value] : config.others.items()) whole[key] = value;
  // A path need not be valid UTF-8. With `replace` its bad bytes become the replacement character,
  // where the default handler would throw.
  return whole.dump(2, ' ', /*ensure_ascii=*/false, common::Json::error_handler_t::replace);
}

std::optional<LastKnownConfig> read_last_known_config() {
  auto text = read_text(last_config_path());
  if (!text) return std::nullopt;
  return parse_last_known_config(*text);
}

common::Result<std::optional<LastKnownConfig>, std::string> load_last_known_config() {
  const fs::path path = last_config_path();
  std::error_code ec;
  // Only a file known to be absent gives the empty answer. If the check itself fails, the read
  // below goes ahead and reports the reason.
  if (!fs::exists(path, ec) && !ec) return std::optional<LastKnownConfig>();
  auto text = read_text(path);
  if (!text) return common::Err(fmt::format("{}: it cannot be read: {}", path.string(), text.error().message));
  auto config = check_last_known_config(*text);
  if (!config) return common::Err(fmt::format("{}, {}", path.string(), config.error()));
  return std::optional<LastKnownConfig>(std::move(config).value());
}

common::Result<void, std::string> write_last_known_config(const LastKnownConfig& config) {
  const fs::path path = last_config_path();
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the write below
  auto written = platform::replace_file_atomically(path, serialize_last_known_config(config), kConfigFileMode);
  if (!written) {
    common::log_error("Could not save the last-known configuration: {}", written.error());
    return written;
  }
  return {};
}

// The paths and port come from the caller; the two switches and the unknown members carry over
// from the record on disk. Without a valid record the connector switch stays unset and network
// access is off.
common::Result<void, std::string> persist_last_known_config(const std::string& db_path,
                                                            const std::string& watch_path,
                                                            std::uint16_t mcp_port) {
  const fs::path path = last_config_path();
  auto current_text = read_text(path);
  std::optional<LastKnownConfig> previous;
  if (current_text) previous = parse_last_known_config(*current_text);

  LastKnownConfig config;
  config.db_path = db_path;
  config.watch_path = watch_path;
  config.mcp_port = mcp_port;
  config.mcp_enabled = previous ? previous->mcp_enabled : std::nullopt;
  config.mcp_lan_access = previous ? previous->mcp_lan_access : std::optional<bool>(false);
  if (previous) config.others = previous->others;

  // Keeps the old record when the database changes, not when its path is merely spelt otherwise.
  // This must precede the write below, which replaces that record. The copy is the text as read,
  // and it replaces any earlier copy.
  if (previous && !same_db_path(previous->db_path, db_path)) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Losing the previous copy must not stop the new configuration from being saved.
    if (auto kept = platform::replace_file_atomically(previous_config_path(), *current_text, kConfigFileMode); !kept)
      common::log_error("Could not keep the previous configuration: {}", kept.error());
  }
  return write_last_known_config(config);
}

bool same_db_path(std::string_view a, std::string_view b) { return normalized_db_path(a) == normalized_db_path(b); }

// Answers a record only while it still leads somewhere: the database file or the watch folder must
// exist. A missing file, an invalid record or two dead paths give an empty answer; a file that
// cannot be read is an error.
common::Result<std::optional<common::Json>, std::string> get_last_known_config() {
  const fs::path path = last_config_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::optional<common::Json>();
  auto text = read_text(path);
  if (!text) return common::Err(text.error().message);
  auto config = parse_last_known_config(*text);
  if (!config) return std::optional<common::Json>();
  const bool db_exists = fs::is_regular_file(config->db_path, ec);
  if (!db_exists && !fs::is_directory(config->watch_path, ec)) return std::optional<common::Json>();
  common::Json status = config->to_json();
  // Added to the answer, not to the file. False here means the watch folder exists but the
  // database does not.
  status["db_exists"] = db_exists;
  return std::optional<common::Json>(std::move(status));
}

}  // namespace app
