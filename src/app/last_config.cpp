#include "app/last_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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

std::string normalized_db_path(std::string_view path) {
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  while (!text.empty() && text.back() == '/') text.pop_back();
  return common::to_lower(text);
}

common::Json nullable(const auto& value) { return value ? common::Json(*value) : common::Json(nullptr); }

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

std::optional<LastKnownConfig> parse_last_known_config(std::string_view text) {
  if (!common::is_valid_utf8(text)) return std::nullopt;
  // Strict parse: trailing white space is allowed, any other trailing text is not.
  const auto json = common::Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;

  LastKnownConfig config;
  auto db = json.find("db_path");
  auto watch = json.find("watch_path");
  if (db == json.end() || !db->is_string() || watch == json.end() || !watch->is_string()) return std::nullopt;
  config.db_path = db->get<std::string>();
  config.watch_path = watch->get<std::string>();

  const auto is_port = [](const common::Json& v) { return v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535; };
  const auto is_bool = [](const common::Json& v) { return v.is_boolean(); };
  if (!read_optional(json, "mcp_port", config.mcp_port, is_port)) return std::nullopt;
  if (!read_optional(json, "mcp_enabled", config.mcp_enabled, is_bool)) return std::nullopt;
  if (!read_optional(json, "mcp_lan_access", config.mcp_lan_access, is_bool)) return std::nullopt;
  return config;
}

std::string serialize_last_known_config(const LastKnownConfig& config) {
  return config.to_json().dump(2, ' ', /*ensure_ascii=*/false, common::Json::error_handler_t::replace);
}

std::optional<LastKnownConfig> read_last_known_config() {
  auto text = read_text(last_config_path());
  if (!text) return std::nullopt;
  return parse_last_known_config(*text);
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
  status["db_exists"] = db_exists;
  return std::optional<common::Json>(std::move(status));
}

}  // namespace app
