/*
 * Builds the TLS half of a QUIC connection on GnuTLS. TlsCredentials::from_key wraps the device
 * key in a certificate, and make_tls_session creates a session that borrows those credentials,
 * carries the caller's TlsConnRef as its pointer and runs verify_peer during the handshake. The
 * hook reaches the caller's TlsPeer through that pointer and leaves the peer's id or a refusal
 * reason there. quic_crypto_callbacks gives ngtcp2 the helpers that drive such a session, and
 * selected_alpn reads the negotiated protocol afterwards.
 */
#include "device_sync/transport/quic_tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <ctime>

#include "common/hex.hpp"

namespace device_sync::transport {

namespace {

// Only TLS 1.3 with the ciphers QUIC allows; Ed25519 signatures so the
// identity key itself can sign the handshake.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519";

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// The verify hook: takes the peer's Ed25519 key as its id, and on the client
// refuses a peer that is not the device it dialled.
int verify_peer(gnutls_session_t session) {
  auto* conn_ref = static_cast<TlsConnRef*>(gnutls_session_get_ptr(session));
  TlsPeer* peer = conn_ref ? conn_ref->peer : nullptr;
  // Without a TlsPeer there is nowhere to record the id, so the handshake is refused; a non-zero
  // return from this hook ends it.
  if (!peer) return GNUTLS_E_CERTIFICATE_ERROR;
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  // An identity is exactly one certificate, so an empty list and a chain of two are refused alike.
  if (!certs || count != 1) {
    peer->failure = "peer presented no single certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return GNUTLS_E_CERTIFICATE_ERROR;
  int result = GNUTLS_E_CERTIFICATE_ERROR;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  // For Ed25519, GnuTLS puts the raw 32-byte key in x and leaves y empty. The tests run in order,
  // so the key is read only from a certificate that parsed and has the right algorithm.
  if (gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_x509_crt_get_pk_algorithm(crt, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) >= 0 && x.size == 32) {
    // Stored before the comparison, so a mismatch leaves both remote_id and failure set: a filled
    // remote_id alone does not mean the peer was accepted. With no expected_id, any Ed25519 key
    // passes here.
    peer->remote_id = common::hex_encode(x.data, x.size);
    if (peer->expected_id && *peer->expected_id != peer->remote_id)
      peer->failure = "the peer's key is not the dialled device id";
    else
      result = 0;
  } else {
    peer->failure = "peer certificate is not an Ed25519 device identity";
  }
  // The key export allocates x and y for the caller to free. They are still null when an earlier
  // test failed, which gnutls_free accepts.
  gnutls_free(x.data);
  gnutls_free(y.data);
  gnutls_x509_crt_deinit(crt);
  return result;
}

}  // namespace

common::Result<std::unique_ptr<TlsCredentials>, std::string> TlsCredentials::from_key(
    const identity::DeviceKey& key) {
  std::unique_ptr<TlsCredentials> out(new TlsCredentials());
  gnutls_x509_privkey_t priv = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  // Both handles start null, so this can run after a failure at any step. The credentials are not
  // released here: `out` owns them and its destructor frees them.
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (priv) gnutls_x509_privkey_deinit(priv);
  };
  auto fail = [&](const char* what, int rv) -> common::Result<std::unique_ptr<TlsCredentials>, std::string> {
    cleanup();
    return common::Err(std::string(what) + ": " + gnutls_text(rv));
  };
  int rv = gnutls_x509_privkey_init(&priv);
  if (rv < 0) return fail("private key init", rv);
  gnutls_datum_t x{const_cast<unsigned char*>(key.public_key.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(key.seed.data()), 32};
  // An Ed25519 public key has no separate y coordinate, hence the null; x is the public key and k
  // the seed.
  rv = gnutls_x509_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return fail("importing the identity key", rv);
  rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return fail("certificate init", rv);
  const std::string id = key.device_id();
  unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::time_t now = std::time(nullptr);
  // Signing comes last because the signature covers the fields set before it; crt is passed as its
  // own issuer, which makes it self-signed. Validity runs from one day before now to 36500 days
  // after it. That is 3,153,600,000 seconds, more than a 32-bit int holds, so the LL is needed.
  // The chain stops at the first failure with its code in rv.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, now + 100LL * 365 * 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, id.data(), id.size())) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt, priv)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, priv, GNUTLS_DIG_SHA512, 0)) < 0)
    return fail("building the identity certificate", rv);
  rv = gnutls_certificate_allocate_credentials(&out->cred_);
  if (rv < 0) return fail("credentials init", rv);
  rv = gnutls_certificate_set_x509_key(out->cred_, &crt, 1, priv);
  if (rv < 0) return fail("installing the identity certificate", rv);
  // GnuTLS keeps its own copies of the certificate and key, so the local handles are released on
  // success too.
  cleanup();
  return out;
}

TlsCredentials::~TlsCredentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// The caller owns the returned session and must deinit it. GnuTLS stores only a pointer to the
// credentials, so `cred` must outlive the session as well.
common::Result<gnutls_session_t, std::string> make_tls_session(bool server, const TlsCredentials& cred,
                                                               const std::vector<std::string>& alpns,
                                                               TlsConnRef* conn_ref) {
  gnutls_session_t session = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, so both sides turn it off. The server also
  // sends no session tickets on its own.
  const unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                         GNUTLS_NO_END_OF_EARLY_DATA;
  int rv = gnutls_init(&session, flags);
  if (rv < 0) return common::Err("TLS session init: " + gnutls_text(rv));
  // Every failure after gnutls_init goes through here, so a half-configured session is not leaked.
  auto fail = [&](const char* what, int code) -> common::Result<gnutls_session_t, std::string> {
    gnutls_deinit(session);
    return common::Err(std::string(what) + ": " + gnutls_text(code));
  };
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) < 0) return fail("TLS priorities", rv);
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(session)
              : ngtcp2_crypto_gnutls_configure_client_session(session)) != 0)
    return fail("QUIC TLS setup", GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred.get())) < 0)
    return fail("TLS credentials", rv);
  // A TLS client sends a certificate only when asked; without this request verify_peer would find
  // none on the server and refuse the client.
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  // ngtcp2's helper casts the pointer to ngtcp2_crypto_conn_ref*, the first member.
  gnutls_session_set_ptr(session, conn_ref);
  gnutls_session_set_verify_function(session, verify_peer);
  // These entries point into the caller's strings and are needed only for the call below, which
  // copies the names. With an empty list, ALPN is not configured at all.
  std::vector<gnutls_datum_t> names;
  for (const auto& alpn : alpns)
    names.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                     static_cast<unsigned>(alpn.size())});
  if (!names.empty() &&
      (rv = gnutls_alpn_set_protocols(session, names.data(), static_cast<unsigned>(names.size()),
                                      server ? GNUTLS_ALPN_MANDATORY : 0)) < 0)
    return fail("ALPN", rv);
  return session;
}

std::string selected_alpn(gnutls_session_t session) {
  // The datum points into the session's memory, so the name is copied out. Before a protocol is
  // negotiated the lookup fails and the result is empty.
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

ngtcp2_callbacks quic_crypto_callbacks(bool server) {
  // Zero-initialised, so callbacks not set here stay null until the caller fills them in.
  ngtcp2_callbacks cb{};
  // The two sides derive their Initial keys at different moments: a server on the client's first
  // packet, a client before sending its own.
  if (server)
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  else
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

}  // namespace device_sync::transport
