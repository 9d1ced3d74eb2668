/*
 * Turns the page's JSON object into typed values by following a command's rules, one rule at a
 * time. For each rule the member is looked up, absence and null are settled, and only then is the
 * value decoded by its kind. Each success is stored under the rule's key, while the first failure
 * becomes the whole rejection text. Bodies later read the stored values through the lookup at the
 * top.
 */
#include "desktop/bridge_args.hpp"

#include <cassert>
#include <cstdlib>
#include <limits>

#include "desktop/json_decode.hpp"

namespace desktop {

// The reference points into this Args, so texts and lists read through it last only as long as the
// Args does.
const Args::Value& Args::find(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return value;
  }
  assert(false && "argument not declared by the command's row");
  // With NDEBUG the assert is gone; this still ends the program, as there is no value to refer to.
  std::abort();
}

namespace {

// The unsigned test comes first because is_number_integer is true for unsigned numbers too, and
// 2^64-1 read as signed would be refused as negative. A fraction, even 3.0, is a wrong type; 70000
// for a port is a right type with a wrong value.
common::Result<std::uint64_t, std::string> decode_unsigned(const common::Json& value, std::uint64_t max,
                                                           std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > max) return common::Err(invalid_value(value, expected));
    return number;
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 would become 2^64-1 and pass as a count.
    if (number < 0 || static_cast<std::uint64_t>(number) > max) return common::Err(invalid_value(value, expected));
    return static_cast<std::uint64_t>(number);
  }
  return common::Err(invalid_type(value, expected));
}

common::Result<Args::Value, std::string> decode_value(ArgKind kind, const common::Json& value) {
  switch (kind) {
    case ArgKind::Text:
      if (!value.is_string()) return common::Err(invalid_type(value, "a string"));
      return Args::Value(value.get<std::string>());
    case ArgKind::Boolean:
      if (!value.is_boolean()) return common::Err(invalid_type(value, "a boolean"));
      return Args::Value(value.get<bool>());
    case ArgKind::Port: {
      auto number = decode_unsigned(value, std::numeric_limits<std::uint16_t>::max(), "u16");
      if (!number) return common::Err(std::move(number).error());
      // The variant must hold exactly uint16_t, since Args::port asks for that alternative; a
      // uint64_t here would make it throw.
      return Args::Value(static_cast<std::uint16_t>(*number));
    }
    case ArgKind::Count:
    case ArgKind::Count64: {
      auto number = decode_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!number) return common::Err(std::move(number).error());
      return Args::Value(*number);
    }
    case ArgKind::TextList: {
      if (!value.is_array()) return common::Err(invalid_type(value, "a sequence"));
      std::vector<std::string> texts;
      texts.reserve(value.size());
      for (const auto& item : value) {
        // The error describes the item, not the list: ["a", 3] fails on 3. An empty array gives an
        // empty list.
        if (!item.is_string()) return common::Err(invalid_type(item, "a string"));
        texts.push_back(item.get<std::string>());
      }
      return Args::Value(std::move(texts));
    }
    case ArgKind::JsonValue:
      return Args::Value(value);
    case ArgKind::TaskForm: {
      auto form = decode_task_form(value);
      if (!form) return common::Err(std::move(form).error());
      return Args::Value(std::move(form).value());
    }
  }
  return common::Err(std::string("unknown argument kind"));
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

}  // namespace

common::Result<Args::Value, std::string> decode_argument(std::string_view command, const ArgRule& rule,
                                                         const common::Json& object) {
  const common::Json* member = nullptr;
  if (object.is_object()) {
    auto found = object.find(rule.key);
    if (found != object.end()) member = &*found;
  }
  if (member == nullptr) {
    if (rule.optional) return Args::Value(std::monostate{});
    return common::Err(argument_error(
        command, rule.key, "command " + std::string(command) + " missing required key " + std::string(rule.key)));
  }
  // For an optional argument null means not given; a JSON value argument
  // takes null as a value like any other.
  if (member->is_null() && rule.optional) return Args::Value(std::monostate{});
  // A null for a required text gets here and fails as a wrong type, not as a missing key.
  auto decoded = decode_value(rule.kind, *member);
  if (!decoded) return common::Err(argument_error(command, rule.key, decoded.error()));
  return decoded;
}

common::Result<Args, std::string> decode_arguments(std::string_view command, const std::vector<ArgRule>& rules,
                                                   const common::Json& object) {
  Args args;
  // Members of the object that no rule names are ignored, since the loop follows the rules.
  for (const auto& rule : rules) {
    auto value = decode_argument(command, rule, object);
    if (!value) return common::Err(std::move(value).error());
    // A missing optional is stored too, as monostate, so that reading it finds an entry instead of
    // aborting. The key is kept as a view, so its text must outlive the Args; the command table's
    // keys are literals.
    args.add(rule.key, std::move(value).value());
  }
  return args;
}

}  // namespace desktop
