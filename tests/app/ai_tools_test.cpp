// Connecting AI tools: the five recipes against fixture configuration files
// in a temporary home folder, fake tool programs on a private search path,
// and what an edit must leave as it was.
#include "app/ai_tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/ai_tools_toml.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::Json;
using test_support::read_file;
using test_support::write_file;
using namespace std::chrono_literals;

// The two addresses handed to each recipe. Of the entries checked below, only claude_desktop's
// carries kSse, as an argument of its command; the others carry kHttp. Tests that need a changed
// address use port 4000 instead.
const std::string kHttp = "http://127.0.0.1:3001/mcp";
const std::string kSse = "http://127.0.0.1:3001/sse";

// Each test gets a fresh fixture, so a new empty home folder and a new empty program folder, with
// the process environment pointed at both. The helpers call the code under test directly, and it
// finds the folders through HOME and PATH. The environment belongs to the whole process, so these
// tests can't share a process with others running at the same time.
class AiTools : public ::testing::Test {
 protected:
  // A program on the private search path running the given shell lines.
  void fake_program(const std::string& name, const std::string& body) {
    // The shebang line lets the system start the text as a program, and the execute bit is needed
    // before a PATH search will accept it. Calling this again with the same name replaces the
    // program, which the reopening test relies on.
    const fs::path file = bin_ / name;
    write_file(file, "#!/bin/sh\n" + body + "\n");
    fs::permissions(file, fs::perms::owner_all);
  }
  fs::path home() const { return home_.path(); }
  // A failed connect is recorded but doesn't end the test. The caller then gets a null Json, which
  // fails its own comparison as well. On success the value is the text naming the file or files
  // written.
  Json connect_ok(const std::string& id) {
    auto written = agent_connect::connect_agent(id, kHttp, kSse);
    EXPECT_TRUE(written) << (written ? "" : written.error());
    return written ? Json(written.value()) : Json(nullptr);
  }
  // The reverse of connect_ok: an unexpected success is recorded and gives an empty string, so a
  // later check for some message text fails too.
  std::string connect_error(const std::string& id) {
    auto written = agent_connect::connect_agent(id, kHttp, kSse);
    EXPECT_FALSE(written);
    return written ? "" : written.error();
  }
  std::vector<agent_connect::DetectedAgent> detect() { return agent_connect::detect_agents(); }
  // The result refers into the vector passed in. With find(detect(), ...) that vector lives only
  // to the end of the statement, so read a field at once or copy the agent. A missing id throws,
  // which GoogleTest reports as a failure of the running test.
  const agent_connect::DetectedAgent& find(const std::vector<agent_connect::DetectedAgent>& all, const std::string& id) {
    for (const auto& agent : all)
      if (agent.id == id) return agent;
    throw std::runtime_error("no " + id);
  }

  // The order of these members matters: they are built from top to bottom, and the later ones read
  // the earlier ones. They are destroyed in reverse, so the environment is put back before the
  // folders go.
  test_support::TempDir home_;
  test_support::TempDir tools_;
  // Built by a lambda so that the folder already exists when fake_program writes into it. It reads
  // tools_, so it has to stay below it.
  fs::path bin_ = [this] {
    fs::create_directories(tools_.path() / "bin");
    return tools_.path() / "bin";
  }();
  test_support::ScopedEnv home_env_{"HOME", home_.str()};
  // The expected paths lie under .config and .codex in the temporary home, so a value of these two
  // variables inherited from the developer's shell must not reach the recipes.
  test_support::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", nullptr};
  test_support::ScopedEnv codex_env_{"CODEX_HOME", nullptr};
  // The private folder comes first, so a fake wins over an installed program of the same name. The
  // system folders stay because the fake scripts call sleep and touch. Tests that expect a tool to
  // be absent also need those folders to hold no program of its name.
  test_support::ScopedEnv path_env_{"PATH", bin_.string() + ":/usr/bin:/bin"};
};

TEST_F(AiTools, FiveRecipesInTheirOrderWithTheirFiles) {
  auto all = detect();
  std::vector<std::string> ids;
  for (const auto& agent : all) ids.push_back(agent.id);
  // The order is part of what callers see: the worker test below reads the JSON array by position,
  // with cursor at 0 and claude_desktop at 1.
  EXPECT_EQ(ids, (std::vector<std::string>{"cursor", "claude_desktop", "antigravity", "openclaw", "chatgpt"}));
  EXPECT_EQ(find(all, "cursor").config_path, (home() / ".cursor" / "mcp.json").string());
  EXPECT_EQ(find(all, "claude_desktop").config_path, (home() / ".config" / "Claude" / "claude_desktop_config.json").string());
  EXPECT_EQ(find(all, "antigravity").config_path, (home() / ".gemini" / "config" / "mcp_config.json").string());
  EXPECT_EQ(find(all, "chatgpt").config_path, (home() / ".codex" / "config.toml").string());
  // Home is empty and no fake program exists, so nothing may count as detected. Only the openclaw
  // row can be restarted without quitting it.
  for (const auto& agent : all) {
    EXPECT_FALSE(agent.detected) << agent.id;
    EXPECT_EQ(agent.restartable_without_quitting, agent.id == "openclaw");
  }
  // Comparing the dumped text, not parsed values, pins the key names, their order and the absence
  // of extra fields.
  EXPECT_EQ(find(all, "openclaw").to_json().dump(),
            R"({"id":"openclaw","display_name":"OpenClaw","config_path":")" + (home() / ".openclaw" / "openclaw.json").string() +
                R"(","detected":false,"already_connected":false,"restartable_without_quitting":true})");
  auto unknown = agent_connect::connect_agent("vscode", kHttp, kSse);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown agent: vscode");
  // Ids match exactly, case included: "cursor" is known and "Cursor" is not. reopen_agent answers
  // through a future, so even this refusal arrives by get().
  EXPECT_EQ(agent_connect::reopen_agent("Cursor").get().error(), "Unknown agent: Cursor");
}

// None of the parent folders exist at the start and the loop makes none, so connecting has to
// create them. New JSON files use a two-space indent and have no final newline; the TOML file ends
// with one.
TEST_F(AiTools, NewFilesAndFoldersGetTheEntryOfEachTool) {
  struct Case {
    std::string id;
    fs::path file;
    std::string expected;
  };
  // The cursor row has to stay first, because the white-space check at the end reuses
  // cases[0].expected.
  const std::vector<Case> cases = {
      {"cursor", home() / ".cursor" / "mcp.json",
       "{\n  \"mcpServers\": {\n    \"rodazavur-adure\": {\n      \"url\": \"" + kHttp + "\"\n    }\n  }\n}"},
      {"claude_desktop", home() / ".config" / "Claude" / "claude_desktop_config.json",
       "{\n  \"mcpServers\": {\n    \"rodazavur-adure\": {\n      \"command\": \"npx\",\n      \"args\": [\n"
       "        \"-y\",\n        \"mcp-remote@0.8.1\",\n        \"" + kSse + "\"\n      ]\n    }\n  }\n}"},
      {"antigravity", home() / ".gemini" / "config" / "mcp_config.json",
       "{\n  \"mcpServers\": {\n    \"rodazavur-adure\": {\n      \"serverUrl\": \"" + kHttp + "\"\n    }\n  }\n}"},
      {"openclaw", home() / ".openclaw" / "openclaw.json",
       "{\n  \"mcp\": {\n    \"servers\": {\n      \"rodazavur-adure\": {\n        \"url\": \"" + kHttp +
           "\",\n        \"transport\": \"streamable-http\"\n      }\n    }\n  }\n}"},
      {"chatgpt", home() / ".codex" / "config.toml", "[mcp_servers.rodazavur-adure]\nurl = \"" + kHttp + "\"\n"},
  };
  for (const auto& c : cases) {
    // The Gemini CLI row writes Gemini CLI's own settings too.
    const std::string written =
        c.id == "antigravity" ? c.file.string() + " and " + (home() / ".gemini" / "settings.json").string()
                              : c.file.string();
    // The returned text names what was written. For antigravity that is two paths joined by " and
    // ", for the others a single path.
    EXPECT_EQ(connect_ok(c.id), written);
    EXPECT_EQ(read_file(c.file), c.expected) << c.id;
    EXPECT_FALSE(fs::exists(c.file.string() + agent_connect::kBackupSuffix)) << "a new file has no original to keep";
  }
  // The private program folder is still empty, so what connecting left in the home folder is
  // enough for each tool to count as detected and connected.
  for (const auto& agent : detect()) {
    EXPECT_TRUE(agent.detected) << agent.id;
    EXPECT_TRUE(agent.already_connected) << agent.id;
  }
  // A white-space-only file counts as missing.
  write_file(home() / ".cursor" / "mcp.json", " \n\t\n");
  connect_ok("cursor");
  EXPECT_EQ(read_file(home() / ".cursor" / "mcp.json"), cases[0].expected);
}

TEST_F(AiTools, JsonEditKeepsEveryByteItDoesNotOwn) {
  const fs::path file = home() / ".cursor" / "mcp.json";
  fs::create_directories(file.parent_path());
  // Four-space indent, odd spacing, an old entry of ours with extra fields
  // between two other servers, and settings after the servers.
  write_file(file,
             "{\n    \"theme\" :  \"dark\",\n    \"mcpServers\": {\n        \"alpha\": {\"url\": \"a\"},\n"
             "        \"rodazavur-adure\": {\"url\": \"old\", \"headers\": {\"x\": 1}},\n"
             "        \"omega\": { \"command\": \"o\" }\n    },\n    \"zoom\": 1.50\n}\n");
  connect_ok("cursor");
  EXPECT_EQ(read_file(file),
            "{\n    \"theme\" :  \"dark\",\n    \"mcpServers\": {\n        \"alpha\": {\"url\": \"a\"},\n"
            "        \"rodazavur-adure\": {\"url\": \"" + kHttp + "\", \"headers\": {\"x\": 1}},\n"
            "        \"omega\": { \"command\": \"o\" }\n    },\n    \"zoom\": 1.50\n}\n");

  // OpenClaw: the missing "mcp" is added last, indented like its neighbours.
  const fs::path claw = home() / ".openclaw" / "openclaw.json";
  fs::create_directories(claw.parent_path());
  // The indent unit is taken from the file, here one tab: "mcp" gets one, "servers" two, our entry
  // three and its keys four. A comma is added after the gateway value, and the missing final
  // newline stays missing.
  write_file(claw, "{\n\t\"gateway\": {\"port\": 18789}\n}");
  connect_ok("openclaw");
  EXPECT_EQ(read_file(claw), "{\n\t\"gateway\": {\"port\": 18789},\n\t\"mcp\": {\n\t\t\"servers\": {\n\t\t\t"
                             "\"rodazavur-adure\": {\n\t\t\t\t\"url\": \"" + kHttp +
                                 "\",\n\t\t\t\t\"transport\": \"streamable-http\"\n\t\t\t}\n\t\t}\n\t}\n}");

  // An empty servers object and a one-line file.
  const fs::path gemini = home() / ".gemini" / "config" / "mcp_config.json";
  fs::create_directories(gemini.parent_path());
  // A one-line file has no indent to copy, so two spaces are used and the closing brace of the
  // servers object starts at column zero. The text after that brace is carried over unchanged.
  write_file(gemini, "{\"mcpServers\": {}, \"other\": true}");
  connect_ok("antigravity");
  EXPECT_EQ(read_file(gemini), "{\"mcpServers\": {\n  \"rodazavur-adure\": {\n    \"serverUrl\": \"" + kHttp +
                                   "\"\n  }\n}, \"other\": true}");
  EXPECT_EQ(Json::parse(read_file(gemini))["mcpServers"]["rodazavur-adure"]["serverUrl"], kHttp);
}

TEST_F(AiTools, RefusedFilesAreLeftUntouched) {
  struct Case {
    std::string id;
    fs::path file;
    std::string text;
    std::string error;
  };
  // An invalid file gives a fixed opening, the parser's own words in brackets, then this ending.
  // The test checks both fixed parts and leaves the parser's wording open.
  const std::string invalid_json_end = ") \u2014 fix or back it up before connecting automatically.";
  const std::string commented = " is written as JSON5 (comments, trailing commas or unquoted keys)";
  // The rows separate kinds of refusal. A comment or a trailing comma is JSON5 and gets its own
  // message, while a missing brace is broken in either form. "[1, 2]" parses but has no place for
  // a server map. In TOML an inline mcp_servers table or an array of tables can't take a further
  // [mcp_servers.x] table, and a repeated [a] breaks the TOML rule that a table is defined once.
  const std::vector<Case> cases = {
      {"cursor", home() / ".cursor" / "mcp.json", "{\n  // mine\n  \"mcpServers\": {}\n}", commented},
      {"cursor", home() / ".cursor" / "mcp.json", "{\"mcpServers\": {},}", commented},
      {"cursor", home() / ".cursor" / "mcp.json", "{\"mcpServers\": {}", invalid_json_end},
      {"cursor", home() / ".cursor" / "mcp.json", "[1, 2]", "Existing config's top level isn't a JSON object."},
      {"cursor", home() / ".cursor" / "mcp.json", "{\"mcpServers\": []}",
       "\"mcpServers\" in the existing config isn't a JSON object."},
      {"openclaw", home() / ".openclaw" / "openclaw.json", "{\"mcp\": \"on\"}",
       "\"mcp\" in the existing config isn't a JSON object."},
      {"chatgpt", home() / ".codex" / "config.toml", "mcp_servers = { a = { url = \"x\" } }\n",
       "\"mcp_servers\" in the existing config isn't a TOML table."},
      {"chatgpt", home() / ".codex" / "config.toml", "[[mcp_servers]]\nname = \"a\"\n",
       "\"mcp_servers\" in the existing config isn't a TOML table."},
      {"chatgpt", home() / ".codex" / "config.toml", "model = gpt\n", invalid_json_end},
      {"chatgpt", home() / ".codex" / "config.toml", "[a]\nx = 1\n[a]\ny = 2\n", invalid_json_end},
  };
  // Rows of one tool overwrite the same file, so the backup check in each pass also covers the
  // passes before it.
  for (const auto& c : cases) {
    fs::create_directories(c.file.parent_path());
    write_file(c.file, c.text);
    const std::string error = connect_error(c.id);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    if (c.error == invalid_json_end) {
      // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
      // The same idiom is used throughout these tests.
      EXPECT_EQ(error.rfind(c.id == "chatgpt" ? "Existing config isn't valid TOML (" : "Existing config isn't valid JSON (",
                            0),
                0u)
          << error;
    }
    EXPECT_EQ(read_file(c.file), c.text);
    EXPECT_FALSE(fs::exists(c.file.string() + agent_connect::kBackupSuffix));
  }
  // A server map that is an array: neither detected by the file nor connected.
  write_file(home() / ".cursor" / "mcp.json", "{\"mcpServers\": [{\"rodazavur-adure\": 1}]}");
  // Our name does occur in this file, but inside an array element. The lookup has to insist on an
  // object at "mcpServers", or it would report a connection that the tool could not read.
  EXPECT_FALSE(find(detect(), "cursor").detected);
  EXPECT_FALSE(find(detect(), "cursor").already_connected);
  // A folder where the file should be.
  fs::remove(home() / ".cursor" / "mcp.json");
  // A folder under the file's name exists but can't be read as text. That must give a read error,
  // not be taken for a missing file that may be created.
  fs::create_directories(home() / ".cursor" / "mcp.json");
  EXPECT_EQ(connect_error("cursor").rfind("Failed to read existing config: ", 0), 0u);
}

TEST_F(AiTools, TomlEditKeepsCommentsLayoutAndOtherTables) {
  test_support::ScopedEnv empty_codex("CODEX_HOME", "");  // empty: the home folder's .codex
  const fs::path file = home() / ".codex" / "config.toml";
  fs::create_directories(file.parent_path());
  const std::string before =
      "# my settings\nmodel = \"o3\"   # the best one\n\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\n"
      "args = [\n  \"--quiet\", # keep it calm\n]\n\n# profiles come last\n[profiles.fast]\nmodel = 'mini'\n";
  write_file(file, before);
  connect_ok("chatgpt");
  // The new table goes straight after the last mcp_servers table, not at the end of the file. The
  // comment "# profiles come last" belongs to the table that follows it, so our table lands above
  // that comment with a blank line on each side.
  const std::string after =
      "# my settings\nmodel = \"o3\"   # the best one\n\n[mcp_servers.docs]\ncommand = \"docs-mcp\"\n"
      "args = [\n  \"--quiet\", # keep it calm\n]\n\n[mcp_servers.rodazavur-adure]\nurl = \"" + kHttp + "\"\n"
      "\n# profiles come last\n[profiles.fast]\nmodel = 'mini'\n";
  EXPECT_EQ(read_file(file), after);
  EXPECT_TRUE(find(detect(), "chatgpt").already_connected);

  // Connecting again sets our key in place; the user's keys and sub-tables stay.
  write_file(file, "[mcp_servers.rodazavur-adure]\nurl = \"old\"\nstartup_timeout_sec = 5\n"
                   "[mcp_servers.rodazavur-adure.env]\nA = \"1\"\n\n# next\n[mcp_servers.z]\nurl = \"z\"\n");
  connect_ok("chatgpt");
  // Only the url line differs from the text before. The env sub-table is part of our entry but the
  // user's content, so replacing the whole table would lose it.
  EXPECT_EQ(read_file(file), "[mcp_servers.rodazavur-adure]\nurl = \"" + kHttp +
                                 "\"\nstartup_timeout_sec = 5\n[mcp_servers.rodazavur-adure.env]\nA = \"1\"\n\n# next\n"
                                 "[mcp_servers.z]\nurl = \"z\"\n");

  // Our entry written inline under [mcp_servers] becomes our own table.
  write_file(file, "[mcp_servers]\nrodazavur-adure = { url = \"old\" }\nkeep = { url = \"k\" }\n");
  connect_ok("chatgpt");
  // TOML doesn't allow a key already given as an inline table to be opened again by a header. The
  // inline line therefore has to go before our table is added, while its neighbour "keep" stays
  // where it was.
  EXPECT_EQ(read_file(file), "[mcp_servers]\nkeep = { url = \"k\" }\n\n[mcp_servers.rodazavur-adure]\nurl = \"" +
                                 kHttp + "\"\n");
  // The parser refuses duplicates, so a successful parse shows that the old inline entry and the
  // new table don't both remain.
  EXPECT_TRUE(agent_connect::parse_toml(read_file(file)));
}

TEST(TomlConversion, ValuesArraysTablesAndRefusals) {
  // The values sit at the edges of the conversion: a quote that needs escaping, a negative number,
  // a mixed array, a nested object, and 18446744073709551615, the largest unsigned 64-bit value,
  // which is beyond TOML's signed 64-bit integers.
  Json entry = Json::parse(R"({"url":"a\"b","n":-3,"big":18446744073709551615,"f":1.5,"on":true,
                              "args":["x",2],"env":{"K":"v"}})");
  auto item = agent_connect::json_to_toml_item(entry);
  ASSERT_TRUE(item);
  auto merged = agent_connect::merge_toml_entry("", {"mcp_servers"}, "rodazavur-adure", entry);
  ASSERT_TRUE(merged);
  // The oversized integer comes out as the float 1.8446744073709552e+19, which is close but not
  // exact. The nested object becomes a table of its own after the plain keys, since a key written
  // below its header would belong to env. Starting from empty text adds no blank line at the top.
  EXPECT_EQ(merged.value(),
            "[mcp_servers.rodazavur-adure]\nurl = \"a\\\"b\"\nn = -3\nbig = 1.8446744073709552e+19\nf = 1.5\n"
            "on = true\nargs = [\"x\", 2]\n[mcp_servers.rodazavur-adure.env]\nK = \"v\"\n");
  EXPECT_TRUE(agent_connect::parse_toml(merged.value()));
  // Both refusals come from values nested in the entry: TOML has no null, and an object inside an
  // array isn't converted. Neither is dropped silently.
  EXPECT_EQ(agent_connect::json_to_toml_item(Json::parse(R"({"a":null})")).error(), "null isn't representable in TOML.");
  EXPECT_EQ(agent_connect::json_to_toml_item(Json::parse(R"({"a":[{"b":1}]})")).error(),
            "Nested tables inside arrays aren't supported in config entries.");
}

TEST(TomlReader, AcceptsTheUsualFormsAndRefusesBrokenOnes) {
  // Each string is one whole document holding many forms, so a single form the reader doesn't know
  // fails the whole string. Among them are a date and time parted by a space, digits grouped with
  // an underscore, and repeated [[arr]] headers.
  const std::vector<std::string> valid = {
      "a = 1\nb = -2_000\nc = 0x1F\nd = 3.5e2\ne = inf\nf = true\ng = 1979-05-27 07:32:00Z\nh = 07:32:00\n",
      "s = \"\\u00e9\\n\"\nl = 'C:\\path'\nm = \"\"\"\nline\n\"\"\"\nn = '''raw\nraw'''\n",
      "x.y.z = 1\n[t]\n\"quoted key\" = [1, [2, 3], {a = 1}]\n[[arr]]\nk = 1\n[[arr]]\nk = 2\n",
  };
  for (const auto& text : valid) EXPECT_TRUE(agent_connect::parse_toml(text)) << text;
  // Each of these breaks a single rule: a missing value, an unclosed string, header, array or
  // inline table, a repeated key, two pairs on one line, or a missing key.
  const std::vector<std::string> invalid = {"a = \n", "a = \"open\n", "[t\n", "a = 1\na = 2\n", "a = 1 b = 2\n",
                                            "a = [1, 2\n", "a = {b = 1\n", "= 1\n"};
  for (const auto& text : invalid) EXPECT_FALSE(agent_connect::parse_toml(text)) << text;
  // The parsed view uses JSON kinds: a [table] becomes an object and a [[list]] an array, even
  // when its element has no keys. The refusal of an array of tables under mcp_servers needs this
  // difference to be visible.
  auto view = agent_connect::parse_toml("[mcp_servers.one]\nurl = \"u\"\n[[list]]\n");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view.value()["mcp_servers"]["one"].is_object());
  EXPECT_TRUE(view.value()["list"].is_array());
}

TEST_F(AiTools, EditsGoThroughATemporaryFileAndKeepTheOriginalOnce) {
  const fs::path file = home() / ".cursor" / "mcp.json";
  fs::create_directories(file.parent_path());
  const std::string original = "{\"mcpServers\": {\"alpha\": {\"url\": \"a\"}}}";
  write_file(file, original);
  // Set outright so that the mode check further down doesn't depend on the umask of the account
  // running the tests.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  connect_ok("cursor");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // Renaming puts another inode under the name, whereas writing in place would keep the old one.
  // With a rename, a tool reading the file at that moment gets the whole old text or the whole new
  // text.
  EXPECT_NE(after.st_ino, before.st_ino) << "the new text was renamed into place, not written over the old";
  // The new inode doesn't inherit the old file's mode, so the writer has to carry it over. The
  // mask 07777 drops the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(after.st_mode & 07777, 0600u) << "a private file stays private";
  const fs::path backup = file.string() + agent_connect::kBackupSuffix;
  EXPECT_EQ(read_file(backup), original);

  // Later changes keep the first original.
  ASSERT_TRUE(agent_connect::connect_agent("cursor", "http://127.0.0.1:4000/mcp", kSse));
  EXPECT_EQ(read_file(backup), original);
  EXPECT_NE(read_file(file).find("4000"), std::string::npos);
  // The temporary file is made beside the target, where a leftover would show up in the tool's
  // configuration folder.
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "no temporary file is left";

  // A configuration kept elsewhere behind a symbolic link: the link stays,
  // its file gets the entry.
  const fs::path real = tools_.path() / "dotfiles" / "mcp_config.json";
  fs::create_directories(real.parent_path());
  write_file(real, "{}");
  const fs::path link = home() / ".gemini" / "config" / "mcp_config.json";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  connect_ok("antigravity");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Json::parse(read_file(real))["mcpServers"]["rodazavur-adure"]["serverUrl"], kHttp);
  EXPECT_EQ(read_file(real.string() + agent_connect::kBackupSuffix), "{}");
}

// The inode and the modification time, to the nanosecond: a file rewritten
// (renamed over, or written in place) shows a change in one of them.
struct FileStamp {
  ino_t inode = 0;
  long long seconds = 0;
  long nanoseconds = 0;
  // The default comparison covers each member, so equal stamps mean the same inode and the same
  // modification time.
  bool operator==(const FileStamp&) const = default;
};

// Takes the stamp through stat, which follows symbolic links. If stat fails, the failure is
// recorded and the stamp is made of zeros.
FileStamp stamp_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return {info.st_ino, static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec};
}

TEST_F(AiTools, AConnectThatChangesNothingLeavesTheFileItsTimeAndMakesNoBackup) {
  struct Case {
    std::string id;
    fs::path file;
    std::string text;  // a file of the user's, connected once before the check
    bool read_only = false;
  };
  const std::vector<Case> cases = {
      {"cursor", home() / ".cursor" / "mcp.json", "{\n  \"mcpServers\": {\"linear\": {\"url\": \"l\"}}\n}\n"},
      {"claude_desktop", home() / ".config" / "Claude" / "claude_desktop_config.json",
       "\xEF\xBB\xBF{\r\n  \"mcpServers\": {}\r\n}\r\n"},
      {"chatgpt", home() / ".codex" / "config.toml", "# mine\nmodel = \"o3\"\n"},
      // Nothing to write, so the user's read-only choice is no obstacle.
      {"openclaw", home() / ".openclaw" / "openclaw.json", "{\"gateway\": {\"port\": 18789}}", true},
      // Antigravity's row writes Gemini CLI's settings too: neither changes.
      {"antigravity", home() / ".gemini" / "config" / "mcp_config.json", "{}"},
  };
  // The first connect makes the real edit and leaves a backup. The state is then recorded and a
  // second, identical connect must leave no trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::create_directories(c.file.parent_path());
    write_file(c.file, c.text);
    connect_ok(c.id);
    std::vector<fs::path> files = {c.file};
    if (c.id == "antigravity") files.push_back(home() / ".gemini" / "settings.json");
    std::vector<FileStamp> before;
    std::vector<std::string> texts;
    for (const auto& file : files) {
      // The backup of the first connect is removed, so one found after the second connect can only
      // come from the second.
      fs::remove(file.string() + agent_connect::kBackupSuffix);
      // The mode is changed here and not when the file is written, because the first connect still
      // has to edit it.
      if (c.read_only) fs::permissions(file, fs::perms::owner_read);
      before.push_back(stamp_of(file));
      texts.push_back(read_file(file));
    }
    connect_ok(c.id);
    for (std::size_t idx = 0; idx < files.size(); ++idx) {
      EXPECT_EQ(stamp_of(files[idx]), before[idx]) << files[idx] << " was rewritten";
      EXPECT_EQ(read_file(files[idx]), texts[idx]);
      EXPECT_FALSE(fs::exists(files[idx].string() + agent_connect::kBackupSuffix)) << "a backup of an unchanged file";
    }
    EXPECT_TRUE(find(detect(), c.id).already_connected);
  }
  // Read-only and a change to make: still refused.
  auto refused = agent_connect::connect_agent("openclaw", "http://127.0.0.1:4000/mcp", kSse);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is read-only, so it was left as it is"), std::string::npos) << refused.error();
}

TEST_F(AiTools, ABackupThatCannotBeWrittenWholeLeavesNoBackupAndTheFileAsItWas) {
  // Writes past a file-size limit fail part way, as on a full disk: a
  // backup copied straight to its name would stay there, torn.
  const fs::path file = home() / ".cursor" / "mcp.json";
  fs::create_directories(file.parent_path());
  // The file is a little over 64 KiB and the limit below is 16 KiB, so copying it has to break off
  // part way. It is written and stamped before the limit is set.
  const std::string original =
      "{\"notes\": \"" + std::string(64 * 1024, 'n') + "\", \"mcpServers\": {\"alpha\": {\"url\": \"a\"}}}";
  write_file(file, original);
  const FileStamp before = stamp_of(file);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write call fails with an error that the code under test can report.
  auto* const saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
  // back without privileges.
  struct rlimit small = saved;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so the result is only stored here. Its checks come
  // after the limit and the signal handler are restored, since a failed ASSERT leaves the function
  // at once.
  auto written = agent_connect::connect_agent("cursor", kHttp, kSse);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(written);
  // The message names the step that failed: the copy of the original comes before the new text, so
  // the configuration hasn't been touched yet.
  EXPECT_EQ(written.error().rfind("Failed to write config: cannot keep a copy of the original", 0), 0u)
      << written.error();
  EXPECT_FALSE(fs::exists(file.string() + agent_connect::kBackupSuffix)) << "a torn backup under the backup name";
  // Compared as a plain truth value, so that a failure prints the short message and not two texts
  // of 64 KiB each.
  EXPECT_TRUE(read_file(file) == original) << "the configuration changed";
  EXPECT_EQ(stamp_of(file), before);
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();

  // With room again, the next connect keeps the whole original.
  connect_ok("cursor");
  // If the failed attempt had left a partial file under the backup name, the rule of keeping the
  // first backup would now preserve that partial text for good.
  EXPECT_TRUE(read_file(file.string() + agent_connect::kBackupSuffix) == original) << "the backup is not the original";
}

TEST_F(AiTools, AByteOrderMarkLineEndingsAndTheOtherServersSurviveTheEdit) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string id;
    fs::path file;
    std::string text;
  };
  // The rows cover the mark with LF lines, CRLF lines without the mark, both together, and the
  // mark before a bare "{}" with no line end to copy.
  const std::vector<Case> cases = {
      {"cursor", home() / ".cursor" / "mcp.json", bom + "{\n  \"mcpServers\": {\n    \"linear\": {\"url\": \"l\"}\n  }\n}\n"},
      {"claude_desktop", home() / ".config" / "Claude" / "claude_desktop_config.json",
       "{\r\n  \"mcpServers\": {\r\n    \"linear\": {\"command\": \"l\"}\r\n  }\r\n}\r\n"},
      {"antigravity", home() / ".gemini" / "config" / "mcp_config.json", bom + "{\r\n  \"theme\": \"dark\"\r\n}"},
      {"openclaw", home() / ".openclaw" / "openclaw.json", bom + "{}"},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.file.parent_path());
    write_file(c.file, c.text);
    connect_ok(c.id);
    const std::string after = read_file(c.file);
    const bool had_bom = c.text.rfind(bom, 0) == 0;
    // This works in both directions: a mark must not be lost, and none may be added to a file that
    // had none.
    EXPECT_EQ(after.rfind(bom, 0) == 0, had_bom) << c.id;
    // The mark is cut off before parsing. With exceptions turned off, broken text gives a
    // discarded value, so the ASSERT can print the edited file.
    const Json parsed = Json::parse(after.substr(had_bom ? bom.size() : 0), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << c.id << "\n" << after;
    const Json before = Json::parse(c.text.substr(had_bom ? bom.size() : 0));
    for (const auto& [key, value] : before.items()) {
      if (key != "mcpServers") {
        EXPECT_EQ(parsed[key], value) << c.id;
      }
    }
    if (before.contains("mcpServers")) {
      EXPECT_TRUE(parsed["mcpServers"].contains("linear")) << c.id;
    }
    // The place of the server map differs by tool, with openclaw's one level deeper under "mcp",
    // so the path is taken from the recipe instead of being written out here.
    EXPECT_TRUE(agent_connect::has_vellumark_entry(parsed, agent_connect::agent_tool(c.id).value()->servers_path))
        << c.id;
    // Each line ends as the file's lines did.
    if (c.text.find("\r\n") != std::string::npos) {
      // Visits each newline in turn and looks at the character before it. Index at - 1 is valid
      // because the text opens with the mark or a brace, so no newline stands at position 0.
      for (std::size_t at = after.find('\n'); at != std::string::npos; at = after.find('\n', at + 1)) {
        ASSERT_EQ(after[at - 1], '\r') << c.id << "\n" << after;
      }
    }
    // The backup is compared with the raw text, so its mark and line ends have to match as well.
    EXPECT_EQ(read_file(c.file.string() + agent_connect::kBackupSuffix), c.text) << c.id;
  }
  // The TOML file the same way: the mark and the CRLF lines stay, our table
  // is added in the file's own line ends.
  const fs::path codex = home() / ".codex" / "config.toml";
  fs::create_directories(codex.parent_path());
  write_file(codex, bom + "model = \"o3\"\r\n\r\n[other]\r\nx = 1\r\n");
  connect_ok("chatgpt");
  const std::string after = read_file(codex);
  // The whole old text must be a prefix of the new one, so our table is added after it and nothing
  // before it moves.
  EXPECT_EQ(after.rfind(bom + "model = \"o3\"\r\n\r\n[other]\r\nx = 1\r\n", 0), 0u) << after;
  EXPECT_NE(after.find("[mcp_servers.rodazavur-adure]\r\nurl = \"" + kHttp + "\"\r\n"), std::string::npos) << after;
  for (std::size_t at = after.find('\n'); at != std::string::npos; at = after.find('\n', at + 1))
    ASSERT_EQ(after[at - 1], '\r') << after;
  EXPECT_TRUE(find(detect(), "chatgpt").already_connected);
}

TEST_F(AiTools, AReadOnlyConfigIsRefusedAndLeftAsItIs) {
  const fs::path file = home() / ".cursor" / "mcp.json";
  fs::create_directories(file.parent_path());
  const std::string original = "{\"mcpServers\": {}}";
  write_file(file, original);
  // Renaming a file into place needs write permission on the folder, not on the file, so the
  // system would let the edit through. The refusal has to come from a look at the file's mode.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string error = connect_error("cursor");
  EXPECT_NE(error.find("is read-only, so it was left as it is"), std::string::npos) << error;
  EXPECT_EQ(read_file(file), original);
  EXPECT_FALSE(fs::exists(file.string() + agent_connect::kBackupSuffix));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mode is checked as well, so that making the file writable for a moment and forgetting to
  // restore it would be noticed.
  EXPECT_EQ(info.st_mode & 07777, 0444u);
}

TEST_F(AiTools, AnEntryTheUserSwitchedToAnotherTransportIsReplacedWhole) {
  const fs::path file = home() / ".config" / "Claude" / "claude_desktop_config.json";
  fs::create_directories(file.parent_path());
  // The old entry is reached through a url, while the recipe's entry starts a command. Setting our
  // keys one by one would leave "type" and "url" beside "command", a mixture of two transports, so
  // the entry is replaced as a whole. The neighbour "b" has to survive.
  write_file(file, R"({"mcpServers": {"rodazavur-adure": {"type": "http", "url": "http://old/mcp"}, "b": {}}})");
  connect_ok("claude_desktop");
  const Json after = Json::parse(read_file(file));
  EXPECT_EQ(after["mcpServers"]["rodazavur-adure"], agent_connect::claude_desktop_entry(kHttp, kSse));
  EXPECT_TRUE(after["mcpServers"].contains("b"));
  // One of the same transport keeps what the user added beside our keys.
  const fs::path cursor = home() / ".cursor" / "mcp.json";
  fs::create_directories(cursor.parent_path());
  write_file(cursor, R"({"mcpServers": {"rodazavur-adure": {"url": "http://old/mcp", "headers": {"A": "1"}}}})");
  connect_ok("cursor");
  const Json kept = Json::parse(read_file(cursor))["mcpServers"]["rodazavur-adure"];
  EXPECT_EQ(kept["url"], kHttp);
  EXPECT_EQ(kept["headers"]["A"], "1");
  // A type the user named that is not ours goes too.
  write_file(cursor, R"({"mcpServers": {"rodazavur-adure": {"type": "sse", "url": "http://old/sse"}}})");
  connect_ok("cursor");
  EXPECT_EQ(Json::parse(read_file(cursor))["mcpServers"]["rodazavur-adure"], agent_connect::cursor_entry(kHttp, kSse));
}

// Signal 0 delivers nothing and only asks whether the process can be signalled; an error is taken
// to mean it is gone. A killed process stays known until its parent collects it, so the state
// letter is read as well.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie waiting for its parent no longer runs.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST_F(AiTools, VersionProbeIsBoundedAndKillsAProgramThatHangs) {
  const fs::path pid_file = tools_.path() / "sleeper.pid";
  // The shell starts a second process, notes its id and then hangs in wait. Killing just the shell
  // would leave that sleep running for a minute, so the probe has to end everything the program
  // started.
  fake_program("cursor", "sleep 60 &\necho $! > '" + pid_file.string() + "'\nwait");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(agent_connect::command_on_path("cursor", 300ms)) << "it could be started: present";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // stoi stops at the newline that echo adds. The file exists by now because the script writes it
  // before it begins to wait.
  const pid_t sleeper = std::stoi(read_file(pid_file));
  bool gone = false;
  // A killed process takes a moment to disappear, so the check is repeated up to 100 times at 20
  // ms, about two seconds at most.
  for (int attempt = 0; attempt < 100 && !gone; ++attempt, std::this_thread::sleep_for(20ms))
    gone = process_gone(sleeper);
  EXPECT_TRUE(gone) << "what the program started is killed with it";
  EXPECT_FALSE(agent_connect::command_on_path("no-such-program-here", 300ms));
}

TEST_F(AiTools, DetectionAnswersOnAWorkerAndHangingProbesRunSideBySide) {
  // exec turns the shell itself into sleep, so each fake is a single process that gives no answer
  // within the probe's time limit.
  for (const char* name : {"cursor", "antigravity", "openclaw"}) fake_program(name, "exec sleep 60");
  const auto started = std::chrono::steady_clock::now();
  auto pending = agent_connect::detect_installed_agents();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the caller does not wait for the probes";
  // The wait has an upper bound and comes before get(), which would otherwise block with no limit
  // if the worker got stuck.
  ASSERT_EQ(pending.wait_for(agent_connect::kProbeTimeout + 3s), std::future_status::ready);
  // Probes run one after the other would take about three time limits, so staying below two shows
  // that they overlap.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * agent_connect::kProbeTimeout)
      << "three hanging probes take one time limit, not three";
  // get() can be called once on a future, so the result is kept in a variable. The entries come in
  // the order of the recipes.
  const Json agents = pending.get();
  ASSERT_EQ(agents.size(), 5u);
  EXPECT_EQ(agents[0]["detected"], true);   // cursor
  EXPECT_EQ(agents[1]["detected"], false);  // claude_desktop: no program, no file
  EXPECT_EQ(agents[2]["detected"], true);
  EXPECT_EQ(agents[3]["detected"], true);
}

TEST_F(AiTools, DetectionByExtraChecksAndAProgramWhateverItsExitStatus) {
  // Being able to start the program is what counts. Exit status 7 says nothing about whether the
  // tool is installed.
  fake_program("cursor", "exit 7");
  // These two folders stand in for tools that have run before without leaving a configuration
  // file. They are enough to be detected but not to be connected, as the chatgpt row shows.
  fs::create_directories(home() / ".gemini" / "antigravity");
  fs::create_directories(home() / ".codex");
  auto all = detect();
  EXPECT_TRUE(find(all, "cursor").detected);
  EXPECT_TRUE(find(all, "antigravity").detected);
  EXPECT_TRUE(find(all, "chatgpt").detected);
  EXPECT_FALSE(find(all, "chatgpt").already_connected);
  EXPECT_FALSE(find(all, "openclaw").detected);
}

TEST_F(AiTools, ReopeningRestartsTheGatewayOrStartsTheProgramOrSaysToDoItByHand) {
  const fs::path args_file = tools_.path() / "openclaw.args";
  // The fake writes down the arguments it was given. The future is ready once the command has
  // ended, so the file can be read straight after get().
  fake_program("openclaw", "echo \"$@\" > '" + args_file.string() + "'\nexit 0");
  EXPECT_TRUE(agent_connect::reopen_agent("openclaw").get());
  EXPECT_EQ(read_file(args_file), "gateway restart\n") << "no --version probe first";
  fake_program("openclaw", "exit 3");
  // A gateway command that runs and fails is reported with its exit status. One that can't be
  // started gets a different message, checked next by its opening only, as the rest gives the
  // particular reason.
  EXPECT_EQ(agent_connect::reopen_agent("openclaw").get().error(), "`openclaw gateway restart` exited with exit status: 3");
  fs::remove(bin_ / "openclaw");
  EXPECT_EQ(agent_connect::reopen_agent("openclaw").get().error().rfind("Could not run `openclaw gateway restart`: ", 0),
            0u);

  const std::string manual = "Couldn't find it automatically at a known location \u2014 please reopen it manually.";
  // None of these three has a program on the private path at this point, so each ends with the
  // advice to reopen it by hand.
  for (const char* id : {"claude_desktop", "chatgpt", "cursor"})
    EXPECT_EQ(agent_connect::reopen_agent(id).get().error(), manual) << id;

  const fs::path started = tools_.path() / "cursor.started";
  // The fake answers a --version probe without leaving a trace and creates the marker on other
  // starts. The marker therefore proves that the program was really launched, not merely probed.
  fake_program("cursor", "[ \"$1\" = --version ] && exit 0\ntouch '" + started.string() + "'");
  EXPECT_TRUE(agent_connect::reopen_agent("cursor").get());
  bool seen = false;
  // Reopening doesn't wait for the started program, so the marker may appear after the result. The
  // loop allows it about two seconds.
  for (int attempt = 0; attempt < 100 && !seen; ++attempt, std::this_thread::sleep_for(20ms)) seen = fs::exists(started);
  EXPECT_TRUE(seen);
}

TEST_F(AiTools, GeminiCliRowAlsoConnectsGeminiCliSettingsKeepingTheirOtherKeys) {
  const fs::path settings = home() / ".gemini" / "settings.json";
  const fs::path antigravity = home() / ".gemini" / "config" / "mcp_config.json";
  fs::create_directories(settings.parent_path());
  write_file(settings, "{\n  \"theme\": \"Default\",\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  },\n"
                       "  \"selectedAuthType\": \"oauth-personal\"\n}\n");
  connect_ok("antigravity");
  const std::string text = read_file(settings);
  Json written = Json::parse(text);
  // The whole entry is compared, so "httpUrl" must be its only key. The same connect writes the
  // address as "serverUrl" in the other file, because the two programs read different keys.
  EXPECT_EQ(written["mcpServers"]["rodazavur-adure"], (Json{{"httpUrl", kHttp}}));
  EXPECT_EQ(written["mcpServers"]["other"], (Json{{"command", "x"}}));
  EXPECT_EQ(written["theme"], "Default");
  EXPECT_EQ(written["selectedAuthType"], "oauth-personal");
  // The opening text is unchanged except for the comma after the entry of "other", so our entry
  // was put in behind it without laying out the file again.
  EXPECT_EQ(text.rfind("{\n  \"theme\": \"Default\",\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"},\n", 0), 0u)
      << text;
  EXPECT_EQ(Json::parse(read_file(antigravity))["mcpServers"]["rodazavur-adure"]["serverUrl"], kHttp);

  // A settings file that cannot be edited leaves both files as they were.
  fs::remove(antigravity);
  // The first file could be created without trouble, but the second has no usable server map.
  // Since neither may change, both edits have to be worked out before either is written.
  write_file(settings, "{\"mcpServers\": []}");
  EXPECT_EQ(connect_error("antigravity"), "\"mcpServers\" in the existing config isn't a JSON object.");
  EXPECT_FALSE(fs::exists(antigravity));
  EXPECT_EQ(read_file(settings), "{\"mcpServers\": []}");
}

TEST_F(AiTools, ReconnectingKeepsWhatTheUserAddedBesideOurKeys) {
  struct Case {
    std::string id;
    fs::path file;
    std::string before;
    std::string after;
  };
  // Our keys are set where they stand and missing ones go after the last key. In the
  // claude_desktop row "command" turns from "node" to "npx" in place, "args" is added behind it on
  // the same line, and "env" stays in front.
  const std::vector<Case> cases = {
      {"cursor", home() / ".cursor" / "mcp.json",
       "{\n  \"mcpServers\": {\n    \"rodazavur-adure\": {\n      \"url\": \"http://127.0.0.1:4000/mcp\",\n"
       "      \"headers\": {\n        \"Authorization\": \"Bearer abc\"\n      }\n    }\n  }\n}",
       "{\n  \"mcpServers\": {\n    \"rodazavur-adure\": {\n      \"url\": \"" + kHttp + "\",\n"
       "      \"headers\": {\n        \"Authorization\": \"Bearer abc\"\n      }\n    }\n  }\n}"},
      {"claude_desktop", home() / ".config" / "Claude" / "claude_desktop_config.json",
       "{\"mcpServers\": {\"rodazavur-adure\": {\"env\": {\"A\": \"1\"}, \"command\": \"node\"}}}",
       "{\"mcpServers\": {\"rodazavur-adure\": {\"env\": {\"A\": \"1\"}, \"command\": \"npx\", \"args\": [\"-y\","
       "\"mcp-remote@0.8.1\",\"" + kSse + "\"]}}}"},
      {"chatgpt", home() / ".codex" / "config.toml",
       "[mcp_servers.rodazavur-adure]\nurl = \"http://127.0.0.1:4000/mcp\"\nbearer_token_env_var = \"RA_TOKEN\"\n",
       "[mcp_servers.rodazavur-adure]\nurl = \"" + kHttp + "\"\nbearer_token_env_var = \"RA_TOKEN\"\n"},
      // Our key missing from our table: added after its last key.
      {"chatgpt", home() / ".codex" / "config.toml",
       "[mcp_servers.rodazavur-adure]\nbearer_token_env_var = \"RA_TOKEN\"\n\n[other]\nx = 1\n",
       "[mcp_servers.rodazavur-adure]\nbearer_token_env_var = \"RA_TOKEN\"\nurl = \"" + kHttp + "\"\n\n[other]\nx = 1\n"},
      // The same in a file of CRLF lines: the lines set and added end so too.
      {"chatgpt", home() / ".codex" / "config.toml",
       "[mcp_servers.rodazavur-adure]\r\nbearer_token_env_var = \"RA_TOKEN\"\r\n\r\n[other]\r\nx = 1\r\n",
       "[mcp_servers.rodazavur-adure]\r\nbearer_token_env_var = \"RA_TOKEN\"\r\nurl = \"" + kHttp +
           "\"\r\n\r\n[other]\r\nx = 1\r\n"},
      {"chatgpt", home() / ".codex" / "config.toml",
       "[mcp_servers.rodazavur-adure]\r\nurl = \"http://127.0.0.1:4000/mcp\"\r\n",
       "[mcp_servers.rodazavur-adure]\r\nurl = \"" + kHttp + "\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::create_directories(c.file.parent_path());
    write_file(c.file, c.before);
    connect_ok(c.id);
    EXPECT_EQ(read_file(c.file), c.after);
    // Again: nothing changes.
    connect_ok(c.id);
    // The second connect finds its own values in place. Had it added a key again or changed the
    // spacing, the text would now differ.
    EXPECT_EQ(read_file(c.file), c.after);
    // Several rows share config.toml, and an existing backup is kept, so it is removed to let each
    // row start without one.
    fs::remove(c.file.string() + agent_connect::kBackupSuffix);
  }
}

TEST_F(AiTools, OpenClawJson5FileIsLeftAsItIsWithWhatToAddByHand) {
  const fs::path claw = home() / ".openclaw" / "openclaw.json";
  fs::create_directories(claw.parent_path());
  const std::vector<std::string> files = {
      "// OpenClaw settings\n{\n  gateway: { port: 18789, },\n  /* agents */ agents: {defaults: {}},\n}\n",
      "{\n  \"gateway\": {\"mode\": 'local'}\n}\n",  // single quotes: JSON5 too
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    write_file(claw, text);
    const std::string error = connect_error("openclaw");
    // The whole message is compared because the user acts on it: it names the file, says where the
    // entry belongs and gives the entry as compact text ready to paste.
    EXPECT_EQ(error, claw.string() +
                         " is written as JSON5 (comments, trailing commas or unquoted keys), which connecting "
                         "automatically would lose, so it was left as it is. Add this entry by hand under \"mcp\" "
                         "\u2192 \"servers\": \"rodazavur-adure\":{\"url\":\"" + kHttp +
                         "\",\"transport\":\"streamable-http\"}");
    EXPECT_EQ(read_file(claw), text);
  }
  // What it holds is still read: a hand-made entry counts as connected.
  write_file(claw, "{\n  // ours, added by hand\n  mcp: {servers: {\"rodazavur-adure\": {url: \"" + kHttp +
                       "\",},},},\n}\n");
  // Copied, not held by reference, because the vector that detect() returns is gone after this
  // statement.
  const auto agent = find(detect(), "openclaw");
  EXPECT_TRUE(agent.detected);
  EXPECT_TRUE(agent.already_connected);
}

}  // namespace
