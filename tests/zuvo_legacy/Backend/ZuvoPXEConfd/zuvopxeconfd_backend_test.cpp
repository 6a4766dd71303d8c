// The PXE backend against a stand-in daemon on a unix socket in the test's
// temporary directory, at the bottom of a dispatched stack over an in-memory
// store.
#include "zuvo_legacy/Backend/ZuvoPXEConfd/zuvopxeconfd_backend.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/backend/memory_backend_kind.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/scoped_home.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/Manager/backend_dispatcher.hpp"
#include "zuvo_legacy/Backend/Manager/backend_manager.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"
#include "zuvocommon/client/http.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
namespace logging = common::logging;

/// The daemon's side: records each command (with the clock's time) and
/// answers with `reply`, or never answers when `silent`.
class StandInDaemon {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns; the backlog holds it until serve() accepts.
  explicit StandInDaemon(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the field is copied, and the zeroed struct supplies the
    // terminator. The path has to fit, which on Linux means 107 bytes.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path_;
    EXPECT_EQ(::listen(listener_, 8), 0);
    // serve() polls without a time limit, so the destructor needs this pipe to wake it.
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInDaemon() {
    (void)::write(stop_[1], "x", 1);
    // The descriptors are closed only after the join, because the thread polls and accepts on them
    // until it returns. After the join, `held_` can also be read without a lock.
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // serve() copies the reply under the same lock when it records a command, so a change counts for
  // commands recorded later, not for one being answered.
  void answer(std::string reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  void silence() {
    std::lock_guard lock(mutex_);
    silent_ = true;
  }
  // Returns a copy, so a test can sort or index it while the thread goes on recording.
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // Entry i is the time of commands()[i], as both are appended under one lock.
  std::vector<double> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  /// Waits (real time, bounded) for `count` commands.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so commands that came earlier count as well.
    // After 20 seconds the result is false, which the tests assert on.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return commands_.size() >= count; });
  }

 private:
  // Takes one connection at a time: reads a command, records it, wakes waiting tests and then
  // answers. Only a byte in the stop pipe ends the loop.
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      // Stop is looked at before the listener, so a connection arriving together with it is not
      // accepted any more.
      if (fds[1].revents) return;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string command;
      char buffer[4096];
      // The command has no terminator: read until the client pauses.
      for (int timeout = 2000;; timeout = 50) {
        pollfd in{fd, POLLIN, 0};
        // The first round waits up to 2000 ms for the command to begin, the later ones only 50 ms
        // for more of it. A pause longer than that, or the client closing its end, counts as the
        // end of the command.
        if (::poll(&in, 1, timeout) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        command.append(buffer, static_cast<std::size_t>(n));
      }
      std::string reply;
      bool silent;
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        // Reads whichever clock the test has installed, so times() is in simulated seconds under a
        // GatedClock. The clock takes its own mutex while this one is held; that cannot deadlock,
        // as GatedClock never calls the daemon.
        times_.push_back(common::clock()->monotonic());
        reply = reply_;
        silent = silent_;
      }
      // Tests wake before the reply is written. waitFor() thus proves that the command arrived,
      // not that the backend has handled the answer; a test that checks the outcome calls
      // backend_exit() first.
      changed_.notify_all();
      if (silent) {
        // The connection stays open, so the client sees neither data nor end of file and has to
        // run into its own time-out. The destructor closes it.
        held_.push_back(fd);
        continue;
      }
      std::size_t done = 0;
      while (done < reply.size()) {
        // Writes at most 1000 bytes at a time and goes on from whatever was accepted. A reply of
        // 9103 bytes takes at least ten writes, so the client has to join pieces.
        ssize_t n = ::write(fd, reply.data() + done, std::min<std::size_t>(reply.size() - done, 1000));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string reply_ = "ok";
  bool silent_ = false;
  std::vector<std::string> commands_;
  std::vector<double> times_;
  // Used by the serving thread alone until the destructor has joined it, hence not guarded by
  // `mutex_`.
  std::vector<int> held_;
  std::thread thread_;
};

/// A clock whose sleeps wait until the test lets them pass; each passed
/// sleep moves the time on by its length.
class GatedClock : public common::ClockAndSleeper {
 public:
  // The clock lives on the test's stack, so the shared pointer gets a deleter that does nothing.
  // Tests declare the clock before daemon and backend, which makes it the last of them to be
  // destroyed.
  GatedClock() { common::setClockForTests(std::shared_ptr<ClockAndSleeper>(this, [](ClockAndSleeper*) {})); }
  ~GatedClock() override {
    // Sleepers are released first; one still blocked here would wait on a condition variable that
    // is about to go away.
    open();
    common::setClockForTests(nullptr);
  }
  double monotonic() override {
    std::lock_guard lock(mutex_);
    return 1000.0 + elapsed_;
  }
  // Takes the lock through monotonic(), so it must not hold the mutex itself. It starts at
  // 1700000000 and advances by the same passed sleeps.
  double wallClock() override { return 1700000000.0 + monotonic() - 1000.0; }
  // The sleeper reports itself as waiting, blocks until it can take one permit, and only then
  // moves the time on. Until a permit comes, the clock stands still however long the test really
  // takes.
  void sleep(double seconds) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0; });
    --permits_;
    --waiting_;
    elapsed_ += seconds;
    ++passed_;
    changed_.notify_all();
  }
  /// Lets `count` sleeps pass and waits until they have.
  void pass(int count) {
    std::unique_lock lock(mutex_);
    // The target is relative to the sleeps already passed: with 5 passed, pass(5) waits for 10.
    // Permits alone would not do, as the sleeper takes them on its own thread some time later.
    const long target = passed_ + count;
    permits_ += count;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return passed_ >= target; });
  }
  /// Waits until `count` sleepers wait.
  void waitForSleepers(int count) {
    std::unique_lock lock(mutex_);
    // Counts the sleepers blocked at this moment, not all that ever slept, since sleep() takes
    // itself off again when it passes.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= count; });
  }
  /// Every sleep passes from now on.
  void open() {
    std::lock_guard lock(mutex_);
    // Sets the permits to about a thousand million instead of adding to them, which no test uses
    // up.
    permits_ = 1 << 30;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  double elapsed_ = 0;
  // Sleeps allowed but not yet taken; a permit granted while nobody sleeps is kept for the next
  // sleeper.
  long permits_ = 0;
  long passed_ = 0;
  int waiting_ = 0;
};

// Lets the tests write records as literals with mixed value types; the members are set in the
// order given.
Map object(std::initializer_list<std::pair<const char*, Value>> members) {
  Map out;
  for (const auto& [k, v] : members) out.set(k, v);
  return out;
}

class PXEBackendTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    test::FakeServiceTest::SetUp();
    fs::create_directories(root / "var/lock");
    fs::create_directories(root / "var/run/zuvopxeconfd");
    fs::create_directories(dir / "backends");
    // From here on, system paths such as var/run/zuvopxeconfd resolve below the temporary root,
    // where the directories the backend expects were created above.
    common::setSystemRootForTests(root.path());
    ::setenv("ZUVO_HOST_ID", "config.zuvo.test", 1);
    registerStandardBackendKinds();
    testing::registerTestBackendKinds();
    resetReadingCachesForTests();
  }
  void TearDown() override {
    // Exit comes first because it may still send pending updates, which need the redirected root
    // and connection undone below. The test's own daemon and clock are gone by now, so tests that
    // depend on them call backend_exit() themselves. `stack` is null in tests that never call
    // build().
    if (stack) stack->backend_exit();
    stack.reset();
    common::http::setConnectToForTests({});
    common::setSystemRootForTests("");
    ::unsetenv("ZUVO_HOST_ID");
  }
  std::string socketPath() const { return dir / "pxe.socket"; }
  // The place where the backend is expected to put a client's data: the file named after the
  // client in the redirected run directory.
  std::string cachePath(const std::string& clientId) const {
    return root / ("var/run/zuvopxeconfd/" + clientId + ".json");
  }

  BackendDispatcher& build(std::string port = {}) {
    if (port.empty()) port = socketPath();
    test::writeFile(dir / "backends/memory.conf",
                    "module = 'Memory'\nconfig = {'auditHardwareConfigFile': '/nonexistent.json'}\n");
    test::writeFile(dir / "backends/zuvopxeconfd.conf",
                    "module = 'ZuvoPXEConfd'\nconfig = {'port': '" + port + "', 'timeout': 2}\n");
    // Calls matching these three patterns go to the store and the PXE backend, all others to the
    // store alone. So productOnClient_insertObject reaches both, while config_insertObject matches
    // only the catch-all, since "^configState_" needs more than the prefix "config". The catch-all
    // stays last so that it does not stand before the specific rules.
    List rules;
    for (const char* pattern : {"^host_", "^productOnClient_", "^configState_"})
      rules.push_back(Value::list({Value(pattern), Value::list({Value("memory"), Value("zuvopxeconfd")})}));
    rules.push_back(Value::list({Value(".*"), Value::list({Value("memory")})}));
    stack = std::make_unique<BackendDispatcher>(
        Map{{"backendConfigDir", Value(dir / "backends")}, {"dispatchConfig", Value(std::move(rules))}});
    auto config = [&](const char* id, const char* value) {
      stack->call("config_insertObject",
                  List{Value(object({{"type", "UnicodeConfig"},
                                     {"id", id},
                                     {"defaultValues", Value::list({Value(value)})},
                                     {"possibleValues", Value::list({Value(value)})},
                                     {"editable", true}}))});
    };
    // These four values come back in the cached data: the depot, the service address, "x86" taken
    // from the file name ending in elilo-x86.efi, and the boot image's append value.
    config("clientconfig.depot.id", "config.zuvo.test");
    config("clientconfig.configserver.url", "https://config.zuvo.test:4447/rpc");
    config("clientconfig.dhcpd.filename", "linux/pxelinux.cfg/elilo-x86.efi");
    config("zuvo-linux-bootimage.append", "acpi=off");
    // This key is the one serveUpdateRequest() gives the same user in the fake service, so the two
    // have to be changed together.
    stack->call("host_insertObject",
                List{Value(object({{"type", "ZuvoConfigserver"},
                                   {"id", "config.zuvo.test"},
                                   {"zuvoHostKey", "00112233445566778899aabbccddeeff"}}))});
    stack->call("host_insertObject", List{Value(object({{"type", "ZuvoClient"},
                                                         {"id", "pc1.zuvo.test"},
                                                         {"zuvoHostKey", "ffeeddccbbaa99887766554433221100"},
                                                         {"hardwareAddress", "aa:bb:cc:00:00:01"}}))});
    return *stack;
  }
  // Needs build() to have run. The cast to a reference throws if the dispatcher loaded another
  // type under that name, so a wrong setup fails here.
  ZuvoPXEConfdBackend& pxe() { return dynamic_cast<ZuvoPXEConfdBackend&>(*stack->loadedBackend("zuvopxeconfd")); }
  Value poc(const char* productType, const char* actionRequest, const char* productId = "win10") {
    Map m = object({{"type", "ProductOnClient"},
                    {"productId", productId},
                    {"productType", productType},
                    {"clientId", "pc1.zuvo.test"},
                    {"installationStatus", "not_installed"}});
    // A null pointer leaves the key out altogether, which is not the same as a record whose action
    // request is "none"; the update test relies on that difference.
    if (actionRequest) m.set("actionRequest", actionRequest);
    return Value(std::move(m));
  }
  // Stores what the collection looks up for "win10": product, depot assignment, two properties and
  // their states. None of these calls matches a pattern of the PXE backend, so the setup itself
  // causes no update. build() must have run before.
  void addNetbootProduct() {
    stack->call("product_insertObject", List{Value(object({{"type", "NetbootProduct"},
                                                            {"id", "win10"},
                                                            {"productVersion", "1.0"},
                                                            {"packageVersion", "2"},
                                                            {"pxeConfigTemplate", "win.tpl"}}))});
    stack->call("productOnDepot_insertObject", List{Value(object({{"type", "ProductOnDepot"},
                                                                  {"productId", "win10"},
                                                                  {"productType", "NetbootProduct"},
                                                                  {"productVersion", "1.0"},
                                                                  {"packageVersion", "2"},
                                                                  {"depotId", "config.zuvo.test"}}))});
    for (const char* property : {"lang", "owner"})
      stack->call("productProperty_insertObject", List{Value(object({{"type", "UnicodeProductProperty"},
                                                                     {"productId", "win10"},
                                                                     {"productVersion", "1.0"},
                                                                     {"packageVersion", "2"},
                                                                     {"propertyId", property},
                                                                     {"editable", true},
                                                                     {"multiValue", true}}))});
    // "lang" is set for the depot only and "owner" below for the client only, so the collected
    // states must merge both. The two values here end up joined as "de,en".
    stack->call("productPropertyState_insertObject", List{Value(object({{"type", "ProductPropertyState"},
                                                                        {"productId", "win10"},
                                                                        {"propertyId", "lang"},
                                                                        {"objectId", "config.zuvo.test"},
                                                                        {"values", Value::list({Value("de"), Value("en")})}}))});
    stack->call("productPropertyState_insertObject", List{Value(object({{"type", "ProductPropertyState"},
                                                                        {"productId", "win10"},
                                                                        {"propertyId", "owner"},
                                                                        {"objectId", "pc1.zuvo.test"},
                                                                        {"values", Value::list({Value("Jürgen")})}}))});
  }

  /// The fake service answers the PXE backend's update request, described
  /// with the given parameter names, for this server's host key.
  void serveUpdateRequest(const std::string& params, const std::string& varargs) {
    // The host name is only mapped to the fake server's local port; the backend keeps using the
    // name, which is what its log message shows.
    common::http::setConnectToForTests({{"pxe.zuvo.test:4448", fmt::format("127.0.0.1:{}", fake().port())}});
    // Both arguments are pasted in as raw JSON, so a caller passes "data" with its quotes for a
    // variable parameter, or null for none.
    fake().setScenario(R"({"users": {"config.zuvo.test": "00112233445566778899aabbccddeeff"},
        "rpc_results": {"zuvopxeconfd_updatePXEBootConfiguration": null},
        "interface": [{"name": "zuvopxeconfd_updatePXEBootConfiguration", "params": )" + params + R"(,
                       "args": ["self", "clientId"], "varargs": )" + varargs + R"(, "keywords": null, "defaults": null,
                       "deprecated": false, "alternative_method": null, "doc": null, "annotations": {}}]})");
  }
  List updateRequests() {
    List out;
    // Other calls that the client makes to the service are left out, so the tests can count
    // updates exactly.
    for (const Value& r : fake().rpcRequests())
      if (r["rpc"]["method"] == Value("zuvopxeconfd_updatePXEBootConfiguration")) out.push_back(r);
    return out;
  }

  test::TempDir root;
  test::TempDir dir;
  test::ScopedHome home;
  // Declared last and therefore destroyed before the temporary directories that its backends use.
  std::unique_ptr<BackendDispatcher> stack;
};

TEST_F(PXEBackendTest, RequestsWithinTheDelayGiveOneCommandThreeSecondsAfterTheLast) {
  GatedClock clock;
  StandInDaemon daemon(socketPath());
  ZuvoPXEConfdBackend backend(Map{{"port", Value(socketPath())}});
  // The upper-case name must count as the same client as the later lower-case ones: all three
  // requests end in one command with the lower-case name.
  backend.zuvopxeconfd_updatePXEBootConfiguration(Value("PC1.zuvo.test"));
  clock.waitForSleepers(1);
  // Each request comes while the thread sleeps (it has counted the steps
  // passed before), not between a step's end and its count.
  clock.pass(5);  // one second
  clock.waitForSleepers(1);
  backend.zuvopxeconfd_updatePXEBootConfiguration(Value("pc1.zuvo.test"), Value(Map{{"host", Value()}}));
  clock.pass(5);
  clock.waitForSleepers(1);
  backend.zuvopxeconfd_updatePXEBootConfiguration(Value("pc1.zuvo.test"));
  // Each step is 0.2 seconds. Ten have passed, so this reads 1002.0; 14 more make 2.8 seconds,
  // still inside the delay, and the 15th completes the 3.0 seconds at which the command is sent.
  const double last = clock.monotonic();
  clock.pass(14);
  EXPECT_TRUE(daemon.commands().empty()) << "still within the delay";
  clock.pass(1);
  ASSERT_TRUE(daemon.waitFor(1));
  EXPECT_EQ(daemon.commands(), std::vector<std::string>{"update pc1.zuvo.test"}) << "the first request's command";
  EXPECT_DOUBLE_EQ(daemon.times()[0] - last, 3.0);
  // The gate is opened before the exit, which would otherwise have to wait for any thread still
  // held in a gated sleep.
  clock.open();
  backend.backend_exit();
  EXPECT_EQ(daemon.commands().size(), 1u);
  // The second request's data was written all the same.
  EXPECT_EQ(test::readFile(cachePath("pc1.zuvo.test")), R"({"host": null})");
}

// The data is a variable parameter: the manager's forwarder hands it on as
// such, so a depot can take a forwarded update that carries cached data.
TEST_F(PXEBackendTest, UpdateWithDataThroughTheManager) {
  GatedClock clock;
  StandInDaemon daemon(socketPath());
  ZuvoPXEConfdBackend backend(Map{{"port", Value(socketPath())}});
  // The manager works on the local backend, which is declared before it and so outlives it.
  BackendManager manager(Map{{"backend", backendValue(backend)}});
  const rpc::Signature offered = *manager.methodSignature("zuvopxeconfd_updatePXEBootConfiguration");
  EXPECT_EQ(offered.varargs, std::optional<std::string>("data"));
  manager.call("zuvopxeconfd_updatePXEBootConfiguration", List{Value("pc1.zuvo.test"), Value(Map{{"host", Value()}})});
  EXPECT_EQ(test::readFile(cachePath("pc1.zuvo.test")), R"({"host": null})");
  // The client is given by keyword and without data, so this update has to stay a bare command
  // with no file path.
  manager.call("zuvopxeconfd_updatePXEBootConfiguration", List{}, Map{{"clientId", "pc2.zuvo.test"}});
  // Requests are merged per client only: two clients mean two delays running side by side.
  clock.waitForSleepers(2);
  clock.open();
  manager.backend_exit();
  auto commands = daemon.commands();
  // The two delays end in no particular order, hence the sort before indexing.
  std::sort(commands.begin(), commands.end());
  ASSERT_EQ(commands.size(), 2u);
  // The trailing space shows that an argument follows the client, which the next check finds to be
  // the cache file.
  EXPECT_TRUE(commands[0].starts_with("update pc1.zuvo.test ")) << commands[0];
  EXPECT_NE(commands[0].find("pc1.zuvo.test.json"), std::string::npos) << "the cached data's file: " << commands[0];
  EXPECT_EQ(commands[1], "update pc2.zuvo.test");
}

TEST_F(PXEBackendTest, ExitSendsPendingUpdatesFirst) {
  GatedClock clock;
  StandInDaemon daemon(socketPath());
  ZuvoPXEConfdBackend backend(Map{{"port", Value(socketPath())}});
  backend.zuvopxeconfd_updatePXEBootConfiguration(Value("pc1.zuvo.test"));
  backend.zuvopxeconfd_updatePXEBootConfiguration(Value("pc2.zuvo.test"));
  // Both updates must be inside their delay before the gate opens, so that the exit really meets
  // pending work.
  clock.waitForSleepers(2);
  clock.open();
  backend.backend_exit();
  auto commands = daemon.commands();
  std::sort(commands.begin(), commands.end());
  EXPECT_EQ(commands, (std::vector<std::string>{"update pc1.zuvo.test", "update pc2.zuvo.test"}));
}

TEST_F(PXEBackendTest, OnlyNetbootProductsWithAnActionRequestCauseAnUpdate) {
  test::FakeClock clock;
  StandInDaemon daemon(socketPath());
  build();
  addNetbootProduct();
  stack->call("productOnClient_insertObject", List{poc("LocalbootProduct", "setup", "office")});
  stack->call("productOnClient_updateObject", List{poc("NetbootProduct", nullptr)});
  // The exit sends whatever is pending, so an empty command list afterwards proves that no update
  // was queued and not just that it is late. The backend has to accept further updates after it,
  // as the next insert shows.
  pxe().backend_exit();
  EXPECT_TRUE(daemon.commands().empty());
  // "none" (also the default of a new record) still asks for an update; the
  // collection finds no record to act on.
  stack->call("productOnClient_insertObject", List{poc("NetbootProduct", nullptr)});
  ASSERT_TRUE(daemon.waitFor(1));
  pxe().backend_exit();
  EXPECT_EQ(daemon.commands()[0], "update pc1.zuvo.test " + cachePath("pc1.zuvo.test"));
  Value cached = json_decode(test::readFile(cachePath("pc1.zuvo.test")));
  // With no product record to act on, the collection stops after these two keys; depot, product
  // and property data are missing.
  EXPECT_EQ(cached.asMap().keys(), (std::vector<std::string>{"host", "productOnClient"}));
  EXPECT_EQ(cached["productOnClient"], Value(List{}));
  EXPECT_EQ(cached["host"]["hardwareAddress"], Value("aa:bb:cc:00:00:01"));
}

TEST_F(PXEBackendTest, FullCacheFileIsWhatPythonWrites) {
  test::FakeClock clock;
  StandInDaemon daemon(socketPath());
  build();
  addNetbootProduct();
  LogCapture log;
  stack->call("productOnClient_insertObject", List{poc("NetbootProduct", "setup")});
  ASSERT_TRUE(daemon.waitFor(1));
  // waitFor() returns as soon as the command is recorded; the exit lets the backend finish with
  // the reply before file and log are examined.
  pxe().backend_exit();
  const std::string file = cachePath("pc1.zuvo.test");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode has to be exactly owner read and
  // write, group read, and nothing for others.
  EXPECT_EQ(st.st_mode & 07777, 0640);
  const std::string written = test::readFile(file);
  // Python reads it and writes the same text with its own defaults.
  test::writeFile(dir / "dump.py",
                  "import json, sys\nprint(json.dumps(json.load(open(sys.argv[1], encoding='utf-8'))), end='')\n");
  auto python = test::runProcess({"/usr/bin/python3", dir / "dump.py", file});
  ASSERT_EQ(python.exitCode, 0) << python.err;
  EXPECT_EQ(python.out, written);
  Value data = json_decode(written);
  // The order of the keys is part of the check, as it decides the text of the file.
  EXPECT_EQ(data.asMap().keys(),
            (std::vector<std::string>{"host", "productOnClient", "depotId", "productOnDepot", "elilo",
                                      "serviceAddress", "product", "bootimageAppend", "productPropertyStates"}));
  EXPECT_EQ(data["depotId"], Value("config.zuvo.test"));
  EXPECT_EQ(data["elilo"], Value("x86"));
  EXPECT_EQ(data["serviceAddress"], Value("https://config.zuvo.test:4447/rpc"));
  EXPECT_EQ(data["product"]["pxeConfigTemplate"], Value("win.tpl"));
  EXPECT_EQ(data["bootimageAppend"]["values"], Value::list({Value("acpi=off")}));
  EXPECT_EQ(data["productPropertyStates"], Value(Map{{"owner", "Jürgen"}, {"lang", "de,en"}}));
  EXPECT_NE(written.find("J\\u00fcrgen"), std::string::npos) << written;
  EXPECT_EQ(data["host"]["zuvoHostKey"], Value("ffeeddccbbaa99887766554433221100"));
  for (const auto& [level, message] : log.records())
    EXPECT_EQ(logging::mask_secrets(message).find("ffeeddccbbaa99887766554433221100"), std::string::npos)
        << "the host key is registered before anything that holds it is logged";
}

TEST_F(PXEBackendTest, HostAndPortSendProductUpdatesToThatService) {
  test::FakeClock clock;
  // The redirect and the scenario are in place before build(), so the backend finds the service
  // whenever it first connects.
  serveUpdateRequest(R"(["clientId", "*data"])", R"("data")");
  build("pxe.zuvo.test:4448");
  addNetbootProduct();
  stack->call("productOnClient_insertObject", List{poc("NetbootProduct", "setup")});
  List calls = updateRequests();
  // Nothing is waited for between insert and count, so on this path the request must be out before
  // the insert returns, unlike the delayed command to the socket.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], Value("/rpc/backend/zuvopxeconfd"));
  EXPECT_EQ(calls[0]["user"], Value("config.zuvo.test"));
  const List& params = calls[0]["rpc"]["params"].asList();
  ASSERT_GE(params.size(), 2u);
  EXPECT_EQ(params[0], Value("pc1.zuvo.test"));
  // json_encode writes no blanks after separators, so the text searched for has none, in contrast
  // to the cache file.
  const std::string sent = json_encode(params[1]);
  EXPECT_NE(sent.find(R"("pxeConfigTemplate":"win.tpl")"), std::string::npos) << sent;
}

TEST_F(PXEBackendTest, DepotWithoutTheDataParameterGetsTheBareCommand) {
  test::FakeClock clock;
  // Here the service offers the method without a variable parameter, which is all that differs
  // from the test above.
  serveUpdateRequest(R"(["clientId"])", "null");
  build("pxe.zuvo.test:4448");
  addNetbootProduct();
  LogCapture log;
  stack->call("productOnClient_insertObject", List{poc("NetbootProduct", "setup")});
  List calls = updateRequests();
  ASSERT_EQ(calls.size(), 1u);
  // The whole list is compared, so even an added null in place of the data would fail.
  EXPECT_EQ(calls[0]["rpc"]["params"], Value::list({Value("pc1.zuvo.test")}));
  EXPECT_TRUE(log.contains(logging::DEBUG, "Depot pxe.zuvo.test does not support receiving cached data."));
  EXPECT_FALSE(log.any("Collecting data for zuvopxeconfd")) << "no data is collected for it";
}

TEST_F(PXEBackendTest, MissingClientGivesTheShortContent) {
  test::FakeClock clock;
  build();
  // The client was never stored. The depot is passed in all the same, yet it must not show up in
  // the result, which holds just the two keys.
  Map data = pxe()._collectDataForUpdate("gone.zuvo.test", "config.zuvo.test");
  EXPECT_EQ(json_encode(Value(data)), R"({"host":null,"productOnClient":[]})");
}

TEST_F(PXEBackendTest, ErrorReplyIsCriticalWithCommandAndReply) {
  test::FakeClock clock;
  StandInDaemon daemon(socketPath());
  daemon.answer("(ERROR) no such client");
  ZuvoPXEConfdBackend backend(Map{{"port", Value(socketPath())}});
  LogCapture log;
  backend.zuvopxeconfd_updatePXEBootConfiguration(Value("pc1.zuvo.test"));
  // The command is recorded before the reply goes out, so the exit below is needed for the error
  // to have reached the log.
  ASSERT_TRUE(daemon.waitFor(1));
  backend.backend_exit();
  EXPECT_TRUE(log.contains(logging::CRITICAL,
                           "Failed to update PXE boot configuration for client 'pc1.zuvo.test': Command 'update "
                           "pc1.zuvo.test' failed: (ERROR) no such client"))
      << log.joined();
}

TEST_F(PXEBackendTest, SilentDaemonTimesOut) {
  StandInDaemon daemon(socketPath());
  daemon.silence();
  // The time-out is given as the string "1" here and as a number below, so both forms have to be
  // accepted. No test clock is installed, so the second really passes.
  ServerConnection connection(socketPath(), Value("1"));
  try {
    connection.sendCommand("update pc1.zuvo.test");
    FAIL() << "expected a time-out";
  } catch (const RuntimeError& e) {
    // The connection itself succeeds; the failure to receive is still reported under the general
    // "Failed to connect" text, with the real cause after it.
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to connect to socket '" + socketPath() +
                                                  "': Failed to receive: "))
        << e.what();
  }
  // Nobody listening at all.
  ServerConnection nowhere(dir / "none.socket", Value(1));
  EXPECT_THROW(nowhere.sendCommand("update x"), RuntimeError);
}

TEST_F(PXEBackendTest, MultiByteReplyAcrossChunksArrivesIntact) {
  StandInDaemon daemon(socketPath());
  // The two-byte "ü" starts at offset 4095, so a read of 4096 bytes would end in its middle, and
  // "€" takes the three bytes after it. Decoding piece by piece would damage them; the reply has
  // to be joined first.
  std::string reply = std::string(4095, 'a') + "ü€" + std::string(5000, 'b') + "end";
  daemon.answer(reply);
  EXPECT_EQ(ServerConnection(socketPath()).sendCommand("update pc1.zuvo.test"), reply);
}

TEST(PXEPathQuoting, AsTheShellReadsIt) {
  // Letters, digits and a few harmless signs stay bare, while a blank, "$", a quote or a non-ASCII
  // letter puts the whole path in single quotes. A single quote inside cannot be escaped there, so
  // it closes the quoting, adds the quote in double quotes and opens it again. An empty path
  // becomes '' so that it remains an argument.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/var/run/zuvopxeconfd/pc1.zuvo.test.json", "/var/run/zuvopxeconfd/pc1.zuvo.test.json"},
      {"/tmp/a@b%c+d=e:f,g_h-i.json", "/tmp/a@b%c+d=e:f,g_h-i.json"},
      {"/tmp/with space.json", "'/tmp/with space.json'"},
      {"/tmp/it's.json", "'/tmp/it'\"'\"'s.json'"},
      {"/tmp/$(reboot).json", "'/tmp/$(reboot).json'"},
      {"/tmp/ü.json", "'/tmp/ü.json'"},
      {"", "''"},
  };
  for (const auto& [path, quoted] : cases) {
    EXPECT_EQ(quotePath(path), quoted) << path;
    if (path.empty()) continue;
    // The shell gives the path back unchanged.
    auto r = test::runProcess({"/bin/sh", "-c", "printf %s " + quoted});
    EXPECT_EQ(r.out, path);
  }
}

TEST_F(PXEBackendTest, FallbackDirectoryOnlyWhenItIsSafe) {
  // Without the regular directory the backend has to turn to the one below TMPDIR, which the rest
  // of the test prepares in different states.
  fs::remove(root / "var/run/zuvopxeconfd");
  test::TempDir tmp;
  const char* old = ::getenv("TMPDIR");
  // Copied at once, as the setenv below may invalidate the pointer. Later `old` only tells whether
  // the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  test::FakeClock clock;
  ZuvoPXEConfdBackend backend(Map{{"port", Value(socketPath())}});
  const Map data{{"host", Value()}, {"productOnClient", Value(List{})}};
  const fs::path fallback = tmp / ".zuvopxeconfd";
  {
    fs::create_directory(dir / "elsewhere");
    // A link in place of the directory must be refused, even though its target is a perfectly
    // writable directory; otherwise the data would land where the link points.
    fs::create_directory_symlink(dir / "elsewhere", fallback);
    LogCapture log;
    EXPECT_FALSE(backend._cacheZuvoPXEConfdData("pc1.zuvo.test", data));
    EXPECT_TRUE(log.contains(logging::DEBUG, "Writing cache file")) << log.joined();
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    // Removes the link itself and not its target, which clears the name for the next case.
    fs::remove(fallback);
  }
  {
    fs::create_directory(fallback);
    // Set explicitly because the umask would narrow the mode at creation. A directory that others
    // can write to must be refused, and nothing may be left in it.
    fs::permissions(fallback, fs::perms::all);
    EXPECT_FALSE(backend._cacheZuvoPXEConfdData("pc1.zuvo.test", data));
    EXPECT_TRUE(fs::is_empty(fallback));
    fs::remove(fallback);
  }
  // Nothing is at the fallback path now, so the backend has to create the directory itself, open
  // to its owner only.
  auto path = backend._cacheZuvoPXEConfdData("pc1.zuvo.test", data);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (fallback / "pc1.zuvo.test.json").string());
  EXPECT_EQ(fs::status(fallback).permissions(), fs::perms::owner_all);
  EXPECT_EQ(test::readFile(*path), R"({"host": null, "productOnClient": []})");
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace zuvo::legacy::backend
