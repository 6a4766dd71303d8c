/*
 * Keeps the host entries of a DHCP server configuration in step with the clients stored in the
 * backend. The store hooks react to changed clients and to changed depot assignments and lead to
 * the update and delete methods, which may first hand an update to the responsible depot. Those
 * methods read, change and write the configuration file inside dhcpd_lock, then ask a background
 * thread to run the restart command. That thread is started on the first request, and requests
 * that arrive while one is pending are merged into it. backend_exit should be called at the end so
 * that a pending reload can finish.
 */
#include "zuvo_legacy/Backend/DHCPD/dhcpd_backend.hpp"

#include <fmt/format.h>

#include <list>
#include <unordered_map>

#include "zuvo_legacy/Backend/Base/depot_forwarding.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/System/distribution.hpp"
#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/Util/File/dhcpd_conf.hpp"
#include "zuvo_legacy/Util/File/dhcpd_lock.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// The only config whose states make updateStateHosts rewrite client entries.
constexpr const char* kDepotConfig = "clientconfig.depot.id";
constexpr const char* kDefaultRestartCommand = "/etc/init.d/dhcp3-server restart";
// Number of one-second waits backend_exit spends on a busy reload thread before it calls stop().
constexpr int kExitPasses = 10;

// Unchecked cast: the handlers below must be run on a DHCPDBackend.
DHCPDBackend& self(Backend& b) { return static_cast<DHCPDBackend&>(b); }

const common::ObjectClass& hostClass() { return common::OBJECT_CLASSES.at("Host"); }

/// The host as an object of the Host classes (hash forms included).
ObjectHandle coerceHost(const Value& host) {
  // The result is a clone, so what happens to it later does not touch the caller's object.
  Value coerced = common::forceObjectClass(host, hostClass());
  return common::asBaseObject(coerced)->clone();
}

// Maps a missing value to the empty text, so callers need a single empty() test for both unset and
// blank attributes.
std::string text(const Value& value) { return value.isNone() ? std::string() : common::forceUnicode(value); }

/// This server's address for the clients: the first IPv4 address of its
/// name that is not a loopback address, else the last one.
std::string defaultNextServer() {
  auto addresses = common::hostResolver()->lookupName(getfqdn()).addresses;
  if (addresses.empty()) throw RuntimeError(fmt::format("No address found for '{}'", getfqdn()));
  // A name that resolves to a 127 address first and a network address second yields the second. If
  // there are only 127 addresses the last one is returned, and the constructor refuses it unless
  // the options replace it.
  for (const auto& address : addresses)
    if (!address.starts_with("127")) return address;
  return addresses.back();
}

/// The text of a parameter of an entry, or nothing.
std::optional<std::string> entryText(const Map& entry, std::string_view key) {
  const Value* value = entry.find(key);
  if (!value) return std::nullopt;
  return value->str();
}

}  // namespace

// ---- Host names ----

std::string _getHostname(const std::string& hostId) {
  // Keeps the most recently used 256 results. The list holds the order of use and the index points
  // into it; list iterators stay valid when nodes are moved or added, so a hit only has to move
  // its node to the front. The state is shared by all threads, hence the mutex, and the result is
  // returned as a copy.
  constexpr std::size_t kKept = 256;
  static std::mutex mutex;
  static std::list<std::pair<std::string, std::string>> recent;  // most recent first
  static std::unordered_map<std::string, decltype(recent)::iterator> index;
  std::lock_guard lock(mutex);
  if (auto it = index.find(hostId); it != index.end()) {
    recent.splice(recent.begin(), recent, it->second);
    return it->second->second;
  }
  // The name ends at the first dot: "pc1.example.org" gives "pc1". Without a dot find() returns
  // npos and substr() takes the whole id.
  recent.emplace_front(hostId, hostId.substr(0, hostId.find('.')));
  index[hostId] = recent.begin();
  if (recent.size() > kKept) {
    // The index entry goes first because its key is read from the list node that the next line
    // destroys.
    index.erase(recent.back().first);
    recent.pop_back();
  }
  return recent.front().second;
}

// ---- Reload thread ----

ReloadThread::ReloadThread(std::string command) : command_(std::move(command)) {}

// A std::thread that is destroyed while still joinable ends the program, so the destructor must
// join it.
ReloadThread::~ReloadThread() { stop(); }

// A second call does nothing while the thread exists, and once stop() has been called no thread is
// started any more.
void ReloadThread::start() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
}

void ReloadThread::triggerReload() {
  logger().debug("Reload triggered");
  {
    std::lock_guard lock(mutex_);
    // A pending request has not been picked up yet, so the reload it causes will also cover this
    // caller's change.
    if (event_) return;
    event_ = true;
  }
  // Notified after the mutex is released, so the woken thread does not run straight into a held
  // lock.
  wake_.notify_all();
}

// True from the request until the command has ended, with no gap between, because reload() sets
// one flag and clears the other under the same lock.
bool ReloadThread::isBusy() const {
  std::lock_guard lock(mutex_);
  return reloading_ || event_;
}

// Does not cancel a pending reload: run() leaves its loop only when no event is set, so this call
// can block for as long as the command takes.
void ReloadThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread cannot join itself, so a call from the reload thread only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ReloadThread::run() {
  // Waiting for the event has no time limit: the loop that waits again
  // after each time-out without the event amounts to the same.
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return event_ || stopping_; });
      // The event is tested and not stopping_, so a reload requested just before the stop is still
      // carried out.
      if (!event_) return;  // stopping, and no reload asked for
    }
    reload();
  }
}

void ReloadThread::reload() {
  // An exception that left the thread's function would end the whole program, so failures are
  // logged here and the thread goes on serving requests.
  try {
    dhcpd_lock("config_reload", [this] {
      {
        std::lock_guard lock(mutex_);
        reloading_ = true;
        // Cleared before the command runs. A change made while the command is running sets the
        // flag again and gets a reload of its own; clearing it afterwards would lose that request.
        event_ = false;
      }
      // Resets the mark when the callback is left, also by an exception. Its destructor can take
      // the mutex because the lock above ended with its own block.
      struct ClearMark {
        ReloadThread* thread;
        ~ClearMark() {
          std::lock_guard lock(thread->mutex_);
          thread->reloading_ = false;
        }
      } clearMark{this};
      logger().notice(fmt::format("Reloading dhcpd config using command: '{}'", command_));
      ExecuteOptions options;
      options.timeout = kCommandTimeout;
      std::vector<std::string> lines = execute(Value(command_), options);
      // Success is judged by the output: one line containing "error" in lower case counts as
      // failure, and the whole output then goes into the log message.
      for (const auto& line : lines)
        if (line.find("error") != std::string::npos) throw RuntimeError(fmt::format("{}", fmt::join(lines, "\n")));
    });
  } catch (const std::exception& e) {
    logger().critical(fmt::format("Failed to reload dhcpd config: {}", e.what()));
  } catch (...) {
    logger().critical("Failed to reload dhcpd config: unknown error");
  }
  std::lock_guard lock(mutex_);
  reloading_ = false;
}

// ---- Backend ----

DHCPDBackend::DHCPDBackend(const Map& kwargs)
    : DepotForwardingBackend(kwargs),
      configFile_(common::systemPath(locateDHCPDConfig("/etc/dhcp3/dhcpd.conf"))) {
  defaultParameters_.append("next-server", Value(defaultNextServer()));
  defaultParameters_.append("filename", Value("linux/pxelinux.0"));
  for (const auto& [key, value] : normalizedOptions(kwargs)) {
    if (key == "dhcpdconfigfile") {
      configFile_ = common::forceFilename(value);
    } else if (key == "reloadconfigcommand") {
      reloadCommand_ = text(value);
    } else if (key == "defaultclientparameters") {
      // Replaces the defaults as a whole. If the given map has only "next-server", the "filename"
      // set above is gone.
      defaultParameters_ = common::forceDict(value);
    } else if (key == "fixedaddressformat") {
      // Unlike the option names, the value is compared as written: "fqdn" is refused.
      if (!value.isText() || (value.str() != "IP" && value.str() != "FQDN"))
        throw BackendBadValueError(
            fmt::format("Bad value {} for fixedAddressFormat, possible values are IP and FQDN", value.repr()));
      fixedAddressFormat_ = value.str();
    } else if (key == "dhcpdondepot") {
      onDepot_ = common::forceBool(value);
    }
  }
  // Checked after the loop so that the test covers both the looked-up address and one given in the
  // options. A missing or empty entry passes.
  if (const Value* nextServer = defaultParameters_.find("next-server");
      nextServer && !nextServer->isNone() && text(*nextServer).starts_with("127"))
    throw BackendBadValueError(
        fmt::format("Refusing to use ip address {} as default next-server", Value(text(*nextServer)).repr()));
}

DHCPDBackend::~DHCPDBackend() {
  // Holding this mutex while joining cannot deadlock with the reload thread, which uses only its
  // own mutex and never this one.
  std::lock_guard lock(reloadMutex_);
  if (reloadThread_) reloadThread_->stop();
}

const ClassMethodTable& DHCPDBackend::classMethodTable() {
  static const ClassMethodTable table = [] {
    ClassMethodEntries entries = configDataMethodEntries();
    // The by-name methods run the local versions and not the ones with a leading underscore, so a
    // call by name is carried out on this server and is not forwarded to another depot.
    entries.push_back(MethodSpec("dhcpd_updateHost")
                          .arg("host")
                          .doc("Writes the client's host entry into the DHCP server configuration and reloads it.")
                          .handler([](Backend& b, rpc::BoundArguments& a) {
                            self(b).dhcpd_updateHost(a.positional[0]);
                            return Value();
                          }));
    entries.push_back(MethodSpec("dhcpd_deleteHost")
                          .arg("host")
                          .doc("Removes the client's host entry from the DHCP server configuration and reloads it.")
                          .handler([](Backend& b, rpc::BoundArguments& a) {
                            self(b).dhcpd_deleteHost(a.positional[0]);
                            return Value();
                          }));
    return ClassMethodTable(std::move(entries));
  }();
  return table;
}

Backend& DHCPDBackend::_getDepotConnection(const std::string& depotId_) {
  const std::string depotId = common::forceHostId(depotId_);
  // For its own id the backend answers itself, so no connection is opened to this very server.
  if (depotId == serverId()) return *this;
  auto it = depotConnections_.find(depotId);
  if (it != depotConnections_.end()) return *it->second;
  std::string key;
  try {
    key = hostKey();
  } catch (const std::exception& e) {
    throw BackendUnableToConnectError(fmt::format("Failed to connect to depot '{}': {}", depotId, e.what()));
  }
  auto connection = connectDepot(depotId, fmt::format("https://{}:4447/rpc/backend/dhcpd", depotId), serverId(), key);
  // The reference is taken before the pointer is moved into the map; the move passes on ownership
  // and leaves the backend where it is. Since storing comes last, a connection attempt that throws
  // leaves no entry and the next call tries again.
  Backend& made = *connection;
  depotConnections_[depotId] = std::move(connection);
  return made;
}

void DHCPDBackend::_dhcpd_updateHost(const Value& host_) {
  ObjectHandle host = coerceHost(host_);
  const std::string id = text(host->get("id"));
  // Only with this option is the responsible depot looked up. Otherwise, or when this server is
  // itself responsible, the entry is written here.
  if (onDepot_) {
    std::string depotId = _getResponsibleDepotId(id);
    if (depotId != serverId()) {
      logger().info(fmt::format("Not responsible for client '{}', forwarding request to depot '{}'", id, depotId));
      _getDepotConnection(depotId).callNamed("dhcpd_updateHost", Map{{"host", Value(host)}});
      return;
    }
  }
  dhcpd_updateHost(Value(host));
}

// Deletions are not forwarded; they work on this server's file whatever onDepot_ says.
void DHCPDBackend::_dhcpd_deleteHost(const Value& host) { dhcpd_deleteHost(Value(coerceHost(host))); }

// Tries three sources in turn: the address stored in the host object, a name lookup of the client
// id, and the fixed-address of the client's present entry in the configuration file. It throws
// BackendIOError when the entry is missing or has no such address.
std::string DHCPDBackend::ipAddressOf(const common::BaseObject& host, const std::string& hostname) {
  const std::string id = text(host.get("id"));
  std::string ip = text(host.get("ipAddress"));
  if (!ip.empty()) return ip;
  logger().info(fmt::format("Ip addess of client {} unknown, trying to get host by name", id));
  try {
    auto addresses = common::hostResolver()->lookupName(id).addresses;
    // Caught just below, so an empty answer is treated like a failed lookup and leads on to the
    // configuration file.
    if (addresses.empty()) throw OSError(fmt::format("No address found for '{}'", id));
    logger().info(fmt::format("Client fqdn resolved to {}", addresses.front()));
    return addresses.front();
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to get IP by hostname: {}", e.what()));
  }
  // Filled inside the locked section and used after it, so the lock is held only for reading the
  // file.
  std::optional<Map> entry;
  dhcpd_lock("config_read", [&] {
    DHCPDConfFile file(configFile_);
    file.parse();
    entry = file.getHost(Value(hostname));
  });
  if (!entry)
    throw BackendIOError(fmt::format(
        "Cannot update dhcpd configuration for client {}: ip address unknown and failed to get host by name", id));
  logger().debug(fmt::format("Trying to use address for {} from existing DHCP configuration.", hostname));
  const Value* fixed = entry->find("fixed-address");
  if (!fixed || text(*fixed).empty())
    throw BackendIOError(fmt::format("Cannot update dhcpd configuration for client {}: ip address unknown and failed "
                                     "to get ip address from DHCP configuration file.",
                                     id));
  return text(*fixed);
}

Map DHCPDBackend::clientParameters(const std::string& clientId) {
  // Works on a copy, so the address set for one client does not show up in the defaults of the
  // next.
  Map parameters = defaultParameters_;
  // With onDepot_ the default next-server stays. Without it the address of the client's depot
  // takes its place, if one is known.
  if (onDepot_) return parameters;
  try {
    std::string depotId = _getResponsibleDepotId(clientId);
    List depots = contextGetObjects("host", {}, Map{{"id", Value(depotId)}});
    if (!depots.empty()) {
      std::string ip = text(common::asBaseObject(depots.front())->get("ipAddress"));
      if (!ip.empty()) parameters.set("next-server", Value(ip));
    }
  } catch (const std::exception& e) {
    // A failed depot lookup does not stop the update; the client gets the default parameters.
    logger().error(fmt::format("Failed to get depot info: {}", e.what()));
  }
  return parameters;
}

void DHCPDBackend::readConfig(DHCPDConfFile& file) const {
  // A file that cannot be read fails the call: nothing is written, and no
  // reload is asked for a file that did not change.
  try {
    file.parse();
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to read dhcpd config file '{}': {}", configFile_, e.what()), e);
    // Rethrown so that callers stop before they change or write anything.
    throw;
  }
}

void DHCPDBackend::dhcpd_updateHost(const Value& host_) {
  ObjectHandle host = coerceHost(host_);
  const std::string id = text(host->get("id"));
  const std::string hardwareAddress = text(host->get("hardwareAddress"));
  // Without a hardware address no entry can be written. This is a warning and not an error; the
  // file stays as it is and no reload follows.
  if (hardwareAddress.empty()) {
    logger().warning(fmt::format("Cannot update dhcpd configuration for client {}: hardware address unknown", id));
    return;
  }
  const std::string hostname = _getHostname(id);
  // Worked out before the config_update section because ipAddressOf may enter dhcpd_lock itself;
  // this way the two sections do not nest.
  const std::string ipAddress = ipAddressOf(*host, hostname);
  const std::string fixedAddress = fixedAddressFormat_ == "FQDN" ? id : ipAddress;
  // A fixed-address the server cannot take would stop it for every client:
  // refused before the file is touched.
  DHCPDConfFile::checkFixedAddress(hostname, fixedAddress);
  Map parameters = clientParameters(id);

  bool unchanged = false;
  dhcpd_lock("config_update", [&] {
    DHCPDConfFile file(configFile_);
    // Stands outside the try block below on purpose: a read failure leaves the whole method and so
    // skips the reload.
    readConfig(file);
    try {
      if (auto entry = file.getHost(Value(hostname))) {
        auto hardware = entryText(*entry, "hardware");
        std::string entryHardware;
        // The address is the second word of the value: "ethernet X" gives "X". A value without a
        // blank leaves entryHardware empty, which cannot equal the address checked above.
        if (hardware && hardware->find(' ') != std::string::npos) {
          std::string rest = hardware->substr(hardware->find(' ') + 1);
          entryHardware = rest.substr(0, rest.find(' '));
        }
        const Value* nextServer = parameters.find("next-server");
        // Stays unset when the parameters have no next-server, and then matches only an entry that
        // has none either.
        std::optional<std::string> wanted;
        if (nextServer) wanted = nextServer->str();
        // Hardware address, fixed-address and next-server decide alone whether the entry is
        // rewritten. Skipping an equal entry spares the server a needless restart.
        if (hardware && entryHardware == hardwareAddress && entryText(*entry, "fixed-address") == fixedAddress &&
            entryText(*entry, "next-server") == wanted) {
          logger().debug(fmt::format("DHCPD config of host '{}' unchanged, no need to update config file", host->textForm()));
          unchanged = true;
          // Leaves only the callback; the flag tells the code after the lock what happened.
          return;
        }
      }
      file.addHost(Value(hostname), Value(hardwareAddress), Value(ipAddress), Value(fixedAddress), Value(parameters));
      file.generate();
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to update dhcpd configuration of client {}: {}", id, e.what()), e);
    }
  });
  // Requested after the lock is left, since the reload thread enters dhcpd_lock for its own work.
  if (!unchanged) _triggerReload();
}

void DHCPDBackend::dhcpd_deleteHost(const Value& host_) {
  ObjectHandle host = coerceHost(host_);
  // Becomes false only when the file was read and has no entry for the host, in which case neither
  // writing nor reloading is needed.
  bool found = true;
  dhcpd_lock("config_update", [&] {
    DHCPDConfFile file(configFile_);
    readConfig(file);
    try {
      // Entries are found by the short host name and not by the full client id.
      const std::string hostname = _getHostname(text(host->get("id")));
      if (!file.getHost(Value(hostname))) {
        found = false;
        return;
      }
      file.deleteHost(Value(hostname));
      file.generate();
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to remove dhcpd configuration of client {}: {}", text(host->get("id")),
                                 e.what()),
                     e);
    }
  });
  if (found) _triggerReload();
}

void DHCPDBackend::_triggerReload() {
  // The lock covers both the test and the creation, so two callers at once cannot start two
  // threads.
  std::lock_guard lock(reloadMutex_);
  if (!reloadThread_) _startReloadThread();
  reloadThread_->triggerReload();
}

// The caller must hold reloadMutex_, as _triggerReload does.
void DHCPDBackend::_startReloadThread() {
  std::string command = reloadCommand_;
  // Only the detected command gets the sudo prefix; a configured one is used exactly as given.
  if (command.empty()) command = "/usr/bin/sudo " + getDHCPDRestartCommand(kDefaultRestartCommand);
  reloadThread_ = std::make_unique<ReloadThread>(std::move(command));
  reloadThread_->start();
}

void DHCPDBackend::backend_exit() {
  std::unique_ptr<ReloadThread> thread;
  {
    std::lock_guard lock(reloadMutex_);
    // Taken out under the lock but waited for without it, so other threads are not blocked in
    // _triggerReload meanwhile.
    thread = std::move(reloadThread_);  // a later request starts a new one
  }
  if (!thread) return;
  logger().info("Waiting for reload thread");
  // Polls once a second: a reload that ends during the third second ends the loop after three
  // passes. The limit applies to this loop only, since stop() still joins a thread that is at
  // work.
  for (int pass = 0; pass < kExitPasses && thread->isBusy(); ++pass) common::clock()->sleep(1.0);
  thread->stop();
}

// ---- Data hooks ----

void DHCPDBackend::updateClient(const common::BaseObject& host) {
  if (!host.isA("ZuvoClient")) return;
  // An object with neither address gives no reason to touch the entry. One with only an IP address
  // goes on, and dhcpd_updateHost then stops at the missing hardware address with a warning.
  if (text(host.get("ipAddress")).empty() && text(host.get("hardwareAddress")).empty()) return;
  logger().debug(fmt::format("Updating host: {}", host.textForm()));
  try {
    _dhcpd_updateHost(Value(host.clone()));
  } catch (const std::exception& e) {
    // Logged and not rethrown, so a failure for one client does not end the loop in
    // updateStateHosts.
    logger().error(e.what(), e);
  }
}

void DHCPDBackend::updateStateHosts(const common::BaseObject& state) {
  if (text(state.get("configId")) != kDepotConfig) return;
  try {
    // The state's object id is used as a host id; if no host has it, the list is empty and nothing
    // happens.
    List hosts = contextGetObjects("host", {}, Map{{"id", state.get("objectId")}});
    for (const Value& host : hosts)
      if (const common::BaseObject* object = common::asBaseObject(host)) updateClient(*object);
  } catch (const std::exception& e) {
    logger().error(e.what(), e);
  }
}

void DHCPDBackend::storeInsert(const DataType& type, const ObjectHandle& object) {
  if (type.prefix == "host") {
    if (!object->isA("ZuvoClient")) return;
    logger().debug(fmt::format("Inserting host: {}", object->textForm()));
    // Called directly and not through updateClient, so on an insert a failure reaches the caller
    // instead of being only logged.
    _dhcpd_updateHost(Value(object));
  } else if (type.prefix == "configState") {
    updateStateHosts(*object);
  }
}

void DHCPDBackend::storeUpdate(const DataType& type, const ObjectHandle& object) {
  if (type.prefix == "host")
    updateClient(*object);
  else if (type.prefix == "configState")
    updateStateHosts(*object);
}

void DHCPDBackend::storeDelete(const DataType& type, const List& objects) {
  if (type.prefix == "host") {
    logger().debug(fmt::format("Deleting host: {}", Value(objects).str()));
    // Errors are collected so that each client in the list is tried. They are thrown together at
    // the end, joined by commas.
    std::vector<std::string> errors;
    for (const Value& value : objects) {
      const common::BaseObject* host = common::asBaseObject(value);
      if (!host || !host->isA("ZuvoClient")) continue;
      try {
        _dhcpd_deleteHost(value);
      } catch (const std::exception& e) {
        errors.push_back(e.what());
      }
    }
    if (!errors.empty()) throw RuntimeError(fmt::format("{}", fmt::join(errors, ", ")));
  } else if (type.prefix == "configState") {
    // A deleted state is handled like a changed one: the hosts it belonged to are worked out and
    // written anew.
    for (const Value& value : objects)
      if (const common::BaseObject* state = common::asBaseObject(value)) updateStateHosts(*state);
  }
}

void registerDHCPDBackendKind() {
  // The method table is handed over behind a function that needs no instance, so the methods can
  // be listed without constructing a backend.
  registerBackendKind("DHCPD", BackendKind{"DHCPDBackend",
                                           [](const Map& kwargs) -> std::unique_ptr<Backend> {
                                             return std::make_unique<DHCPDBackend>(kwargs);
                                           },
                                           []() -> const ClassMethodTable& { return DHCPDBackend::classMethodTable(); },
                                           false});
}

}  // namespace zuvo::legacy::backend
