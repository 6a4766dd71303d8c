// README.md's examples as written: the test reads the README's code blocks,
// finds a row here for every command in them (a here-document counts as one
// command with its lines) and runs the commands of each block in turn, in
// the sandbox against the fake service, with what the block's prose says is
// there (the main configuration file, the rc file, a product directory, a
// package, archives). Only the placeholders (<user>, <password>) and the
// first example's address are replaced by the fake's. A row that is not run
// here says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "support/tmux_session.hpp"
#include "zuvocommon/client/fake_client_options.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvoutils/admin/admin_fixture.hpp"

namespace zuvo::utils {
namespace {

namespace fs = std::filesystem;
using test::FakeService;
using test::ProcessResult;
using test::Sandbox;

// ---------------------------------------------------------------- README

struct Command {
  // Rows are found by this text, so a remark at the end of a README line can change without
  // touching the table.
  std::string key;   // the first line without its comment
  // This is what runs. It keeps the remark, which the shell skips, and the lines of a
  // here-document joined by newlines.
  std::string text;  // every line of it
};

// Leading blanks stay, and the rows for the indented "  mount" lines depend on that. A line of
// blanks and tabs becomes empty, which the reader uses to skip it.
std::string trimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// The line without a comment that follows two blanks.
std::string withoutComment(const std::string& line) {
  // The cut is at the first match, and a "#" after a single blank stays in the key. "zuvo-backup
  // create  # all" gives "zuvo-backup create".
  const auto at = line.find("  # ");
  return trimRight(at == std::string::npos ? line : line.substr(0, at));
}

// The README's code blocks that hold commands (a block that starts with a
// comment naming a file shows that file's content), each a list of commands.
std::vector<std::vector<Command>> readmeCommands() {
  // If the README cannot be opened the loop below reads nothing and the result is empty;
  // EveryCommandHasARow then fails for the rows, as none of them has an example.
  std::ifstream in(std::string(ZUVO_TEST_SOURCE_DIR) + "/../README.md");
  std::vector<std::vector<Command>> blocks;
  std::vector<std::string> lines;
  bool inside = false;
  // Group 1 is the end word without its quotes: "cat > hosts.py <<'PY'" gives PY, and so would
  // <<PY.
  const std::regex hereDocument(R"(<<'?([A-Za-z_]+)'?)");
  // Turns the lines of the block just closed into commands. It works on `lines` by reference, so
  // it has to run before they are cleared.
  auto finish = [&] {
    if (lines.empty()) return;
    const std::string& first = lines.front();
    if (first.starts_with("# /") || first.starts_with("; /")) return;  // a file's content
    std::vector<Command> commands;
    // Holds the end word while the lines belong to a here-document, and is empty otherwise.
    std::optional<std::string> terminator;
    for (const std::string& line : lines) {
      // This comes before the test for blank lines, because a blank line inside a here-document is
      // part of its content. The end word is appended too, as the shell needs it. commands.back()
      // exists here: a terminator is set only after a command was pushed.
      if (terminator) {
        commands.back().text += "\n" + line;
        if (line == *terminator) terminator.reset();
        continue;
      }
      // Only blank lines are dropped. A line that holds nothing but a comment counts as a command
      // and would need a row.
      if (trimRight(line).empty()) continue;
      // One README line is one command, even when it ends in "&&" and goes on below; that is why
      // the long example at the table's end has a row for each of its lines.
      commands.push_back({withoutComment(line), line});
      std::smatch m;
      if (std::regex_search(line, m, hereDocument)) terminator = m[1].str();
    }
    blocks.push_back(std::move(commands));
  };
  for (std::string line; std::getline(in, line);) {
    // Any line that begins with the three backticks toggles the state, with or without a language
    // after them. At a closing fence the collected lines are handled first and cleared afterwards.
    // A block still open at the end of the file is dropped.
    if (line.starts_with("```")) {
      if (inside) finish();
      lines.clear();
      inside = !inside;
      continue;
    }
    if (inside) lines.push_back(line);
  }
  return blocks;
}

// ---------------------------------------------------------------- rows

enum class Setting { none, admin, server, product, packages, python, backup };

// Ties a README command to the surroundings it needs and to what it must show. The defaults let a
// row name just its key and setting, which then means: run it and expect exit status 0.
struct Row {
  std::string key;
  // The first command that runs in a block decides the setting for the whole block, so rows whose
  // commands share a block need the same one; a different value further down would have no effect.
  Setting setting = Setting::none;
  std::string notRun = {};   // why it is not run here; empty: it runs
  // Looked for in both streams joined together. On a terminal it is also the text that is waited
  // for before typing, so a terminal row needs one.
  std::string output = {};   // a text its standard output or error shows
  bool terminal = false;     // runs on a terminal: once `output` shows, `answer` is typed
  // A newline at the end stands for the Enter key. "y" without one is typed as a single key.
  std::string answer = "exit\n";
};

// The table is built at the first call and never changes, so the pointers rowOf returns into it
// stay valid for the whole run.
const std::vector<Row>& rows() {
  // A key has to equal the README's line character for character. The raw strings serve this: the
  // \n in the printf example stays a backslash and an n, for the shell's printf to read. The order
  // here has no effect on the runs, which follow the README; there, a command such as "verify
  // server.tgz server.tar" finds the files that earlier commands of its block made.
  static const std::vector<Row> table = {
      {"scripts/bootstrap && scripts/build && build/bin/zuvo-admin --help", Setting::none,
       "installs the Debian packages and builds: what scripts/test runs before this test"},
      // zuvo-admin
      {"build/bin/zuvo-admin -a https://127.0.0.1:4447 --no-check-certificate -u <user> -p <password> method "
       "host_getObjects",
       Setting::admin, "", "\"id\": \"client1.test.local\""},
      {R"(mkdir -p ~/.zuvo-user && printf 'address = https://127.0.0.1:4447\nusername = <user>\npassword = <password>\n' > ~/.zuvo-user/zuvorc)",
       Setting::admin},
      {"zuvo-admin --no-check-certificate method list", Setting::admin, "", "host_getObjects"},
      {R"(zuvo-admin --no-check-certificate method host_getObjects '[]' '{"id": "client1.example.org"}')",
       Setting::admin},
      {R"(echo '{"id": "client1.example.org"}' | zuvo-admin --no-check-certificate method host_getObjects '[]')",
       Setting::admin},
      {R"(zuvo-admin --no-check-certificate method host_getObjects "|" grep '\"id\":')", Setting::admin, "",
       "\"id\": \"server.test.local\""},
      {"zuvo-admin --no-check-certificate -i", Setting::admin, "", "Welcome to the interactive mode of zuvo-admin.",
       true},
      // wake-up, file rights, outdated products
      {"zuvo-wakeup-clients -D depot1.example.org -H lab -P office -E on_demand --max-concurrent 10", Setting::server,
       "wakes real clients of a depot's client group; the fake service holds no groups (the tool's own tests wake a "
       "client on the loopback network)"},
      {"zuvo-wakeup-clients -F clients.txt --reboot --reboot-timeout 30", Setting::server},
      {"zuvo-setup --set-rights", Setting::server},
      {"zuvo-setup --set-rights /var/lib/zuvo/depot", Setting::server},
      {"zuvo-outdated-to-setup --clients all --dry-run", Setting::server},
      // zuvo-makepackage
      {"cd myprod && zuvo-makepackage", Setting::product, "", "Creating package file"},
      // zuvo-package-manager
      {"zuvo-package-manager -l -d all 'win*'", Setting::packages, "", "- depot1.example.org -"},
      {"zuvo-package-manager -D -d depot1.example.org,depot2.example.org", Setting::packages, "",
       "There are no differences between the depots"},
      {"zuvo-package-manager -x myprod_1.0-1.zuvo", Setting::packages},
      {"zuvo-package-manager -R myprod", Setting::packages},
      {"zuvo-package-manager -u -d depot1.example.org myprod_1.0-1.zuvo", Setting::packages, ""},
      {"zuvo-package-manager -i myprod_1.0-1.zuvo", Setting::packages, ""},
      {"zuvo-package-manager -i -d depot1.example.org myprod_1.0-1.zuvo", Setting::packages, ""},
      {"zuvo-package-manager -r -d all myprod", Setting::packages, ""},
      {"zuvo-package-manager --purge myprod", Setting::packages, ""},
      {"zuvo-package-manager --purge", Setting::packages, ""},
      // zuvo-newprod
      {"zuvo-newprod -t <template directory> <destination>", Setting::none,
       "asks in full-screen dialogs: its terminal tests type through them"},
      // zuvo-package-updater
      {"zuvo-package-updater -v update", Setting::none,
       "needs the depot's repositories and its trust store: the updater's tool tests run it against the fake"},
      {"zuvo-package-updater install firefox", Setting::none, "as the update"},
      {"zuvo-package-updater download --force", Setting::none, "as the update"},
      {"zuvo-package-updater list --active-repos", Setting::none, "as the update"},
      {"zuvo-package-updater list --updatable-packages", Setting::none, "as the update"},
      {"zuvo-package-updater list --search-package fire", Setting::none, "as the update"},
      {"zuvo-package-updater --repo testing --use-inactive-repository list --packages", Setting::none,
       "as the update"},
      // zuvo-python
      {"cat > hosts.py <<'PY'", Setting::python},
      {"build/bin/zuvo-python hosts.py --any -option", Setting::python, "",
       "client1.zuvo.test True ['--any', '-option']"},
      {"build/bin/zuvo-python -c 'import ZUVO; print(ZUVO.__version__)'", Setting::python, "", "4.3.11.0"},
      {"echo 'print(6 * 7)' | build/bin/zuvo-python", Setting::python, "", "42"},
      // zuvo-backup
      {"zuvo-backup create", Setting::backup},
      {"zuvo-backup create --flush-logs /srv/backups/", Setting::backup},
      {"zuvo-backup create -c gz --backends file server.tgz", Setting::backup},
      {"zuvo-backup create server.tar -c", Setting::backup},
      {"zuvo-backup verify server.tgz server.tar", Setting::backup, "", "Verified"},
      {R"(zuvo-backup --log-file "" -v list server.tgz)", Setting::backup, "",
       "server.tgz contains: configuration, file"},
      {"zuvo-backup list server.tgz", Setting::backup, "", "server.tgz contains: configuration, file"},
      {"zuvo-backup restore server.tgz", Setting::backup},
      {"zuvo-backup restore --backends file --configuration server.tgz", Setting::backup, "",
       "Do you really want to restore pre zuvo 4.3 configuration files? (y/n)", true, "y"},
      // the test suite
      {"scripts/test", Setting::none, "the suite this test is part of"},
      {"scripts/test --sanitize", Setting::none,
       "the suite this test is part of"},
      {"scripts/test --sanitize --script-boundary", Setting::none, "the suite this test is part of"},
      // the suite with the machine's zuvo directories present, in a namespace of its own
      {"d=$(mktemp -d) && mkdir -p $d/e/zuvo $d/ew $d/v/lib/zuvo/tmp $d/v/log/zuvo $d/vw &&", Setting::none,
       "the suite this test is part of"},
      {"printf '[service]\\nurl = https://depot.example.org:4447\\n' > $d/e/zuvo/zuvo.conf &&", Setting::none,
       "the suite this test is part of"},
      {"echo machine > $d/v/lib/zuvo/machine-file && echo machine > $d/v/log/zuvo/zuvo.log &&", Setting::none,
       "the suite this test is part of"},
      {"unshare -m --propagation private -- sh -c \"", Setting::none, "the suite this test is part of"},
      {"  mount -t overlay overlay -o lowerdir=/etc,upperdir=$d/e,workdir=$d/ew /etc &&", Setting::none,
       "the suite this test is part of"},
      {"  mount -t overlay overlay -o lowerdir=/var,upperdir=$d/v,workdir=$d/vw /var &&", Setting::none,
       "the suite this test is part of"},
      {"  CI=true scripts/test\"", Setting::none, "the suite this test is part of"},
  };
  return table;
}

// Compares the keys in turn and gives the first that is equal, or null. EveryCommandHasARow
// reports a null, while RunAsWritten passes over it.
const Row* rowOf(const std::string& key) {
  for (const Row& row : rows())
    if (row.key == key) return &row;
  return nullptr;
}

// ---------------------------------------------------------------- settings

constexpr const char* kHostKey = "0123456789abcdef0123456789abcdef";
// The README's depot is also the host the sandbox plays. Its id serves as the user name and
// kHostKey as the password in the fake's scenarios, so the configuration file and the scenario
// have to use the same pair.
constexpr const char* kLocalDepot = "depot1.example.org";

// One fake service serves all blocks, while the sandbox and the work directory are new for each
// block. prepare() sets the scene once for a block, and runCommand() then runs its commands one
// after the other against it.
class ReadmeExamples : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    FakeServiceTest::SetUp();
  }

  // The main configuration file for the host `id` with `key`.
  void mainConfiguration(Sandbox& box, const std::string& id, const std::string& key, const std::string& role) {
    // The file is formatted at run time because the fake's port is not fixed. The callers first
    // give the fake a scenario that knows this `id` with this `key` as a user.
    box.writeSystemFile("/etc/zuvo/zuvo.conf",
                        fmt::format("[host]\nid = \"{}\"\nkey = \"{}\"\nserver-role = \"{}\"\n\n"
                                    "[service]\nurl = \"https://127.0.0.1:{}\"\n",
                                    id, key, role, fake().port("https")));
    // Commands without --no-check-certificate have to verify the fake's certificate, so its CA
    // stands among the host's own files.
    box.writeSystemFile("/etc/zuvo/ssl/zuvo-ca-cert.pem", test::readFile(fake().caCert()));
    box.makeSystemDirs({"/var/log/zuvo"});
  }

  // A product source directory "myprod" with version 1.0-1 below `dir`.
  static void productSource(const std::string& dir) {
    // The two version fields give the package its file name: product version 1.0 and package
    // version 1 make myprod_1.0-1.zuvo, the name the README's commands use.
    test::writeFile(dir + "/myprod/ZUVO/control.toml",
                    "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"myprod\"\n"
                    "name = \"My product\"\nversion = \"1.0\"\npriority = 0\nsetupScript = \"setup.ins\"\n");
    test::writeFile(dir + "/myprod/CLIENT_DATA/setup.ins", "echo setup\n");
  }

  // Called after the fake was reset and before the first command of a block. It fills three
  // places: the fake's scenario, the sandbox's system files and the work directory, where the
  // commands start.
  void prepare(Setting setting, Sandbox& box, const std::string& work) {
    // Only the backup setting fills it. Left over, its mount would run ahead of the commands of a
    // later block.
    prelude_.clear();
    switch (setting) {
      case Setting::none:
        break;
      case Setting::admin:
        // The admin rows expect ids such as client1.test.local, which this scenario supplies.
        fake().setScenario(test::adminScenario());
        break;
      case Setting::server: {
        // The owners the rights need, in the sandbox's own user database.
        box.writeSystemFile("/etc/passwd", test::readFile("/etc/passwd") +
                                               "zuvoconfd:x:64990:64990::/var/lib/zuvo:/usr/sbin/nologin\n"
                                               "fennick:x:64991:64990::/var/lib/zuvo:/bin/false\n");
        // The group needs no member list: both users added above have 64990 as their primary
        // group.
        box.writeSystemFile("/etc/group", test::readFile("/etc/group") + "zuvofileadmins:x:64990:\n");
        // Doubled braces are literal ones for fmt, so the result is {"users":
        // {"depot1.example.org": "<the key>"}}.
        fake().setScenario(fmt::format(R"({{"users": {{"{}": "{}"}}}})", kLocalDepot, kHostKey));
        mainConfiguration(box, kLocalDepot, kHostKey, "configserver");
        box.makeSystemDirs({"/var/lib/zuvo/depot/myprod", "/etc/zuvo/backends"});
        // The file holds a comment and no id, so the --reboot example has a file to read but no
        // client to act on.
        test::writeFile(work + "/clients.txt", "# the clients to reboot, one id a line\n");
        // zuvo-cli is the service's own program: a stand-in that takes any command line.
        test::writeFile(work + "/programs/zuvo-cli", "#!/bin/sh\nexit 0\n");
        // The shell finds a program on the search path only if it may be executed; runCommand puts
        // this directory right behind the built tools.
        fs::permissions(work + "/programs/zuvo-cli", fs::perms::owner_all);
        break;
      }
      case Setting::product:
        // The example begins with "cd myprod", so the source directory stands directly in the work
        // directory.
        productSource(work);
        box.makeSystemDirs({"/var/log/zuvo"});
        break;
      case Setting::packages: {
        // The numbered arguments let both depots share one key, as {1} appears twice. The fake's
        // own user is listed beside them.
        fake().setScenario(fmt::format(R"({{"users": {{"{0}": "{1}", "depot2.example.org": "{1}", "{2}": "{3}"}}}})",
                                       kLocalDepot, kHostKey, FakeService::kUser, FakeService::kPassword));
        List depots;
        for (const char* id : {kLocalDepot, "depot2.example.org"}) {
          // The directory matches the end of the depot's repositoryRemoteUrl below:
          // /dav/depots/<id> is served from depots/<id> in the fake's WebDAV root.
          fs::create_directories(fake().path("webdav_root") + "/depots/" + id);
          depots.push_back(Value(Map{{"type", Value("ZuvoDepotserver")},
                                     {"id", Value(id)},
                                     {"zuvoHostKey", Value(kHostKey)},
                                     {"repositoryLocalUrl", Value("file:///var/lib/zuvo/repository")},
                                     {"repositoryRemoteUrl", Value(fmt::format("webdavs://127.0.0.1:{}/dav/depots/{}",
                                                                               fake().port("https"), id))},
                                     {"depotLocalUrl", Value("file:///var/lib/zuvo/depot")},
                                     {"maxBandwidth", Value(0)}}));
        }
        // The outer list holds the call's parameters and the inner one the objects, so this is one
        // parameter with two depots. `depots` is moved from and not used again.
        common::client::callFakeService(fake(), "host_createObjects", Value(List{Value(std::move(depots))}));
        // The depots are README's two alone, and the product is on both, so
        // that removing it from all of them succeeds.
        common::client::callFakeService(
            fake(), "host_deleteObjects",
            Value(List{Value(List{Value(Map{{"type", Value("ZuvoConfigserver")}, {"id", Value("config.zuvo.test")}}),
                                  Value(Map{{"type", Value("ZuvoDepotserver")}, {"id", Value("depot1.zuvo.test")}})})}));
        // Both depots get the same product in the same version, which is what the -D example needs
        // to print that there are no differences. The versions are those of the package built
        // below.
        List onDepots;
        for (const char* id : {kLocalDepot, "depot2.example.org"})
          onDepots.push_back(Value(Map{{"type", Value("ProductOnDepot")},
                                       {"productId", Value("myprod")},
                                       {"productType", Value("LocalbootProduct")},
                                       {"productVersion", Value("1.0")},
                                       {"packageVersion", Value("1")},
                                       {"depotId", Value(id)},
                                       {"locked", Value(false)}}));
        common::client::callFakeService(fake(), "productOnDepot_createObjects", Value(List{Value(std::move(onDepots))}));
        mainConfiguration(box, kLocalDepot, kHostKey, "configserver");
        box.makeSystemDirs({"/var/lib/zuvo/repository", "/var/lib/zuvo/depot"});
        // The same product with a lower version, 0.9-1 against 1.0-1, lies in the repository
        // already. Its content is plain text and no package.
        box.writeSystemFile("/var/lib/zuvo/repository/myprod_0.9-1.zuvo", "an older package\n");
        // In the sandbox the system's CA bundle now holds the fake's CA alone, for connections
        // that are verified against that bundle.
        box.writeSystemFile("/etc/ssl/certs/ca-certificates.crt", test::readFile(fake().caCert()));
        // The source goes one level down, so that the name myprod stays free in the directory
        // where the commands run.
        productSource(work + "/source");
        common::package::ZuvoPackage package(std::nullopt, work + "/package-tmp");
        common::package::CreatePackageOptions options;
        // The commands name the package without a directory, so it has to be built into the work
        // directory itself.
        options.destination = work;
        package.create_package_archive(work + "/source/myprod", options);
        break;
      }
      case Setting::python:
        fake().setScenario(fmt::format(R"({{"users": {{"{}": "{}"}}}})", kLocalDepot, kHostKey));
        mainConfiguration(box, kLocalDepot, kHostKey, "depotserver");
        break;
      case Setting::backup:
        // A server whose one data store is a file store.
        box.writeSystemFile("/etc/zuvo/zuvo.conf", "[host]\nid = \"config.example.org\"\n");
        // The key belongs to the same client as the .ini file below, so the file store holds one
        // complete host.
        box.writeSystemFile("/etc/zuvo/pckeys", "client1.example.org:0123456789abcdef\n");
        // The two paths have to fit the files written around this one: the client's .ini lies in
        // clients/ below baseDir, and hostKeyFile is the pckeys file above.
        box.writeSystemFile("/etc/zuvo/backends/file.conf",
                            "module = 'File'\nconfig = {'baseDir': '/var/lib/zuvo/config', 'hostKeyFile': "
                            "'/etc/zuvo/pckeys'}\n");
        // The pattern matches any method name and sends it to the backend "file", the base name of
        // file.conf. The list examples show that name in "configuration, file".
        box.writeSystemFile("/etc/zuvo/backendManager/dispatch.conf", ".* : file\n");
        box.writeSystemFile("/var/lib/zuvo/config/clients/client1.example.org.ini", "[info]\ndescription = one\n");
        box.makeSystemDirs({"/var/log/zuvo"});
        // /srv/backups/ exists, on a file system of the sandbox's own.
        prelude_ = "mount -t tmpfs tmpfs /srv && mkdir /srv/backups\n";
        break;
    }
  }

  // What runs in the sandbox before each command of the block (not part of README's text).
  std::string prelude_;

  // Runs `command` as README has it, in `work`, with the tools on the search path.
  ProcessResult runCommand(const Row& row, const Command& command, Sandbox& box, const std::string& work) {
    std::string text = command.text;
    // The replacement is made in a copy of the command's text. The row was found before that, by
    // the README's own wording.
    const std::pair<std::string, std::string> placeholders[] = {
        {"https://127.0.0.1:4447", fake().baseUrl()},
        {"<user>", FakeService::kUser},
        {"<password>", FakeService::kPassword},
    };
    // The search goes on behind the inserted text, so a replacement that contained its own
    // placeholder could not loop forever.
    for (const auto& [from, to] : placeholders)
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    // The tools on the search path (set in the script: a terminal's shell
    // may start from the login profile's).
    const std::string bin = fs::path(test::zuvoBinary()).parent_path().string();
    const std::string path = bin + ":" + work + "/programs:/usr/sbin:/usr/bin:/sbin:/bin";
    const std::string script = work + "/example.sh";
    // On a terminal the exit status is kept in a file.
    const std::string status = work + "/example.status";
    // The path is the same for all commands of a block. A file left by an earlier terminal command
    // would otherwise be read as the result of this one.
    fs::remove(status);
    // With pipefail a failure in any part of a pipe fails the example, not just one in its last
    // part. The trap is set before the prelude, so a prelude that fails leaves its status as well;
    // its single quotes delay $? until the shell exits. Each command gets a new shell, so a "cd"
    // in one example does not carry over to the next.
    test::writeFile(script, "set -e -o pipefail\nexport PATH=\"" + path + "\" HOME=\"" + box.home() + "\"\n" +
                                (row.terminal ? "trap 'echo $? > \"" + status + "\"' EXIT\n" : "") + prelude_ +
                                "cd \"" + work + "\"\n" + text + "\n");
    // HOME is the sandbox's own and the same for the whole block, so the zuvorc that one example
    // writes under ~ is read by the next ones.
    const std::map<std::string, std::string> env = {
        {"PATH", path},
        {"HOME", box.home()},
        {"TERM", "screen"},
        {"LC_ALL", "C.UTF-8"},
    };
    if (!row.terminal) return box.runProgram("/bin/bash", {script}, {}, env);
    test::TmuxSession term;
    const ProcessResult started = term.start(box.programCommand("/bin/bash", {script}), 120, 40, env);
    // A terminal that did not start is returned as it is, and the caller's check of the exit
    // status reports it.
    if (started.exitCode != 0) return started;
    // Typing before the prompt shows could lose the answer. The screen is taken here, so `shown`
    // holds the state before the answer and nothing that follows it.
    const std::string shown = term.waitFor(row.output);
    // "exit\n" is typed as "exit" and then the Enter key; "y" is typed alone, with no Enter.
    const bool enter = row.answer.ends_with("\n");
    term.type(enter ? row.answer.substr(0, row.answer.size() - 1) : row.answer);
    if (enter) term.keys({"Enter"});
    // 300 rounds of 100 ms give the program about 30 seconds to end after the answer.
    for (int i = 0; i < 300 && term.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (term.running()) return {-1, shown, "still running"};
    // Without a status file the shell ended before its trap could run, and -1 makes the caller's
    // check fail. std::stoi stops at the newline that echo wrote.
    const int code = fs::exists(status) ? std::stoi(test::readFile(status)) : -1;
    return {code, shown, ""};
  }
};

// Every command of the README has its row, and no row is left without one.
TEST_F(ReadmeExamples, EveryCommandHasARow) {
  // The comparison goes both ways, through the keys seen in the README. The checks are EXPECTs, so
  // one run lists all the differences.
  std::vector<std::string> seen;
  for (const auto& block : readmeCommands())
    for (const Command& command : block) {
      EXPECT_NE(rowOf(command.key), nullptr) << "README example without a row here: " << command.key;
      seen.push_back(command.key);
    }
  for (const Row& row : rows())
    EXPECT_NE(std::find(seen.begin(), seen.end(), row.key), seen.end()) << "row without its README example: " << row.key;
}

// Blocks are independent of each other, while the commands within one share their files, as a
// reader who types them in order would have it.
TEST_F(ReadmeExamples, RunAsWritten) {
  std::vector<std::string> withoutTerminal;
  for (const auto& block : readmeCommands()) {
    // These are filled at the first command that really runs, so a block whose rows all have a
    // reason not to run creates no sandbox.
    std::unique_ptr<Sandbox> box;
    std::unique_ptr<test::TempDir> work;
    std::optional<Setting> prepared;
    for (const Command& command : block) {
      const Row* row = rowOf(command.key);
      if (!row || !row->notRun.empty()) continue;
      // The command is noted and passed over, so the rest of the README is still run; the last
      // line of the test brings it up.
      if (row->terminal && !test::TmuxSession::available()) {
        withoutTerminal.push_back(command.key);
        continue;
      }
      SCOPED_TRACE(command.key);
      if (!prepared) {
        box = std::make_unique<Sandbox>();
        work = std::make_unique<test::TempDir>();
        fs::create_directories(work->path() + "/build");
        // Some examples call the tools as build/bin/..., relative to the checkout. The link makes
        // that path work from the work directory.
        fs::create_directory_symlink(fs::path(test::zuvoBinary()).parent_path(), work->path() + "/build/bin");
        // The fake outlives the block, so objects and users of the one before have to go before
        // the new scenario is set.
        fake().reset();
        prepare(row->setting, *box, work->path());
        // A fatal failure inside prepare() ends only that function, so the test has to ask for it
        // before it runs commands in a half-built setting.
        if (HasFatalFailure()) return;
        prepared = row->setting;
      }
      const ProcessResult r = runCommand(*row, command, *box, work->path());
      // Not fatal, so the remaining commands still run; the trace above says which one failed.
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      if (!row->output.empty()) {
        EXPECT_NE((r.out + r.err).find(row->output), std::string::npos) << r.out << r.err;
      }
    }
  }
  // Stands at the end so that a missing tmux is raised only after everything that can run without
  // it has run. It names the first command left out.
  ZUVO_REQUIRE(withoutTerminal.empty(), "tmux is not installed: not run " << withoutTerminal.front());
}

}  // namespace
}  // namespace zuvo::utils
