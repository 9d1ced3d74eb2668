/*
 * Connects other AI tools on this computer to the program's own MCP server by adding an entry to
 * each tool's config file. A static table gives, per tool, where its config lives, under which
 * keys servers are listed, what the entry looks like and how the tool is found or restarted;
 * detection, connecting and reopening all work from that table. Connecting runs in two passes: the
 * merged text of every file is planned first, and only when none is refused are the files
 * replaced. The work that starts other programs can block, so detection and reopening are also
 * offered as futures that run on a thread of their own.
 */
#include "app/ai_tools.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/ai_tools_json.hpp"
#include "app/ai_tools_toml.hpp"
#include "common/reaper.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "mcp_server/tool_table.hpp"
#include "platform/atomic_file.hpp"

extern char** environ;

namespace agent_connect {
namespace {

namespace fs = std::filesystem;
using common::Json;

// An unset variable and one set to nothing come out the same, so callers need only test for empty.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

fs::path home_dir() {
  // HOME wins over the password database, so a changed HOME moves every path derived from it; the
  // result is empty when neither names a folder.
  if (auto home = env_or_empty("HOME"); !home.empty()) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

fs::path config_dir() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and so is an unset one,
  // since an empty path is not absolute.
  if (fs::path xdg = env_or_empty("XDG_CONFIG_HOME"); xdg.is_absolute()) return xdg;
  fs::path home = home_dir();
  return home.empty() ? fs::path() : home / ".config";
}

// A file name on Linux may hold any bytes, while this text ends up in JSON and in messages, which
// need valid UTF-8. The result is for showing; files are opened through the path itself.
std::string path_text(const fs::path& path) { return common::utf8_lossy(path.string()); }

// A child started through the search path in a process group of its own.
// `quiet` sends its standard streams to /dev/null.
struct Spawned {
  // Stays -1 when nothing was started; error then holds the errno value that says why.
  pid_t pid = -1;
  int error = 0;
};

// The argument list must hold at least the program's name, as its first element is what gets
// looked up on the search path. The caller owns the child and has to reap it. Either way the child
// leads a process group whose id is its own pid: through a new session with own_session, otherwise
// through the group attribute.
Spawned spawn_program(const std::vector<std::string>& argv, bool quiet, bool own_session) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  common::hand_only_standard_descriptors(actions);
  common::init_fresh_spawn_attributes(attr, own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered after the child. command_on_path relies on this to end the
  // child together with its descendants by one signal to the negative pid.
  if (!own_session) posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  // The pointers refer into argv's strings and are not copies, so argv must stay unchanged until
  // the spawn call returns; the cast is there because the C interface takes non-const pointers.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Spawned out;
  // posix_spawnp returns its error and does not report it through errno, and after a failure the
  // pid it was given is unspecified, hence the reset to -1 that callers test for.
  out.error = posix_spawnp(&out.pid, args[0], &actions, &attr, args.data(), environ);
  if (out.error != 0) out.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return out;
}

// Decodes the raw value from waitpid: a child that called exit(3) gives "exit status: 3", one
// ended by SIGKILL gives "signal: 9".
std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

const std::vector<std::string>& mcp_servers_key() {
  static const std::vector<std::string> key{"mcpServers"};
  return key;
}

// The object reached by following `path` through objects, if any.
const Json* follow(const Json& config, const std::vector<std::string>& path) {
  // Each step needs an object to look into, and the last value must be an object too: with the
  // path mcp, servers, the text {"mcp":{"servers":[]}} yields null. The pointer refers into config
  // and is valid only as long as config is.
  const Json* at = &config;
  for (const auto& key : path) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at->is_object() ? at : nullptr;
}

common::Result<std::string, std::string> read_text(const fs::path& path) {
  std::error_code ec;
  // Opening a directory for reading can succeed on Linux and fail only at the first read, so it is
  // turned away here with a clear message.
  if (fs::is_directory(path, ec)) return common::Err(std::string(std::strerror(EISDIR)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Err(std::string(std::strerror(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // The check is on the input stream because copying an empty file sets the fail bit of the output
  // stream only; an empty file is thus a valid result, the empty string.
  if (in.bad()) return common::Err(std::string("the file could not be read"));
  std::string text = buffer.str();
  if (!common::is_valid_utf8(text)) return common::Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

// The first change of an existing file keeps its original beside it, under
// the original's permission bits. The copy is written under a temporary name
// in the same folder, flushed, and only then renamed to the backup name: a
// crash mid-copy must not leave a torn copy where the original is looked for.
common::Result<void, std::string> keep_original(const fs::path& real, const std::string& original, unsigned mode) {
  fs::path backup = real;
  backup += kBackupSuffix;
  std::error_code ec;
  // Once a backup exists it is never replaced, so later changes cannot overwrite the first
  // original with text that already holds the entry. The symlink test also catches a link whose
  // target is gone, which exists() reports as absent.
  if (fs::exists(backup, ec) || fs::is_symlink(backup, ec)) return {};
  if (auto kept = platform::replace_file_atomically(backup, original, mode); !kept)
    return common::Err("cannot keep a copy of the original: " + kept.error());
  return {};
}

// Replaces the file's content, keeping what the tool relies on: the file a
// symbolic link names is the one rewritten, its permissions stay, and the
// first change of an existing file keeps the original (`original`, the text
// the merge started from) beside it.
common::Result<void, std::string> write_config(const fs::path& path, const std::string& text,
                                               const std::optional<std::string>& original) {
  std::error_code ec;
  // Replacing goes by rename, which would put a plain file where the link was; resolving it first
  // keeps the link and changes its target. The backup therefore lands beside the target, not
  // beside the link.
  fs::path real = path;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) real = resolved;
  }
  struct stat info {};
  if (::stat(real.c_str(), &info) == 0) {
    // Keeps the permission bits along with setuid, setgid and sticky, and drops the file type bits
    // of st_mode. A file of mode 0600 stays 0600, and so does its backup.
    const unsigned mode = info.st_mode & 07777;
    // The backup comes before the replacement, and a failure to make it ends the call with the
    // config still untouched.
    if (original) TRY(keep_original(real, *original, mode));
    return platform::replace_file_atomically(real, text, mode);
  }
  return platform::replace_file_atomically(real, text);
}

}  // namespace

Json DetectedAgent::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["display_name"] = display_name;
  out["config_path"] = config_path;
  out["detected"] = detected;
  out["already_connected"] = already_connected;
  out["restartable_without_quitting"] = restartable_without_quitting;
  return out;
}

fs::path cursor_config_path() { return home_dir() / ".cursor" / "mcp.json"; }
fs::path claude_desktop_config_path() { return config_dir() / "Claude" / "claude_desktop_config.json"; }
fs::path antigravity_config_path() { return home_dir() / ".gemini" / "config" / "mcp_config.json"; }
fs::path gemini_cli_settings_path() { return home_dir() / ".gemini" / "settings.json"; }
fs::path openclaw_config_path() { return home_dir() / ".openclaw" / "openclaw.json"; }
fs::path chatgpt_config_path() {
  if (auto codex = env_or_empty("CODEX_HOME"); !codex.empty()) return fs::path(codex) / "config.toml";
  return home_dir() / ".codex" / "config.toml";
}

// All entry builders take both URLs, so that the table can hold any of them, and each uses the one
// its tool understands; the unused one is left unnamed.
Json cursor_entry(const std::string& streamable_http_url, const std::string&) {
  Json entry = Json::object();
  entry["url"] = streamable_http_url;
  return entry;
}

Json claude_desktop_entry(const std::string&, const std::string& sse_url) {
  Json entry = Json::object();
  entry["command"] = "npx";
  // This tool starts a local command instead of opening a URL, so the entry runs a bridge that
  // connects to the SSE address. The -y keeps npx from asking before it installs the package, a
  // question nobody would see, and the version is fixed by kMcpRemoteVersion.
  entry["args"] = Json::array({"-y", std::string("mcp-remote@") + kMcpRemoteVersion, sse_url});
  return entry;
}

Json antigravity_entry(const std::string& streamable_http_url, const std::string&) {
  Json entry = Json::object();
  entry["serverUrl"] = streamable_http_url;
  return entry;
}

Json gemini_cli_entry(const std::string& streamable_http_url, const std::string&) {
  Json entry = Json::object();
  entry["httpUrl"] = streamable_http_url;
  return entry;
}

Json openclaw_entry(const std::string& streamable_http_url, const std::string&) {
  Json entry = Json::object();
  entry["url"] = streamable_http_url;
  entry["transport"] = "streamable-http";
  return entry;
}

bool antigravity_extra_detected() {
  std::error_code ec;
  // The parent folder alone proves nothing, since the companion settings file lives there too; one
  // of the two subfolders has to exist.
  const fs::path gemini = home_dir() / ".gemini";
  return fs::is_directory(gemini / "antigravity-cli", ec) || fs::is_directory(gemini / "antigravity", ec);
}

bool chatgpt_extra_detected() {
  std::error_code ec;
  // Looks for the folder and not the file, so a tool that has not written its config yet is still
  // found. It follows CODEX_HOME through chatgpt_config_path.
  return fs::is_directory(chatgpt_config_path().parent_path(), ec);
}

common::Result<void, std::string> restart_openclaw_gateway() {
  Spawned child = spawn_program({"openclaw", "gateway", "restart"}, false, false);
  if (child.pid < 0)
    return common::Err("Could not run `openclaw gateway restart`: " + std::string(std::strerror(child.error)) +
                       ". Is openclaw on your PATH?");
  int status = 0;
  // A signal arriving during the wait makes waitpid fail with EINTR, and the wait is simply
  // resumed. There is no time limit: the call returns when the command ends.
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return common::Err("`openclaw gateway restart` exited with " + status_text(status));
  return {};
}

const std::vector<AgentTool>& agent_tools() {
  // Built once, on first use, and never changed afterwards, which is what lets agent_tool hand out
  // pointers into it. The values are positional: after the entry builder come the command, the
  // extra detection, the restart function, the TOML flag, the JSON5 flag and the companion files.
  static const std::vector<AgentTool> tools = [] {
    std::vector<AgentTool> s;
    s.push_back({"cursor", "Cursor", mcp_servers_key(), cursor_config_path, cursor_entry, "cursor", {}, {}, false});
    s.push_back({"claude_desktop", "Claude Desktop", mcp_servers_key(), claude_desktop_config_path,
                 claude_desktop_entry, std::nullopt, {}, {}, false});
    s.push_back({"antigravity", "Google Antigravity / Gemini CLI", mcp_servers_key(), antigravity_config_path,
                 antigravity_entry, "antigravity", antigravity_extra_detected, {}, false, false,
                 {CompanionConfig{gemini_cli_settings_path, mcp_servers_key(), gemini_cli_entry}}});
    s.push_back({"openclaw", "OpenClaw", {"mcp", "servers"}, openclaw_config_path, openclaw_entry, "openclaw", {},
                 restart_openclaw_gateway, false, true});
    s.push_back({"chatgpt", "ChatGPT desktop (Codex)", {"mcp_servers"}, chatgpt_config_path, cursor_entry,
                 std::nullopt, chatgpt_extra_detected, {}, true});
    return s;
  }();
  return tools;
}

common::Result<const AgentTool*, std::string> agent_tool(const std::string& id) {
  for (const auto& tool : agent_tools())
    if (tool.id == id) return &tool;
  return common::Err("Unknown agent: " + id);
}

bool command_on_path(const std::string& program, std::chrono::milliseconds timeout) {
  // Being able to start the program is the whole test: its exit status is not looked at, so one
  // that rejects --version still counts as present. Its streams go to /dev/null to keep its output
  // off the console.
  Spawned child = spawn_program({program, "--version"}, true, false);
  if (child.pid < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    // An error other than EINTR also ends the wait with true, because the program did start, even
    // if its status can no longer be collected.
    if (done == child.pid || (done < 0 && errno != EINTR)) return true;
    // Tested after the poll, so even a zero timeout looks at the child once. Running out of time
    // does not mean absent: the child is ended and the answer is still true.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running: end it and whatever it started, then reap it.
  ::kill(-child.pid, SIGKILL);
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

std::optional<Json> read_config(const fs::path& path, bool toml) {
  // A missing, unreadable or unparsable file all give no value, because detection only asks what
  // the file holds. plan_write reads the file itself, since it has to report the reason.
  auto text = read_text(path);
  if (!text) return std::nullopt;
  if (toml) {
    auto parsed = parse_toml(text.value());
    if (!parsed) return std::nullopt;
    return std::move(parsed).value();
  }
  Json parsed = Json::parse(text.value(), nullptr, false);
  // A JSON5 file (comments, trailing commas) still tells what it holds.
  if (parsed.is_discarded()) parsed = Json::parse(without_json5_extras(text.value()), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

bool has_vellumark_entry(const Json& config, const std::vector<std::string>& servers_path) {
  // The presence of the key decides; the entry's value, and with it the URL, is not compared.
  const Json* servers = follow(config, servers_path);
  return servers && servers->contains(kEntryKey);
}

common::Result<std::string, std::string> merge_vellumark_entry(const std::string& existing,
                                                               const std::vector<std::string>& servers_path,
                                                               const Json& entry) {
  return merge_json_entry(existing, servers_path, kEntryKey, entry);
}

std::vector<DetectedAgent> detect_agents() {
  const auto& tools = agent_tools();
  // One probe per tool, all running at once, so the wait is about that of the slowest program and
  // not the sum. Tools without a command get an empty future, which keeps probes and tools at the
  // same index.
  std::vector<std::future<bool>> probes;
  for (const auto& tool : tools) {
    if (tool.command)
      probes.push_back(std::async(std::launch::async, [program = *tool.command] { return command_on_path(program); }));
    else
      probes.emplace_back();
  }
  std::vector<DetectedAgent> out;
  for (std::size_t idx = 0; idx < tools.size(); ++idx) {
    const AgentTool& tool = tools[idx];
    const fs::path path = tool.config_path();
    DetectedAgent agent{tool.id, tool.display_name, path_text(path), false, false, static_cast<bool>(tool.restart)};
    // valid() must come first, as get() on an empty future is not allowed; get() blocks until that
    // probe is done.
    const bool by_command = probes[idx].valid() && probes[idx].get();
    const auto config = read_config(path, tool.toml);
    // Any one sign is enough: the command starts, the tool's own check succeeds, or its config
    // already has an object where servers are listed.
    agent.detected = by_command || (tool.extra_detection && tool.extra_detection()) ||
                     (config && follow(*config, tool.servers_path) != nullptr);
    agent.already_connected = config && has_vellumark_entry(*config, tool.servers_path);
    out.push_back(std::move(agent));
  }
  return out;
}

namespace {

// What to add by hand to a JSON5 file (comments, trailing commas), which is
// not rewritten since a rewrite would drop its comments.
std::string commented_json_advice(const fs::path& path, const std::vector<std::string>& servers_path,
                                  const Json& entry) {
  std::string where;
  // The path mcp, servers is shown as "mcp" → "servers".
  for (const auto& key : servers_path) where += (where.empty() ? "\"" : " \u2192 \"") + key + "\"";
  Json member = Json::object();
  member[kEntryKey] = entry;
  std::string shown = member.dump();
  // For example {"a":1} has 7 characters; taking 5 from position 1 leaves "a":1, ready to paste
  // among the other members.
  shown = shown.substr(1, shown.size() - 2);  // the member alone, without the braces
  return path_text(path) +
         " is written as JSON5 (comments, trailing commas or unquoted keys), which connecting automatically "
         "would lose, so it was left as it is. Add this entry by hand under " + where + ": " + shown;
}

// The merged text for one file, read (if there is one) and merged but not
// yet written, so that a refused file leaves every file of the tool as it was.
struct PlannedWrite {
  // The path as the table gives it; a symbolic link is resolved only in write_config.
  fs::path path;
  std::string text;
  std::optional<std::string> original;  // the file's text when there was one
  // The file already reads as the merge would write it: it is left alone,
  // its time stamp and all, and no backup is made.
  bool unchanged = false;
};

common::Result<PlannedWrite, std::string> plan_write(const fs::path& path, bool toml, bool json5,
                                                     const std::vector<std::string>& servers_path,
                                                     const Json& entry) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // Succeeds without change when the folder is there. This is done while planning, so the folder
    // can exist afterwards even if a file is refused.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return common::Err("Failed to create config directory: " + ec.message());
  }
  std::optional<std::string> original;
  std::error_code ec;
  // A link to a missing target counts as existing here, so reading it fails and the tool is
  // refused, instead of the link being taken for a file yet to be created.
  if (fs::exists(path, ec) || fs::is_symlink(path, ec)) {
    auto text = read_text(path);
    if (!text) return common::Err("Failed to read existing config: " + text.error());
    original = std::move(text).value();
  }
  const std::string existing = original.value_or("");
  auto merged = toml ? merge_toml_entry(existing, servers_path, kEntryKey, entry)
                     : merge_vellumark_entry(existing, servers_path, entry);
  if (!merged) {
    // Reached only when the merge failed. Text with comments, or text of a JSON5 tool that strict
    // JSON rejects, gets the advice with the entry to paste; any other failure passes on the
    // merge's own error.
    const bool strict = Json::parse(existing, nullptr, false).is_discarded() == false;
    if (!toml && (json_with_comments(existing) || (json5 && !strict)))
      return common::Err(commented_json_advice(path, servers_path, entry));
    return common::Err(std::move(merged).error());
  }
  PlannedWrite planned{path, std::move(merged).value(), original, false};
  planned.unchanged = original && *original == planned.text;
  // Returns before the read-only test, so a read-only file that already holds the right entry
  // counts as connected and is not refused.
  if (planned.unchanged) return planned;
  // A file the user made read-only is one they mean to keep as it is; the
  // rename over it would replace it all the same, so it is refused here.
  if (struct stat info {}; ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0)
    return common::Err(path_text(path) +
                       " is read-only, so it was left as it is. Make it writable to connect automatically, or add "
                       "the entry by hand.");
  return planned;
}

}  // namespace

common::Result<std::string, std::string> connect_agent_now(const std::string& agent_id,
                                                           const std::string& streamable_http_url,
                                                           const std::string& sse_url) {
  TRY_ASSIGN(const AgentTool* tool, agent_tool(agent_id));
  std::vector<PlannedWrite> writes;
  TRY_ASSIGN(PlannedWrite own, plan_write(tool->config_path(), tool->toml, tool->json5, tool->servers_path,
                                          tool->entry(streamable_http_url, sse_url)));
  writes.push_back(std::move(own));
  // Companions are planned before anything is written, so a refusal here leaves the tool's main
  // config alone as well. A companion file that does not exist yet is planned as a new one.
  for (const auto& companion : tool->companions) {
    TRY_ASSIGN(PlannedWrite also, plan_write(companion.config_path(), false, false, companion.servers_path,
                                             companion.entry(streamable_http_url, sse_url)));
    writes.push_back(std::move(also));
  }
  std::string written;
  for (const auto& planned : writes) {
    if (!planned.unchanged)
      if (auto done = write_config(planned.path, planned.text, planned.original); !done)
        return common::Err("Failed to write config: " + done.error());
    // Files left unchanged are named too: the result lists where the entry now stands, not what
    // was rewritten.
    written += (written.empty() ? "" : " and ") + path_text(planned.path);
  }
  return written;
}

common::Result<void, std::string> reopen_agent_now(const std::string& agent_id) {
  TRY_ASSIGN(const AgentTool* tool, agent_tool(agent_id));
  // A tool with its own restart function never reaches the launch below. One with neither that nor
  // a startable command ends at the message asking the user to reopen it.
  if (tool->restart) return tool->restart();
  if (tool->command && command_on_path(*tool->command)) {
    // Started in a session of its own, apart from this program's session and terminal, with its
    // output discarded.
    Spawned child = spawn_program({*tool->command}, true, true);
    if (child.pid < 0) return common::Err("Could not reopen: " + std::string(std::strerror(child.error)));
    // Not waited for; reaped in the background so that it leaves no zombie.
    common::reap_when_done(child.pid);
    return {};
  }
  return common::Err(
      std::string("Couldn't find it automatically at a known location \u2014 please reopen it manually."));
}

std::future<Json> detect_installed_agents() {
  // The launch policy forces a real thread; without it the work could be put off until get(). The
  // future waits for the work when destroyed, so a caller that drops it blocks until detection
  // ends.
  return std::async(std::launch::async, [] {
    Json out = Json::array();
    for (const auto& agent : detect_agents()) out.push_back(agent.to_json());
    return out;
  });
}

common::Result<std::string, std::string> connect_agent(const std::string& agent_id,
                                                       const std::string& streamable_http_url,
                                                       const std::string& sse_url) {
  return connect_agent_now(agent_id, streamable_http_url, sse_url);
}

std::future<common::Result<void, std::string>> reopen_agent(const std::string& agent_id) {
  // The id is captured by value because the caller's string may be gone before the thread reads
  // it.
  return std::async(std::launch::async, [agent_id] { return reopen_agent_now(agent_id); });
}

common::Result<Json, std::string> get_mcp_tools_list() {
  const Json& tools = mcp_server::current_tool_table()->tools;
  if (!tools.is_array()) return common::Err(std::string("Failed to parse tools list: the tool table is not an array"));
  return tools;
}

}  // namespace agent_connect
