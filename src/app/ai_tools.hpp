// Connecting the user's desktop AI tools to the connector: which of five
// known tools are installed, which already carry our entry
// ("rodazavur-adure"), writing that entry into a tool's own configuration
// file, and making the tool read it again.
//
// Configuration files belong to the tools: an edit changes only our entry
// (and adds the tables that lead to it), every other byte stays as it was;
// the new text goes to a temporary file renamed over the old one (the old
// permissions kept, a symbolic link followed to its file), and the first
// time we change an existing file its original is kept beside it as
// "<name>.rodazavur-adure-backup" (written under a temporary name too). A
// file that already reads as the edit would write it is not touched at all.
// A file that cannot be edited safely is refused before anything is written.
//
// Detection and reopening start the tools' programs with "--version": each
// such probe is killed (with its process group) after kProbeTimeout, and the
// commands run them on a worker thread, never on the caller's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace agent_connect {

inline constexpr const char* kEntryKey = "rodazavur-adure";
inline constexpr const char* kMcpRemoteVersion = "0.8.1";
inline constexpr const char* kBackupSuffix = ".rodazavur-adure-backup";
inline constexpr std::chrono::seconds kProbeTimeout{3};

// A further file of the same tool that gets an entry of its own, the same way.
struct CompanionConfig {
  std::function<std::filesystem::path()> config_path;
  std::vector<std::string> servers_path;
  std::function<common::Json(const std::string& streamable_http_url, const std::string& sse_url)> entry;
};

struct AgentTool {
  std::string id;
  std::string display_name;
  std::vector<std::string> servers_path;
  std::function<std::filesystem::path()> config_path;
  std::function<common::Json(const std::string& streamable_http_url, const std::string& sse_url)> entry;
  std::optional<std::string> command;
  std::function<bool()> extra_detection;                       // empty: none
  std::function<common::Result<void, std::string>()> restart;  // empty: none
  bool toml = false;
  // The tool reads JSON5, so a file that is not strict JSON is one to leave
  // as it is and tell what to add by hand.
  bool json5 = false;
  // JSON files written beside the configuration file (Gemini CLI's own
  // settings on the row it shares with Antigravity).
  std::vector<CompanionConfig> companions = {};
};

struct DetectedAgent {
  std::string id;
  std::string display_name;
  std::string config_path;
  bool detected = false;
  bool already_connected = false;
  bool restartable_without_quitting = false;

  common::Json to_json() const;
};

// The five recipes, in their fixed order.
const std::vector<AgentTool>& agent_tools();
common::Result<const AgentTool*, std::string> agent_tool(const std::string& id);

std::filesystem::path cursor_config_path();
std::filesystem::path claude_desktop_config_path();
std::filesystem::path antigravity_config_path();
std::filesystem::path openclaw_config_path();
std::filesystem::path chatgpt_config_path();
std::filesystem::path gemini_cli_settings_path();

common::Json cursor_entry(const std::string& streamable_http_url, const std::string& sse_url);
common::Json claude_desktop_entry(const std::string& streamable_http_url, const std::string& sse_url);
common::Json antigravity_entry(const std::string& streamable_http_url, const std::string& sse_url);
common::Json gemini_cli_entry(const std::string& streamable_http_url, const std::string& sse_url);
common::Json openclaw_entry(const std::string& streamable_http_url, const std::string& sse_url);

bool antigravity_extra_detected();
bool chatgpt_extra_detected();
common::Result<void, std::string> restart_openclaw_gateway();

// Whether the program can be started through the search path with
// "--version" (its exit status does not matter). Waits at most `timeout`;
// a program still running then is killed.
bool command_on_path(const std::string& program, std::chrono::milliseconds timeout = kProbeTimeout);

// The configuration as JSON; none when missing, unreadable or unparsable.
std::optional<common::Json> read_config(const std::filesystem::path& path, bool toml);
bool has_vellumark_entry(const common::Json& config, const std::vector<std::string>& servers_path);

// The JSON file's text with our entry set (layout kept).
common::Result<std::string, std::string> merge_vellumark_entry(const std::string& existing,
                                                               const std::vector<std::string>& servers_path,
                                                               const common::Json& entry);

// Blocking forms: the probes of one detection run side by side.
std::vector<DetectedAgent> detect_agents();
common::Result<std::string, std::string> connect_agent_now(const std::string& agent_id,
                                                           const std::string& streamable_http_url,
                                                           const std::string& sse_url);
common::Result<void, std::string> reopen_agent_now(const std::string& agent_id);

// Desktop commands. The two that start programs answer on a worker thread.
std::future<common::Json> detect_installed_agents();
common::Result<std::string, std::string> connect_agent(const std::string& agent_id,
                                                       const std::string& streamable_http_url,
                                                       const std::string& sse_url);
std::future<common::Result<void, std::string>> reopen_agent(const std::string& agent_id);
common::Result<common::Json, std::string> get_mcp_tools_list();

}  // namespace agent_connect
