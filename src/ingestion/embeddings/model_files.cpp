/*
 * Fetches the model files missing from a directory over HTTP, loads the model from them and only
 * then gives them their final names. obtain_model runs download_file for each missing file, and
 * download_file drives libcurl through perform_close_on_exec, with the callbacks sharing one
 * Transfer on its stack. A download is kept under a temporary name until the whole set has loaded,
 * since a file found under its final name is used as it is and not fetched again.
 */
#include "ingestion/embeddings/model_files.hpp"

#include "common/descriptors.hpp"
#include "common/hex.hpp"
#include "common/log.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace embeddings {
namespace fs = std::filesystem;
using common::Err;

namespace {

// State of one download, written by the callbacks and read by download_file once the transfer has
// ended. The two flags record why on_data stopped, which libcurl's own result code would not tell
// apart.
struct Transfer {
  std::FILE* out = nullptr;
  std::string label;
  std::uint64_t written = 0;
  bool write_failed = false;
  bool too_large = false;
  int last_decile = 0;
  // Byte count at the last log line, used only while the total size is unknown.
  std::uint64_t last_report = 0;
};

// Returning fewer bytes than were offered makes libcurl abort the transfer. The limit is checked
// before writing, so the file never grows past kMaxDownloadBytes.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (t->written + bytes > kMaxDownloadBytes) {
    t->too_large = true;
    return 0;
  }
  if (std::fwrite(data, 1, bytes, t->out) != bytes) {
    t->write_failed = true;
    return 0;
  }
  t->written += bytes;
  return bytes;
}

double megabytes(curl_off_t bytes) { return static_cast<double>(bytes) / 1e6; }

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (total > 0) {
    // With 37 MB of 120 MB received this is 370 / 120 = 3, logged as 30%. A jump from 1 to 4 logs
    // 40% alone.
    int decile = static_cast<int>(now * 10 / total);
    if (decile > t->last_decile) {
      t->last_decile = decile;
      common::log_info("Downloading {}: {}% ({:.1f} of {:.1f} MB)", t->label, decile * 10, megabytes(now),
                       megabytes(total));
    }
  } else if (now > 0 && static_cast<std::uint64_t>(now) >= t->last_report + 10'000'000) {
    t->last_report = static_cast<std::uint64_t>(now);
    common::log_info("Downloading {}: {:.1f} MB", t->label, megabytes(now));
  }
  // Any other value would cancel the transfer.
  return 0;
}

curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// Runs the transfer on a multi handle of its own. libcurl opens socket
// pairs of its own without close-on-exec (the multi handle's wake-up pair,
// the resolver's) and offers no hook for them, so they are marked as soon
// as they exist: once the multi handle is made and after every step. Its
// connections are opened with the flag (open_close_on_exec).
CURLcode perform_close_on_exec(CURL* curl) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  common::mark_close_on_exec_from(3);
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  for (int running = 1; running > 0;) {
    CURLMcode step = curl_multi_perform(multi, &running);
    common::mark_close_on_exec_from(3);
    // Waits for socket activity for at most a second, so the loop does not spin between steps.
    if (step == CURLM_OK && running > 0) step = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (step != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  int left = 0;
  // The transfer's own outcome arrives only as a message here; curl_multi_perform reports just the
  // state of the multi handle.
  while (CURLMsg* message = curl_multi_info_read(multi, &left))
    if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
  // The easy handle is detached but stays alive: the caller still reads its status and length, and
  // frees it.
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void remove_quietly(const fs::path& p) {
  // The error_code overload does not throw, so a failed cleanup cannot hide the error being
  // reported.
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

common::Result<void, std::string> download_file(const std::string& url, const fs::path& dest) {
  curl_init_once();
  // O_EXCL makes an existing dest an error, and that file is left alone because this call did not
  // create it.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Err(fmt::format("cannot create {}: {}", dest.string(), std::strerror(errno)));
  std::FILE* out = fdopen(fd, "wb");
  if (!out) {
    ::close(fd);
    remove_quietly(dest);
    return Err(fmt::format("cannot write {}", dest.string()));
  }

  Transfer t;
  t.out = out;
  t.label = url.substr(url.find_last_of('/') + 1);
  common::log_info("Downloading {} from {}", t.label, url);

  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fclose(out);
    remove_quietly(dest);
    return Err(std::string("cannot start a download"));
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  // The first address may be plain http, but a redirect is followed only to https.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Give up on a stalled transfer: under 1 kB/s for a minute.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  // Refuses a body whose declared size is too large; on_data catches one that declares none.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxDownloadBytes));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Vellumark");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // libcurl leaves progress reports off by default, and on_progress would not be called.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_close_on_exec);

  CURLcode rc = perform_close_on_exec(curl);
  long status = 0;
  // Stays negative when the server declares no length, and the completeness check is then skipped.
  curl_off_t expected = -1;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
  curl_easy_cleanup(curl);

  std::string error;
  // The flags come before rc, because an abort from on_data also shows up there as a mere write
  // error.
  if (t.too_large) {
    error = fmt::format("download of {} is larger than {} bytes", url, kMaxDownloadBytes);
  } else if (t.write_failed) {
    error = fmt::format("cannot write {}: {}", dest.string(), std::strerror(errno));
  } else if (rc != CURLE_OK) {
    error = fmt::format("download of {} failed: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  } else if (status != 200) {
    error = fmt::format("download of {} returned HTTP {}", url, status);
  } else if (expected >= 0 && static_cast<std::uint64_t>(expected) != t.written) {
    error = fmt::format("download of {} is incomplete: {} of {} bytes", url, t.written, expected);
  }
  // Data goes from the stdio buffer to the kernel, then to disk, before the file can be reported
  // as complete. The close runs whatever the outcome.
  bool flushed = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
  bool closed = std::fclose(out) == 0;
  if (error.empty() && !(flushed && closed)) error = fmt::format("cannot write {}", dest.string());
  if (!error.empty()) {
    remove_quietly(dest);
    return Err(error);
  }
  common::log_info("Downloaded {} ({} bytes)", t.label, t.written);
  return {};
}

common::Result<Embedder, std::string> obtain_model(const fs::path& dir, std::string_view base_url) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("cannot create {}: {}", dir.string(), ec.message()));

  ModelPaths final_paths = ModelPaths::in(dir);
  // Starts as the final paths; each missing file's entry is switched to its temporary path, so the
  // load can mix old and new files.
  ModelPaths use = final_paths;
  struct Fetched {
    fs::path temp, target;
  };
  std::vector<Fetched> fetched;
  auto discard = [&] {
    for (const auto& f : fetched) remove_quietly(f.temp);
  };

  for (fs::path* slot : {&use.config, &use.tokenizer, &use.weights}) {
    if (fs::exists(*slot, ec)) continue;
    const std::string name = slot->filename().string();
    // Six random bytes give each attempt its own name, so parallel runs do not collide. Being in
    // the same directory, the file can be renamed without a copy.
    fs::path temp = dir / (name + "." + common::hex_encode(common::random_bytes(6)) + ".part");
    // The name is appended directly, so base_url must end with a slash.
    auto r = download_file(std::string(base_url) + name, temp);
    if (!r) {
      discard();
      return Err(r.error());
    }
    fetched.push_back({temp, *slot});
    *slot = temp;
  }

  auto model = Embedder::load(use);
  if (!model) {
    discard();
    if (!fetched.empty()) return Err("the downloaded model files are unusable: " + model.error());
    return Err(model.error());
  }
  for (const auto& f : fetched) {
    fs::rename(f.temp, f.target, ec);
    if (ec) {
      // Files already moved keep their final names, and a later call will use them; only those
      // still under temporary names are removed.
      discard();
      return Err(fmt::format("cannot move {} into place: {}", f.target.string(), ec.message()));
    }
  }
  return model;
}

}  // namespace embeddings
