// The command table: every command the page can invoke, with the keys and
// kinds of its arguments, whether it takes the application context (ctx) and
// the invoking window's application handle (app), and where it runs. Names,
// keys and kinds are what the page sends; they never change.
#include "desktop/bridge.hpp"

#include <algorithm>

#include "desktop/commands/agents.hpp"
#include "desktop/commands/backup.hpp"
#include "desktop/commands/chat.hpp"
#include "desktop/commands/clear.hpp"
#include "desktop/commands/device_sync.hpp"
#include "desktop/commands/facts.hpp"
#include "desktop/commands/facts_file.hpp"
#include "desktop/commands/open_files.hpp"
#include "desktop/commands/pairing.hpp"
#include "desktop/commands/postings.hpp"
#include "desktop/commands/search.hpp"
#include "desktop/commands/tasks.hpp"
#include "desktop/commands/vault.hpp"

namespace desktop {

namespace {

// The page asks for a debug seed only in builds that have one; this has none.
Reply no_debug_seed(const Args&, const CallEnv&) { return common::Json(nullptr); }

// clang-format off
const std::vector<Row> kTable{
    //  name, arguments, ctx, app, runs, body
    // vault and index
    {"init_database", {{"dbPath", ArgKind::Text}}, true, false, RunMode::Task, commands::init_database},
    {"start_file_watcher", {{"watchPath", ArgKind::Text}, {"persist", ArgKind::Boolean, true}}, true, true, RunMode::Task, commands::start_file_watcher},
    {"get_active_watch_path", {}, true, false, RunMode::Task, commands::get_active_watch_path},
    {"rescan_vault", {}, true, true, RunMode::Task, commands::rescan_vault},
    {"list_watch_roots", {}, true, false, RunMode::Task, commands::list_watch_roots},
    {"add_watch_root", {{"path", ArgKind::Text}}, true, true, RunMode::Task, commands::add_watch_root},
    {"remove_watch_root", {{"rootId", ArgKind::Text}}, true, false, RunMode::Task, commands::remove_watch_root},
    {"get_ingested_files", {}, true, false, RunMode::Task, commands::get_ingested_files},
    {"get_file_chunks", {{"filePath", ArgKind::Text}}, true, false, RunMode::Task, commands::get_file_chunks},
    // search and knowledge-graph views
    {"search_memory", {{"query", ArgKind::Text}}, true, false, RunMode::Task, commands::search_memory},
    {"get_profile_summary", {}, true, false, RunMode::Task, commands::get_profile_summary},
    {"get_entities", {}, true, false, RunMode::Task, commands::get_entities},
    {"get_knowledge_graph_data", {}, true, false, RunMode::Task, commands::get_knowledge_graph_data},
    {"get_graph_health", {}, true, false, RunMode::Task, commands::get_graph_health},
    // backup and restore
    {"backup_database", {{"destPath", ArgKind::Text}, {"passphrase", ArgKind::Text}}, true, false, RunMode::Task, commands::backup_database},
    {"restore_database", {{"sourcePath", ArgKind::Text}, {"passphrase", ArgKind::Text}}, true, true, RunMode::Task, commands::restore_database},
    // clearing and the duplicate-file report
    {"get_duplicate_report", {{"hashBudgetMb", ArgKind::Count64, true}}, true, false, RunMode::Task, commands::get_duplicate_report},
    {"clear_database", {}, true, true, RunMode::Task, commands::clear_database},
    // opening files, folders and links
    {"facts_file_open", {}, false, false, RunMode::Inline, commands::facts_file_open},
    {"open_vault_file", {{"filePath", ArgKind::Text}}, true, false, RunMode::Inline, commands::open_vault_file},
    {"open_vault_folder", {}, true, false, RunMode::Inline, commands::open_vault_folder},
    {"open_profile_file", {}, true, false, RunMode::Inline, commands::open_profile_file},
    {"open_external_url", {{"url", ArgKind::Text}}, false, false, RunMode::Inline, commands::open_external_url},
    // fact review
    {"list_facts", {}, true, false, RunMode::Task, commands::list_facts},
    {"set_agent_fact_domains", {{"agentId", ArgKind::Text}, {"domains", ArgKind::TextList}}, true, false, RunMode::Task, commands::set_agent_fact_domains},
    {"list_fact_domains", {}, true, false, RunMode::Task, commands::list_fact_domains},
    {"confirm_fact", {{"id", ArgKind::Text}, {"statement", ArgKind::Text, true}, {"fields", ArgKind::JsonValue, true}, {"tags", ArgKind::TextList, true}}, true, false, RunMode::Task, commands::confirm_fact},
    {"resolve_fact_dispute", {{"keepId", ArgKind::Text}, {"statement", ArgKind::Text, true}, {"fields", ArgKind::JsonValue, true}, {"tags", ArgKind::TextList, true}}, true, false, RunMode::Task, commands::resolve_fact_dispute},
    {"recategorize_fact", {{"id", ArgKind::Text}, {"domain", ArgKind::Text, true}, {"kind", ArgKind::Text, true}}, true, false, RunMode::Task, commands::recategorize_fact},
    {"dismiss_fact_dispute", {{"id", ArgKind::Text}}, true, false, RunMode::Task, commands::dismiss_fact_dispute},
    {"reject_fact", {{"id", ArgKind::Text}}, true, false, RunMode::Task, commands::reject_fact},
    {"restore_fact", {{"id", ArgKind::Text}}, true, false, RunMode::Task, commands::restore_fact},
    {"delete_fact", {{"id", ArgKind::Text}}, true, false, RunMode::Task, commands::delete_fact},
    // facts file and document checks
    {"facts_file_export", {{"force", ArgKind::Boolean}}, true, false, RunMode::Task, commands::facts_file_export},
    {"facts_file_preview", {}, true, false, RunMode::Task, commands::facts_file_preview},
    {"facts_file_apply", {{"digest", ArgKind::Text}}, true, false, RunMode::Task, commands::facts_file_apply},
    {"check_generated_document", {{"filePath", ArgKind::Text}}, true, false, RunMode::Task, commands::check_generated_document},
    // job postings
    {"list_job_postings", {}, true, false, RunMode::Task, commands::list_job_postings},
    {"get_job_posting", {{"id", ArgKind::Text}}, true, false, RunMode::Task, commands::get_job_posting},
    {"save_job_posting", {{"input", ArgKind::JsonValue}}, true, false, RunMode::Task, commands::save_job_posting},
    {"delete_job_posting", {{"id", ArgKind::Text}}, true, false, RunMode::Task, commands::delete_job_posting},
    {"unlink_posting_document", {{"postingId", ArgKind::Text}, {"filePath", ArgKind::Text}}, true, false, RunMode::Task, commands::unlink_posting_document},
    // tasks and the timeline
    {"append_daily_log", {{"text", ArgKind::Text}}, true, false, RunMode::Task, commands::append_daily_log},
    {"get_timeline_events", {}, true, false, RunMode::Task, commands::get_timeline_events},
    {"get_tasks", {{"status", ArgKind::Text, true}, {"offset", ArgKind::Count, true}, {"limit", ArgKind::Count, true}}, true, false, RunMode::Task, commands::get_tasks},
    {"get_task_context", {{"taskId", ArgKind::Text}}, true, false, RunMode::Task, commands::get_task_context},
    {"create_task", {{"input", ArgKind::TaskForm}}, true, false, RunMode::Task, commands::create_task},
    {"update_task", {{"taskId", ArgKind::Text}, {"input", ArgKind::TaskForm}}, true, false, RunMode::Task, commands::update_task},
    {"update_task_status", {{"taskId", ArgKind::Text}, {"status", ArgKind::Text}}, true, false, RunMode::Task, commands::update_task_status},
    {"delete_task", {{"taskId", ArgKind::Text}}, true, false, RunMode::Task, commands::delete_task},
    // agent access
    {"get_agent_ever_connected", {}, true, false, RunMode::Task, commands::get_agent_ever_connected},
    {"list_agent_scopes", {}, true, false, RunMode::Task, commands::list_agent_scopes},
    {"update_agent_scope", {{"agentId", ArgKind::Text}, {"profileScope", ArgKind::Boolean}, {"communicationScope", ArgKind::Boolean}, {"fullRwScope", ArgKind::Boolean}}, true, false, RunMode::Task, commands::update_agent_scope},
    {"delete_agent_scope", {{"agentId", ArgKind::Text}}, true, false, RunMode::Task, commands::delete_agent_scope},
    {"create_agent_token", {{"agentId", ArgKind::Text}, {"label", ArgKind::Text, true}}, true, false, RunMode::Task, commands::create_agent_token},
    {"list_agent_tokens", {}, true, false, RunMode::Task, commands::list_agent_tokens},
    {"revoke_agent_token", {{"tokenId", ArgKind::Text}}, true, false, RunMode::Task, commands::revoke_agent_token},
    {"list_access_requests", {}, true, true, RunMode::Task, commands::list_access_requests},
    {"approve_access_request", {{"id", ArgKind::Text}, {"domain", ArgKind::Text, true}}, true, true, RunMode::Task, commands::approve_access_request},
    {"deny_access_request", {{"id", ArgKind::Text}}, true, true, RunMode::Task, commands::deny_access_request},
    // chat
    {"post_chat_message_as_human", {{"body", ArgKind::Text}, {"replyTo", ArgKind::Text, true}}, true, true, RunMode::Task, commands::post_chat_message_as_human},
    {"list_chat_messages", {{"limit", ArgKind::Count}, {"before", ArgKind::Text, true}}, true, false, RunMode::Task, commands::list_chat_messages},
    {"get_chat_receipts", {{"messageIds", ArgKind::TextList}}, true, false, RunMode::Task, commands::get_chat_receipts},
    // device pairing
    {"start_device_pairing", {}, false, false, RunMode::Task, commands::start_device_pairing},
    {"pair_device", {{"code", ArgKind::Text}, {"label", ArgKind::Text, true}}, true, false, RunMode::Task, commands::pair_device},
    {"list_paired_devices", {}, true, false, RunMode::Task, commands::list_paired_devices},
    {"unpair_device", {{"deviceId", ArgKind::Text}}, true, false, RunMode::Task, commands::unpair_device},
    // device sync
    {"enable_device_sync", {}, true, false, RunMode::Task, commands::enable_device_sync},
    {"disable_device_sync", {}, true, false, RunMode::Task, commands::disable_device_sync},
    {"resume_device_sync_if_enabled", {}, true, false, RunMode::Task, commands::resume_device_sync_if_enabled},
    {"get_device_sync_status", {}, false, false, RunMode::Task, commands::get_device_sync_status},
    {"sync_with_paired_device", {{"deviceId", ArgKind::Text}}, true, false, RunMode::Task, commands::sync_with_paired_device},
    {"get_device_sync_root", {}, true, false, RunMode::Task, commands::get_device_sync_root},
    {"set_device_sync_root", {{"rootId", ArgKind::Text}}, true, true, RunMode::Task, commands::set_device_sync_root},
    {"get_device_sync_relays", {}, true, false, RunMode::Task, commands::get_device_sync_relays},
    {"set_device_sync_relays", {{"relays", ArgKind::Text}}, true, false, RunMode::Task, commands::set_device_sync_relays},
    // the connector: bodies installed by the start-up
    {"start_mcp_server", {{"persist", ArgKind::Boolean, true}}, true, true, RunMode::Task, nullptr},
    {"stop_mcp_server", {{"persist", ArgKind::Boolean, true}}, true, true, RunMode::Task, nullptr},
    {"restart_mcp_server", {}, true, true, RunMode::Task, nullptr},
    {"get_mcp_pairing_code", {}, false, false, RunMode::Inline, nullptr},
    {"regenerate_mcp_pairing_code", {}, false, false, RunMode::Inline, nullptr},
    {"get_mcp_server_status", {}, false, false, RunMode::Inline, nullptr},
    {"probe_mcp_health", {{"port", ArgKind::Port}}, false, false, RunMode::Task, nullptr},
    {"get_mcp_setup_info", {}, true, false, RunMode::Inline, nullptr},
    {"get_mcp_tools_list", {}, false, false, RunMode::Inline, nullptr},
    {"set_mcp_port", {{"port", ArgKind::Port}, {"persist", ArgKind::Boolean, true}}, true, false, RunMode::Inline, nullptr},
    {"set_mcp_lan_access", {{"enabled", ArgKind::Boolean}}, false, true, RunMode::Inline, nullptr},
    {"serve_connector_off_notice", {}, true, false, RunMode::Inline, nullptr},
    {"detect_installed_agents", {}, false, false, RunMode::Inline, nullptr},
    {"connect_agent", {{"agentId", ArgKind::Text}, {"streamableHttpUrl", ArgKind::Text}, {"sseUrl", ArgKind::Text}}, false, false, RunMode::Inline, nullptr},
    {"reopen_agent", {{"agentId", ArgKind::Text}}, false, false, RunMode::Inline, nullptr},
    // start-up: bodies installed by the start-up
    {"start_recurrence_maintenance", {}, true, false, RunMode::Task, nullptr},
    {"get_last_known_config", {}, false, false, RunMode::Inline, nullptr},
    // answered by the bridge itself
    {"get_debug_seed_config", {}, false, false, RunMode::Inline, no_debug_seed},
    // updates and retirement: bodies installed by the start-up
    {"check_for_update", {}, false, true, RunMode::Task, nullptr},
    {"get_retirement_status", {}, false, true, RunMode::Task, nullptr},
};
// clang-format on

}  // namespace

// The table is a namespace-scope vector filled during static initialization, so an initializer in
// another source file must not count on it being ready. After that it is const and can be read
// from several threads without a lock. Its names and keys are views of string literals, valid for
// the whole run. Rows are filled by position: in get_file_chunks the pair "true, false" means that
// it needs the context and not the app handle, and swapping the two would still compile. The order
// of a row's arguments decides which error is reported when several are bad.
const std::vector<Row>& command_table() { return kTable; }

// The result is null for a name without a row, which Bridge::invoke answers as an unknown command.
// A row whose body is nullptr is still returned: start_mcp_server is found, and run_row then looks
// in Host::bodies before it falls back to the "not available" text. The pointer leads into the
// table itself, not to a copy. Bridge::invoke captures it as it is in the task it posts, which may
// run long after invoke has returned, so the rows must neither move nor be replaced while the
// program runs.
const Row* find_row(std::string_view name) {
  // The comparison takes in the length and every byte, so case counts and a prefix is not enough:
  // "get_task" finds nothing, though get_tasks and get_task_context both begin with it, and
  // neither does "Get_tasks" or an empty name. The view needs no terminating zero. The scan goes
  // from the top and stops at the first match, so a second row with the same name would compile
  // but never be reached; names have to stay unique. The cost grows with the number of rows, and
  // is paid once per invocation.
  auto found = std::find_if(kTable.begin(), kTable.end(), [&](const Row& row) { return row.name == name; });
  // The end test has to come first, since the end iterator must not be dereferenced. The &* turns
  // the iterator into a plain pointer to the row, which lets null stand for "no such command".
  // What the caller does next depends on the row found: with set_mcp_port and port 70000, the row
  // is returned, its arguments are decoded before a body is looked for, and the page gets the
  // argument error even when no body is installed. With port 8080 and no installed body it gets
  // the "not available" text instead, provided the host has a context.
  return found == kTable.end() ? nullptr : &*found;
}

}  // namespace desktop
