#include "ingestion/watcher/profile_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/owned_threads.hpp"
#include "common/text.hpp"
#include "common/time_format.hpp"
#include "db/graph_entities.hpp"
#include "db/profile_entity.hpp"
#include "ingestion/okf_frontmatter.hpp"
#include "ingestion/watcher/status_event.hpp"
#include "ingestion/writers/profile_vault_file.hpp"

namespace ingestion {

namespace fs = std::filesystem;

namespace {

bool all_of(std::string_view s, std::size_t from, bool (*pred)(char)) {
  if (from >= s.size()) return false;
  for (std::size_t i = from; i < s.size(); ++i)
    if (!pred(s[i])) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!all_of(s.substr(0, s.size()), i, is_digit)) return false;
    return true;
  }
  return i == s.size();
}

// A plain scalar typed by the YAML 1.2 core schema.
common::Json plain_scalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const std::size_t sign = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (all_of(s, sign, is_digit)) {
    std::int64_t v = 0;
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    if (auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v); ec == std::errc() && end == s.data() + s.size())
      return v;
    std::uint64_t u = 0;
    if (auto [end, ec] = std::from_chars(begin, s.data() + s.size(), u); ec == std::errc() && end == s.data() + s.size())
      return u;
    return std::strtod(s.c_str(), nullptr);
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const bool hex = s[1] == 'x';
    if (all_of(s, 2, hex ? is_hex : is_octal)) {
      std::uint64_t u = 0;
      if (auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), u, hex ? 16 : 8);
          ec == std::errc() && end == s.data() + s.size()) {
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
        return u;
      }
    }
  }
  const std::string_view body = std::string_view(s).substr(sign);
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (sign == 0 && (s == ".nan" || s == ".NaN" || s == ".NAN")) return std::numeric_limits<double>::quiet_NaN();
  if (is_core_float(s)) return std::strtod(s.c_str(), nullptr);
  return s;
}

// Aliases share nodes, so a node may contain itself ("a: &a [*a]") or stand
// for exponentially many: the walk is bounded in depth and in nodes, and a
// document past either bound has no JSON form here.
constexpr std::size_t kMaxNodeDepth = 128;
constexpr std::size_t kMaxNodes = 1'000'000;

struct NodeBudget {
  std::size_t nodes = 0;
};

std::optional<common::Json> node_to_json(const YAML::Node& node, NodeBudget& budget, std::size_t depth) {
  if (depth > kMaxNodeDepth || ++budget.nodes > kMaxNodes) return std::nullopt;
  switch (node.Type()) {
    case YAML::NodeType::Sequence: {
      common::Json out = common::Json::array();
      for (const auto& item : node) {
        auto value = node_to_json(item, budget, depth + 1);
        if (!value) return std::nullopt;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      common::Json out = common::Json::object();
      for (const auto& pair : node) {
        std::string key;
        if (pair.first.IsScalar()) {
          key = pair.first.Scalar();
        } else {
          auto complex = node_to_json(pair.first, budget, depth + 1);
          if (!complex) return std::nullopt;
          key = common::dump_compact(*complex);
        }
        auto value = node_to_json(pair.second, budget, depth + 1);
        if (!value) return std::nullopt;
        out[key] = std::move(*value);
      }
      return out;
    }
    case YAML::NodeType::Scalar:
      // "!" marks a quoted scalar (or the non-specific tag), which is text.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return common::Json(node.Scalar());
      return plain_scalar(node.Scalar());
    default:
      return common::Json(nullptr);
  }
}

// Removes `key` the way an insertion-ordered map's swap removal does: the
// last member takes the removed member's place.
void swap_remove(std::vector<std::pair<std::string, common::Json>>& members, std::string_view key) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    return;
  }
}

std::optional<std::string> read_utf8_file(const fs::path& path, std::string* error = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    if (error) *error = "read failed";
    return std::nullopt;
  }
  std::string content = text.str();
  if (!common::is_valid_utf8(content)) {
    if (error) *error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return content;
}

// Whether the file's first bytes already show it opens with no front
// matter: after any white space, something other than "---". Undecided
// (false) for a head that is white space nearly to its end.
bool head_shows_no_front_matter(const fs::path& path) {
  constexpr std::size_t kHeadBytes = 4096;
  // A character cut by the end of the head is at most this long.
  constexpr std::size_t kLongestCut = 3;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string head(kHeadBytes, '\0');
  std::size_t got = 0;
  while (got < kHeadBytes) {
    const ssize_t n = ::read(fd, head.data() + got, kHeadBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  const bool whole = got < kHeadBytes;
  const std::string_view rest = common::trim(head);
  const std::size_t start = rest.empty() ? head.size() : static_cast<std::size_t>(rest.data() - head.data());
  if (!whole && start + 3 + kLongestCut > head.size()) return false;
  return std::string_view(head).substr(start, 3) != "---";
}

// Whether a top-level Markdown file is the profile file under another name.
// Every top-level note is asked at each start: most are told by their head
// alone, and only front matter that can say "User_Profile" (the words
// themselves, or an escape that might spell them) is parsed: reading every
// note whole and parsing every front matter held the start of indexing
// back by 0.6 s in a folder of 50,000 notes.
bool is_renamed_profile_file(const fs::path& path) {
  if (head_shows_no_front_matter(path)) return false;
  auto text = read_utf8_file(path);
  if (!text) return false;
  auto split = okf_sync::split_frontmatter(*text);
  if (!split) return false;
  if (split->first.find("User_Profile") == std::string::npos && split->first.find('\\') == std::string::npos)
    return false;
  auto front = yaml_to_json(split->first);
  if (!front || !front->is_object()) return false;
  auto type = front->find("type");
  return type != front->end() && type->is_string() && type->get<std::string>() == "User_Profile";
}

// The first top-level Markdown file, in listing order, that is the profile
// file under another name. Every candidate is looked at on many threads at
// once (a file's head is a system call or two, and a folder of 50,000 notes
// held the start of indexing back by half a second on one thread; with the
// notes not in memory a head is mostly a wait for the disk, so the threads
// are not bounded by the cores: 32 of them took half the time 7 did);
// the earliest match wins, whichever thread finds it, so the answer is the
// one a look in listing order gives. Candidates are handed out in order, a
// run at a time, and a run that begins after a match already found is
// skipped: every candidate before the match is still looked at.
std::optional<fs::path> first_renamed_profile_file(const fs::path& vault) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::directory_iterator it(vault, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string_view native = path.native();
    const std::string_view name = native.substr(native.rfind('/') + 1);
    if (name.size() <= 3 || !common::ascii_iequals(name.substr(name.size() - 3), ".md") ||
        common::ascii_iequals(name, "profile.md"))
      continue;
    // The type the listing gave, asked of the file system only when it gave
    // none: a system call per entry was most of the listing's time.
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    candidates.push_back(path);
  }
  constexpr std::size_t kRun = 64;
  constexpr std::size_t kMostThreads = 32;
  const std::size_t none = candidates.size();
  std::atomic<std::size_t> next_run{0};
  std::atomic<std::size_t> found{none};
  const auto look = [&] {
    for (;;) {
      const std::size_t start = next_run.fetch_add(kRun);
      if (start >= candidates.size() || start >= found.load()) return;
      const std::size_t end = std::min(start + kRun, candidates.size());
      for (std::size_t at = start; at < end && at < found.load(); ++at) {
        if (!is_renamed_profile_file(candidates[at])) continue;
        std::size_t earlier = found.load();
        while (at < earlier && !found.compare_exchange_weak(earlier, at)) {
        }
        break;
      }
    }
  };
  const std::size_t threads = std::min(kMostThreads, (candidates.size() + kRun - 1) / kRun);
  {
    common::OwnedThreads helpers;
    // Without a thread to spare, this one looks at everything itself.
    try {
      for (std::size_t helper = 1; helper < threads; ++helper) helpers.start(look);
    } catch (const std::system_error&) {
    }
    look();
    helpers.stop();
  }
  if (found.load() == none) return std::nullopt;
  return candidates[found.load()];
}

}  // namespace

std::optional<common::Json> yaml_to_json(const std::string& text) {
  // Every top-level Markdown file is looked at: a profile's front matter is
  // a few lines, and a huge one is not parsed at all.
  constexpr std::size_t kMaxYamlBytes = 256 * 1024;
  if (text.size() > kMaxYamlBytes) return std::nullopt;
  try {
    NodeBudget budget;
    return node_to_json(YAML::Load(text), budget, 1);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<ProfileFileContent> parse_profile_file_content(std::string_view text) {
  auto split = okf_sync::split_frontmatter(text);
  if (!split) return std::nullopt;
  auto front = yaml_to_json(split->first);
  if (!front || !front->is_object()) return std::nullopt;

  ProfileFileContent out;
  std::vector<std::pair<std::string, common::Json>> members;
  for (auto& [key, value] : front->items()) members.emplace_back(key, value);
  if (auto it = front->find("display_name"); it != front->end() && it->is_string()) {
    const std::string_view name = common::trim(it->get_ref<const std::string&>());
    if (!name.empty()) out.display_name = std::string(name);
  }
  swap_remove(members, "type");
  swap_remove(members, "display_name");
  for (auto& [key, value] : members) {
    if (value.is_null()) continue;
    if (value.is_string() && common::trim(value.get_ref<const std::string&>()).empty()) continue;
    out.metadata[key] = std::move(value);
  }
  const std::string& body = split->second;  // already trimmed
  if (!body.empty() && body != kProfilePlaceholder) out.metadata["about"] = body;
  return out;
}

void sync_profile_file(const std::string& path, const std::string& db_path, const common::AppHandle& app) {
  std::string error;
  auto text = read_utf8_file(path, &error);
  if (!text) {
    common::log_error("Could not read profile.md: {}", error);
    return;
  }
  auto content = parse_profile_file_content(*text);
  if (!content) return;
  auto updated = db::update_user_profile(db_path, content->display_name, content->metadata);
  if (!updated) {
    common::log_error("Failed to sync profile.md: {}", updated.error().display());
    return;
  }
  common::log_info("Synced profile.md into the profile entity");
  common::Json payload = common::Json::object();
  payload["areas"] = common::Json::array({"entities"});
  payload["tool"] = "profile_file_sync";
  payload["summary"] = "Profile updated from profile.md";
  payload["timestamp"] = common::local_offset_now();
  emit_quietly(app, "vault-data-changed", payload);
}

void ensure_profile_vault_file_exists(const std::string& vault_path, const std::string& db_path) {
  const fs::path vault(vault_path);
  const fs::path target = vault / "profile.md";
  std::error_code ec;
  if (fs::exists(target, ec)) return;

  const std::optional<fs::path> renamed = first_renamed_profile_file(vault);
  if (renamed) {
    std::error_code rename_ec;
    fs::rename(*renamed, target, rename_ec);
    if (!rename_ec) {
      common::log_info("Recovered profile.md \u2014 found it renamed to '{}', restored the canonical filename",
                       renamed->string());
      return;
    }
    common::log_error("Warning: found a renamed profile file at '{}' but could not restore it: {}",
                      renamed->string(), rename_ec.message());
  }

  auto entity = db::get_entity(db_path, db::kProfileEntityId);
  if (!entity) {
    common::log_error("Could not load profile entity to seed profile.md: {}", entity.error().display());
    return;
  }
  if (!*entity) return;
  if (auto written = ingestion::create_profile_vault_file(vault_path, **entity); !written)
    common::log_error("Warning: failed to seed profile.md: {}", written.error());
}

}  // namespace ingestion
