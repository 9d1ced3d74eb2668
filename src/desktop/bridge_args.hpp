// The arguments of one command, decoded from the page's JSON object by the
// kinds of the command's row. A body reads them by key; an optional argument
// that was missing or null reads as not given (std::nullopt). Reading a key
// the row does not declare, or with the wrong kind, is a programming error
// (assert).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/task_form.hpp"

namespace desktop {

enum class ArgKind {
  Text,       // a JSON string
  Boolean,    // true or false
  Port,       // an integer 0..65535
  Count,      // an integer 0..2^64-1
  Count64,    // an integer 0..2^64-1
  TextList,   // an array of strings
  JsonValue,  // anything, null included
  TaskForm,   // an object decoded as TaskFieldsInput
};

struct ArgRule {
  std::string_view key;
  ArgKind kind;
  bool optional = false;
};

class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::uint16_t, std::uint64_t,
                             std::vector<std::string>, common::Json, TaskFieldsInput>;

  void add(std::string_view key, Value value) { values_.emplace_back(key, std::move(value)); }

  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  std::optional<std::string> opt_text(std::string_view key) const { return get_opt<std::string>(key); }
  bool boolean(std::string_view key) const { return get<bool>(key); }
  std::optional<bool> opt_boolean(std::string_view key) const { return get_opt<bool>(key); }
  std::uint16_t port(std::string_view key) const { return get<std::uint16_t>(key); }
  std::uint64_t count(std::string_view key) const { return get<std::uint64_t>(key); }
  std::optional<std::uint64_t> opt_count(std::string_view key) const { return get_opt<std::uint64_t>(key); }
  const std::vector<std::string>& texts(std::string_view key) const { return get<std::vector<std::string>>(key); }
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const {
    return get_opt<std::vector<std::string>>(key);
  }
  const common::Json& json(std::string_view key) const { return get<common::Json>(key); }
  std::optional<common::Json> opt_json(std::string_view key) const { return get_opt<common::Json>(key); }
  const TaskFieldsInput& task_form(std::string_view key) const { return get<TaskFieldsInput>(key); }

  // Whether the argument was given (an optional missing or null was not).
  bool given(std::string_view key) const { return !std::holds_alternative<std::monostate>(find(key)); }

 private:
  const Value& find(std::string_view key) const;
  template <class T>
  const T& get(std::string_view key) const {
    return std::get<T>(find(key));
  }
  template <class T>
  std::optional<T> get_opt(std::string_view key) const {
    const Value& value = find(key);
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    return std::get<T>(value);
  }

  std::vector<std::pair<std::string_view, Value>> values_;
};

// Decodes one argument from the invocation's object (a non-object counts as
// one without members). The error is the whole rejection text:
// "invalid args `{key}` for command `{command}`: {detail}".
common::Result<Args::Value, std::string> decode_argument(std::string_view command, const ArgRule& rule,
                                                         const common::Json& object);

// Decodes the row's arguments in order; the first failure ends it.
common::Result<Args, std::string> decode_arguments(std::string_view command, const std::vector<ArgRule>& rules,
                                                   const common::Json& object);

}  // namespace desktop
