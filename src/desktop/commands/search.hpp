// The window's read-only views of what the system has learned: the header's
// search, the knowledge-graph entities and relationships, the graph health
// report and the user-profile summary.
#pragma once

#include "desktop/bridge.hpp"

namespace desktop::commands {

// Hybrid search with documents written for agents included and no other
// filter: {hits, found, at_least}. `hits` is the ranked list, or, when the
// search finds nothing, one record whose `message` is "No chunks found
// matching query"; `found` is how many chunks it found in all (at least the
// hits), `at_least` true when there may be more than that
// (db/search_count.hpp).
Reply search_memory(const Args& args, const CallEnv& env);
Reply get_profile_summary(const Args& args, const CallEnv& env);
Reply get_entities(const Args& args, const CallEnv& env);  // at most 5,000, no file entities
Reply get_knowledge_graph_data(const Args& args, const CallEnv& env);  // the first 5,000 relationships
Reply get_graph_health(const Args& args, const CallEnv& env);

}  // namespace desktop::commands
