/*
 * Puts a key failure into the id field as text, so `enabled` is still reported and callers must
 * check that field's prefix.
 */
#include "device_sync/desktop_status.hpp"

#include "device_sync/identity.hpp"
#include "device_sync/service.hpp"

namespace device_sync {

common::Json desktop_status() {
  auto key = identity::get_or_create_device_key();
  common::Json status = common::Json::object();
  status["enabled"] = is_running();
  status["own_device_id"] = key ? key->device_id() : "error: " + key.error();
  return status;
}

}  // namespace device_sync
