// The desktop's view of device sync: {enabled, own_device_id}. `enabled` is
// whether the service runs now (the stored setting is not consulted); the id
// is this device's, made now if it has none, or "error: {message}" when the
// identity can be neither loaded nor made. Never fails.
#pragma once

#include "common/json.hpp"

namespace device_sync {

common::Json desktop_status();

}  // namespace device_sync
