// A real encrypted database with the schema for the command bodies, and
// short ways to read a body's answer or its error text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "db/schema.hpp"
#include "desktop/commands/frame.hpp"
#include "test_support.hpp"

namespace desktop_test {

using common::Json;
using desktop::Reply;

// The answer, failing the test (and giving null) on an error.
inline Json ok(const Reply& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Json();
}

// The error text, failing the test on an answer.
inline std::string err(const Reply& r) {
  EXPECT_FALSE(r.ok()) << (r.ok() ? r.value().dump() : "");
  return r.ok() ? std::string() : r.error();
}

class BodyDb : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::CaptureStdout quiet;
    auto r = db::initialize_schema(db());
    ASSERT_TRUE(r.ok()) << r.error().to_string_unredacted();
  }
  std::string db() const { return vault_.db_path(); }
  std::filesystem::path dir() const { return vault_.dir().path(); }

  test_support::TempVault vault_;
};

}  // namespace desktop_test
