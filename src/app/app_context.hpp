// The application context lives in common (the desktop commands below app
// take it too); the start-up keeps its own names for it.
#pragma once

#include "common/app_context.hpp"

namespace app {

using common::AppContext;
using common::make_app_context;
using common::SharedAppContext;

}  // namespace app
