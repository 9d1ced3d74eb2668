/*
 * Runs a table of texts through parse_port: decimal digits up to 65535, with at most one plus in
 * front and leading zeros allowed, give a port, and the other texts none.
 */
#include "common/port.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PortText, DecimalWithOneOptionalPlus) {
  struct Case {
    const char* text;
    // Empty when the text must be refused.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"3100", 3100}, {"+3100", 3100}, {"0", 0},         {"65535", 65535},     {"003100", 3100},
      {"", {}},       {"+", {}},       {"++3100", {}},   {"-3100", {}},        {"3100 ", {}},
      {" 3100", {}},  {"70000", {}},   {"65536", {}},    {"99999999999999999999", {}},
      {"31a0", {}},   {"0x10", {}},    {"3100.0", {}},   {"\xef\xbc\x93", {}},  // a full-width digit
  };
  for (const auto& c : cases) EXPECT_EQ(common::parse_port(c.text), c.port) << "'" << c.text << "'";
}

}  // namespace
