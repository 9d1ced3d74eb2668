// TLS 1.3 for the QUIC endpoint: a self-signed Ed25519 certificate made from
// the device identity at bind time, both sides required to present one, and
// the peer's device id read from the certificate's key (the handshake's
// CertificateVerify proves the peer holds that key). ALPN picks the handler.
// The credentials object is shared by every session of one endpoint and is
// read-only after creation.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "device_sync/identity.hpp"

namespace device_sync::transport {

class TlsCredentials {
 public:
  static common::Result<std::unique_ptr<TlsCredentials>, std::string> from_key(const identity::DeviceKey& key);
  ~TlsCredentials();
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// What a session learns about its peer; the verify hook fills it.
struct TlsPeer {
  std::optional<std::string> expected_id;  // client side: the dialled id
  std::string remote_id;                   // set once the peer's key is read
  std::string failure;                     // why verification refused
};

// The session's pointer: ngtcp2's helper reads `ref`, the verify hook `peer`.
struct TlsConnRef {
  ngtcp2_crypto_conn_ref ref{};
  TlsPeer* peer = nullptr;
};

// A client or server session for QUIC, configured for ngtcp2's helper.
// `conn_ref` must outlive it.
// Servers offer `alpns` and refuse a client that offers none of them.
common::Result<gnutls_session_t, std::string> make_tls_session(bool server, const TlsCredentials& cred,
                                                               const std::vector<std::string>& alpns,
                                                               TlsConnRef* conn_ref);
// The callbacks ngtcp2's TLS helper provides, for a server or a client; the
// connection's own callbacks (ids, streams, handshake end) are the caller's.
ngtcp2_callbacks quic_crypto_callbacks(bool server);

// The protocol both sides agreed on, or empty.
std::string selected_alpn(gnutls_session_t session);

}  // namespace device_sync::transport
