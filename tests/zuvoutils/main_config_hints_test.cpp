// The tools run without a usable main configuration file: every error that
// comes from a missing, unreadable, malformed or incomplete
// /etc/zuvo/zuvo.conf names the file and what it lacks or why it cannot be
// read, once, also for the file the package updater creates with defaults.
// The tools run in the sandbox (overlays over /etc and /var).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"

namespace zuvo::utils {
namespace {

constexpr const char* kFile = "/etc/zuvo/zuvo.conf";

class MainConfigHints : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    box_ = std::make_unique<test::Sandbox>();
    // The updater refuses to run beside another process of its name: it
    // sees only the processes of its own PID namespace, never an updater
    // that runs elsewhere (another test's, or the machine's own).
    box_->usePrivateProcesses();
    box_->makeSystemDirs({"/var/log/zuvo", "/var/lib/zuvo", "/etc/zuvo/package-updater.repos.d"});
    box_->writeSystemFile("/etc/zuvo/zuvo-package-updater.conf", "[general]\n");
  }

  // How often `text` occurs in `in`.
  static std::size_t count(const std::string& in, const std::string& text) {
    std::size_t n = 0;
    for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<test::Sandbox> box_;
};

// Every tool that needs the file fails with the system's reason, once,
// instead of running on defaults and blaming a missing [service] url.
TEST_F(MainConfigHints, UnreadableFileFailsOnceWithTheReason) {
  const std::string complete =
      "[host]\nid = \"depot.example.org\"\nkey = \"0123456789abcdef0123456789abcdef\"\nserver-role = "
      "\"depotserver\"\n\n[service]\nurl = \"https://127.0.0.1:1\"\n";
  const std::string denied = "[Errno 13] Permission denied: '/etc/zuvo/zuvo.conf'";
  const std::vector<std::string> admin = {"method", "backend_info"};
  struct Case {
    const char* what;
    bool asNobody;
    unsigned fileMode, dirMode;
    bool directory;
    std::string expected;
  } cases[] = {
      {"file only root may read", true, 0600, 0755, false, denied},
      {"directory only its group may search", true, 0660, 0770, false, denied},
      {"directory in the file's place", false, 0600, 0755, true, "[Errno 21] Is a directory: '/etc/zuvo/zuvo.conf'"},
  };
  struct Tool {
    const char* name;
    std::vector<std::string> args;
  } tools[] = {
      {"zuvo-package-manager", {"-l"}},
      {"zuvo-wakeup-clients", {"-D", "clients"}},
      {"zuvo-package-updater", {"list", "--products"}},
      {"zuvo-admin", admin},
  };
  for (const auto& c : cases) {
    for (const auto& tool : tools) {
      SCOPED_TRACE(std::string(c.what) + ": " + tool.name);
      test::Sandbox box;
      box.usePrivateProcesses();
      box.makeSystemDirs({"/var/log/zuvo", "/var/lib/zuvo", "/etc/zuvo/package-updater.repos.d"});
      box.writeSystemFile("/etc/zuvo/zuvo-package-updater.conf", "[general]\n");
      if (c.directory) {
        box.makeSystemDirs({kFile});
      } else {
        box.writeSystemFile(kFile, complete);
        ASSERT_EQ(::chmod(box.hostPath(kFile).c_str(), c.fileMode), 0);
      }
      ASSERT_EQ(::chmod(box.hostPath("/etc/zuvo").c_str(), c.dirMode), 0);
      ASSERT_EQ(::chmod(box.hostPath("/var/log/zuvo").c_str(), 0777), 0);
      if (c.asNobody) box.runAsUser(65534, 65534);
      auto r = box.run(tool.name, tool.args, {}, {{"HOME", "/var/tmp"}});
      EXPECT_NE(r.exitCode, 0) << r.err;
      // The tool's error line, and at most the error log line beside it.
      const std::string line = std::string(tool.name) == "zuvo-admin" ? "Error during execution: " : "ERROR: ";
      EXPECT_EQ(count(r.err, line + c.expected), 1u) << r.err;
      EXPECT_LE(count(r.err, c.expected), 2u) << r.err;
      for (const char* wrong : {"has no [service] url", "does not exist", "using defaults", "No such file"})
        EXPECT_EQ(r.err.find(wrong), std::string::npos) << wrong << "\n" << r.err;
      if (!c.directory) {
        EXPECT_EQ(box.readSystemFile(kFile), complete);
      }
    }
  }
}

// zuvo-admin given the address, the user and the password needs no file: on
// a workstation without /etc/zuvo, or as a user who may not read the file,
// it goes on to connect without a word about the file.
TEST_F(MainConfigHints, AdminWithEverythingGivenGoesOnWithoutTheFile) {
  const std::vector<std::string> args = {"-a", "https://127.0.0.1:1", "-u", "admin", "-p", "secret",
                                         "method", "backend_info"};
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "unreadable file" : "no /etc/zuvo");
    test::Sandbox box;
    box.usePrivateProcesses();
    if (unreadable) {
      box.writeSystemFile(kFile, "[service]\nurl = \"https://10.0.0.1:4447\"\n");
      ASSERT_EQ(::chmod(box.hostPath(kFile).c_str(), 0600), 0);
      box.runAsUser(65534, 65534);
    }
    auto r = box.run("zuvo-admin", args, {}, {{"HOME", "/var/tmp"}});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("127.0.0.1 port 1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("zuvo.conf"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("config file"), std::string::npos) << r.err;
  }
}

// The admin tool converts an older-form file at its start whatever its
// command line gives, and shows a malformed file as such when it needs it.
TEST_F(MainConfigHints, AdminConvertsOlderFormAndShowsAMalformedFile) {
  box_->writeSystemFile(kFile, "[host]\nid = depot.example.org\nkey = 0123456789abcdef0123456789abcdef\n"
                               "server-role = depotserver\n[service]\nurl = https://127.0.0.1:1\n");
  auto r = box_->run("zuvo-admin", {"-a", "https://127.0.0.1:1", "-u", "admin", "-p", "secret", "method", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.find("Invalid TOML"), std::string::npos) << r.err;
  EXPECT_EQ(box_->readSystemFile(kFile),
            "[host]\nid = \"depot.example.org\"\nkey = \"0123456789abcdef0123456789abcdef\"\n"
            "server-role = \"depotserver\"\n[service]\nurl = \"https://127.0.0.1:1\"\n");

  box_->writeSystemFile(kFile, "[host]\nid = \"unclosed\n");
  r = box_->run("zuvo-admin", {"method", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(count(r.err, "/etc/zuvo/zuvo.conf"), 1u) << r.err;
  EXPECT_NE(r.err.find("TOML"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("No terminal"), std::string::npos) << r.err;
}

/// Something that answers on the machine's localhost:4447, as the
/// configuration service does on a server: it takes each connection and
/// closes it. Where the port is taken already, something else answers there.
class MachineListener {
 public:
  MachineListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(4447);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) return;
    thread_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) ::close(c);
    });
  }
  ~MachineListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  MachineListener(const MachineListener&) = delete;
  MachineListener& operator=(const MachineListener&) = delete;

 private:
  int fd_ = -1;
  std::thread thread_;
};

// A file without [service] url is completed with the default address; the
// connection error that follows says where the address came from. The tools
// run in a network of their own, whatever answers on the machine's 4447.
TEST_F(MainConfigHints, DefaultAddressIsNamedInTheConnectionError) {
  MachineListener beside;
  for (const char* tool : {"zuvo-admin", "zuvo-package-updater"}) {
    SCOPED_TRACE(tool);
    test::Sandbox box;
    box.usePrivateProcesses();
    box.usePrivateNetwork();
    box.makeSystemDirs({"/var/log/zuvo", "/var/lib/zuvo", "/etc/zuvo/package-updater.repos.d"});
    box.writeSystemFile("/etc/zuvo/zuvo-package-updater.conf", "[general]\n");
    box.writeSystemFile(kFile, "[host]\nid = \"cfg.example.org\"\nkey = \"0123456789abcdef0123456789abcdef\"\n"
                               "server-role = \"configserver\"\n");
    auto r = std::string(tool) == "zuvo-admin" ? box.run(tool, {"method", "backend_info"})
                                               : box.run(tool, {"list", "--products"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string hint =
        "the main configuration file '/etc/zuvo/zuvo.conf' had no [service] url and was completed with the default "
        "'https://localhost:4447'";
    EXPECT_NE(r.err.find("port 4447"), std::string::npos) << r.err;
    EXPECT_GE(count(r.err, hint), 1u) << r.err;
    EXPECT_LE(count(r.err, hint), 2u) << r.err;
    EXPECT_NE(box.readSystemFile(kFile).find("url = \"https://localhost:4447\""), std::string::npos);
  }
}

// A file that already holds the default address (completed by an earlier
// run) is named in a later connection error too.
TEST_F(MainConfigHints, DefaultAddressInTheFileIsNamedInALaterRun) {
  box_->usePrivateNetwork();
  box_->writeSystemFile(kFile, "[host]\nid = \"cfg.example.org\"\nkey = \"0123456789abcdef0123456789abcdef\"\n"
                               "server-role = \"configserver\"\n\n[service]\nurl = \"https://localhost:4447\"\n");
  for (const char* tool : {"zuvo-admin", "zuvo-package-manager"}) {
    SCOPED_TRACE(tool);
    auto r = std::string(tool) == "zuvo-admin" ? box_->run(tool, {"method", "backend_info"}) : box_->run(tool, {"-l"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("port 4447"), std::string::npos) << r.err;
    const std::string hint =
        "the main configuration file '/etc/zuvo/zuvo.conf' holds the default [service] url 'https://localhost:4447'";
    EXPECT_GE(count(r.err, hint), 1u) << r.err;
    EXPECT_LE(count(r.err, hint), 2u) << r.err;
  }
}

// A service address that is none names itself and the file it came from,
// in every tool and in a script's BackendManager().
TEST_F(MainConfigHints, BadServiceAddressNamesTheFile) {
  const std::string script = box_->home() + "/bm.py";
  test::writeFile(script, "from ZUVO.Backend.BackendManager import BackendManager\nBackendManager()\n");
  struct Case {
    const char* what;
    std::string file;  // empty: none
    std::string expected;
  } cases[] = {
      {"bad port", "[host]\nid = \"c.example.org\"\nkey = \"k\"\n[service]\nurl = \"https://cfg.example.org:44x7\"\n",
       "Invalid port '44x7' in the service address 'https://cfg.example.org:44x7' ([service] url of the main "
       "configuration file '/etc/zuvo/zuvo.conf')"},
      {"url no text", "[host]\nid = \"c.example.org\"\nkey = \"k\"\n[service]\nurl = 4447\n",
       "The main configuration file '/etc/zuvo/zuvo.conf' gives [service] url as 4447, which is no text: write it in "
       "double quotes"},
  };
  struct Tool {
    const char* name;
    std::vector<std::string> args;
  } tools[] = {
      {"zuvo-package-manager", {"-l"}},
      {"zuvo-admin", {"method", "backend_info"}},
      {"zuvo-wakeup-clients", {"-D", "clients"}},
      {"zuvo-python", {script}},
  };
  for (const auto& c : cases) {
    box_->writeSystemFile(kFile, c.file);
    for (const auto& tool : tools) {
      SCOPED_TRACE(std::string(c.what) + ": " + tool.name);
      auto r = box_->run(tool.name, tool.args);
      EXPECT_NE(r.exitCode, 0) << r.err;
      EXPECT_GE(count(r.err, c.expected), 1u) << r.err;
      EXPECT_EQ(r.err.find("invalid literal"), std::string::npos) << r.err;
    }
  }
}

// A script's BackendManager() names the file and what it lacks, as the
// tools do.
TEST_F(MainConfigHints, BackendManagerNamesTheFileAndWhatItLacks) {
  const std::string script = box_->home() + "/bm.py";
  test::writeFile(script, "from ZUVO.Backend.BackendManager import BackendManager\nBackendManager()\n");
  auto r = box_->run("zuvo-python", {script});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("Service address undefined: the main configuration file '/etc/zuvo/zuvo.conf' does not exist"),
            std::string::npos)
      << r.err;
  box_->writeSystemFile(kFile, "[host]\nid = \"c.example.org\"\n");
  r = box_->run("zuvo-python", {script});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("Service address undefined: the main configuration file '/etc/zuvo/zuvo.conf' has no "
                       "[service] url"),
            std::string::npos)
      << r.err;
}

TEST_F(MainConfigHints, ErrorsNameTheFileAndWhatItLacks) {
  // No file: the package manager has no service address.
  auto r = box_->run("zuvo-package-manager", {"-l"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Service address undefined: the main configuration file '/etc/zuvo/zuvo.conf' does not exist"),
            std::string::npos)
      << r.err;

  // The updater creates the file with defaults; its connection fails.
  r = box_->run("zuvo-package-updater", {"list", "--repos"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("(the main configuration file '/etc/zuvo/zuvo.conf' was created with defaults and needs "
                       "[host] key and [service] url)"),
            std::string::npos)
      << r.err;
  const std::string created = box_->readSystemFile(kFile);
  EXPECT_NE(created.find("[host]"), std::string::npos) << created;

  // A later tool reads the created file, which has no host key and holds
  // the default address.
  r = box_->run("zuvo-package-manager", {"-l"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("(the main configuration file '/etc/zuvo/zuvo.conf' holds the default [service] url "
                       "'https://localhost:4447'; the main configuration file '/etc/zuvo/zuvo.conf' has no [host] key)"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace zuvo::utils
