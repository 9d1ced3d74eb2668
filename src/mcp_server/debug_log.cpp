#include "mcp_server/debug_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fmt/core.h>
#include <mutex>
#include <optional>
#include <vector>

#include "common/json.hpp"
#include "common/line_writer.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time_format.hpp"
#include "mcp_server/pairing_code.hpp"
#include "platform/data_dir.hpp"

namespace mcp_server {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// How far past the cap the masked slice reaches: longer than any secret.
constexpr std::size_t kMaskMargin = 1024;

// A folder only this user reaches: the session's runtime folder, else the
// program's base folder. Never the shared temporary folder, where the file
// would be open to being planted, watched or left for others.
std::string log_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime && *runtime == '/' ? runtime : platform::base_dir();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

// A marker whose value is masked when that value (a run of token
// characters) has at least `min_len` characters. Agent tokens are long;
// "bearer token vs. ..." in a diagnostic is not one.
struct Marker {
  std::string_view text;  // lower case
  std::size_t min_len;
};
constexpr Marker kMarkers[] = {
    {"pairing_code=", 1},
    {"x-vellumark-pairing-code: ", 1},
    {"bearer ", 16},
};

// Whether `needle` (lower case) stands at `at`, ASCII case ignored.
bool matches_at(std::string_view text, std::size_t at, std::string_view needle) {
  if (needle.empty() || text.size() - at < needle.size()) return false;
  for (std::size_t k = 0; k < needle.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != needle[k]) return false;
  }
  return true;
}

// One left-to-right pass: the pairing code wherever it stands, and the value
// after each marker. Never rescans what it has written, so the cost is the
// length of the text whatever it holds.
std::string masked(std::string_view text, std::string_view lowered_code) {
  // The bytes a code or marker can begin with, in either case; a run of
  // other bytes is copied as it is.
  std::array<bool, 256> starts{};
  auto note_start = [&](std::string_view needle) {
    if (needle.empty()) return;
    const auto c = static_cast<unsigned char>(needle.front());
    starts[c] = true;
    if (c >= 'a' && c <= 'z') starts[c - 'a' + 'A'] = true;
  };
  note_start(lowered_code);
  for (const Marker& marker : kMarkers) note_start(marker.text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t run = pos;
    while (run < text.size() && !starts[static_cast<unsigned char>(text[run])]) ++run;
    if (run > pos) {
      out.append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    if (matches_at(text, pos, lowered_code)) {
      out += kRedacted;
      pos += lowered_code.size();
      continue;
    }
    const Marker* found = nullptr;
    for (const Marker& marker : kMarkers)
      if (matches_at(text, pos, marker.text)) {
        found = &marker;
        break;
      }
    if (!found) {
      out += text[pos++];
      continue;
    }
    out.append(text.substr(pos, found->text.size()));
    pos += found->text.size();
    std::size_t end = pos;
    while (end < text.size() && is_token_char(text[end])) ++end;
    if (end > pos && end - pos >= found->min_len)
      out += kRedacted;
    else
      out.append(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The first `count` characters of a UTF-8 text (an invalid byte counts one).
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; seen < count && pos < text.size(); ++seen) {
    auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {  // a run of ASCII, one character a byte
      const std::size_t run = common::ascii_prefix_length(text.substr(pos, count - seen));
      pos += run;
      seen += run - 1;
      continue;
    }
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                      : (lead >> 3) == 0x1E ? 4 : 1;
    std::size_t next = pos + 1;
    while (next < text.size() && next < pos + len &&
           (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
      ++next;
    pos = next;
  }
  return text.substr(0, pos);
}

// Opens the log for appending without following a link and only when the
// file is this user's own regular file; a file made by someone else, or a
// link planted in the shared folder, is never written.
// This process never changes its user: asked once, not on every line.
uid_t own_uid() {
  static const uid_t uid = ::geteuid();
  return uid;
}

int open_private_append(const std::string& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != own_uid()) {
    ::close(fd);
    errno = EACCES;  // not this user's own regular file
    return -1;
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  return fd;
}

// The log file kept open between lines (a request writes several). Each
// line still looks at the path first: the open file is used only while the
// path names it, as this user's own regular file; after a rotation, a
// deletion or a replacement the path is opened again, as above.
// The descriptor a crash writes the lines still waiting to: a signal
// handler cannot take the log's lock (see OpenLog).
std::atomic<int> g_crash_fd{-1};

// A spell of lines the log could not take (a full disk, a folder or file
// made unwritable): the console hears of it once as it begins and once as
// the log takes lines again, and the log's first line then says how many
// were left out, so none goes missing unsaid.
struct Trouble {
  std::string path;  // the log's path then: a log at another path starts anew
  bool failing = false;
  std::size_t lost = 0;
  bool torn = false;  // the last write stopped inside a line
};

struct OpenLog {
  std::mutex mutex;
  std::string path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  Trouble trouble;

  void close_file() {
    g_crash_fd.store(-1, std::memory_order_release);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The descriptor for `path`, whose lstat is `seen` (when `exists`).
  int for_path(const std::string& wanted, bool exists, const struct stat& seen) {
    if (fd >= 0 && wanted == path && exists && S_ISREG(seen.st_mode) && seen.st_dev == dev &&
        seen.st_ino == ino && seen.st_uid == own_uid()) {
      if ((seen.st_mode & 077) != 0) ::fchmod(fd, 0600);
      return fd;
    }
    close_file();
    struct stat st {};
    fd = open_private_append(wanted, st);
    if (fd < 0) return -1;
    path = wanted;
    dev = st.st_dev;
    ino = st.st_ino;
    g_crash_fd.store(fd, std::memory_order_release);
    return fd;
  }
};
OpenLog& open_log() {
  static auto* log = new OpenLog();  // lines may still be written while statics are destroyed
  return *log;
}

}  // namespace

std::string debug_log_path() { return log_folder() + "/" + std::string(kDebugLogName); }

std::string debug_log_text(std::string_view message) {
  // Only what a line can hold is masked (a body may be megabytes, and this
  // runs for requests not yet authenticated); the slice reaches past the cap
  // so that a secret cut by it is still masked whole. Masking shortens long
  // tokens, so the slice grows until what is kept lies well before its end
  // (or it is the whole message). Only a code already in memory is masked:
  // the log never loads it from its store.
  const auto code = pairing::cached_code();
  const std::string lowered_code = code ? common::ascii_lower(*code) : std::string();
  std::size_t reach = kDebugLogMessageCap + kMaskMargin;
  std::string_view slice;
  std::string text;
  for (;;) {
    slice = first_chars(message, reach);
    text = masked(slice, lowered_code);
    if (slice.size() == message.size() || common::char_count(text) > kDebugLogMessageCap + kMaskMargin) break;
    reach *= 2;
  }
  std::size_t total = common::char_count(text);
  if (total <= kDebugLogMessageCap) return text;
  total += common::char_count(message.substr(slice.size()));
  return fmt::format("{}... [truncated \u2014 {} chars total, log cap is {}]",
                     first_chars(text, kDebugLogMessageCap), total, kDebugLogMessageCap);
}

namespace {

// Appends the lines to the log, moving a file grown past the cap aside
// before the line that would follow it. The file is looked at once per
// call (its size is then counted here), so a burst of lines costs one
// lstat, not one each.
void append_to_debug_log(const std::vector<common::QueuedLine>& lines) {
  const std::string folder = log_folder();
  const std::string path = folder + "/" + std::string(kDebugLogName);
  OpenLog& log = open_log();
  // A forked child is single-threaded, and its copy of the lock may have
  // been held by a thread of the parent that it has not.
  std::unique_lock<std::mutex> lock(log.mutex, std::defer_lock);
  if (!common::in_forked_child()) lock.lock();
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  std::size_t size = exists ? static_cast<std::size_t>(st.st_size) : 0;
  std::string pending;
  std::size_t pending_lines = 0;
  int fd = -1;
  if (log.trouble.path != path) log.trouble = Trouble{path};
  const auto left_out = [&](std::size_t count, int error) {
    Trouble& trouble = log.trouble;
    if (!trouble.failing)
      common::log_error("The debug log {} could not be written ({}); its lines are left out and counted until it can be",
                        path, std::strerror(error));
    trouble.failing = true;
    trouble.lost += count;
  };
  const auto write_pending = [&] {
    if (pending.empty()) return;
    Trouble& trouble = log.trouble;
    std::string head;
    if (trouble.failing) {
      if (trouble.torn) head = "\n";
      head += "[" + common::local_offset(common::now()) + "] " +
              fmt::format("{} line(s) left out: the log could not be written", trouble.lost) + "\n";
    }
    const std::size_t head_size = head.size();
    const std::string_view data = head.empty() ? std::string_view(pending) : std::string_view(head += pending);
    const std::size_t wrote = common::write_bounded_part(fd, data);
    const int error = errno;
    if (wrote == data.size()) {
      if (trouble.failing)
        common::log_info("The debug log {} is written again; {} line(s) were left out meanwhile", path, trouble.lost);
      trouble = Trouble{path};
    } else {
      if (wrote >= head_size) trouble.lost = 0;  // its notice went out: what it counted is said
      const std::size_t whole =
          wrote <= head_size ? 0 : static_cast<std::size_t>(std::count(data.begin() + head_size, data.begin() + wrote, '\n'));
      trouble.torn = wrote > 0 && data[wrote - 1] != '\n';
      left_out(pending_lines - whole, error);
    }
    pending.clear();
    pending_lines = 0;
  };
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (fd < 0 || size > kDebugLogMaxBytes) {
      write_pending();
      if (size > kDebugLogMaxBytes) {
        const std::string old = folder + "/" + std::string(kDebugLogOldName);
        // Written on unmoved, the log would grow past its cap without end.
        if (std::rename(path.c_str(), old.c_str()) != 0 && errno != ENOENT) {
          left_out(lines.size() - at, errno);
          return;
        }
        exists = false;
        size = 0;
      }
      fd = log.for_path(path, exists, st);
      if (fd < 0) {
        left_out(lines.size() - at, errno);
        return;
      }
    }
    const common::QueuedLine& line = lines[at];
    const std::string text = "[" + common::local_offset(line.at) + "] " + line.text + "\n";
    pending += text;
    ++pending_lines;
    size += text.size();
  }
  write_pending();
}

void write_debug_lines(std::vector<common::QueuedLine>& lines, std::size_t dropped) {
  if (dropped > 0)
    lines.insert(lines.begin(), common::QueuedLine{common::now(), 0,
                                                   fmt::format("{} line(s) left out: the log fell behind", dropped)});
  append_to_debug_log(lines);
}

// At a crash: the lines still waiting, to the log as it was last opened,
// each as append_to_debug_log writes it (the fraction of a second as
// milliseconds). Nothing here allocates or waits for a lock.
void write_debug_line_at_crash(const common::QueuedLine& line) {
  const int fd = g_crash_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  char head[48];
  char* end = head;
  *end++ = '[';
  end = common::put_offset_stamp_at_crash(end, line.at);
  *end++ = ']';
  *end++ = ' ';
  common::write_at_crash(fd, head, static_cast<std::size_t>(end - head));
  common::write_at_crash(fd, line.text.data(), line.text.size());
  common::write_at_crash(fd, "\n", 1);
}

// A burst of a few requests' lines is megabytes (bodies are cut at 4,000
// characters each); the bound only guards against a disk that stalls.
// Lines come a few per file while a folder is indexed: gathered for a
// moment, they cost one write between them, not a write and a wake-up each.
common::LineWriter* make_debug_writer() {
  return new common::LineWriter(write_debug_lines, std::size_t{64} << 20, std::chrono::milliseconds(20));
}

}  // namespace

void write_to_debug_log(std::string_view message) {
  common::QueuedLine line{common::now(), 0, debug_log_text(message)};
  static std::atomic<common::LineWriter*> slot{nullptr};
  if (common::LineWriter* writer = common::background_writer(slot, make_debug_writer)) {
    // Which file or request was in hand when the process died is what these
    // lines are read for most: they are written at a crash too.
    static std::once_flag at_crash;
    std::call_once(at_crash, [] { common::write_too_at_crash(slot, write_debug_line_at_crash); });
    if (writer->add(std::move(line))) return;
  }
  append_to_debug_log({line});
}

namespace {

std::string value_shape(const common::Json& value) {
  switch (value.type()) {
    case common::Json::value_t::null: return "null";
    case common::Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case common::Json::value_t::string:
      return fmt::format("string({} chars)", common::char_count(value.get_ref<const std::string&>()));
    case common::Json::value_t::array: return fmt::format("array({})", value.size());
    case common::Json::value_t::object: return fmt::format("object({} keys)", value.size());
    default: return common::dump_compact(value);  // a number
  }
}

// A key is the agent's word too; an unusual one is shown by its length.
std::string key_shape(const std::string& key) {
  const bool plain = key.size() <= 40 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return plain ? key : fmt::format("<key of {} bytes>", key.size());
}

}  // namespace

std::string debug_value_shape(const common::Json& arguments) {
  if (!arguments.is_object()) return value_shape(arguments);
  std::string out = "{";
  for (const auto& [key, value] : arguments.items()) {
    if (out.size() > 1) out += ", ";
    out += key_shape(key) + ": " + value_shape(value);
  }
  return out + "}";
}

std::string debug_reply_shape(const common::Json& reply, std::size_t bytes) {
  const auto text_chars = [](const common::Json& result) {
    std::size_t chars = 0, items = 0;
    if (auto content = result.find("content"); content != result.end() && content->is_array())
      for (const auto& item : *content) {
        ++items;
        if (auto text = item.find("text"); item.is_object() && text != item.end() && text->is_string())
          chars += common::char_count(text->get_ref<const std::string&>());
      }
    return std::pair{items, chars};
  };
  if (!reply.is_object()) return fmt::format("{} ({} bytes)", value_shape(reply), bytes);
  if (auto error = reply.find("error"); error != reply.end() && error->is_object()) {
    const auto code = error->find("code");
    const auto message = error->find("message");
    return fmt::format("error {} ({} chars, {} bytes)", code != error->end() ? common::dump_compact(*code) : "?",
                       message != error->end() && message->is_string()
                           ? common::char_count(message->get_ref<const std::string&>())
                           : 0,
                       bytes);
  }
  auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return fmt::format("reply ({} bytes)", bytes);
  const auto [items, chars] = text_chars(*result);
  if (auto is_error = result->find("isError"); is_error != result->end() && *is_error == true)
    return fmt::format("tool error ({} chars, {} bytes)", chars, bytes);
  std::string keys;
  if (auto structured = result->find("structuredContent"); structured != result->end() && structured->is_object())
    for (const auto& [key, value] : structured->items()) {
      (void)value;
      keys += (keys.empty() ? "" : ", ") + key_shape(key);
    }
  else
    keys = "-";
  if (items == 0 && chars == 0) {
    std::string members;
    for (const auto& [key, value] : result->items()) {
      (void)value;
      members += (members.empty() ? "" : ", ") + key_shape(key);
    }
    return fmt::format("result (keys: {}; {} bytes)", members.empty() ? "-" : members, bytes);
  }
  return fmt::format("result (structured keys: {}; {} content item(s), {} chars, {} bytes)", keys, items, chars,
                     bytes);
}

common::Json AgentLogPayload::to_json() const {
  common::Json j = common::Json::object();
  j["timestamp"] = timestamp;
  j["agent"] = agent;
  j["ip_address"] = ip_address;
  j["tool"] = tool;
  j["arguments"] = arguments;
  j["message"] = message;
  j["response"] = response;
  return j;
}

void emit_connector_event(const common::AppHandle& app, std::string_view kind,
                          std::string_view message) {
  AgentLogPayload payload{common::local_offset_now(), "you", "", std::string(kind), "",
                          std::string(message), "ok"};
  app.emit(kAgentLogEvent, payload.to_json());
}

}  // namespace mcp_server
