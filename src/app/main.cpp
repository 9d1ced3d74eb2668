// Entry point of the program: the desktop application, the headless back
// end with --service, or (started by either when its own reader host is
// missing) the host of its isolated document readers.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "app/application.hpp"
#include "common/line_writer.hpp"
#include "common/log.hpp"
#include "ingestion/extract/reader_host.hpp"
#include "mcp_server/debug_log.hpp"
#include "platform/program_path.hpp"

namespace {

// The reader host installed next to this program, held open from the
// start, so that a host started later is the one built with this program
// even once a newer build has replaced the file; without it, the running
// image itself, which answers "--reader-host" too.
std::string reader_host_program() {
  const std::string path = platform::program_sibling("rodazavur-adure-reader");
  if (!path.empty()) {
    // Above 3, which the host's socket takes in the child before the exec
    // that reads this path.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && fd <= 3) {
      const int above = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
      ::close(fd);
      fd = above;
    }
    if (fd >= 0) {
      if (::faccessat(fd, "", X_OK, AT_EMPTY_PATH) == 0) return "/proc/self/fd/" + std::to_string(fd);
      ::close(fd);
    }
  }
  return "/proc/self/exe";
}

}  // namespace

int main(int argc, char** argv) {
  common::stamp_console_lines(true);
  if (auto host = ingestion::reader_host_main(argc, argv)) return *host;
  // The threads that index and serve never wait for the console or the
  // debug log: a thread of their own writes both.
  common::write_lines_in_background(true);
  // A crash says its last lines too, not only those the thread got to.
  common::write_console_lines_at_crash();
  common::set_detail_sink(mcp_server::write_to_debug_log);
  ingestion::use_reader_host(reader_host_program());
  const int code = app::run_application(argc, argv);
  ingestion::use_reader_host("");  // ends the host and joins the thread that started it
  common::write_lines_in_background(false);  // what waits is written, the writers joined
  return code;
}
