// Entry point of the one executable: the desktop application, the headless
// back end with --service, or (started by either) the host of its isolated
// document readers.
#include "app/application.hpp"
#include "ingestion/extract/reader_host.hpp"

int main(int argc, char** argv) {
  if (auto host = ingestion::reader_host_main(argc, argv)) return *host;
  // The running image itself, whatever the file on disk has become since.
  ingestion::use_reader_host("/proc/self/exe");
  return app::run_application(argc, argv);
}
