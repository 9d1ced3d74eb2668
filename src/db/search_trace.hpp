// Where the search tells which of its steps ran and what each found (the
// query's length and token count, never its text). The console is no place
// for it: a service's console is a journal with one line per agent call.
// Start-up sends it to the connector's debug log; until a sink is set the
// lines go nowhere. Tests set their own sink to follow the steps.
// Thread-safe; the sink may be called from any thread that searches.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string_view>

namespace db {

using SearchTraceSink = std::function<void(std::string_view line)>;

// Replaces the sink; an empty one silences the trace.
void set_search_trace(SearchTraceSink sink);

void search_trace_line(std::string_view line);

// Formats only when a sink is set.
bool search_trace_on();
template <class... Args>
void search_trace(fmt::format_string<Args...> f, Args&&... args) {
  if (search_trace_on()) search_trace_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace db
