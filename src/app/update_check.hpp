// The update check: fetch the manifest and then its signature over HTTPS,
// verify the signature before reading anything of the manifest, read it and
// build the `update_check::Checked` record. Every failure is one plain
// sentence for the user. A check keeps nothing between runs; several may run
// at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/update_manifest.hpp"
#include "common/app_handle.hpp"
#include "common/asio.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace update_check {

// Caps on what a check reads into memory: a manifest is a few kilobytes, a
// signature document a few hundred bytes.
inline constexpr std::size_t kManifestLimit = 1024 * 1024;
inline constexpr std::size_t kSignatureLimit = 16 * 1024;
inline constexpr std::chrono::seconds kCheckTimeout{15};

using CheckOutcome = common::Result<Checked, std::string>;

// `timeout` bounds each of the two requests as a whole.
boost::asio::awaitable<CheckOutcome> check_manifest_at(std::string address, std::vector<std::string> keys,
                                                       std::chrono::milliseconds timeout);

// The release's manifest address, its trusted keys, 15 seconds.
boost::asio::awaitable<CheckOutcome> check_latest_release();

}  // namespace update_check

using UpdateCheckOutcome = common::Result<update_check::UpdateCheckResult, std::string>;

// Checks for an update; a successful check is handed to the retirement
// state, and a change of it is enforced before this returns.
boost::asio::awaitable<UpdateCheckOutcome> run_update_check(common::AppHandle app);

// The same with another source of checked manifests (tests point it at a
// loopback server).
boost::asio::awaitable<UpdateCheckOutcome> run_update_check_with(
    common::AppHandle app, std::function<boost::asio::awaitable<update_check::CheckOutcome>()> check);

// Desktop command body: the result as its JSON object, or the failure text.
boost::asio::awaitable<common::Result<common::Json, std::string>> check_for_update(common::AppHandle app);
