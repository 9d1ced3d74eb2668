// The update check against a real HTTPS server on 127.0.0.1, whose
// certificate authority the test makes and hands to the client through
// SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <future>

#include "app/retirement.hpp"
#include "app/retirement_hooks.hpp"
#include "app/update_check.hpp"
#include "app/update_release.hpp"
#include "test_support.hpp"
#include "updates_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using test_support::TempDir;
using updates_test::HttpsTestServer;
using updates_test::Reply;
using updates_test::SigningKey;
using updates_test::TestPki;

// Kept as one exact string because the signature covers its bytes: a change of a single character
// needs a new signature.
const std::string kManifest = R"({"version":"1.9.0","seq":4,"notes":"New things"})";

Reply ok(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

Reply status(int code) {
  Reply r;
  r.status = code;
  r.body = "no";
  return r;
}

class UpdatesCheck : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list: the folder, the
  // certificates, the CA file, the two variables, then the server. Each step uses only what is
  // already there.
  UpdatesCheck()
      : pki_(TestPki::make()),
        ca_file_(write_ca(dir_, pki_.ca_pem)),
        cert_file_env_("SSL_CERT_FILE", ca_file_),
        cert_dir_env_("SSL_CERT_DIR", dir_.str("no-certs")),
        server_(pki_) {}

  // Static because it runs while the fixture is still being built; it touches nothing but its
  // arguments.
  static std::string write_ca(const TempDir& dir, const std::string& pem) {
    test_support::write_file(dir.path() / "ca.pem", pem);
    return dir.str("ca.pem");
  }

  // The signature is served at the same path with .sig added, and is made over the body exactly as
  // it is sent.
  void serve_signed(const std::string& path, const std::string& body, const SigningKey& by) {
    server_.route(path, ok(body));
    server_.route(path + ".sig", ok(by.sign(body)));
  }

  update_check::CheckOutcome check(const std::string& path, std::chrono::milliseconds timeout = 5s) {
    // The fixture's key is the only one trusted here, so a manifest signed by another key fails
    // however well it is formed.
    return updates_test::run_async(update_check::check_manifest_at(server_.url(path), {key_.key_text()}, timeout));
  }

  // A check that wrongly succeeds gives a marker text, so the caller's comparison fails readably
  // and no error is read from a success.
  std::string check_error(const std::string& path, std::chrono::milliseconds timeout = 5s) {
    auto outcome = check(path, timeout);
    EXPECT_FALSE(outcome) << path;
    return outcome ? std::string("(succeeded)") : outcome.error();
  }

  // Must stay the first member: the CA file is written into it and both certificate variables name
  // paths below it.
  TempDir dir_;
  TestPki pki_;
  std::string ca_file_;
  ScopedEnv cert_file_env_;
  // Names a folder the fixture never makes, so the test CA is the only authority the client finds
  // through these two variables.
  ScopedEnv cert_dir_env_;
  HttpsTestServer server_;
  SigningKey key_;
};

// Asio opens a client's socket without close-on-exec: a child started
// while the check's connection was open held it.
TEST_F(UpdatesCheck, AChildStartedWhileTheCheckIsConnectedHoldsNoSocketOfIt) {
  std::promise<std::string> inherited;
  Reply manifest = ok(kManifest);
  // Set on the manifest's reply only. A promise takes one value, and a second call, for the
  // signature, would throw.
  manifest.while_open = [&] { inherited.set_value(test_support::sockets_a_child_inherits()); };
  serve_signed("/latest.json", kManifest, key_);
  // Replaces the plain reply just registered for this path. The signature stays valid because the
  // body is the same.
  server_.route("/latest.json", manifest);
  auto outcome = check("/latest.json");
  ASSERT_TRUE(outcome) << outcome.error();
  // Read only after the check is known to have succeeded; had the server never run its callback,
  // this would wait without end.
  EXPECT_EQ(inherited.get_future().get(), "");
}

TEST_F(UpdatesCheck, FetchesVerifiesAndReadsTheManifest) {
  serve_signed("/latest.json", kManifest, key_);
  auto outcome = check("/latest.json");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->result.available);
  EXPECT_EQ(outcome->result.latest_version, "1.9.0");
  EXPECT_EQ(outcome->result.release_notes, "New things");
  // The sequence number stands beside the result, not inside it.
  EXPECT_EQ(outcome->seq, 4u);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/latest.json");  // the manifest first, then its signature
  EXPECT_EQ(requests[1].target, "/latest.json.sig");
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.at("user-agent"), "Rodazavur-Adure/" + std::string(update_check::running_version()) + " (linux)");
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    // The client names no compression it accepts, in line with a signature made over the plain
    // body.
    EXPECT_EQ(r.headers.count("accept-encoding"), 0u);
  }
}

TEST_F(UpdatesCheck, EachFailureHasItsSentence) {
  // A valid key pair that the check is not told to trust.
  const SigningKey stranger;
  // Both odd manifests are signed with the trusted key, so verification passes and reading the
  // content decides. A repeated version is refused, with neither value picked.
  std::string duplicate = R"({"version":"1.9.0","version":"9.9.9"})";
  std::string unreadable_version = R"({"version":"1.9"})";

  server_.route("/missing.json", status(404));
  server_.route("/broken.json", status(500));

  server_.route("/unsigned.json", ok(kManifest));  // no .sig: 404

  // The manifest itself is fine; a refused signature request gives the same sentence as a missing
  // signature.
  server_.route("/sig-error.json", ok(kManifest));
  server_.route("/sig-error.json.sig", status(403));

  serve_signed("/wrong-key.json", kManifest, stranger);

  // Served with seq 5 while the signature was made for seq 4, so readable JSON with a genuine
  // signature still fails.
  server_.route("/tampered.json", ok(R"({"version":"1.9.0","seq":5,"notes":"New things"})"));
  server_.route("/tampered.json.sig", ok(key_.sign(kManifest)));

  serve_signed("/duplicate.json", duplicate, key_);
  serve_signed("/bad-version.json", unreadable_version, key_);

  struct Case {
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {"/missing.json", "The update server answered with an error (404)"},
      {"/broken.json", "The update server answered with an error (500)"},
      {"/unsigned.json", "The update information is not signed"},
      {"/sig-error.json", "The update information is not signed"},
      {"/wrong-key.json", "The update information could not be verified"},
      {"/tampered.json", "The update information could not be verified"},
      {"/duplicate.json", "The update information was not in the expected format"},
      {"/bad-version.json", "The update information named a version that could not be read"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_error(c.path), c.text) << c.path;
}

TEST_F(UpdatesCheck, TimeoutsBeforeAndDuringTheAnswer) {
  Reply silent = ok(kManifest);
  silent.delay = 10s;
  server_.route("/silent.json", silent);

  // Blanks before the object are legal JSON, so this body would be accepted if it arrived whole;
  // only the stall makes it fail.
  Reply stalled = ok(std::string(4000, ' ') + kManifest);
  stalled.stall_body = true;
  server_.route("/stalled.json", stalled);

  server_.route("/slow-sig.json", ok(kManifest));
  Reply slow_sig = ok(key_.sign(kManifest));
  slow_sig.delay = 10s;
  server_.route("/slow-sig.json.sig", slow_sig);

  // The sentences keep two cases apart: no answer within 400 ms, and an answer that began but did
  // not end.
  EXPECT_EQ(check_error("/silent.json", 400ms), "The update server did not answer in time");
  EXPECT_EQ(check_error("/stalled.json", 400ms), "The update server did not finish answering");
  // A signature that comes too late is reported as missing, not as a timeout, although the
  // manifest arrived in time.
  EXPECT_EQ(check_error("/slow-sig.json", 400ms), "The update information is not signed");
}

TEST_F(UpdatesCheck, OversizedManifestIsRefusedUnread) {
  // Valid JSON, validly signed, but longer than any manifest may be.
  const std::string huge = R"({"version":"1.9.0","notes":")" + std::string(update_check::kManifestLimit, 'x') + "\"}";
  // Signed with the trusted key, so the size alone is the reason for the refusal. The text value
  // already fills the limit, and the JSON around it goes beyond.
  serve_signed("/huge.json", huge, key_);
  EXPECT_EQ(check_error("/huge.json"), "The update information was not in the expected format");
  EXPECT_EQ(server_.requests().size(), 1u);  // the signature is not even fetched
}

TEST_F(UpdatesCheck, OversizedSignatureCountsAsUnsigned) {
  server_.route("/big-sig.json", ok(kManifest));
  // The blanks alone use up the limit, so the answer is too long whatever the length of the real
  // signature in front.
  server_.route("/big-sig.json.sig", ok(key_.sign(kManifest) + std::string(update_check::kSignatureLimit, ' ')));
  EXPECT_EQ(check_error("/big-sig.json"), "The update information is not signed");
}

TEST_F(UpdatesCheck, FollowsUpToTenRedirects) {
  // /r0 -> /r1 -> ... -> /r10: ten redirects.
  for (int hop = 0; hop < 10; ++hop) {
    // Hops 0 to 9 link /r0 to /r1 and so on up to /r9 to /r10, which makes ten redirects from /r0
    // and nine from /r1.
    server_.route("/r" + std::to_string(hop), updates_test::redirect_to("/r" + std::to_string(hop + 1)));
  }
  server_.route("/r10", ok(kManifest));
  server_.route("/r11", ok(kManifest));
  // The signature is asked for at the first address with .sig added, not at the address the
  // redirects end at. That is why /r0 and /r1 have one and /r10 has none.
  server_.route("/r0.sig", ok(key_.sign(kManifest)));
  server_.route("/r1.sig", ok(key_.sign(kManifest)));

  auto ten = check("/r0");
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->result.latest_version, "1.9.0");

  server_.route("/r10", updates_test::redirect_to("/r11"));  // now eleven from /r0
  EXPECT_EQ(check_error("/r0"), "Could not reach the update server");
  EXPECT_TRUE(check("/r1"));  // and ten from /r1
}

TEST_F(UpdatesCheck, RedirectMayNotLeaveHttps) {
  // Host and port stay the same and only the scheme changes, so the refusal is about leaving
  // HTTPS.
  server_.route("/down.json", updates_test::redirect_to("http://127.0.0.1:" + std::to_string(server_.port()) + "/x"));
  EXPECT_EQ(check_error("/down.json"), "Could not reach the update server");
}

TEST_F(UpdatesCheck, AbsoluteRedirectToAnotherHttpsAddressIsFollowed) {
  serve_signed("/latest.json", kManifest, key_);
  // Another host name on the same server: the certificate has to be valid for localhost as well as
  // for 127.0.0.1.
  server_.route("/old.json", updates_test::redirect_to("https://localhost:" + std::to_string(server_.port()) + "/latest.json", 301));
  // Needed although the target has a signature of its own, because the check looks beside the
  // address it was given.
  server_.route("/old.json.sig", ok(key_.sign(kManifest)));
  EXPECT_TRUE(check("/old.json"));
}

TEST(UpdatesCheckTls, CertificatesAreVerified) {
  TempDir dir;
  const auto trusted = TestPki::make();
  const auto other = TestPki::make();
  const auto wrong_name = TestPki::make("DNS:other.test");
  test_support::write_file(dir.path() / "ca.pem", trusted.ca_pem);
  ScopedEnv cert_file("SSL_CERT_FILE", dir.str("ca.pem"));
  ScopedEnv cert_dir("SSL_CERT_DIR", dir.str("no-certs"));
  const SigningKey key;

  auto check_against = [&](const TestPki& pki) {
    // Each call gets a server of its own, which lives until the check has returned its outcome.
    HttpsTestServer server(pki);
    server.route("/latest.json", ok(kManifest));
    server.route("/latest.json.sig", ok(key.sign(kManifest)));
    return updates_test::run_async(
        update_check::check_manifest_at(server.url("/latest.json"), {key.key_text()}, 5s));
  };
  EXPECT_TRUE(check_against(trusted));
  auto untrusted = check_against(other);  // issued by a CA the client does not know
  ASSERT_FALSE(untrusted);
  // A failed certificate check reads the same to the user as a server that cannot be reached.
  EXPECT_EQ(untrusted.error(), "Could not reach the update server");
  // Issued by the trusted CA, but for another name than 127.0.0.1.
  auto mismatch = check_against(wrong_name);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "Could not reach the update server");
}

TEST(UpdatesCheckTls, ClosedPortIsUnreachable) {
  const std::uint16_t port = test_support::unused_loopback_port();
  // The built-in keys will do here, since the connection fails before there is anything to verify.
  auto outcome = updates_test::run_async(update_check::check_manifest_at(
      "https://127.0.0.1:" + std::to_string(port) + "/latest.json", update_check::trusted_keys(), 5s));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Could not reach the update server");
}

// A check that retires the running version has enforced it by the time it
// returns; a failed one changes nothing.
TEST_F(UpdatesCheck, RunAppliesTheRetirementAndEnforcesBeforeReturning) {
  // The retirement state is written to disk, so it gets a folder of its own for this test.
  TempDir base;
  ScopedEnv config("VELLUMARK_CONFIG_DIR", base.str());
  std::vector<std::string> steps;
  retirement::EnforcementHooks hooks;
  // The hooks record into a local list by reference, so they must be taken out again before the
  // test ends.
  hooks.stop_connector = [&] { steps.push_back("stop"); };
  hooks.connector_event = [&](const common::AppHandle&, std::string_view kind, std::string_view) {
    steps.emplace_back(kind);
  };
  retirement::set_enforcement_hooks(hooks);
  std::vector<common::Json> events;
  common::AppHandle app([&](std::string_view name, const common::Json& payload) {
    if (name == "retirement-changed") events.push_back(payload);
  });
  const std::string running(update_check::running_version());
  // The blocked entry is an equals sign and the running version, so 1.2.3 would give "=1.2.3" and
  // match just that version. Version 999.0.0 makes an update available at the same time.
  const std::string blocking =
      R"({"version":"999.0.0","seq":9,"blocked":["=)" + running + R"("],"message":"Security fix"})";
  serve_signed("/block.json", blocking, key_);

  auto run = [&](const std::string& path) {
    // The path is copied into the callable, while the server and the key are reached through the
    // fixture, which outlives the call.
    return updates_test::run_async(run_update_check_with(app, [&, path] {
      return update_check::check_manifest_at(server_.url(path), {key_.key_text()}, 5s);
    }));
  };

  auto blocked = run("/block.json");
  ASSERT_TRUE(blocked) << blocked.error();
  EXPECT_TRUE(blocked->available);
  // The connector is stopped before the event is sent, and both have happened by the time the
  // check returns.
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "app_retired"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["retired"]["reason"], "blocked");
  EXPECT_EQ(events[0]["retired"]["message"], "Security fix");
  // Kept as text so that the failed check below can be shown to leave the file unchanged to the
  // byte.
  const std::string state = test_support::read_file(retirement::state_path());
  EXPECT_NE(state.find("\"last_seq\": 9"), std::string::npos);

  server_.route("/gone.json", status(404));
  auto failed = run("/gone.json");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The update server answered with an error (404)");
  // Still the two steps of the first check: a failed one neither enforces again nor lifts the
  // retirement.
  EXPECT_EQ(steps.size(), 2u);
  EXPECT_EQ(test_support::read_file(retirement::state_path()), state);
  EXPECT_TRUE(retired::info());
  // The hooks and the retirement flag belong to the whole process, so both are put back for the
  // tests that follow.
  retirement::reset_enforcement_hooks();
  (void)retirement::update_flag(retirement::Status{});
}

}  // namespace
