// Entry point of the one executable: the desktop application, or the
// headless back end with --service.
#include "app/application.hpp"

int main(int argc, char** argv) { return app::run_application(argc, argv); }
