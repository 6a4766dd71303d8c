/*
 * Builds a throwaway system tree for backup tests and supplies tools to compare trees, write
 * archives by hand and run code in child processes. SetUp points process-wide state (system root,
 * host resolver, ZUVO_HOST_ID, cached platform facts) at the temporary root before filling it, and
 * TearDown clears that state again. The tree snapshots and the hand-made archives take their
 * digests from the same SHA-1 helper. The two fork helpers report a child's end differently: one
 * gives the raw wait status, the other a decoded exit code.
 */
#include "support/backend/backup_root.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdio>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "blockmend/checksums.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvo_legacy/System/distribution.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy::testing {

namespace fs = std::filesystem;
namespace pkg = common::package;
using test::writeFile;

namespace {

class BackupHost : public common::HostResolver {
 public:
  // Mixed case like ZUVO_HOST_ID in SetUp, whereas the pckeys file there holds the same name in
  // lower case.
  std::string ownFqdn() override { return "Backup.Example.org"; }
  HostEntry reverseLookup(const std::string&) override { throw zuvo::OSError("none"); }
  std::string hostName() override { return "backup"; }
};

// Recurses depth first and adds each entry under its path relative to the starting directory, so
// two trees at different places can be compared key by key.
void walk(const fs::path& dir, const std::string& rel, std::map<std::string, std::string>& out) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = rel.empty() ? entry.path().filename().string() : rel + "/" + entry.path().filename().string();
    // lstat describes a link itself, not its target; links to directories are therefore recorded
    // and never descended into.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string what;
    if (S_ISLNK(st.st_mode)) {
      what = "link " + fs::read_symlink(entry.path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      what = "dir";
      walk(entry.path(), name, out);
    } else {
      what = "file " + sha1Hex(test::readFile(entry.path()));
    }
    // The mask 07777 keeps the setuid, setgid and sticky bits, so a file with mode 02755 is shown
    // as mode=2755. A link's own time is written as 0, which keeps it from making two snapshots
    // differ.
    out[name] = fmt::format("{} mode={:o} owner={}:{} mtime={}", what, st.st_mode & 07777, st.st_uid, st.st_gid,
                            S_ISLNK(st.st_mode) ? 0 : st.st_mtim.tv_sec);
  }
}

}  // namespace

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // Iterating over a missing directory would throw, so a missing tree gives an empty map.
  if (fs::exists(fs::symlink_status(dir))) walk(dir, "", out);
  return out;
}

std::string sha1Hex(const std::string& text) {
  blockmend::Sha1 sha;
  sha.update(text.data(), text.size());
  return blockmend::to_hex(sha.digest());
}

// Returns void because ASSERT_GE leaves the function with a plain return when the file can't be
// opened.
void writeArchive(const std::string& path, const std::vector<Member>& members, const std::string& sysinfo) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The inner scope destroys the writer before the descriptor it writes to is closed.
    pkg::TarStreamWriter writer(fd, pkg::TarCompression::none);
    std::string checksums;
    auto add = [&](const std::string& name, pkg::MemberType type, const std::string& content, std::uint32_t mode) {
      pkg::TarEntry e;
      e.name = name;
      e.type = type;
      e.mode = mode;
      e.uname = "root";
      e.gname = "root";
      e.mtime = 1700000000;
      // The size must be in the header before the content follows. Links carry their content as
      // the target and have no body; for other types the content is ignored.
      if (type == pkg::MemberType::file) e.size = static_cast<std::int64_t>(content.size());
      if (type == pkg::MemberType::symlink || type == pkg::MemberType::hardlink) e.link_target = content;
      writer.begin(e);
      if (type == pkg::MemberType::file) writer.write(content.data(), content.size());
    };
    for (const auto& m : members) {
      add(m.name, m.type, m.content, m.mode);
      // A regular file with checksum set to false is still archived but gets no line here, which
      // yields an archive with an unlisted member.
      if (m.checksum && m.type == pkg::MemberType::file) checksums += sha1Hex(m.content) + " " + m.name + "\n";
    }
    // Comes after the members because the list is complete only then; neither control member has a
    // line in it.
    add("CONTROL/checksums", pkg::MemberType::file, checksums, 0644);
    add("CONTROL/sysinfo", pkg::MemberType::file, sysinfo, 0644);
    writer.finish();
  }
  ::close(fd);
}

// Gives back the raw wait status, to be read with WIFSIGNALED or WIFEXITED, or -1 when fork fails.
// The child leaves through _exit, so it runs no exit handlers and doesn't flush output buffers
// copied from the parent.
int runKilledAfter(int delayMs, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  // A child that ends before the delay is over stays a zombie until waitpid, so the signal can't
  // hit a reused process id and the status still shows the normal exit.
  if (delayMs >= 0) {
    ::usleep(static_cast<useconds_t>(delayMs) * 1000);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

int inPrivateMounts(const std::function<int()>& body) {
  pid_t child = ::fork();
  if (child < 0) return 77;
  if (child == 0) {
    // Making every mount private, recursively from the root, stops mounts in the child from
    // propagating back to the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    int rc = 1;
    try {
      rc = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      rc = 4;
    }
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only the low eight bits of the body's result survive, so 256 would read as 0. A child ended by
  // a signal gives 99.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

void BackupRoot::SetUp() {
  common::setSystemRootForTests(root.path());
  common::setHostResolverForTests(std::make_shared<BackupHost>());
  ::setenv("ZUVO_HOST_ID", "Backup.Example.org", 1);
  writeFile(at("etc/os-release"), "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n");
  // The caches are dropped once os-release exists, so that facts cached earlier don't outlive the
  // switch to this root.
  resetDistributionCachesForTests();
  common::resetPlatformFactsForTests();

  writeFile(at("etc/zuvo/zuvo.conf"), "[service]\nurl = https://localhost:4447\n");
  writeFile(at("etc/zuvo/ssl/ca.pem"), "certificate\n");
  ::chmod(at("etc/zuvo/ssl/ca.pem").c_str(), 0600);
  ::chown(at("etc/zuvo/ssl/ca.pem").c_str(), 65534, 65534);
  writeFile(at("etc/zuvo/pckeys"), "backup.example.org:0123456789abcdef\n");
  fs::create_symlink("zuvo.conf", at("etc/zuvo/conf-link"));
  writeFile(at("etc/zuvo/äöü name.txt"), "non-ASCII name\n");
  writeFile(at("etc/zuvo/empty"), "");
  backendFile("file.conf", "module = 'File'\nconfig = {'baseDir': '/var/lib/zuvo/config', 'hostKeyFile': '/etc/zuvo/pckeys'}\n");
  backendFile("dhcpd.conf", "module = 'DHCPD'\nconfig = {'dhcpdConfigFile': '/etc/dhcp/dhcpd.conf', 'reloadConfigCommand': 'x'}\n");
  backendFile("mysql.conf", "module = 'MySQL'\nconfig = {'address': 'localhost'}\n");
  // The mysql backend has a configuration file but is named in neither dispatch line.
  dispatch("backend_.* : file, dhcpd\n.* : file\n");

  writeFile(base() + "/clients/client1.example.org.ini", "[info]\ndescription = one\n");
  writeFile(base() + "/depots/depot.example.org.ini", "[depotserver]\n");
  // The owner is changed before the mode because chown clears the setgid bit of an executable
  // file.
  writeFile(base() + "/shared", "setgid file\n");
  ::chown((base() + "/shared").c_str(), 0, 65534);
  ::chmod((base() + "/shared").c_str(), 02755);
  fs::create_symlink("clients/client1.example.org.ini", base() + "/client-link");
  writeFile(dhcp(), "subnet 10.0.0.0 netmask 255.0.0.0 {}\n");
  ::chmod(dhcp().c_str(), 0640);
  fs::create_symlink(dhcp(), at("etc/zuvo/outside-link"));  // a file outside the tree
  fs::create_directories(backups());
}

void BackupRoot::TearDown() {
  common::setSystemRootForTests("");
  common::setHostResolverForTests(nullptr);
  ::unsetenv("ZUVO_HOST_ID");
  // Facts read from the temporary root must not reach the next test in this process.
  resetDistributionCachesForTests();
  common::resetPlatformFactsForTests();
}

void BackupRoot::backendFile(const std::string& file, const std::string& text) {
  writeFile(at("etc/zuvo/backends/" + file), text);
}

void BackupRoot::dispatch(const std::string& text) { writeFile(at("etc/zuvo/backendManager/dispatch.conf"), text); }

// An empty compression opens with mode "w", while "gz" would give "w:gz". The archive is closed
// before its name is returned, so the caller gets a finished file.
fs::path BackupRoot::create(const std::string& compression) {
  ZuvoBackupArchive archive(std::nullopt, compression.empty() ? "w" : "w:" + compression, backups());
  archive.backupConfiguration();
  archive.backupFileBackend();
  archive.backupDHCPBackend();
  archive.close();
  return archive.name();
}

}  // namespace zuvo::legacy::testing
