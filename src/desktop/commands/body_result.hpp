// What a command body gives the bridge: a JSON value, or the one line of
// text the page shows. Storage errors become their redacted display text
// unless a body needs the paths shown (the facts file and the access-request
// decisions pass the whole text).
#pragma once

#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/result.hpp"
#include "db/error.hpp"

namespace desktop::commands {

using BodyResult = common::Result<common::Json, std::string>;

template <class T>
BodyResult json_or_display(db::DbResult<T> r) {
  if (!r) return common::Err(r.error().display());
  if constexpr (std::is_void_v<T>) {
    return common::Json(nullptr);
  } else {
    return common::Json(std::move(*r));
  }
}

template <class T>
BodyResult json_or_unredacted(db::DbResult<T> r) {
  if (!r) return common::Err(r.error().to_string_unredacted());
  if constexpr (std::is_void_v<T>) {
    return common::Json(nullptr);
  } else {
    return common::Json(std::move(*r));
  }
}

}  // namespace desktop::commands
