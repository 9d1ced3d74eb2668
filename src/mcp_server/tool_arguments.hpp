// The check at the door of every tool: a call's arguments are held against
// the inputSchema its tool declares in the catalogue before its handler
// runs, so an agent that guesses a name, a type or a value is told what to
// send instead of getting an answer to a question it did not ask.
//
// What the door refuses, each as the text of a -32602 reply that names the
// argument, what was given and what is accepted:
//   - arguments that are not one JSON object;
//   - a member the tool does not declare ("its arguments are: ...");
//   - a value of another type, outside an enum, longer than maxLength,
//     outside minimum/maximum, or with more than maxItems items, at any
//     depth the schema describes.
// What it leaves to the handler: whether a required argument is present
// (each tool words that itself, and counts an empty text as missing), and
// every rule a schema cannot say (paths inside the vault, dates, rules
// between arguments). A top-level argument given as JSON null counts as not
// given, as it does in every handler (update_task reads it as "clear").
//
// A text that matches one of its enum's values but for ASCII case and
// surrounding blanks passes, as the handlers have always read choices; the
// handler gets it as sent (its log shows what the agent wrote), and JSON
// null in place of the whole arguments as {}. So a handler reads values
// whose forms are checked: a text argument is a JSON string or absent (or
// null), a count a non-negative integer, a flag a boolean.
//
// Built once per catalogue; `admit` keeps no state and any thread may call it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace mcp_server {

class ArgumentDoor {
 public:
  // The door of every tool of the catalogue (an array of {name, inputSchema,
  // ...}); the error names a tool whose schema cannot be read.
  static common::Result<std::shared_ptr<const ArgumentDoor>, std::string> build(const common::Json& tools);

  // The arguments as the handler gets them, or the refusal text. A tool the
  // door does not know passes unchecked (the dispatcher answers it as unknown).
  common::Result<common::Json, std::string> admit(std::string_view tool, common::Json arguments) const;

  ArgumentDoor();
  ~ArgumentDoor();
  ArgumentDoor(const ArgumentDoor&) = delete;
  ArgumentDoor& operator=(const ArgumentDoor&) = delete;

 private:
  struct Tool;
  std::map<std::string, std::unique_ptr<Tool>, std::less<>> tools_;
};

}  // namespace mcp_server
