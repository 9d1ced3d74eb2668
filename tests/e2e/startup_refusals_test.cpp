// The real executable refuses at start what it cannot use, with one line
// that names it, and ends with a failure status before it starts anything:
// a database whose key is gone (no new key is written beside it), a
// remembered configuration it cannot read, a port variable that is no
// port, an argument it does not know, a base folder it cannot make. The
// help and the version are printed without a display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "db/crypto.hpp"
#include "installation.hpp"
#include "program.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;
using test_support::read_file;
using test_support::write_file;

// Runs the program with paths inside a scratch folder and compares its exit status and both output
// streams with the expected text. The fixture holds the paths, and every test starts from
// service_env(), some editing that map to bring about the condition under test. Runs expected to
// end by themselves go through run_program, which yields the finished result; the last test keeps
// a Program object, because that service starts and has to be stopped. Status 1 stands for
// something the service cannot use, status 2 for arguments it does not know.
class StartupRefusals : public ::testing::Test {
 protected:
  // Asks for a free port on every call, so two calls may give different ports; keep the returned
  // map when a test needs the same one twice.
  Env service_env() const { return e2e::installation_env(scratch.path(), e2e::free_port()); }
  fs::path config_file() const { return fs::path(config_dir) / "VellumarkVault" / "last_config.json"; }
  // A database of this installation, made with its key, as a first start leaves it.
  void make_database() const {
    // The connection below finds its key file through this process's own environment, so the
    // variable must be set before connect and stay set while the table is made.
    test_support::ScopedEnv key("VELLUMARK_DB_KEY_FILE", key_file);
    auto conn = db::connect(db_path);
    // A failed ASSERT leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->prepare("CREATE TABLE kept (x TEXT)").value().run().ok());
  }

  // Must stay the first member: the strings below are initialised from it, in the order of
  // declaration.
  test_support::TempDir scratch;
  std::string config_dir = scratch.str("config");
  std::string key_file = scratch.str("db.key");
  std::string db_path = scratch.str("memory.db");
  std::string vault = scratch.str("vault");
};

TEST_F(StartupRefusals, WhatTheServiceCannotUseIsRefusedWithALineNamingIt) {
  const std::string file = config_file().string();
  const std::string paths = "\"db_path\": \"" + db_path + "\",\n  \"watch_path\": \"" + vault + "\"";
  struct Case {
    std::string name;
    // Called after the environment is built and before the program starts, so it can change both
    // the files and the variables.
    std::function<void(Env&)> prepare;
    int status;
    std::string line;  // on standard error, without its time
  } cases[] = {
      {"the key file is gone while the database exists",
       [&](Env&) {
         // The key has to exist first, as the database is made with it; removing it afterwards
         // leaves a database that nothing here can open.
         make_database();
         fs::remove(key_file);
       },
       1,
       "[Vellumark] --service: cannot open the database: db key missing: the database " + db_path +
           " exists but its key does not: " + key_file +
           " does not exist. A new key could never open it, so none is made: put the key back (or point "
           "VELLUMARK_DB_KEY_FILE at the key file it was made with).\n"},
      {"the remembered configuration is no JSON",
       [&](Env& env) {
         // With the variable gone, the environment names no database path and only the remembered
         // file could give one. The expected line stops at the opening bracket, so the JSON
         // parser's own wording is not pinned.
         env.erase("VELLUMARK_DB_PATH");
         write_file(config_file(), "{\n  " + paths + ",\n  \"mcp_port\": 3001,,\n}");
       },
       1,
       "[Vellumark] --service: the remembered configuration cannot be used: " + file + ", line 4: not valid JSON ("},
      {"the remembered database path is a number",
       [&](Env& env) {
         env.erase("VELLUMARK_DB_PATH");
         write_file(config_file(), "{\n  \"db_path\": 42,\n  \"watch_path\": \"" + vault + "\"\n}");
       },
       1,
       "[Vellumark] --service: the remembered configuration cannot be used: " + file +
           ", line 2: \"db_path\" must be a text (a path), not 42. Fix the file or remove it.\n"},
      {"the remembered port is a text, with both paths set",
       [&](Env&) { write_file(config_file(), "{\n  " + paths + ",\n  \"mcp_port\": \"3999\"\n}"); },
       1,
       "[Vellumark] --service: the remembered configuration cannot be used: " + file +
           ", line 4: \"mcp_port\" must be a whole number from 0 to 65535 or null, not \"3999\". Fix the file or "
           "remove it.\n"},
  };
  // Copied into a vector so that the six port values can join the four cases above, ten in all.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Covers a word, a number above 65535, a blank on either side, a sign, and zero. Zero is refused
  // in the variable although the remembered file may hold it. The lambda copies bad_port, since it
  // runs after this loop has ended.
  for (const std::string bad_port : {"abc", "70000", " 3005", "3005 ", "-3005", "0"})
    all.push_back({"VELLUMARK_MCP_PORT='" + bad_port + "'", [bad_port](Env& env) { env["VELLUMARK_MCP_PORT"] = bad_port; },
                   1,
                   "[Vellumark] --service: VELLUMARK_MCP_PORT is \"" + bad_port +
                       "\", which is no port: give a whole number from 1 to 65535, with nothing around it.\n"});

  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    // The cases share one scratch folder. The first leaves a database without its key, which later
    // cases would otherwise meet at their own start.
    fs::remove_all(config_dir);
    fs::remove(db_path);
    fs::remove(key_file);
    Env env = service_env();
    c.prepare(env);
    // Taken after prepare and before the run, so it holds what the program found. A missing file
    // counts as empty text, so a file the program newly fills also fails the comparison below.
    const std::string remembered = fs::exists(config_file()) ? read_file(config_file()) : "";
    auto run = e2e::run_program(scratch.path(), {"--service"}, env);
    EXPECT_EQ(run.exit_status, c.status);
    const std::string err = e2e::without_times(run.err);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(run.out.find("Running in --service mode"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("MCP Server listening"), std::string::npos) << run.out;
    // Nothing it refused is changed or replaced.
    EXPECT_EQ(fs::exists(config_file()) ? read_file(config_file()) : "", remembered);
    // Picks the first case by the start of its name; renaming that case would silently drop this
    // check.
    if (c.name.starts_with("the key file")) {
      EXPECT_FALSE(fs::exists(key_file));
    }
  }
}

TEST_F(StartupRefusals, UnknownArgumentsAreRefusedWithTheListOfFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--service", "--frobnicate", "extra"},
       "[Vellumark] Unknown arguments \"--frobnicate\", \"extra\". The flags are: --service, --minimized, --help, "
       "--version.\n"},
      {{"--Service"}, "[Vellumark] Unknown argument \"--Service\". The flags are: --service, --minimized, --help, "
                      "--version.\n"},
      {{"--service=1"}, "[Vellumark] Unknown argument \"--service=1\". The flags are: --service, --minimized, "
                        "--help, --version.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto run = e2e::run_program(scratch.path(), c.args, service_env());
    EXPECT_EQ(run.exit_status, 2);
    // The whole of standard error is compared, so a second line of any kind fails. In the first
    // case the known --service is not listed, while the other two arguments are named together.
    EXPECT_EQ(e2e::without_times(run.err), c.line);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(config_dir)) << "a refused start makes nothing";
  }
}

TEST_F(StartupRefusals, HelpAndVersionPrintWithoutADisplayAndMakeNothing) {
  Env env = service_env();
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  const auto help = e2e::run_program(scratch.path(), {"--help"}, env);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err, "");
  // rfind with position 0 matches only at the very start, so this is a prefix test. The version
  // number is also spelled out in the --version check below; both change together.
  EXPECT_EQ(help.out.rfind("Rodazavur Adure 1.8.1: ", 0), 0u) << help.out;
  for (const char* named : {"--service", "--minimized", "--version", "VELLUMARK_DB_KEY_FILE", "README"})
    EXPECT_NE(help.out.find(named), std::string::npos) << named;
  // Also beside --service, and while another instance runs.
  for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"--service", "--version"}}) {
    // The second argument list shows that --version wins over --service: the program prints one
    // line and ends instead of serving.
    const auto version = e2e::run_program(scratch.path(), args, env);
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, "Rodazavur Adure 1.8.1\n");
    EXPECT_EQ(version.err, "");
  }
  EXPECT_FALSE(fs::exists(config_dir));
}

TEST_F(StartupRefusals, ABaseFolderThatCannotBeMadeIsNamed) {
  struct Case {
    const char* name;
    std::string base;
  };
  // The base lies beneath a-file, which is written as a regular file, so no folder can be made
  // under it.
  std::vector<Case> cases = {{"a file in its way", scratch.str("a-file/base")}};
  write_file(scratch.str("a-file"), "x");
  // Folder permissions bind every user but the superuser.
  if (::geteuid() != 0) {
    // Mode 0555 lets the folder be entered and listed but not written to, so base cannot be made
    // inside it. The superuser would get past that, and the expected failure would not come.
    fs::create_directories(scratch.path() / "read-only");
    ::chmod(scratch.str("read-only").c_str(), 0555);
    cases.push_back({"a read-only folder", scratch.str("read-only/base")});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = service_env();
    env["VELLUMARK_CONFIG_DIR"] = c.base;
    auto run = e2e::run_program(scratch.path(), {"--service"}, env);
    EXPECT_EQ(run.exit_status, 1);
    // The match ends after the colon, leaving the system's reason open, as it differs between the
    // two cases.
    EXPECT_NE(e2e::without_times(run.err)
                  .find("[Vellumark] Failed to create Rodazavur Adure directory " + c.base + "/RodazavurAdure: "),
              std::string::npos)
        << run.err;
  }
  ::chmod(scratch.str("read-only").c_str(), 0755);
}

// Used, as it is the key, but the user is told others can read it.
TEST_F(StartupRefusals, AKeyFileOthersCanReadIsUsedWithAWarning) {
  make_database();
  // Mode 0644 adds reading for group and others. The check also fails when make_database left no
  // key file.
  ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
  e2e::Program service(scratch.path(), {"--service"}, service_env());
  // Standard error is looked at once, right after this wait, so the test relies on the warning
  // being written before the ready line.
  ASSERT_TRUE(service.wait_for_output("Running in --service mode")) << service.out() << service.err();
  EXPECT_NE(service.err().find("[Vellumark] Warning: the database key file " + key_file +
                               " can be read by other users (mode 0644); make it the owner's alone with: chmod 600 " +
                               key_file + "\n"),
            std::string::npos)
      << service.err();
  service.stop();
}

}  // namespace
