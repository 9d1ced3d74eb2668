// The check at the door of every tool: a call's arguments are held against
// the inputSchema its tool declares in the catalogue before its handler
// runs, so an agent that guesses a name, a type or a value is told what to
// send instead of getting an answer to a question it did not ask.
//
// What the door refuses, each as the text of a refusal that names the
// argument (by its path inside objects and arrays, such as
// filters[0].value), what was given and what is accepted:
//   - arguments that are not one JSON object;
//   - a member the tool does not declare ("its arguments are: ...");
//   - at any depth, a member an object's schema does not declare when it
//     closes its members ("'filters[0].vlaue' is not a member of ...");
//   - a value of another type, outside an enum, longer than maxLength,
//     outside minimum/maximum, or with more than maxItems items, at any
//     depth the schema describes.
// What it leaves to the handler: whether a required argument is present
// (each tool words that itself, and counts an empty text as missing), and
// every rule a schema cannot say (paths inside the vault, dates, rules
// between arguments). A top-level argument given as JSON null counts as not
// given (update_task reads it as "clear") and reaches the handler as null.
//
// The handler gets the values decoded once, here: a text that matches one
// of its enum's values but for ASCII case and surrounding blanks in that
// value's spelling, a number without a fraction part where an integer is
// declared as an integer (10.0 is 10), each declared default in place of an
// absent or null member (a page size, a page start, a form of reply), and
// JSON null in place of the whole arguments as {}. So a
// handler reads values whose forms are checked: a text argument is a JSON
// string or absent (or null), a count a non-negative integer, a flag a
// boolean, a choice one of its declared values.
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
