/*
 * Checks the listing of login sessions, the starting of processes in them and the dropping of root
 * rights, using hand-made login records. Records built in memory are written as /var/run/utmp in a
 * SystemTree, next to /proc entries with matching pids, and the calls under test find their
 * sessions there. The last two tests need root and the user nobody, and compare uids reported from
 * inside a child process.
 */
#include "zuvocommon/system/user_sessions.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include "zuvocommon/exceptions.hpp"
#include "support/sandbox.hpp"
#include "support/system_tree.hpp"

using namespace zuvo::common;

namespace {

// The fixed half second makes started come out as seconds + 0.5, such as 1000 giving 1000.5. The
// struct starts zeroed, so a name shorter than its field stays terminated.
utmpx record(short type, const std::string& user, const std::string& line, pid_t pid, long seconds) {
  utmpx u{};
  u.ut_type = type;
  u.ut_pid = pid;
  std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
  std::strncpy(u.ut_line, line.c_str(), sizeof u.ut_line);
  u.ut_tv.tv_sec = static_cast<decltype(u.ut_tv.tv_sec)>(seconds);
  u.ut_tv.tv_usec = 500000;
  return u;
}

// alice on tty1 with a display, bob on pts/0, carol on :1, one dead entry.
void loggedInUsers(zuvo::test::SystemTree& tree) {
  std::string utmp;
  for (const auto& u : {record(USER_PROCESS, "alice", "tty1", 501, 1000), record(USER_PROCESS, "bob", "pts/0", 502, 2000),
                        record(USER_PROCESS, "carol", ":1", 503, 3000), record(DEAD_PROCESS, "dave", "pts/1", 504, 0)}) {
    utmp.append(reinterpret_cast<const char*>(&u), sizeof u);
  }
  tree.file("/var/run/utmp", utmp);
  tree.file("/proc/501/stat", "501 (login) S 1 0\n");
  // The explicit length keeps the NUL bytes that part the variables: 10 + 1 + 10 + 1 = 22. Without
  // it the string would end after DISPLAY=:0.
  tree.file("/proc/501/environ", std::string("DISPLAY=:0\0USER=alice\0", 22));
  tree.file("/proc/502/stat", "502 (sshd) S 1 0\n");
  tree.file("/proc/502/environ", "");
  // 602 has 502 as its parent. As the environment of 502 is empty, SESSION_MARK can be found only
  // by going on to this child.
  tree.file("/proc/602/stat", "602 (bash) S 502 0\n");
  tree.file("/proc/602/environ", std::string("PATH=/usr/bin:/bin\0SESSION_MARK=bob-shell\0", 42));
}

std::string readAll(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

TEST(UserSessions, SessionsFromTheLoggedInUserList) {
  zuvo::test::SystemTree tree;
  loggedInUsers(tree);
  auto sessions = get_user_sessions();
  // Three of four: the DEAD_PROCESS record of dave is left out. ASSERT, because the lines below
  // index the vector.
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].id, ":0");  // tty with DISPLAY
  EXPECT_EQ(sessions[0].type, "x11");
  EXPECT_EQ(sessions[0].username, "alice");
  EXPECT_EQ(sessions[0].login_pid, 501);
  EXPECT_DOUBLE_EQ(sessions[0].started, 1000.5);
  EXPECT_EQ(sessions[1].type, "pts");
  EXPECT_EQ(sessions[1].terminal, "pts/0");
  EXPECT_EQ(sessions[2].type, "x11");

  EXPECT_EQ(get_user_sessions("bob").size(), 1u);
  EXPECT_EQ(get_user_sessions(std::nullopt, "x11").size(), 2u);
}

TEST(UserSessions, ProcessGetsTheSessionsEnvironment) {
  zuvo::test::SystemTree tree;
  loggedInUsers(tree);
  auto process = run_process_in_session({"sh", "-c", "echo $SESSION_MARK"}, "pts/0");
  process.closeStdin();
  EXPECT_EQ(readAll(process.stdoutFd()), "bob-shell\n");
  EXPECT_EQ(process.wait(), 0);

  try {
    run_process_in_session({"true"}, "pts/7");
    FAIL();
  } catch (const zuvo::ValueError& e) {
    EXPECT_EQ(e.message(), "Session pts/7 not found");
  }
}

TEST(UserSessions, ImpersonationRunsAsTheSessionUser) {
  ZUVO_REQUIRE(geteuid() == 0 && getpwnam("nobody") != nullptr, "needs root and the user nobody");
  zuvo::test::SystemTree tree;
  std::string utmp;
  auto u = record(USER_PROCESS, "nobody", "pts/3", 502, 1);
  utmp.append(reinterpret_cast<const char*>(&u), sizeof u);
  tree.file("/var/run/utmp", utmp);
  tree.file("/proc/502/stat", "502 (sshd) S 1 0\n");
  tree.file("/proc/502/environ", std::string("PATH=/usr/bin:/bin\0", 19));
  // id -u is one list element, so it runs only if something splits it into program and argument;
  // the printed uid must be that of nobody, not root.
  auto process = run_process_in_session({"id -u"}, "pts/3", true, true);
  EXPECT_EQ(readAll(process.stdoutFd()), std::to_string(getpwnam("nobody")->pw_uid) + "\n");
}

TEST(UserSessions, DropPrivileges) {
  ZUVO_REQUIRE(geteuid() == 0 && getpwnam("nobody") != nullptr, "needs root and the user nobody");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Giving up root can't be taken back, so it happens in a child and the test process keeps its
  // rights.
  pid_t child = fork();
  if (child == 0) {
    drop_privileges("nobody");
    std::string report = std::to_string(getuid()) + " " + std::to_string(geteuid()) + " " + getenv("HOME");
    (void)!write(fds[1], report.data(), report.size());
    // _exit skips the exit handlers and stream flushing inherited from the test program.
    _exit(0);
  }
  // Must come before readAll, which would otherwise wait forever on the parent's own write end.
  close(fds[1]);
  std::string report = readAll(fds[0]);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  passwd* pw = getpwnam("nobody");
  EXPECT_EQ(report, std::to_string(pw->pw_uid) + " " + std::to_string(pw->pw_uid) + " " + pw->pw_dir);
  EXPECT_THROW(drop_privileges("no-such-user-zuvo"), zuvo::KeyError);
}
