// The paired-device store: every device ever paired with this installation,
// whether it is still trusted, how to reach it and when it was last seen and
// synced. Revocation is a mark; no operation deletes a row. Each call opens
// its own connection and runs one statement, so each is atomic on its own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "db/error.hpp"

namespace db {

// The stored address hints of a device: relay part and address part.
struct PairedDeviceAddr {
  std::optional<std::string> relay_url;
  std::optional<std::string> direct_addresses;
};

// True for a row whose revoked_at is NULL; absent and revoked give false.
DbResult<bool> is_device_paired(const std::string& db_path, const std::string& device_id);
// Newest pairing first, revoked devices included (six keys per row).
DbResult<std::vector<common::Json>> list_paired_devices(const std::string& db_path);
// The ids of the devices paired now (revoked ones left out), in that order.
DbResult<std::vector<std::string>> list_paired_device_ids(const std::string& db_path);
// Keeps the first revocation time; an absent device is not an error.
DbResult<void> revoke_paired_device(const std::string& db_path, const std::string& device_id);
// Pairs (again): clears the revocation, keeps label/paired_at of a known row
// and every hint part that is not given now.
DbResult<void> upsert_paired_device(const std::string& db_path, const std::string& device_id,
                                    const std::optional<std::string>& label,
                                    const std::optional<std::string>& relay_url,
                                    const std::optional<std::string>& direct_addresses);
// The hints of a paired device; none for an absent or revoked one.
DbResult<std::optional<PairedDeviceAddr>> get_paired_device_addr(const std::string& db_path,
                                                                 const std::string& device_id);
// No revocation filter: a revoked device's stamp is set too.
DbResult<void> touch_paired_device_synced(const std::string& db_path, const std::string& device_id);
// True when a paired (unrevoked) row changed.
DbResult<bool> update_paired_device_hints(const std::string& db_path, const std::string& device_id,
                                          const std::optional<std::string>& relay_url,
                                          const std::optional<std::string>& direct_addresses);

// What dials of a device have shown so far.
struct DialHistory {
  std::vector<std::string> stale;  // addresses failing for a day or more, in the order given
  std::optional<std::string> last_answered;  // the direct address that answered last, if any ever did
  // A relayed dial answered after it (or, none ever, at all), within the
  // last day: an older relay answer does not count.
  bool relay_answered_since = false;
};

// The direct address that answered last, unless a relayed dial answered
// after it within the last day.
DbResult<std::optional<std::string>> last_direct_answer(const std::string& db_path, const std::string& device_id);

// After a dial of the stored addresses: every one but `reached` has failed
// since its first failure (kept across dials), `reached` has not, and
// addresses no longer stored are forgotten; `reached`, or the relay when
// `relay_answered`, is recorded as the last to answer.
DbResult<DialHistory> note_dialled_addresses(const std::string& db_path, const std::string& device_id,
                                             const std::vector<std::string>& addresses,
                                             const std::optional<std::string>& reached, bool relay_answered = false);
// Sets the address part exactly (none clears it) of a paired device and
// forgets the failures of addresses no longer in it; a reached device is
// also marked seen.
DbResult<void> store_dialled_addresses(const std::string& db_path, const std::string& device_id,
                                       const std::optional<std::string>& direct_addresses, bool reached);

}  // namespace db
