/*
 * Keeps the PXE boot configuration of clients in step with the stored data. The store hooks pick
 * the relevant changes and lead to zuvopxeconfd_updatePXEBootConfiguration(), either directly or
 * through a call to the responsible depot with data collected beforehand. That method caches the
 * data in a file and starts one delayed UpdateThread per client, which sends the command to the
 * PXE daemon. updateThreadLock_ guards both the pending threads by client and the list of threads
 * to join; joins of unfinished threads must happen outside it, because a thread needs the lock to
 * finish.
 */
#include "zuvo_legacy/Backend/ZuvoPXEConfd/zuvopxeconfd_backend.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "zuvo_legacy/Backend/Base/depot_forwarding.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

constexpr const char* kName = "zuvopxeconfd";
// Used to register the method, to call it on a depot and to find it in a depot's interface, so
// servers that work together must agree on it.
constexpr const char* kUpdateMethod = "zuvopxeconfd_updatePXEBootConfiguration";
constexpr const char* kDepotConfig = "clientconfig.depot.id";
constexpr const char* kAppendConfig = "zuvo-linux-bootimage.append";
constexpr const char* kServiceUrlConfig = "clientconfig.configserver.url";
constexpr const char* kFilenameConfig = "clientconfig.dhcpd.filename";
// Seconds that backend_exit() polls for each pending thread before it goes on to the joins.
constexpr double kExitWait = 5.0;

// The cast is unchecked: handlers of this class's method table must be run on an object of this
// class.
ZuvoPXEConfdBackend& self(Backend& b) { return static_cast<ZuvoPXEConfdBackend&>(b); }

// None becomes an empty string, so callers test for missing and empty values with one empty()
// check.
std::string text(const Value& value) { return value.isNone() ? std::string() : common::forceUnicode(value); }

const common::BaseObject* object(const Value& value) { return common::asBaseObject(value); }

// Turns an object into a plain map that can be sent to a depot or written as JSON; other values
// pass unchanged.
Value hashOf(const Value& value) {
  const common::BaseObject* o = object(value);
  return o ? Value(o->to_hash()) : value;
}

/// Writes `content` to `path` through a private file in the same directory
/// that has mode 0640 before it holds any data.
void writeAtomically(const std::string& path, const std::string& content) {
  // The temporary file lies beside the target because rename() replaces a file atomically just
  // within one file system. A reader then finds either the old content or the complete new one.
  // mkstemp() fills in the X characters in place.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) OSError::raiseFromErrno(errno, path);
  // Takes the error number as an argument because close() and unlink() may overwrite errno before
  // it is reported.
  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    OSError::raiseFromErrno(error, path);
  };
  // mkstemp() creates the file with mode 0600; fchmod() adds read access for the group and, unlike
  // open(), is not subject to the umask.
  if (::fchmod(fd, 0640) != 0) fail(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) fail(errno);
  // fail() is not used here, since it would close the descriptor a second time, and the number may
  // already belong to another thread's file.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    OSError::raiseFromErrno(errno, path);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    OSError::raiseFromErrno(error, path);
  }
}

}  // namespace

// ---- Update thread ----

UpdateThread::UpdateThread(ZuvoPXEConfdBackend& backend, std::string clientId, std::string command)
    : backend_(backend), clientId_(std::move(clientId)), command_(std::move(command)),
      stepsLeft_(static_cast<int>(_DEFAULT_DELAY / kStep + 0.5)) {}

// A std::thread destroyed while still joinable ends the program, so the thread is joined first.
UpdateThread::~UpdateThread() { join(); }

void UpdateThread::start() { thread_ = std::thread([this] { run(); }); }

void UpdateThread::delay() {
  // Adding 0.5 rounds to the nearest step count: a quotient of 29.9999 gives 30, where plain
  // truncation would give 29.
  stepsLeft_ = static_cast<int>(_DEFAULT_DELAY / kStep + 0.5);
  logger().debug(fmt::format("Resetted delay for UpdateThread {}", clientId_));
}

void UpdateThread::join() {
  // Does nothing for a thread not started or already joined, and nothing when called from the
  // thread itself, which could not wait for its own end.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void UpdateThread::run() {
  try {
    logger().debug(fmt::format("UpdateThread {} waiting until delay is done...", clientId_));
    // Sleeps in short steps instead of once, so that a delay() during the wait takes effect.
    while (stepsLeft_ > 0) {
      common::clock()->sleep(kStep);
      --stepsLeft_;  // a delay() meanwhile starts the count anew
    }
    // Held from before the sending until the entry is removed. A caller that finds an entry under
    // this lock therefore knows that its command has not been sent yet. It also makes the threads
    // of different clients send one after another, and new update requests wait meanwhile.
    std::lock_guard lock(backend_.updateThreadLock_);
    try {
      logger().info(fmt::format("Updating pxe boot configuration for client '{}'", clientId_));
      ServerConnection connection(backend_.port_, Value(backend_.timeout_));
      logger().debug(fmt::format("Sending command {}", command_));
      std::string result = connection.sendCommand(command_);
      logger().debug(fmt::format("Got result {}", result));
    } catch (const std::exception& e) {
      // A failed command is logged and not repeated. The inner try lets the thread go on to remove
      // its entry, without which later updates of this client would just call delay() on a thread
      // that has ended.
      logger().critical(
          fmt::format("Failed to update PXE boot configuration for client '{}': {}", clientId_, e.what()));
    }
    auto it = backend_.updateThreads_.find(clientId_);
    // Erasing the entry does not destroy this object while it runs: threads_, or the local list it
    // was swapped into, still holds it. The pointer comparison leaves an entry alone that belongs
    // to another thread.
    if (it != backend_.updateThreads_.end() && it->second.get() == this) backend_.updateThreads_.erase(it);
  } catch (const std::exception& e) {
    logger().error(fmt::format("UpdateThread {} failed: {}", clientId_, e.what()), e);
  }
  // Set last, after the lock is released, so whoever sees it can join without a noticeable wait,
  // even while holding the lock.
  finished_ = true;
}

// ---- Backend ----

ZuvoPXEConfdBackend::ZuvoPXEConfdBackend(const Map& kwargs)
    : DepotForwardingBackend(kwargs), port_(common::systemPath("/var/run/zuvopxeconfd/zuvopxeconfd.socket")) {
  for (const auto& [key, value] : normalizedOptions(kwargs)) {
    if (key == "port")
      port_ = common::forceUnicode(value);
    else if (key == "timeout")
      timeout_ = static_cast<int>(common::forceInt(value));
  }
}

// The threads use port_, timeout_ and the lock of this object, so they must end before its members
// are destroyed. A thread still in its delay is waited for, not cancelled.
ZuvoPXEConfdBackend::~ZuvoPXEConfdBackend() {
  std::vector<std::shared_ptr<UpdateThread>> threads;
  {
    std::lock_guard lock(updateThreadLock_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread->join();
}

const ClassMethodTable& ZuvoPXEConfdBackend::classMethodTable() {
  static const ClassMethodTable table = [] {
    ClassMethodEntries entries = configDataMethodEntries();
    // The data argument is variadic so that a caller may send the client id alone. The handler
    // takes the first extra value and ignores further ones.
    entries.push_back(MethodSpec(kUpdateMethod)
                          .arg("clientId")
                          .varargs("data")
                          .doc("Asks the PXE daemon to rebuild the client's boot configuration.")
                          .handler([](Backend& b, rpc::BoundArguments& a) {
                            Value data = a.extra.empty() ? Value() : a.extra.front();
                            self(b).zuvopxeconfd_updatePXEBootConfiguration(a.positional[0], data);
                            return Value();
                          }));
    return ClassMethodTable(std::move(entries));
  }();
  return table;
}

Backend& ZuvoPXEConfdBackend::_getDepotConnection(const std::string& depot_, int port) {
  // Lower-casing makes different spellings of a depot share one cached connection and match the
  // own server id.
  const std::string depot = common::toLower(depot_);
  // For the own server the result is this object, so callers can use call() the same way for local
  // and remote updates.
  if (depot == serverId()) return *this;
  const std::string name = fmt::format("{}:{}", depot, port);
  auto it = depotConnections_.find(name);
  if (it != depotConnections_.end()) return *it->second;
  const std::string& key = hostKey();  // its BackendMissingDataError is passed on
  auto connection =
      connectDepot(depot, fmt::format("https://{}:{}/rpc/backend/{}", depot, port, kName), serverId(), key);
  // The reference is taken before the move, which leaves the pointer empty. depotConnections_ owns
  // the connection; if connecting throws, nothing is cached and the next request tries again.
  Backend& made = *connection;
  depotConnections_[name] = std::move(connection);
  return made;
}

bool ZuvoPXEConfdBackend::_pxeBootConfigurationUpdateNeeded(const common::BaseObject& poc) const {
  if (text(poc.get("productType")) != "NetbootProduct") {
    logger().debug(fmt::format("Not a netboot product: {}, nothing to do", poc.textForm()));
    return false;
  }
  // A change without an action request is ignored. The text "none" is not empty and passes,
  // although _collectDataForUpdate() does not look for it, so withdrawing a request also triggers
  // an update.
  if (text(poc.get("actionRequest")).empty()) {
    logger().debug(fmt::format("No action request update for product {}, client {}, nothing to do",
                               text(poc.get("productId")), text(poc.get("clientId"))));
    return false;
  }
  return true;
}

// Finds out whether the depot's update method takes data besides the client id. A parameter list
// with fewer than two entries means no; a missing method or a missing list counts as yes.
bool ZuvoPXEConfdBackend::backendSupportsCachedData(Backend& destination, const std::string& name) {
  if (&destination == this) return true;
  for (const Value& entry : destination.backend_getInterface()) {
    if (!entry.isMap() || entry.asMap().get("name", Value()) != Value(kUpdateMethod)) continue;
    Value params = entry.asMap().get("params", Value());
    if (params.isList() && params.asList().size() < 2) {
      logger().debug(fmt::format("Depot {} does not support receiving cached data.", name));
      return false;
    }
  }
  return true;
}

// Decides where the update runs and with which data. Values that are not objects and irrelevant
// changes are dropped without an error.
void ZuvoPXEConfdBackend::_updateByProductOnClient(const Value& value) {
  const common::BaseObject* poc = object(value);
  if (!poc || !_pxeBootConfigurationUpdateNeeded(*poc)) return;
  const std::string clientId = text(poc->get("clientId"));
  const std::string depotId = _getResponsibleDepotId(clientId);
  Backend* destination = this;
  std::string name = depotId;
  // A colon in the port option names a fixed target: "depot:1234" sends the update to "depot" on
  // port 1234, whichever depot is responsible. The data is still collected for the responsible
  // depot. A socket path without a colon leaves the choice to the depot id.
  if (auto colon = port_.find(':'); colon != std::string::npos) {
    name = port_.substr(0, colon);
    destination = &_getDepotConnection(name, static_cast<int>(common::forceInt(Value(port_.substr(colon + 1)))));
  } else if (depotId != serverId()) {
    logger().info(fmt::format("Not responsible for client '{}', forwarding request to depot {}", clientId, depotId));
    destination = &_getDepotConnection(depotId);
  }
  if (backendSupportsCachedData(*destination, name)) {
    Map data = _collectDataForUpdate(clientId, depotId);
    // A local update takes this way too, so the same method handles both cases.
    destination->call(kUpdateMethod, List{Value(clientId), Value(std::move(data))});
  } else {
    destination->call(kUpdateMethod, List{Value(clientId)});
  }
}

// Returns the client's states for the three configs, completed with defaults where it has none. A
// config that does not exist either yields no entry, so the result can have fewer than three.
List ZuvoPXEConfdBackend::_collectConfigStates(const std::string& clientId) {
  const List ids{Value(kAppendConfig), Value(kServiceUrlConfig), Value(kFilenameConfig)};
  List states = contextGetObjects("configState", {}, Map{{"configId", Value(ids)}, {"objectId", Value(clientId)}});
  // Relies on a client having at most one state per config: three states then mean that none is
  // missing, and the second query is saved.
  if (states.size() < ids.size()) {
    std::set<std::string> found;
    for (const Value& s : states) found.insert(text(object(s)->get("configId")));
    List missing;
    for (const Value& id : ids)
      if (!found.contains(id.str())) missing.push_back(id);
    for (const Value& c : contextGetObjects("config", {}, Map{{"id", Value(missing)}})) {
      const common::BaseObject* config = object(c);
      ObjectHandle state = common::BaseObject::create(
          "ConfigState",
          Map{{"configId", config->get("id")}, {"objectId", Value(clientId)}, {"values", config->get("defaultValues")}});
      // Marks the state as made from a default, to tell it from a stored one. It exists just in
      // this list and is not written to the backend.
      state->setGeneratedDefault(true);
      logger().debug(fmt::format("Got default values for {}: {}", text(config->get("id")),
                                 config->get("defaultValues").str()));
      states.push_back(Value(state));
    }
  }
  return states;
}

Map ZuvoPXEConfdBackend::_collectProductPropertyStates(const std::string& clientId, const std::string& productId,
                                                       const std::string& depotId) {
  List states = contextGetObjects("productPropertyState", {},
                                  Map{{"productId", Value(productId)}, {"objectId", Value(clientId)}});
  // The client's own values win over the depot's. If the client has a=1 and the depot a=2 and b=3,
  // the result is a "1" and b "3".
  std::set<std::string> own;
  for (const Value& s : states) own.insert(text(object(s)->get("propertyId")));
  for (const Value& s : contextGetObjects("productPropertyState", {},
                                          Map{{"productId", Value(productId)}, {"objectId", Value(depotId)}})) {
    const common::BaseObject* state = object(s);
    if (own.contains(text(state->get("propertyId")))) continue;
    // The copy is given the client's id, so the depot's state object stays unchanged.
    ObjectHandle copy = state->clone();
    copy->set("objectId", Value(clientId));
    states.push_back(Value(copy));
  }
  Map result;
  for (const Value& s : states) {
    const common::BaseObject* state = object(s);
    std::vector<std::string> parts;
    // Several values become one text: the list x, y gives "x,y", and an empty list gives an empty
    // string.
    for (const Value& v : common::forceUnicodeList(state->get("values"))) parts.push_back(v.str());
    result.set(text(state->get("propertyId")), Value(fmt::format("{}", fmt::join(parts, ","))));
  }
  logger().debug(fmt::format("Collected product property states: {}", Value(result).str()));
  return result;
}

// Gathers what the daemon needs from host to product and stops early when a link is missing,
// returning a shorter map with an empty or null entry for it. On a failure it logs the error and
// returns an empty map, which the update method treats like no data.
Map ZuvoPXEConfdBackend::_collectDataForUpdate(const std::string& clientId, const std::string& depotId) {
  logger().debug("Collecting data for zuvopxeconfd...");
  try {
    List hosts = contextGetObjects("host", List{Value("hardwareAddress"), Value("zuvoHostKey"), Value("ipAddress")},
                                   Map{{"id", Value(clientId)}});
    if (hosts.empty()) {
      logger().debug("No matching host found - fast exit.");
      return Map{{"host", Value()}, {"productOnClient", Value(List{})}};
    }
    Value host = hosts.front();
    // Has to come before the collected data is logged below, because that text contains the host's
    // key.
    if (Value key = object(host)->get("zuvoHostKey"); !key.isNone()) common::logging::add_secret(text(key));
    List pocs = contextGetObjects(
        "productOnClient", {},
        Map{{"clientId", Value(clientId)},
            {"productType", "NetbootProduct"},
            {"actionRequest",
             Value::list({Value("setup"), Value("uninstall"), Value("update"), Value("always"), Value("once"),
                          Value("custom")})}});
    if (pocs.empty()) {
      logger().debug("No productOnClient found - fast exit.");
      return Map{{"host", hashOf(host)}, {"productOnClient", Value(List{})}};
    }
    // If several netboot products have a request, the first one found is used and the others are
    // ignored.
    Value poc = pocs.front();
    const std::string productId = text(object(poc)->get("productId"));
    List pods = contextGetObjects("productOnDepot", {},
                                  Map{{"productType", "NetbootProduct"},
                                      {"productId", Value(productId)},
                                      {"depotId", Value(depotId)}});
    if (pods.empty()) {
      logger().debug("No productOnDepot found - fast exit.");
      return Map{{"host", hashOf(host)}, {"productOnClient", hashOf(poc)}, {"productOnDepot", Value()}};
    }
    Value pod = pods.front();
    // Product and package version come from the depot, so the boot template matches the version
    // that the depot holds.
    List products = contextGetObjects("product", List{Value("id"), Value("pxeConfigTemplate")},
                                      Map{{"type", "NetbootProduct"},
                                          {"id", Value(productId)},
                                          {"productVersion", object(pod)->get("productVersion")},
                                          {"packageVersion", object(pod)->get("packageVersion")}});
    if (products.empty()) throw BackendMissingDataError(fmt::format("Product '{}' not found", productId));
    Value product = products.front();

    // Starting values for configs without a state: elilo and the service address stay None, the
    // append entry an empty string.
    Value elilo, serviceAddress, bootimageAppend("");
    for (const Value& s : _collectConfigStates(clientId)) {
      const common::BaseObject* state = object(s);
      const std::string configId = text(state->get("configId"));
      const Value& stateValues = state->get("values");
      if (configId == kServiceUrlConfig) {
        if (!stateValues.isList() || stateValues.asList().empty())
          throw BackendMissingDataError(fmt::format("Config state {} has no values", configId));
        serviceAddress = stateValues.asList().front();
      } else if (configId == kAppendConfig) {
        // Passes on the whole state as a map, where the service address above is reduced to its
        // first value.
        bootimageAppend = Value(state->to_hash());
      } else if (configId == kFilenameConfig) {
        try {
          if (stateValues.isList() && !stateValues.asList().empty()) {
            std::string filename = text(stateValues.asList().front());
            // The architecture is read from the file name: "shimx64.efi" contains "shim" but not
            // "x86" and gives "x64". A name with neither "elilo" nor "shim" leaves the value None.
            if (filename.find("elilo") != std::string::npos || filename.find("shim") != std::string::npos)
              elilo = Value(filename.find("x86") != std::string::npos ? "x86" : "x64");
          }
        } catch (const std::exception& e) {
          logger().debug(fmt::format("Failed to detect elilo setting for {}: {}", clientId, e.what()));
        }
      }
    }
    Map properties = _collectProductPropertyStates(clientId, productId, depotId);

    Map data;
    data.append("host", hashOf(host));
    data.append("productOnClient", hashOf(poc));
    data.append("depotId", Value(depotId));
    data.append("productOnDepot", hashOf(pod));
    data.append("elilo", elilo);
    data.append("serviceAddress", serviceAddress);
    data.append("product", hashOf(product));
    data.append("bootimageAppend", bootimageAppend);
    data.append("productPropertyStates", Value(std::move(properties)));
    logger().debug(fmt::format("Collected data for zuvopxeconfd (client {}): {}", Value(clientId).repr(),
                               Value(data).str()));
    return data;
  } catch (const std::exception& e) {
    logger().error(
        fmt::format("Failed to collect data for zuvopxeconfd (client {}): {}", Value(clientId).repr(), e.what()), e);
    return Map{};
  }
}

// Returns the path of the written file, or nothing when a file operation failed, in which case the
// update goes on without cached data. Exceptions other than OSError reach the caller.
std::optional<std::string> ZuvoPXEConfdBackend::_cacheZuvoPXEConfdData(const std::string& clientId,
                                                                       const Map& data) {
  // The data may have come from another server, whose call did not make the key known to this
  // process's logging. It is registered before the JSON text is traced.
  if (const Value* host = data.find("host"); host && host->isMap())
    if (Value key = host->asMap().get("zuvoHostKey", Value()); !key.isNone()) common::logging::add_secret(text(key));
  // Declared outside the try so that the message below can name it; it is still empty if finding
  // the directory failed.
  std::string path;
  try {
    path = getClientCacheFilePath(clientId);
    JsonOptions options;
    options.item_separator = ", ";
    options.key_separator = ": ";
    options.ensure_ascii = true;
    std::string json = json_encode(Value(data), options);
    logger().trace(fmt::format("Writing data to {}: {}", path, json));
    writeAtomically(path, json);
    return path;
  } catch (const OSError& e) {
    logger().debug(e.what(), e);
    logger().debug(fmt::format("Writing cache file {} failed: {}", path, e.what()));
    return std::nullopt;
  }
}

void ZuvoPXEConfdBackend::zuvopxeconfd_updatePXEBootConfiguration(const Value& clientId_, const Value& data) {
  // The id is checked and normalized first because it goes into the command, the file name and the
  // key of updateThreads_.
  const std::string clientId = common::forceHostId(clientId_);
  logger().debug(fmt::format("Updating PXE boot config of {}", clientId));
  std::string command = "update " + clientId;
  // The file is written before looking for a pending thread. Its name depends on the client id, so
  // a waiting command that names it finds the newest data.
  if (!data.isNone()) {
    Map map = common::forceDict(data);
    if (!map.empty())
      if (auto path = _cacheZuvoPXEConfdData(clientId, map)) command += " " + quotePath(*path);
  }
  std::lock_guard lock(updateThreadLock_);
  auto it = updateThreads_.find(clientId);
  // Several changes in a row thus lead to a single command: each one restarts the delay of the
  // thread that is already waiting.
  if (it != updateThreads_.end()) {
    it->second->delay();
    return;
  }
  // Clears out threads that have ended, since they remove themselves from updateThreads_ but not
  // from this list, which would otherwise grow with each update.
  std::erase_if(threads_, [](const auto& t) {
    if (!t->finished()) return false;
    t->join();
    return true;
  });
  auto thread = std::make_shared<UpdateThread>(*this, clientId, command);
  // Both entries are made before the start and under the lock, so the thread cannot try to remove
  // its entry before it exists.
  updateThreads_[clientId] = thread;
  threads_.push_back(thread);
  thread->start();
}

void ZuvoPXEConfdBackend::backend_exit() {
  for (auto& [name, connection] : depotConnections_) {
    // An exception from one depot is swallowed so that the other connections and the threads below
    // are still dealt with.
    try {
      connection->backend_exit();
    } catch (...) {
    }
  }
  // Copied under the lock because the threads erase their entries from the map while this method
  // waits for them.
  std::vector<std::shared_ptr<UpdateThread>> pending;
  {
    std::lock_guard lock(updateThreadLock_);
    for (auto& [clientId, thread] : updateThreads_) pending.push_back(thread);
  }
  for (auto& thread : pending)
    for (double waited = 0; !thread->finished() && waited < kExitWait; waited += UpdateThread::kStep)
      common::clock()->sleep(UpdateThread::kStep);
  // Taken out of the list under the lock and joined without it. The joins have no time limit, so a
  // thread still running after the polling is waited for until it ends.
  std::vector<std::shared_ptr<UpdateThread>> all;
  {
    std::lock_guard lock(updateThreadLock_);
    all.swap(threads_);
  }
  for (auto& thread : all) thread->join();
}

// ---- Data hooks ----

void ZuvoPXEConfdBackend::updateClientHook(const common::BaseObject& host) {
  if (!host.isA("ZuvoClient")) return;
  // A client without IP and hardware address causes no update; one of the two is enough.
  if (text(host.get("ipAddress")).empty() && text(host.get("hardwareAddress")).empty()) return;
  // No data is passed here, so the command names no cache file.
  zuvopxeconfd_updatePXEBootConfiguration(host.get("id"));
}

void ZuvoPXEConfdBackend::storeInsert(const DataType& type, const ObjectHandle& obj) {
  // Two kinds of new objects matter: a product's state on a client, and the config state that
  // assigns a client to a depot, whose objectId is the client. Others are ignored.
  if (type.prefix == "productOnClient")
    _updateByProductOnClient(Value(obj));
  else if (type.prefix == "configState" && text(obj->get("configId")) == kDepotConfig)
    zuvopxeconfd_updatePXEBootConfiguration(obj->get("objectId"));
}

void ZuvoPXEConfdBackend::storeUpdate(const DataType& type, const ObjectHandle& obj) {
  // Hosts are handled on update but not on insert; the other types follow the same rules in both
  // cases.
  if (type.prefix == "host")
    updateClientHook(*obj);
  else
    storeInsert(type, obj);
}

// One failing object does not keep the others from being handled: the messages are collected and
// thrown together at the end.
void ZuvoPXEConfdBackend::storeDelete(const DataType& type, const List& objects) {
  std::vector<std::string> errors;
  if (type.prefix == "productOnClient") {
    for (const Value& poc : objects) {
      try {
        // The deleted object still carries its old values, so the checks on product type and
        // action request apply to those.
        _updateByProductOnClient(poc);
      } catch (const std::exception& e) {
        logger().error(fmt::format("_updateByProductOnClient failed: {}", e.what()), e);
        errors.push_back(e.what());
      }
    }
  } else if (type.prefix == "configState") {
    // Each client is listed once, in order of first appearance, so several deleted states of one
    // client lead to one update.
    std::vector<std::string> clientIds;
    for (const Value& s : objects) {
      const common::BaseObject* state = object(s);
      if (!state || text(state->get("configId")) != kDepotConfig) continue;
      std::string id = text(state->get("objectId"));
      if (std::find(clientIds.begin(), clientIds.end(), id) == clientIds.end()) clientIds.push_back(id);
    }
    for (const auto& id : clientIds) {
      try {
        zuvopxeconfd_updatePXEBootConfiguration(Value(id));
      } catch (const std::exception& e) {
        errors.push_back(e.what());
      }
    }
  }
  // Tells the caller that something failed after all objects were tried; two errors "a" and "b"
  // arrive as "a, b".
  if (!errors.empty()) throw RuntimeError(fmt::format("{}", fmt::join(errors, ", ")));
}

// Makes the backend available by its kind name. The method table is passed as a function, so it is
// built on first use and not during registration.
void registerZuvoPXEConfdBackendKind() {
  registerBackendKind("ZuvoPXEConfd",
                      BackendKind{"ZuvoPXEConfdBackend",
                                  [](const Map& kwargs) -> std::unique_ptr<Backend> {
                                    return std::make_unique<ZuvoPXEConfdBackend>(kwargs);
                                  },
                                  []() -> const ClassMethodTable& { return ZuvoPXEConfdBackend::classMethodTable(); },
                                  false});
}

}  // namespace zuvo::legacy::backend
