// The agent tools come in groups, one file each; every group adds the
// handlers of its tools to the table the dispatcher consults, keyed by the
// exact tool name; every tool of the catalogue has its handler.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "mcp_server/tool_table.hpp"

namespace mcp_tools {

using Handlers = std::map<std::string, mcp_server::ToolHandler, std::less<>>;

void add_search_tools(Handlers& handlers);        // search_memory
void add_index_tools(Handlers& handlers);         // get_table_rows, get_index_status, get_vault_schema, find_duplicate_files
void add_reading_tools(Handlers& handlers);       // fetch_document, summarize_document, list_ingested_files
void add_data_tools(Handlers& handlers);          // create_data_file, ingest_structured_data
void add_writing_tools(Handlers& handlers);       // create/update/append/delete_document
void add_reindex_tools(Handlers& handlers);       // reindex_file, set_document_provenance
void add_entity_tools(Handlers& handlers);        // entity tools
void add_relationship_tools(Handlers& handlers);  // relationship, query, browse and health tools
void add_chat_tools(Handlers& handlers);          // post_message, read_messages, whats_new, ack_message
void add_timeline_tools(Handlers& handlers);      // append_daily_log, get_timeline_events
void add_task_tools(Handlers& handlers);          // task board: create, update, status, claim, release, delete, list, search, context
void add_outcome_tool(Handlers& handlers);        // link_outcome_to_task
void add_fact_tools(Handlers& handlers);          // get_facts, propose_fact(s), verify_document_claims
void add_posting_tools(Handlers& handlers);       // get/save job postings, link_document_to_posting
void add_profile_tools(Handlers& handlers);       // update_profile, fetch_profile_summary
void add_sync_status_tool(Handlers& handlers);    // get_sync_status

// Builds the stored catalogue and every group's handlers and registers them
// with the dispatcher.
void install_tool_table();

}  // namespace mcp_tools
