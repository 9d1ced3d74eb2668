// The reader host as a program of its own: the host forks a reader for
// every page, and a fork copies the forking process's mappings. The whole
// program maps some three hundred libraries (the window's among them);
// this one maps the few the readers use, so each fork costs a fraction.
#include "common/log.hpp"
#include "ingestion/extract/reader_host.hpp"

int main(int argc, char** argv) {
  common::stamp_console_lines(true);
  if (auto host = ingestion::reader_host_main(argc, argv)) return *host;
  return 2;  // started by hand: it answers nothing but "--reader-host FD"
}
