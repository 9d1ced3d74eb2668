// Fetching the model files, against an HTTP server on 127.0.0.1 run by the
// test: the files arrive whole or not at all.
#include "embeddings_test_util.hpp"

#include "ingestion/embeddings/model_files.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// One canned answer, built from brace lists such as {200, config}. What the header promises and
// what is sent are kept apart, so that a test can cut a transfer short: a body of 1,000 bytes with
// send set to 500 announces 1,000 and ends after 500.
struct Response {
  Response(int s = 200, std::string b = {}, std::optional<std::uint64_t> declared = std::nullopt,
           std::size_t send = std::string::npos)
      : status(s), body(std::move(b)), declared_length(declared), send_bytes(send) {}
  int status;
  std::string body;
  std::optional<std::uint64_t> declared_length;  // Content-Length when not the body's
  // The default, npos, is the largest size_t, so the minimum taken in handle() is then the whole
  // body.
  std::size_t send_bytes;                        // stop after this many body bytes
};

// A one-connection-at-a-time HTTP/1.1 server for GET requests.
class FileServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back in network byte order.
  // The thread starts last because serve() uses fd_, and the socket already listens by then, so a
  // client may connect as soon as the constructor returns. The checks are EXPECT because ASSERT
  // cannot be used in a constructor.
  FileServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the shutdown: that makes the blocked accept4 fail, and serve() must then
  // see the flag, or it would go round again. The join waits for an answer still being sent.
  ~FileServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // Replaces the response a path had before. The failure cases rely on this: they offer all three
  // good files, then set one path again. The lock is needed because the server thread is already
  // running.
  void set(const std::string& path, Response r) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(r);
  }
  std::string base(const std::string& prefix) const {
    return "http://127.0.0.1:" + std::to_string(port_) + prefix;
  }
  // A copy taken under the lock, so the caller can compare it while the server goes on recording.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Run for each request once it has come, before it is answered.
  void while_open(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    while_open_ = std::move(fn);
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      // A connection is answered to its end before the next is accepted. The close after it is
      // what tells the client that a body shorter than its Content-Length will get no longer.
      handle(c);
      close(c);
    }
  }
  void handle(int c) {
    std::string request;
    char buf[4096];
    // The request may come in several pieces, so they are gathered up to the blank line that ends
    // the headers; a GET has no body to read after it. A client that leaves earlier is not
    // recorded in requests_.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // The path lies between the first two spaces: in "GET /m/config.json HTTP/1.1" they are at 3
    // and 18, which gives the 14 characters from 4 on.
    auto sp1 = request.find(' ');
    auto sp2 = request.find(' ', sp1 + 1);
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Response r;
    std::function<void()> while_open;
    {
      // The route and the hook are copied under the lock and used after it is released, so a hook
      // may call set() or requests() without a deadlock, and a slow transfer does not hold up the
      // test. Paths without a route are recorded too.
      std::lock_guard<std::mutex> lock(mu_);
      while_open = while_open_;
      requests_.push_back(path);
      auto it = routes_.find(path);
      if (it == routes_.end())
        r = Response{404, "not found"};
      else
        r = it->second;
    }
    if (while_open) while_open();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + (r.status == 200 ? " OK" : " Error") +
                       "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(r.declared_length.value_or(r.body.size())) + "\r\n\r\n";
    send_all(c, head.data(), head.size());
    std::size_t total = std::min(r.send_bytes, r.body.size());
    // In pieces, so the client sees the transfer progress.
    for (std::size_t at = 0; at < total; at += 16384) {
      // A client that gives up makes the send fail, and the rest of the body is dropped.
      if (!send_all(c, r.body.data() + at, std::min<std::size_t>(16384, total - at))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static bool send_all(int c, const char* p, std::size_t n) {
    while (n > 0) {
      // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
      // and end the whole test process. send may also take fewer bytes than asked, hence the loop.
      ssize_t k = send(c, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards routes_, requests_ and while_open_, which the test and the server thread both use.
  // stop_ is atomic instead, as serve() reads it without the lock.
  std::mutex mu_;
  std::map<std::string, Response> routes_;
  std::vector<std::string> requests_;
  std::function<void()> while_open_;
};

// The model files as the server offers them.
struct ModelFiles {
  std::string config, tokenizer, weights;
  ModelFiles() {
    TempDir dir;
    embeddings_test::write_model(dir.path());
    config = test_support::read_file(dir.path() / "config.json");
    tokenizer = test_support::read_file(dir.path() / "tokenizer.json");
    weights = test_support::read_file(dir.path() / "model.safetensors");
  }
  // The prefix must end in a slash, since the names are appended as they are.
  void offer(FileServer& server, const std::string& prefix) const {
    server.set(prefix + "config.json", {200, config});
    server.set(prefix + "tokenizer.json", {200, tokenizer});
    server.set(prefix + "model.safetensors", {200, weights});
  }
};

// Sorted because directory_iterator gives no fixed order. A missing folder counts as empty, and a
// file left under a temporary name would show up in the list.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ModelDownload, FetchesTheMissingFilesWithProgressAndLoadsThem) {
  FileServer server;
  ModelFiles files;
  files.offer(server, "/m/");
  TempDir dir;
  // Neither of these two folders exists yet, so obtain_model has to create them.
  fs::path model = dir.path() / "models" / "all-MiniLM-L6-v2";

  test_support::CaptureStdout capture;
  auto r = embeddings::obtain_model(model, server.base("/m/"));
  std::string printed = capture.finish();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dimensions(), 32u);
  EXPECT_EQ(folder_entries(model), (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer.json"}));
  EXPECT_EQ(test_support::read_file(model / "model.safetensors"), files.weights);
  EXPECT_EQ(test_support::read_file(model / "tokenizer.json"), files.tokenizer);
  EXPECT_NE(printed.find("[Vellumark] Downloading model.safetensors from " + server.base("/m/model.safetensors")),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[Vellumark] Downloading model.safetensors: 100% ("), std::string::npos) << printed;
  EXPECT_NE(printed.find("[Vellumark] Downloaded model.safetensors (" + std::to_string(files.weights.size()) +
                         " bytes)"),
            std::string::npos)
      << printed;

  // A second start finds every file and fetches nothing.
  auto again = embeddings::obtain_model(model, server.base("/m/"));
  ASSERT_TRUE(again) << again.error();
  // Counted over both calls: three from the first, none from the second.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(ModelDownload, FetchesOnlyWhatIsMissing) {
  FileServer server;
  ModelFiles files;
  files.offer(server, "/m/");
  TempDir dir;
  embeddings_test::write_text(dir.path() / "config.json", files.config);
  embeddings_test::write_text(dir.path() / "tokenizer.json", files.tokenizer);
  auto r = embeddings::obtain_model(dir.path(), server.base("/m/"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/m/model.safetensors"});
}

// libcurl opens its connection and socket pairs of its own without
// close-on-exec: a child started while a download was open held them.
TEST(ModelDownload, AChildStartedDuringADownloadHoldsNoSocketOfIt) {
  FileServer server;
  server.set("/file", {200, "contents"});
  std::promise<std::string> inherited;
  // The hook runs on the server's thread, after the request has been read and before a byte of the
  // answer, so the client's connection is certainly open. A promise takes one value only, so this
  // holds for a single request.
  server.while_open([&] { inherited.set_value(test_support::sockets_a_child_inherits()); });
  TempDir dir;
  auto got = embeddings::download_file(server.base("/file"), dir.path() / "file");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(inherited.get_future().get(), "");
}

// A failed, partial or unusable download leaves no file behind, not even
// under a temporary name, and not the files fetched before it.
TEST(ModelDownload, FailedDownloadsLeaveNoFileThatLooksComplete) {
  ModelFiles files;
  struct Case {
    const char* name;
    std::function<void(FileServer&)> serve;
    const char* expected;
  };
  std::string wrong_shape;
  {
    auto tensors = embeddings_test::random_tensors({}, embeddings_test::small_vocab().size());
    // Shape and values shrink together, so the file stays well formed and only the comparison with
    // the configured width of 32 can refuse it.
    tensors[3].shape = {16};
    tensors[3].values.resize(16);
    wrong_shape = embeddings_test::safetensors_bytes(tensors);
  }
  const std::vector<Case> cases = {
      {"connection closed half-way",
       [&](FileServer& s) {
         s.set("/m/model.safetensors", {200, files.weights, std::nullopt, files.weights.size() / 2});
       },
       "failed"},
      {"not found", [&](FileServer& s) { s.set("/m/tokenizer.json", {404, "gone"}); }, "returned HTTP 404"},
      {"server error", [&](FileServer& s) { s.set("/m/config.json", {500, "oops"}); }, "returned HTTP 500"},
      {"larger than any model file",
       [&](FileServer& s) { s.set("/m/model.safetensors", {200, "x", std::uint64_t{5} << 30, 1}); }, "failed"},
      {"complete but wrong-shaped weights",
       [&](FileServer& s) { s.set("/m/model.safetensors", {200, wrong_shape}); },
       "the downloaded model files are unusable: tensor embeddings.LayerNorm.weight has shape [16], expected [32]"},
      {"complete but malformed tokenizer",
       [&](FileServer& s) { s.set("/m/tokenizer.json", {200, "{\"model\": 3}"}); },
       "the downloaded model files are unusable: tokenizer.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileServer server;
    files.offer(server, "/m/");
    // Runs after offer(), so it spoils one route and leaves the other two good: files fetched
    // before the failure must be gone as well.
    c.serve(server);
    TempDir dir;
    test_support::CaptureStdout capture;
    auto r = embeddings::obtain_model(dir.path(), server.base("/m/"));
    capture.finish();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
