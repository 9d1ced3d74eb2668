/*
 * Answers the command lines that need no running application: help, version and arguments that are
 * not known. run_application asks answer_command_line first and returns its status if there is
 * one; an empty answer lets the start-up go on.
 */
#include "app/command_line.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/core.h>

#include "common/app_info.hpp"
#include "common/log.hpp"

namespace app {

namespace {

// An argument must equal one of these exactly, so "--service=1" is unknown. A new flag also has to
// be added to the usage text and to the error line below, which spell the flags out.
constexpr const char* kFlags[] = {"--service", "--minimized", "--help", "--version"};

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string usage_text() {
  // This is a format string, so a literal brace in the text would have to be doubled.
  return fmt::format(
      "{} {}: a personal memory engine that indexes your notes and serves them to AI agents.\n"
      "\n"
      "Usage: rodazavur-adure [--minimized | --service]\n"
      "\n"
      "  (no flag)     open the window, with an icon in the tray\n"
      "  --minimized   start with the window hidden (the tray icon, or a second launch, shows it)\n"
      "  --service     run without a window: index the vault and serve AI agents on the MCP port,\n"
      "                until stopped with SIGTERM or Ctrl-C\n"
      "  --help        print this text\n"
      "  --version     print the version\n"
      "\n"
      "--service takes its settings from the environment, else from what the window last used:\n"
      "  VELLUMARK_DB_PATH       the database file (made on the first start)\n"
      "  VELLUMARK_WATCH_PATH    the folder of notes to index\n"
      "  VELLUMARK_MCP_PORT      the agents' port (default {})\n"
      "  VELLUMARK_DB_KEY_FILE   a file for the database key, where no desktop keyring runs\n"
      "See the README for every setting and for connecting an AI tool.\n",
      common::kProductName, common::kVersion, common::kDefaultMcpPort);
}

std::optional<int> answer_command_line(const std::vector<std::string>& args) {
  // Skips the program name. On an empty list begin() + 1 would be invalid, so the lambda may be
  // called only after the check below.
  const auto given = [&](const char* flag) { return std::find(args.begin() + 1, args.end(), flag) != args.end(); };
  if (args.empty()) return std::nullopt;
  std::vector<std::string> unknown;
  for (auto arg = args.begin() + 1; arg != args.end(); ++arg)
    if (std::find(std::begin(kFlags), std::end(kFlags), *arg) == std::end(kFlags)) unknown.push_back(*arg);
  // Comes before the answers, so "--help --x" prints no help and gives 2.
  if (!unknown.empty()) {
    std::string named;
    // Two unknown arguments a and b become "a", "b", each in its quotes.
    for (const auto& arg : unknown) named += (named.empty() ? "\"" : ", \"") + arg + "\"";
    common::log_error("Unknown argument{} {}. The flags are: --service, --minimized, --help, --version.",
                      unknown.size() == 1 ? "" : "s", named);
    return 2;
  }
  if (given("--help")) {
    print(usage_text());
    return 0;
  }
  if (given("--version")) {
    print(fmt::format("{} {}\n", common::kProductName, common::kVersion));
    return 0;
  }
  return std::nullopt;
}

}  // namespace app
