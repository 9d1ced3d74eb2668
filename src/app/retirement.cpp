// Evaluation, in this order, under STATE_LOCK:
//   1. read the state file (default state when missing or unreadable);
//   2. apply a manifest record unless its seq is below last_seq: last_seq
//      takes its seq, and the block is replaced (set, or lifted);
//   3. apply the clock: days left, the warning, and expiry, which records
//      the running version in expired_version;
//   4. decide: expired (this version) before blocked (this version);
//   5. write the file when the state differs from what was read.
// The slot is updated afterwards, outside the lock.
#include "app/retirement.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/update_release.hpp"
#include "app/updates_json.hpp"
#include "common/text.hpp"
#include "platform/data_dir.hpp"

namespace retired {

// The retired-info slot: empty while the running version is supported.
struct Slot {
  std::mutex mutex;
  std::optional<RetiredInfo> info;
};
Slot RETIRED;

std::optional<RetiredInfo> info() {
  std::lock_guard lock(RETIRED.mutex);
  return RETIRED.info;
}

}  // namespace retired

namespace retirement {

std::mutex STATE_LOCK;

namespace {

namespace fs = std::filesystem;
using common::Json;

std::mutex clock_mutex;
std::function<std::uint64_t()> clock_override;

std::uint64_t system_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t clock_now() {
  std::function<std::uint64_t()> now;
  {
    std::lock_guard lock(clock_mutex);
    now = clock_override;
  }
  return now ? now() : system_now();
}

std::optional<std::string> text_or_null(const Json& doc, const char* key, bool& ok) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) ok = false;
  return ok ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

std::optional<State> parse_state(std::string_view text) {
  const auto doc = updates::parse_strict_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  State state;
  if (const auto it = doc->find("last_seq"); it != doc->end()) {
    const auto seq = updates::json_u64(*it);
    if (!seq) return std::nullopt;
    state.last_seq = *seq;
  }
  if (const auto it = doc->find("blocked"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    const auto version = it->find("version");
    const auto message = it->find("message");
    const auto seq = it->find("seq");
    if (version == it->end() || !version->is_string() || message == it->end() || !message->is_string() ||
        seq == it->end()) {
      return std::nullopt;
    }
    const auto seq_value = updates::json_u64(*seq);
    if (!seq_value) return std::nullopt;
    state.blocked = Blocked{version->get<std::string>(), message->get<std::string>(), *seq_value};
  }
  bool ok = true;
  state.expired_version = text_or_null(*doc, "expired_version", ok);
  if (!ok) return std::nullopt;
  return state;
}

State read_state(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return State{};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return State{};
  return parse_state(text).value_or(State{});
}

std::string render_state(const State& state) {
  Json doc = Json::object();
  doc["last_seq"] = state.last_seq;
  if (state.blocked) {
    Json blocked = Json::object();
    blocked["version"] = state.blocked->version;
    blocked["message"] = state.blocked->message;
    blocked["seq"] = state.blocked->seq;
    doc["blocked"] = std::move(blocked);
  } else {
    doc["blocked"] = nullptr;
  }
  doc["expired_version"] = state.expired_version ? Json(*state.expired_version) : Json(nullptr);
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Written whole to a temporary name beside the file and renamed over it, so
// the file holds either the old or the new state, never a part of one.
// Failures are ignored: the next evaluation starts from whatever is there.
void write_state(const std::string& path, const State& state) {
  std::error_code ec;
  const fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  const fs::path temp = target.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << render_state(state);
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temp, ec);
      return;
    }
  }
  fs::rename(temp, target, ec);
  if (ec) fs::remove(temp, ec);
}

// The UTC calendar date of a Unix time, "%Y-%m-%d".
std::string utc_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_seconds{seconds{unix_seconds}});
  const year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

}  // namespace

common::Json Status::to_json() const {
  Json out = Json::object();
  if (retired) {
    Json info = Json::object();
    info["reason"] = retired->reason;
    info["message"] = retired->message;
    out["retired"] = std::move(info);
  } else {
    out["retired"] = nullptr;
  }
  out["expires_on"] = expires_on;
  out["days_left"] = days_left;
  out["expiry_warning"] = expiry_warning;
  return out;
}

std::string state_path() { return (fs::path(platform::base_dir()) / "VellumarkVault" / "update_state.json").string(); }

Status evaluate(const std::string& path, std::int64_t build_timestamp, std::uint64_t now,
                const update_check::Checked* checked) {
  std::lock_guard lock(STATE_LOCK);
  const std::string running(update_check::running_version());
  const State original = read_state(path);
  State state = original;

  if (checked && checked->seq >= state.last_seq) {
    state.last_seq = checked->seq;
    if (!checked->block_reason) {
      state.blocked.reset();
    } else {
      std::string message;
      if (checked->result.message) message = std::string(common::trim(*checked->result.message));
      if (message.empty()) {
        message = fmt::format(
            "This version is no longer supported ({}). Update to keep using the connector and device sync.",
            *checked->block_reason);
      }
      state.blocked = Blocked{running, std::move(message), checked->seq};
    }
  }

  Status status;
  if (build_timestamp > 0) {
    // A clock before the build time counts as no time elapsed.
    const auto built = static_cast<std::uint64_t>(build_timestamp);
    const std::int64_t elapsed =
        now >= built ? static_cast<std::int64_t>(std::min<std::uint64_t>(now - built, INT64_MAX))
                     : -static_cast<std::int64_t>(built - now);
    const std::int64_t window_end =
        build_timestamp > INT64_MAX - kSupportWindowSeconds ? INT64_MAX : build_timestamp + kSupportWindowSeconds;
    status.expires_on = utc_date(window_end);
    status.days_left = std::max<std::int64_t>(0, 365 - std::max<std::int64_t>(elapsed, 0) / 86'400);
    status.expiry_warning = elapsed >= kWarningStartSeconds && elapsed < kSupportWindowSeconds;
    if (elapsed >= kSupportWindowSeconds) state.expired_version = running;
  }

  if (state.expired_version == running) {
    status.retired = retired::RetiredInfo{
        "expired",
        fmt::format("This version expired on {}. Update to keep using the connector and device sync.",
                    status.expires_on)};
  } else if (state.blocked && state.blocked->version == running) {
    status.retired = retired::RetiredInfo{"blocked", state.blocked->message};
  }

  if (state != original) write_state(path, state);
  return status;
}

Status update_flag(Status status) {
  std::lock_guard lock(retired::RETIRED.mutex);
  status.changed = retired::RETIRED.info != status.retired;
  retired::RETIRED.info = status.retired;
  return status;
}

Status refresh() { return update_flag(evaluate(state_path(), build_timestamp(), clock_now(), nullptr)); }

Status apply_checked(const update_check::Checked& checked) {
  return update_flag(evaluate(state_path(), build_timestamp(), clock_now(), &checked));
}

void set_clock(std::function<std::uint64_t()> now) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(now);
}

}  // namespace retirement
