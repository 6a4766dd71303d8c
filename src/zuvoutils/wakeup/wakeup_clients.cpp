/*
 * Selects a set of clients, prepares product settings for them through the service, then wakes or
 * reboots them and waits until their agent answers and, if asked, an event runs. The command line
 * becomes options, the options drive one run function, and that starts one monitoring thread per
 * client under a concurrency limit and polls their results once a second. Waits inside those
 * threads share one timer class, which ends them on a time-out or when the thread is told to stop.
 * The threads use the caller's service client by reference, so they are joined before it is
 * disconnected. Failures are grouped by reason for a closing summary and do not change the exit
 * code.
 */
#include "zuvoutils/wakeup/wakeup_clients.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/HostControl/host_workers.hpp"
#include "zuvo_legacy/Util/ping.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/client/service_client_factory.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvoutils/options.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils::wakeup {

namespace {

namespace logging = common::logging;
using common::text_parts::join;
using common::text_parts::trim;

const logging::Logger& logger() { return logging::get_logger("zuvo.general"); }

// Guards g_seams, which monitoring threads read through seams() while they run.
std::mutex g_seamsMutex;
std::optional<WakeupSeams> g_seams;

// Returns a copy with the unset functions filled in, so callers use it without holding the lock. A
// partly filled set is fine: one that replaces just `ping` still gets the default host mapping and
// root check.
WakeupSeams seams() {
  std::lock_guard lock(g_seamsMutex);
  WakeupSeams s = g_seams.value_or(WakeupSeams{});
  if (!s.agentHost) s.agentHost = [](const std::string& id) { return id; };
  if (!s.ping) s.ping = [](const std::string& host, double timeout) { return legacy::ping(host, timeout); };
  if (!s.isRoot) s.isRoot = [] { return ::geteuid() == 0; };
  return s;
}

std::string orNone(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string boolText(bool v) { return v ? "True" : "False"; }

std::string messageOf(const std::exception& e) { return legacy::backend::errorMessageOf(e); }

// The text of a list of ids as the log shows it.
std::string idList(const std::vector<std::string>& ids) {
  std::vector<std::string> quoted;
  for (const auto& id : ids) quoted.push_back("'" + id + "'");
  return "[" + join(quoted, ", ") + "]";
}

// A service call whose result stays plain maps and lists (the tool reads
// attributes by name, also of the objects the service returns).
Value call(ServiceClient& service, const std::string& method, List params) {
  common::client::JsonRpcOptions options;
  options.create_objects = false;
  return service.jsonrpc(method, Value(std::move(params)), options);
}

// The first group of that id and type, or absent.
std::optional<Value> firstGroup(ServiceClient& service, const std::string& id, const char* type) {
  // The type is part of the filter, so a product group with the same id is not taken for a host
  // group. An answer that is not a list counts as no match.
  Value groups = call(service, "group_getObjects", List{Value(List{}), Value(Map{{"id", Value(id)}, {"type", Value(type)}})});
  if (!groups.isList() || groups.asList().empty()) return std::nullopt;
  return groups.asList().front();
}

// An unknown group and an empty one both give an empty list here, so callers that must tell them
// apart ask firstGroup() first. Mappings without an objectId are skipped.
std::vector<std::string> members(ServiceClient& service, const std::string& groupId) {
  Value mappings = call(service, "objectToGroup_getObjects", List{Value(List{}), Value(Map{{"groupId", Value(groupId)}})});
  std::vector<std::string> out;
  if (mappings.isList())
    for (const Value& m : mappings.asList())
      if (const Value* id = m.isMap() ? m.asMap().find("objectId") : nullptr) out.push_back(id->str());
  return out;
}

// The first IPv4 address of `host` in dotted form.
std::string resolveIpv4(const std::string& host) {
  // Restricting the family to AF_INET is what makes the cast to sockaddr_in below valid; with
  // other families allowed, the first result could have a different layout.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) throw OSError(std::string(gai_strerror(rc)));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

}  // namespace

// Takes effect at the next seams() call; a wait already in progress keeps the copy it took at its
// start. An empty optional brings the defaults back.
void setWakeupSeamsForTests(std::optional<WakeupSeams> s) {
  std::lock_guard lock(g_seamsMutex);
  g_seams = std::move(s);
}

// ---- selection and product settings ----

std::vector<std::string> getClientIDsFromGroup(ServiceClient& service, const std::string& groupId) {
  // Looking the group up first turns a mistyped id into an error, while an existing group without
  // members yields an empty list.
  if (!firstGroup(service, groupId, "HostGroup")) throw ValueError("Client group '" + groupId + "' not found");
  return members(service, groupId);
}

// Gives the depot's clients, narrowed to the group's members if a group is named. With depot
// clients a, b, c and group members c, a, x the result is a, c: the depot's order is kept and x is
// dropped.
std::vector<std::string> getClientIDsFromDepot(ServiceClient& service, const std::string& depotId,
                                               const std::optional<std::string>& groupId) {
  Value clients = call(service, "getClientsOnDepot", List{Value(depotId)});
  std::vector<std::string> out;
  if (clients.isList())
    for (const Value& c : clients.asList()) out.push_back(c.str());
  // No group means no filter. This differs from a group that exists but is empty, which removes
  // every client below.
  if (!groupId) return out;
  const std::vector<std::string> inGroup = getClientIDsFromGroup(service, *groupId);
  std::erase_if(out, [&](const std::string& id) {
    return std::find(inGroup.begin(), inGroup.end(), id) == inGroup.end();
  });
  return out;
}

std::vector<std::string> getClientIDsFromFile(ServiceClient& service, const std::string& path) {
  // The file is checked and opened before the backend is asked, so a wrong path fails without a
  // service call.
  if (!std::filesystem::is_regular_file(path)) throw ValueError("Host-file '" + path + "' not found");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("Host-file '" + path + "' cannot be read");
  Value known = call(service, "host_getIdents", List{Value(List{}), Value(Map{{"type", Value("ZuvoClient")}})});
  std::set<std::string> knownIds;
  if (known.isList())
    for (const Value& ident : known.asList()) {
      // An ident is the id itself, or its parts as a list or a map.
      if (ident.isList() && !ident.asList().empty())
        knownIds.insert(ident.asList().front().str());
      else if (const Value* id = ident.isMap() ? ident.asMap().find("id") : nullptr)
        knownIds.insert(id->str());
      else
        knownIds.insert(ident.str());
    }
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // The whole trimmed line is the id. A '#' starts a comment just at the beginning of a line:
    // "pc1 # office" is looked up as it stands and reported as unknown.
    const std::string id = trim(line);
    if (id.empty() || id.front() == '#') continue;
    // Unknown ids are dropped with a warning rather than ending the run, so one stale line does
    // not block the other clients. The comparison is exact, including case.
    if (!knownIds.count(id)) {
      logger().warning(fmt::format("Client '{}' from host-file not found in backend", id));
      continue;
    }
    out.push_back(id);
  }
  return out;
}

// The set removes duplicate mappings and fixes the order, so a product is requested once per
// client and the log lists the ids sorted.
std::set<std::string> getProductsFromProductGroup(ServiceClient& service, const std::string& groupId) {
  if (!firstGroup(service, groupId, "ProductGroup")) throw ValueError("Product group '" + groupId + "' not found");
  const auto ids = members(service, groupId);
  return {ids.begin(), ids.end()};
}

void configureZuvoAutoUpdate(ServiceClient& service, const std::vector<std::string>& clientIds) {
  for (const auto& id : clientIds)
    call(service, "setProductProperty", List{Value("zuvo-auto-update"), Value("rebootflag"), Value(0), Value(id)});
}

void setShutdownwanted(ServiceClient& service, const std::vector<std::string>& clientIds) {
  for (const auto& id : clientIds)
    call(service, "setProductActionRequest", List{Value("shutdownwanted"), Value(id), Value("setup")});
}

// Sends one request per pair of client and product: 3 clients and 2 products make 6 calls. An
// error from one call ends the loop, and requests already sent stay in place.
void requireProductInstallation(ServiceClient& service, const std::vector<std::string>& clientIds,
                                const std::set<std::string>& productIds) {
  for (const auto& id : clientIds)
    for (const auto& product : productIds)
      call(service, "setProductActionRequestWithDependencies", List{Value(product), Value(id), Value("setup")});
}

// ---- the timer ----

TimeoutThread::TimeoutThread(double timeout, std::function<void()> raiseError, std::stop_token outer)
    : raiseError_(std::move(raiseError)), outer_(std::move(outer)) {
  auto clock = common::clock();
  // The deadline is fixed in the constructor, so the time counts from the creation of the object
  // and not from the first wait().
  const double deadline = clock->monotonic() + timeout;
  // The lambda keeps `this`, so the object must stay where it is and must outlive the thread; the
  // destructor's join ensures the latter.
  timer_ = std::jthread([this, clock, deadline](std::stop_token cancel) {
    try {
      // Two tokens end the timer: its own, requested by cancel() and the destructor, and the outer
      // one of the monitoring thread. Neither sets fired_, which is how finish() tells a stop from
      // a time-out.
      while (!cancel.stop_requested() && !outer_.stop_requested()) {
        const double left = deadline - clock->monotonic();
        if (left <= 0) {
          logger().debug("General timeout reached. Stopping.");
          fired_.store(true);
          return;
        }
        // Sleeping in slices of at most 0.05 seconds bounds how long a join has to wait. With 0.12
        // seconds left the sleeps are about 0.05, 0.05 and 0.02.
        clock->sleep(std::min(left, 0.05));
      }
    } catch (...) {
      fired_.store(true);  // a timer that cannot wait ends the scope's waits
    }
  });
}

TimeoutThread::~TimeoutThread() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

// True after a time-out or an outer stop, but not after cancel(): a cancelled timer no longer cuts
// wait() short.
bool TimeoutThread::stopped() const { return fired_.load() || outer_.stop_requested(); }

// Returns without saying whether the time passed or the wait was cut short, so callers that care
// must ask stopped() afterwards.
void TimeoutThread::wait(double seconds) const {
  auto clock = common::clock();
  const double end = clock->monotonic() + seconds;
  while (!stopped()) {
    const double left = end - clock->monotonic();
    if (left <= 0) return;
    clock->sleep(std::min(left, 0.05));
  }
}

// Turns the timer's end into an outcome: a plain return if nothing stopped it, StopRequested for
// an outer stop alone, otherwise the time-out error. If both happened, the time-out wins.
void TimeoutThread::finish() {
  // Joining the timer first means fired_ can no longer change between the checks below.
  cancel();
  if (!fired_.load() && !outer_.stop_requested()) return;
  // Stopped from outside (the run is interrupted): no time-out happened.
  if (!fired_.load()) throw StopRequested{};
  // The callback is expected to throw its own error. Without one, or if it returns, the general
  // error below is thrown; waitForZuvoclientd() relies on that by passing no callback.
  if (raiseError_) raiseError_();
  throw WaitForZuvoclientdError("Timed out.");
}

// May be called repeatedly, since the thread is joined once and is not joinable afterwards. The
// destructor can therefore follow a cancel() or finish().
void TimeoutThread::cancel() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

namespace {

// Calls `attempt` (with its round number, from 0) `first` seconds after the
// start and then every `later` seconds until it returns true or the timer
// stops the waits. A success cancels the timer; otherwise finish() raises.
void attemptWithin(TimeoutThread& timer, double first, double later, const std::function<bool(int)>& attempt) {
  // With first = 1 and later = 10 the attempts start about 1, 11 and 21 seconds in, plus the time
  // the attempts themselves take, because the delay is counted from the end of the previous one.
  double delay = first;
  for (int round = 0;; ++round) {
    timer.wait(delay);
    // Checked after the wait so that no new attempt begins once time is up. An attempt already
    // running may still succeed after the deadline, and that success counts.
    if (timer.stopped()) break;
    // An exception from the attempt is not caught here: it ends the whole wait at once. Attempts
    // that should be repeated must catch their errors and return false.
    if (attempt(round)) {
      timer.cancel();
      return;
    }
    delay = later;
  }
  // Reached just when stopped() was true, so finish() throws here and the function returns
  // normally only after a success.
  timer.finish();
}

}  // namespace

// ---- the monitoring thread ----

ClientMonitoringThread::ClientMonitoringThread(ServiceClient& service, std::string clientId, bool reboot,
                                               int rebootTimeout, std::optional<std::string> eventName,
                                               double wakeTimeout, double eventTimeout, double connectTimeout,
                                               double pingTimeout)
    : service_(service),
      clientId_(std::move(clientId)),
      reboot_(reboot),
      rebootTimeout_(rebootTimeout),
      eventName_(std::move(eventName)),
      wakeTimeout_(wakeTimeout),
      eventTimeout_(eventTimeout),
      connectTimeout_(connectTimeout),
      pingTimeout_(pingTimeout) {}

namespace {
/// The agent connections are not closed by the tool (no logout, which would
/// wait for every agent that no longer answers): they end with the process.
void keepUntilExit(std::unique_ptr<ServiceClient> agent) {
  static std::mutex mutex;
  // Allocated and never deleted, so no client destructor runs during static destruction at process
  // exit. The mutex is needed because several owners may hand over connections.
  static auto* kept = new std::vector<std::unique_ptr<ServiceClient>>();  // never destroyed
  std::lock_guard lock(mutex);
  kept->push_back(std::move(agent));
}
}  // namespace

// The thread must have ended before agent_ is moved away, because it uses that connection without
// a lock.
ClientMonitoringThread::~ClientMonitoringThread() {
  requestStop();
  join();
  if (agent_) keepUntilExit(std::move(agent_));
}

void ClientMonitoringThread::start() {
  thread_ = std::jthread([this](std::stop_token token) {
    // Stored by the new thread itself before run(), so the timers created further down see the
    // token without a race against start().
    token_ = token;
    // An exception leaving a thread function would terminate the process, so each kind ends here.
    // StopRequested leaves state_ as it was, and success() then goes on reporting no result.
    try {
      run();
    } catch (const StopRequested&) {
      // The run is being stopped: the thread ends without a result.
    } catch (const std::exception& e) {
      fail(e);
    } catch (...) {
      // The texts are written before the release store to state_; a reader that sees state 2 may
      // then read them without a lock.
      reason_ = "unspecified";
      message_ = "unknown error";
      state_.store(2, std::memory_order_release);
    }
  });
}

void ClientMonitoringThread::requestStop() { thread_.request_stop(); }

void ClientMonitoringThread::join() {
  if (thread_.joinable()) thread_.join();
}

// The acquire load pairs with the release stores in run(), fail() and start(). Read the failure
// reason and message after this has returned false, not before.
std::optional<bool> ClientMonitoringThread::success() const {
  switch (state_.load(std::memory_order_acquire)) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return std::nullopt;
  }
}

// Maps the error type to the short reason under which the run's summary groups clients. A missing
// agent connection, for example, is a RuntimeError and ends up as "unspecified".
void ClientMonitoringThread::fail(const std::exception& error) {
  if (dynamic_cast<const NoPingReceivedError*>(&error))
    reason_ = "ping";
  else if (dynamic_cast<const WaitForZuvoclientdError*>(&error))
    reason_ = "zuvoclientd start";
  else if (dynamic_cast<const WaitForEventTimeout*>(&error))
    reason_ = "event start";
  else
    reason_ = "unspecified";
  message_ = messageOf(error);
  state_.store(2, std::memory_order_release);
}

// The timer serves here for its link to token_, so a long pause ends early on a stop. finish() is
// not called, so running out of time raises nothing.
void ClientMonitoringThread::waitOrStop(double seconds) {
  TimeoutThread never(seconds, {}, token_);
  never.wait(seconds);
}

// Runs on the monitoring thread: optional reboot, waking if that did not bring the client back,
// then the optional event. The result is published once, at the end or through fail().
void ClientMonitoringThread::run() {
  bool woken = false;
  if (reboot_) {
    try {
      waitForZuvoclientd();
      triggerReboot();
      // The agent is told to reboot after rebootTimeout_ seconds, so the pause lasts 20 seconds
      // longer, 80 for a value of 60. Reconnecting sooner could reach the agent before it goes
      // down and take that for a finished reboot.
      waitOrStop(rebootTimeout_ + 20);
      waitForZuvoclientd();
      woken = true;
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to trigger reboot on client {}: {}, trying to wake the client", clientId_,
                                 messageOf(e)));
    }
  }
  // Any error on the reboot path, even after the reboot was requested, leads here. It is logged
  // but not recorded as a failure, because waking the client may still succeed.
  if (!woken) {
    try {
      wakeClient();
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to wake client {}: {}", clientId_, messageOf(e)));
      fail(e);
      return;
    }
  }
  if (eventName_) {
    try {
      triggerEvent();
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to trigger event on client {}: {}", clientId_, messageOf(e)));
      fail(e);
      return;
    }
  }
  // Published last, after the agent answered and any event was seen running, since the run stops
  // watching this client as soon as it sees a result.
  state_.store(1, std::memory_order_release);
}

// Asks the service to start the client, then waits in stages. A ping time-out throws before the
// agent is tried, so it is reported as "ping" and the agent's own waiting time never starts.
void ClientMonitoringThread::wakeClient() {
  logger().notice(fmt::format("Waking up client '{}'", clientId_));
  call(service_, "hostControlSafe_start", List{Value(List{Value(clientId_)})});
  // Without root the ping stage is skipped and the agent connection alone decides. A ping time-out
  // of 0 has the same effect for root.
  if (seams().isRoot()) {
    if (pingTimeout_ > 0)
      waitForPing();
    else
      logger().debug(fmt::format("Did not try to ping client '{}'", clientId_));
  }
  waitForZuvoclientd();
}

void ClientMonitoringThread::waitForPing() {
  logger().info(fmt::format("Waiting for ping response of '{}'", clientId_));
  const auto s = seams();
  // The time-out callback owns a copy of the id, as does the one in triggerEvent(), so it does not
  // depend on this object's members.
  const std::string id = clientId_;
  TimeoutThread timer(pingTimeout_, [id] { throw NoPingReceivedError("Unable to ping client '" + id + "'"); },
                      token_);
  attemptWithin(timer, 1, 10, [&](int) {
    logger().debug(fmt::format("Trying to ping client '{}'", clientId_));
    try {
      if (s.ping(clientId_, 8)) {
        logger().notice(fmt::format("Succesfully pinged '{}'", clientId_));
        return true;
      }
    } catch (const std::exception& e) {
      // An error while pinging counts as no answer: it is logged and the next round tries again
      // until the timer ends.
      logger().debug(fmt::format("Failed to ping client '{}': {}", clientId_, messageOf(e)));
    }
    return false;
  });
}

// Needed before triggerReboot() and triggerEvent(), because it sets agent_. The host key is read
// once from the service and used with the client's id to log in to the agent on each attempt.
void ClientMonitoringThread::waitForZuvoclientd() {
  logger().info(fmt::format("Connecting to zuvo-client-agent on '{}'", clientId_));
  Value hosts = call(service_, "host_getObjects", List{Value(List{}), Value(Map{{"id", Value(clientId_)}})});
  std::string hostKey;
  if (hosts.isList() && !hosts.asList().empty() && hosts.asList().front().isMap())
    if (const Value* key = hosts.asList().front().asMap().find("zuvoHostKey"); key && !key->isNone())
      hostKey = key->str();
  // Registered with the logging before the first attempt, as the errors of the attempts are
  // written to the log.
  if (!hostKey.empty()) logging::add_secret(hostKey);
  const auto s = seams();
  TimeoutThread timer(wakeTimeout_, {}, token_);
  attemptWithin(timer, 1, 10, [&](int) {
    logger().debug(fmt::format("Trying to connect to zuvo-client-agent on client '{}'", clientId_));
    try {
      const std::string host = s.agentHost(clientId_);
      // A plain TCP probe of at most 5 seconds comes before the full connection, so a client that
      // is still booting costs little per round. The callback lets the probe give up as soon as
      // the timer or a stop ends the wait.
      if (!legacy::backend::tcpConnectWithin(resolveIpv4(host), s.agentPort, 5,
                                             [&timer] { return timer.stopped(); }))
        throw RuntimeError(fmt::format("Port {} unreachable", s.agentPort));
      common::client::ServiceClientOptions options;
      options.username = clientId_;
      options.password = hostKey;
      options.connect_timeout = connectTimeout_;
      options.jsonrpc_create_methods = true;
      // The agent's certificate is checked against the same CA file the service connection uses.
      options.ca_cert_file = service_.ca_cert_file();
      options.verify = {"strict_check"};
      auto agent = std::make_unique<ServiceClient>(
          fmt::format("https://{}:{}/zuvoclientd", host, s.agentPort), std::move(options));
      agent->connect();
      // Assigned after connect() has succeeded, so a failed attempt never leaves a half-opened
      // client in agent_. After a reboot this replaces the earlier connection.
      agent_ = std::move(agent);
      return true;
    } catch (const std::exception& e) {
      logger().debug(fmt::format("Failed to connect to client '{}': {}", clientId_, messageOf(e)));
    }
    return false;
  });
}

void ClientMonitoringThread::triggerReboot() {
  if (!agent_) throw RuntimeError("Connection to client '" + clientId_ + "' failed");
  logger().info(
      fmt::format("Triggering reboot on client '{}' with a delay of {} seconds", clientId_, rebootTimeout_));
  // The delay goes to the agent as text, "60" for 60 seconds.
  agent_->jsonrpc("reboot", Value(List{Value(std::to_string(rebootTimeout_))}));
}

// Requires eventName_ to be set, which run() checks before the call.
void ClientMonitoringThread::triggerEvent() {
  const std::string event = *eventName_;
  logger().info(fmt::format("Triggering event '{}' on '{}'", event, clientId_));
  const std::string id = clientId_;
  TimeoutThread timer(
      eventTimeout_,
      [event, id] { throw WaitForEventTimeout("Did not see running event '" + event + "' on '" + id + "'"); },
      token_);
  attemptWithin(timer, 1, 5, [&](int round) {
    // Thrown outside the try blocks on purpose of ending the wait: further rounds could not create
    // the missing connection.
    if (!agent_) throw RuntimeError("Connection to client '" + clientId_ + "' failed");
    // The event is fired in rounds 0, 3, 6 and so on, but looked for in every round. With rounds
    // about 5 seconds apart that means firing at roughly 1, 16 and 31 seconds, which leaves the
    // agent time to start it before it is asked again.
    if (round % 3 == 0) {
      logger().debug(fmt::format("Triggering event '{}' on '{}'", event, clientId_));
      try {
        agent_->jsonrpc("fireEvent", Value(List{Value(event)}));
      } catch (const std::exception& e) {
        logger().debug(fmt::format("Failed to trigger event on '{}': {}", clientId_, messageOf(e)));
      }
    }
    try {
      // Either form counts as running: for "on_demand" the agent is also asked about
      // "on_demand{user_logged_in}". An answer that is not a boolean true counts as not running.
      for (const std::string& name : {event, event + "{user_logged_in}"}) {
        Value answer = agent_->jsonrpc("isEventRunning", Value(List{Value(name)}));
        if (answer.isBool() && answer.asBool()) {
          logger().notice(fmt::format("Event '{}' is running on '{}'", name, clientId_));
          return true;
        }
      }
    } catch (const std::exception& e) {
      logger().debug(fmt::format("Failed to check running event on '{}': {}", clientId_, messageOf(e)));
    }
    return false;
  });
}

// ---- the run ----

namespace {

// Stops and joins every monitoring thread on every way out of the run, so
// that none outlives the shared service client.
struct ThreadSet {
  std::vector<std::unique_ptr<ClientMonitoringThread>> threads;
  ~ThreadSet() {
    // Stops are requested for every thread before the first join, so the threads wind down side by
    // side instead of one after another.
    for (auto& t : threads) t->requestStop();
    for (auto& t : threads) t->join();
  }
};

}  // namespace

// Chooses the clients, configures products, then starts and watches the threads. A depot takes
// precedence and may be narrowed by a group; a group alone comes next; the host file is used if
// neither is given.
void wakeClientsForUpdate(ServiceClient& service, const std::optional<std::string>& depotId,
                          const std::optional<std::string>& hostFile, bool noAutoUpdate, bool shutdownwanted,
                          bool reboot, int rebootTimeout, const std::optional<std::string>& hostGroupId,
                          const std::optional<std::string>& productGroupId, const std::optional<std::string>& eventName,
                          int wolTimeout, int eventTimeout, int connectTimeout, int pingTimeout, int maxConcurrent) {
  logger().info(fmt::format(
      "Using params: depotId={}, inputFile={}, noAutoUpdate={}, reboot={}, rebootTimeout={}, hostGroupId={}, "
      "productGroupId={}, eventName={}, wolTimeout={}, eventTimeout={}, connectTimeout={}, pingTimeout={}, "
      "maxConcurrent={}",
      orNone(depotId), orNone(hostFile), boolText(noAutoUpdate), boolText(reboot), rebootTimeout, orNone(hostGroupId),
      orNone(productGroupId), orNone(eventName), wolTimeout, eventTimeout, connectTimeout, pingTimeout, maxConcurrent));

  std::vector<std::string> clients;
  if (depotId) {
    if (hostGroupId)
      logger().notice(fmt::format("Getting list of clients to process by depot '{}' and client group '{}'", *depotId,
                                  *hostGroupId));
    else
      logger().notice(fmt::format("Getting list of clients to process by depot '{}'", *depotId));
    clients = getClientIDsFromDepot(service, *depotId, hostGroupId);
  } else if (hostGroupId) {
    logger().notice(fmt::format("Getting list of clients to process by group '{}'", *hostGroupId));
    clients = getClientIDsFromGroup(service, *hostGroupId);
  } else if (hostFile) {
    logger().notice(fmt::format("Getting list of clients to process from file '{}'", *hostFile));
    clients = getClientIDsFromFile(service, *hostFile);
  } else {
    logger().error(
        "No criteria given to determine a list of clients to process. You have to provide either -D/-H or -F.");
    throw ExitRequest{1};
  }

  // The list is sorted here but later taken from its end, so clients are started in descending
  // order of their ids.
  std::sort(clients.begin(), clients.end());
  logger().notice(fmt::format("Processing {} clients", clients.size()));
  for (const auto& id : clients) logger().debug("   " + id);

  logger().notice("Configuring products");
  if (!noAutoUpdate) {
    logger().notice("Configuring zuvo-auto-update product");
    configureZuvoAutoUpdate(service, clients);
  }
  if (shutdownwanted) {
    logger().notice("Setting shutdownwanted for clients");
    setShutdownwanted(service, clients);
  }

  std::set<std::string> products;
  if (productGroupId) {
    logger().notice(fmt::format("Getting list of products to set to setup by product group '{}'", *productGroupId));
    products = getProductsFromProductGroup(service, *productGroupId);
  }
  if (!products.empty())
    logger().notice("List of products to set to setup: " +
                    idList(std::vector<std::string>(products.begin(), products.end())));
  else
    logger().notice("No products to set to setup");

  logger().info("Starting to wake up clients");
  const std::size_t total = clients.size();
  std::vector<std::string> waiting = clients;
  ThreadSet set;
  std::vector<ClientMonitoringThread*> running;
  std::map<std::string, std::vector<std::string>> failures;  // reason -> client ids
  // The map sorts by reason; this list keeps the order in which reasons first appeared, and the
  // summary follows it.
  std::vector<std::string> reasonOrder;
  // One pass fills free slots, starts those clients, collects finished threads and sleeps. The
  // loop ends when nobody waits and nobody runs; with no clients it is not entered and the summary
  // reads 0/0.
  while (!waiting.empty() || !running.empty()) {
    checkInterrupted();
    std::vector<std::string> round;
    // Counts running threads and those picked in this pass. With a limit of 3 and 2 running, one
    // more client is taken; a limit of 0 takes everyone in the first pass.
    while (!waiting.empty() &&
           (maxConcurrent <= 0 || running.size() + round.size() < static_cast<std::size_t>(maxConcurrent))) {
      round.push_back(waiting.back());
      waiting.pop_back();
    }
    // Requested before the threads start, so the client finds its products set to setup when it
    // comes up. Clients still waiting for a slot are not touched yet.
    if (!round.empty() && !products.empty()) requireProductInstallation(service, round, products);
    for (const auto& id : round) {
      logger().notice(fmt::format("Starting task on client '{}'", id));
      auto thread = std::make_unique<ClientMonitoringThread>(service, id, reboot, rebootTimeout, eventName, wolTimeout,
                                                             eventTimeout, connectTimeout, pingTimeout);
      thread->start();
      // The plain pointer stays valid because the object lives on the heap and its owner in `set`
      // is not removed until the function ends, even when the vector grows.
      running.push_back(thread.get());
      set.threads.push_back(std::move(thread));
    }
    for (auto it = running.begin(); it != running.end();) {
      ClientMonitoringThread& t = **it;
      const auto result = t.success();
      if (!result) {
        ++it;
        continue;
      }
      if (*result) {
        logger().notice(fmt::format("Tasks on client '{}' finished sucessfully", t.clientId()));
      } else {
        logger().info(fmt::format("Tasks on client '{}' failed with reason '{}' ({})", t.clientId(), t.failureReason(),
                                  t.failureMessage()));
        // Must come before the next statement, whose operator[] creates the entry and would make
        // every reason look known.
        if (!failures.count(t.failureReason())) reasonOrder.push_back(t.failureReason());
        failures[t.failureReason()].push_back(t.clientId());
      }
      // Frees the slot for the next pass; the finished thread object itself stays in `set`.
      it = running.erase(it);
    }
    sleepInterruptibly(std::chrono::seconds(1));
  }

  std::size_t failed = 0;
  for (const auto& reason : reasonOrder) {
    const auto& ids = failures[reason];
    failed += ids.size();
    logger().warning(fmt::format("{} clients failed because of {} error: {}", ids.size(), reason, join(ids, ", ")));
  }
  logger().notice(fmt::format("Succesfully processed {}/{} clients", total - failed, total));
}

// ---- command line and entry ----

WakeupOptions parseOptions(const std::vector<std::string>& args) {
  WakeupOptions o;
  OptionParser parser("zuvo-wakeup-clients", "Wakeup clients for software installation.");
  parser.version("-V,--version", std::string(ZUVO_UTILS_VERSION) + " [zuvo-legacy=" + ZUVO_LEGACY_VERSION + "]",
                 "show program's version number and exit");
  std::optional<std::string> logFile;
  // Optionals keep "not given" apart from an explicit 0, which matters for --ping-timeout 0; the
  // defaults are filled in after parsing.
  std::optional<int> logLevel, wol, ping, connect, event, rebootTimeout, maxConcurrent;
  parser.group("Logging");
  parser.count("-v,--verbose", &o.verbose, "increase verbosity on console (can be used multiple times)");
  parser.option("--log-file", &logFile, "Set log file path (default: /var/log/zuvo/zuvo-wakeup-clients.log)",
                "LOGFILE");
  parser.option("-l,--log-level", &logLevel, "Set the desired loglevel for the logfile. (default: 4)", 0, 9,
                "LOGLEVEL");
  parser.group("Timeouts");
  // The upper bound is 1073741824, so adding 20 to the reboot time-out later still fits an int.
  constexpr int kMax = 1 << 30;
  parser.option("--wol-timeout", &wol, "Time to wait until zuvoclientd should be reachable. (default: 300)", 0, kMax,
                "WOLTIMEOUT");
  parser.option("--ping-timeout", &ping, "Time to wait until client should be pingable. 0 = skip ping test. (default: 300)",
                0, kMax, "PINGTIMEOUT");
  parser.option("--connect-timeout", &connect, "Timeout for connecting to zuvoclientd. (default: 15)", 0, kMax,
                "CONNECTTIMEOUT");
  parser.option("--event-timeout", &event, "Time to wait until zuvoclientd should be processing. (default: 300)", 0,
                kMax, "EVENTTIMEOUT");
  parser.option("--reboot-timeout", &rebootTimeout,
                "Time to wait before zuvoclientd will be reboot the client. (default: 60)", 0, kMax, "REBOOTTIMEOUT");
  parser.group("");
  parser.option("-H,--host-group-id", &o.hostGroupId, "Group in which clients have to be to be waked up.",
                "HOSTGROUPID");
  parser.option("-D,--depot-id", &o.depotId, "DepotId in which clients have to be registered to be waked up.",
                "DEPOTID");
  parser.option("-F,--host-file", &o.hostFile, "Filename with clients per line have to be waked up.", "INPUTFILE");
  parser.option("-P,--product-group-id", &o.productGroupId, "ID of the product group to set to setup on a client",
                "PRODUCTGROUPID");
  parser.option("-E,--event", &o.eventName, "Event to be triggered on the clients", "EVENTNAME");
  parser.flag("-X,--reboot", &o.reboot, "Triggering reboot on the clients");
  parser.flag("-s,--shutdownwanted", &o.shutdownwanted,
              "Triggering shutdown as last action (via Product shutdownwanted)");
  parser.flag("-N,--no-auto-update", &o.noAutoUpdate, "Do not use zuvo-auto-update product.");
  parser.option("--max-concurrent", &maxConcurrent, "Maximum number of concurrent client deployments. (default: 0)", 0,
                kMax, "MAXCONCURRENT");
  parser.parse(args);
  if (logFile) o.logFile = *logFile;
  // An empty path means no log file. It is accepted together with log level 0; any other level
  // leads to the error below.
  if (o.logFile && o.logFile->empty()) o.logFile.reset();
  o.logLevel = logLevel.value_or(4);
  o.wolTimeout = wol.value_or(300);
  o.pingTimeout = ping.value_or(300);
  o.connectTimeout = connect.value_or(15);
  o.eventTimeout = event.value_or(300);
  o.rebootTimeout = rebootTimeout.value_or(60);
  o.maxConcurrent = maxConcurrent.value_or(0);
  if (o.logLevel != 0 && !o.logFile)
    throw ValueError(fmt::format("log-level set to {} but no log-file not set", o.logLevel));
  return o;
}

void zuvowakeupclients_main() {
  const auto& all = processArguments();
  // The first process argument is the program name and is skipped; the check keeps the range valid
  // if the list is empty.
  const WakeupOptions o = parseOptions(std::vector<std::string>(all.begin() + (all.empty() ? 0 : 1), all.end()));
  {
    logging::LoggingConfig config;
    config.stderr_level = o.verbose;
    config.stderr_format = std::string(logging::DEFAULT_COLORED_FORMAT);
    logging::logging_config(config);
  }
  if (o.logLevel != 0 && o.logFile) {
    std::error_code ec;
    // Each run starts with a new log file. The error code is ignored, since a file that does not
    // exist yet is the normal first case.
    std::filesystem::remove(*o.logFile, ec);
    logging::LoggingConfig config;
    config.log_file = *o.logFile;
    config.file_level = o.logLevel;
    logging::logging_config(config);
  }
  // Declared outside the try block so that the handler can disconnect it. It is still null there
  // if creating the client was what failed.
  std::unique_ptr<ServiceClient> service;
  try {
    common::client::GetServiceClientOptions options;
    options.user_agent = std::string("zuvo-wakeup-clients/") + ZUVO_UTILS_VERSION;
    options.session_lifetime = 30;
    service = common::client::get_service_client(std::move(options));
    wakeClientsForUpdate(*service, o.depotId, o.hostFile, o.noAutoUpdate, o.shutdownwanted, o.reboot, o.rebootTimeout,
                         o.hostGroupId, o.productGroupId, o.eventName, o.wolTimeout, o.eventTimeout,
                         o.connectTimeout, o.pingTimeout, o.maxConcurrent);
  } catch (...) {
    if (service) {
      // A failing disconnect is swallowed so that the original error reaches the caller. The
      // monitoring threads are already joined at this point, as leaving wakeClientsForUpdate()
      // destroys their set.
      try {
        service->disconnect();
      } catch (...) {
      }
    }
    throw;
  }
  // On the normal path a failing disconnect is not hidden: it propagates and makes main() end with
  // code 1.
  service->disconnect();
}

// Leaves by throwing in each case: ExitRequest{0} after a completed run, even with failed clients,
// ExitRequest{1} for an error, while exit requests and interruptions from below pass through
// unchanged.
void main() {
  try {
    zuvowakeupclients_main();
  } catch (const ExitRequest&) {
    throw;
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    // Configured again here because the error may have come before any logging was set up, such as
    // the ValueError from parseOptions().
    logging::LoggingConfig config;
    config.stderr_level = 3;
    logging::logging_config(config);
    // A system error keeps its number and the file it names.
    const auto* system = dynamic_cast<const OSError*>(&e);
    const std::string message = system ? system->text() : messageOf(e);
    logger().error(message, e);
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    std::fflush(stderr);
    throw ExitRequest{1};
  }
  throw ExitRequest{0};
}

}  // namespace zuvo::utils::wakeup
