/*
 * Runs both ends of a pairing. On the side that shows the code, start_device_pairing opens the
 * window and builds the text, and PairingProtocol::accept later checks an incoming proof against
 * that same window. On the side that enters it, pair_with_code_on parses the text, dials, sends
 * the secret with its own addresses and waits for the verdict. Each end records the other in its
 * own database, the acceptor before it closes with 0, so the initiator writes its row after the
 * acceptor has.
 */
#include "device_sync/pairing.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "db/paired_devices.hpp"
#include "device_sync/pairing_code.hpp"
#include "device_sync/service.hpp"

namespace device_sync {

namespace {

// Sent for a closed window and for a wrong secret alike, so the close reason does not tell the
// dialler which it was.
constexpr const char* kNotPairedReason = "not paired and no pairing window open";

// The hints the initiator sent about itself; both parts absent when it sent
// none that parse.
pairing::AddressHints hints_from_proof(const common::Json& proof) {
  std::optional<std::string> relay;
  if (proof.contains("relay_url") && proof["relay_url"].is_string()) {
    const std::string text = proof["relay_url"].get<std::string>();
    // The text is kept as sent; parsing here just decides whether it is kept at all.
    if (transport::parse_relay_url(text)) relay = text;
  }
  std::vector<transport::SocketAddr> addrs;
  if (proof.contains("addresses") && proof["addresses"].is_array())
    for (const auto& item : proof["addresses"])
      if (item.is_string())
        if (auto addr = transport::parse_socket_addr(item.get<std::string>())) addrs.push_back(*addr);
  transport::normalize_addresses(addrs);
  return pairing::format_address_hints(relay, addrs);
}

}  // namespace

std::string PairingProtocol::debug() const {
  return "PairingProtocol { db_path: \"" + db_path_ + "\", endpoint: " + endpoint_->id() + " }";
}

common::Result<void, std::string> PairingProtocol::accept(transport::Connection conn) {
  const std::string id = conn.remote_id();
  if (id.empty()) return common::Err(std::string("could not read remote device id: no peer key"));
  // A failed lookup counts as unpaired, so such a device needs an open window and the secret like
  // a new one.
  const bool was_paired = db::is_device_paired(db_path_, id).value_or(false);
  // Turns strangers away before a stream is accepted or a byte read. It does not settle the
  // matter: the window can expire or be used by another device while the proof is read, so
  // consume_pairing_window checks again.
  if (!was_paired && !pairing::pairing_window_open()) {
    conn.close(1, kNotPairedReason);
    return common::Err("rejected connection from unpaired device " + id + " — no pairing window open");
  }
  auto stream = conn.accept_bi();
  if (!stream) return common::Err("pairing from " + id + " sent no proof: " + stream.error());
  auto body = stream->read_to_end(kPairingProofLimit);
  if (!body) return common::Err("reading pairing proof from " + id + ": " + body.error());
  // With exceptions off, malformed JSON gives a discarded value that is not an object. The secret
  // then stays empty and the hints absent, which refuses a new device but still lets an already
  // paired one through.
  const auto proof = common::Json::parse(*body, nullptr, false);
  const std::string secret =
      proof.is_object() && proof.contains("secret") && proof["secret"].is_string() ? proof["secret"].get<std::string>()
                                                                                  : std::string();
  // The short circuit matters: a device that is already paired reconnects without using up a
  // window opened for another one.
  if (!was_paired && !pairing::consume_pairing_window(secret)) {
    conn.close(1, kNotPairedReason);
    return common::Err("rejected pairing from device " + id + " — its pairing secret did not match an open window");
  }
  const auto hints = proof.is_object() ? hints_from_proof(proof) : pairing::AddressHints{};
  // Must come before the close below, since the initiator takes code 0 as proof that it has been
  // recorded.
  if (auto r = db::upsert_paired_device(db_path_, id, std::nullopt, hints.relay_part, hints.address_part); !r)
    return common::Err("failed to record paired device: " + r.error().display());
  conn.close(0, "paired");
  common::log_info("device-sync inbound pairing handshake complete: {} ({})", id, was_paired ? "reconnected" : "paired");
  return {};
}

namespace pairing {

common::Result<std::string, std::string> start_device_pairing() {
  auto endpoint = running_endpoint();
  if (!endpoint) return common::Err(endpoint.error());
  const auto addrs = (*endpoint)->direct_addresses();
  // A relay that is down must not keep two computers on one network from
  // pairing: the code then carries the direct addresses alone.
  auto relay = (*endpoint)->home_relay();
  // Waits up to three seconds, and just when relays are configured but none is assigned yet; a
  // device without relays goes straight on with its direct addresses.
  if (!relay && (*endpoint)->has_relays()) relay = (*endpoint)->wait_home_relay(std::chrono::seconds(3));
  if (!relay && (*endpoint)->has_relays() && addrs.empty())
    return common::Err(std::string("no relay assigned yet — check network connectivity and try again in a moment"));
  if (!relay && addrs.empty())
    return common::Err(std::string("this device has no network address and no relay to be reached at"));
  // Opened last, after every check that can fail: opening replaces the secret, so a failed attempt
  // leaves a code shown earlier still valid.
  const std::string secret = open_pairing_window();
  return format_pairing_code((*endpoint)->id(), relay ? std::optional<std::string>(relay->text) : std::nullopt,
                             secret, addrs);
}

common::Result<std::string, std::string> pair_with_code(const std::string& db_path, const std::string& code_text,
                                                        const std::optional<std::string>& label) {
  auto endpoint = running_endpoint();
  if (!endpoint) return common::Err(endpoint.error());
  return pair_with_code_on(**endpoint, db_path, code_text, label);
}

common::Result<std::string, std::string> pair_with_code_on(transport::Endpoint& endpoint, const std::string& db_path,
                                                           const std::string& code_text,
                                                           const std::optional<std::string>& label) {
  auto code = parse_pairing_code(code_text);
  if (!code) return common::Err(code.error());
  // What gets stored for the acceptor are the relay and addresses named in the code, not the path
  // the dial ended up using.
  const auto hints = format_address_hints(
      code->peer.relay_url ? std::optional<std::string>(code->peer.relay_url->text) : std::nullopt, code->peer.direct);
  auto conn = endpoint.dial(code->peer, kPairingAlpn);
  if (!conn) return common::Err("failed to connect: " + conn.error());
  // Compared before the proof is built, so the secret goes to no device other than the one the
  // code names.
  if (conn->remote_id() != code->peer.device_id)
    return common::Err(std::string("connected device's id didn't match the pairing code"));

  common::Json proof = common::Json::object();
  proof["secret"] = code->secret;
  const auto own_relay = endpoint.home_relay();
  // A null relay fails the acceptor's is_string test and is recorded as no relay.
  proof["relay_url"] = own_relay ? common::Json(own_relay->text) : common::Json(nullptr);
  proof["addresses"] = common::Json::array();
  for (const auto& addr : endpoint.direct_addresses())
    proof["addresses"].push_back(transport::format_socket_addr(addr));
  auto stream = conn->open_bi();
  if (!stream) return common::Err("could not send the pairing proof: " + stream.error());
  if (auto w = stream->write(proof.dump()); !w) return common::Err("could not send the pairing proof: " + w.error());
  // Ends the sending side, which the acceptor's read_to_end waits for before it can judge the
  // proof.
  if (auto f = stream->finish(); !f) return common::Err("could not send the pairing proof: " + f.error());

  // Only the acceptor's own "paired" makes this a pairing.
  const transport::CloseInfo verdict = conn->closed();
  // All three conditions are needed: a local close, a transport failure, or the acceptor's code 1
  // each leave the database untouched.
  if (!verdict.by_peer || !verdict.application || verdict.code != 0)
    return common::Err("the other device did not accept the pairing: " + verdict.reason);
  if (auto r = db::upsert_paired_device(db_path, code->peer.device_id, label, hints.relay_part, hints.address_part); !r)
    return common::Err("failed to record paired device: " + r.error().display());
  common::log_info("paired with device {}", code->peer.device_id);
  return code->peer.device_id;
}

}  // namespace pairing

}  // namespace device_sync
