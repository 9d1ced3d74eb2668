/*
 * Fetches the update manifest and its signature, verifies and reads them, and applies the outcome
 * to the retirement state before handing the result on. check_for_update calls run_update_check,
 * which passes check_latest_release into run_update_check_with. A failed check comes back as text
 * and never reaches the retirement state.
 */
#include "app/update_check.hpp"

#include "app/retirement.hpp"
#include "app/update_release.hpp"
#include "app/updates_https.hpp"
#include "common/text.hpp"

namespace update_check {
namespace {

using common::Err;
using Kind = FetchFailure::Kind;

// Only a status failure carries a number: 503 gives a text ending in "(503)". An oversized
// manifest gets the same text as one that cannot be read.
std::string fetch_failure_text(const FetchFailure& failure) {
  switch (failure.kind) {
    case Kind::kTimeout: return "The update server did not answer in time";
    case Kind::kUnreachable: return "Could not reach the update server";
    case Kind::kStatus: return "The update server answered with an error (" + std::to_string(failure.status) + ")";
    case Kind::kBody: return "The update server did not finish answering";
    // A manifest longer than any real one is not a manifest.
    case Kind::kTooLarge: return std::string(kBadFormat);
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return "Could not reach the update server";
}

}  // namespace

boost::asio::awaitable<CheckOutcome> check_manifest_at(std::string address, std::vector<std::string> keys,
                                                       std::chrono::milliseconds timeout) {
  const std::string version(running_version());
  const Headers headers = {{"User-Agent", client_identification()}, {"Accept", "application/json"}};
  auto client = HttpsClient::create(timeout);
  if (!client) co_return Err("Could not start the update check: " + client.error());

  auto manifest = co_await client->get(address, headers, kManifestLimit);
  if (!manifest) co_return Err(fetch_failure_text(manifest.error()));
  // Any failure to fetch the signature, whatever its cause, means unsigned.
  auto signature = co_await client->get(address + ".sig", headers, kSignatureLimit);
  if (!signature) co_return Err(std::string("The update information is not signed"));

  // Verified on the manifest as received and before parsing, so read_manifest sees only text that
  // passed the signature check.
  if (!signature_is_valid(*manifest, common::utf8_lossy(*signature), keys)) co_return Err(std::string(kNotVerified));
  auto parsed = read_manifest(*manifest);
  if (!parsed) co_return Err(std::string(kBadFormat));
  co_return build_checked(*parsed, version);
}

boost::asio::awaitable<CheckOutcome> check_latest_release() {
  co_return co_await check_manifest_at(manifest_url(), trusted_keys(), kCheckTimeout);
}

}  // namespace update_check

// The check is held by value in this coroutine's frame, so the callable stays alive while its
// awaitable runs.
boost::asio::awaitable<UpdateCheckOutcome> run_update_check_with(
    common::AppHandle app, std::function<boost::asio::awaitable<update_check::CheckOutcome>()> check) {
  auto checked = co_await check();
  if (!checked) co_return common::Err(std::move(checked).error());
  const auto status = retirement::apply_checked(*checked);
  // Awaited before the return, so the caller gets the result only after a changed status has been
  // enforced; an unchanged one skips this step.
  if (status.changed) co_await enforce_retirement_change(app);
  co_return std::move(checked->result);
}

boost::asio::awaitable<UpdateCheckOutcome> run_update_check(common::AppHandle app) {
  co_return co_await run_update_check_with(std::move(app), [] { return update_check::check_latest_release(); });
}

boost::asio::awaitable<common::Result<common::Json, std::string>> check_for_update(common::AppHandle app) {
  auto outcome = co_await run_update_check(std::move(app));
  if (!outcome) co_return common::Err(std::move(outcome).error());
  co_return outcome->to_json();
}
