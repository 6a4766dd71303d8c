/*
 * Sets up the run against the configuration service, then opens checked HTTP sessions to
 * repositories. The engine's constructor goes from the proxy in the configuration file to the
 * service client, to the own depot's record, and last to the full configuration, each step using
 * what the one before it gave. A session is handed out after its repository has answered a probe;
 * if the repository belongs to a depot, it also carries a transfer slot. A background thread
 * renews that slot and shares its id with the owner under a mutex. Teardown runs the other way:
 * thread and slot first, then the HTTP connections.
 */
#include "zuvoutils/update_packages/updater.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "zuvocommon/client/http.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/client/service_client_factory.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/utils/environment.hpp"
#include "zuvocommon/ssl/trust_store.hpp"
#include "zuvocommon/ssl/x509.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvoutils/tool_error.hpp"

namespace zuvo::utils::update_packages {

namespace fs = std::filesystem;
using common::client::ServiceClient;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.package_updater"); }

// Sent with both the acquire and the release of a slot, so the two calls name the same client
// type.
constexpr const char* kClientType = "zuvo_package_updater";
constexpr std::int64_t kServiceSessionLifetime = 30;

// An absent key and a None value both come back as empty text, so callers can test for either with
// empty().
std::string textOf(const Map& map, std::string_view key) {
  const Value value = map.get(key, Value());
  return value.isNone() ? std::string() : value.str();
}

/// The host part of "scheme://[user@]host[:port]/...", brackets removed.
std::string hostOf(std::string_view url) {
  auto start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts, so one inside the user part does not end up in the host. The path is
  // already cut off, so an '@' there has no effect.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

/// The port of a URL, or absent when it names none.
std::optional<int> portOf(std::string_view url) {
  auto start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // The bracketed part is dropped first, or the colons of an IPv6 address would be taken for the
  // port separator: "[::1]:4447" leaves ":4447", and "[::1]" leaves nothing and so no port.
  // Without a closing bracket npos + 1 wraps to 0 and the text stays whole.
  if (rest.starts_with("[")) rest = rest.substr(std::min(rest.size(), rest.find(']') + 1));
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == rest.size()) return std::nullopt;
  try {
    // std::stoi throws for text that does not start with a number and for one too large for int;
    // both become the same ValueError.
    return std::stoi(std::string(rest.substr(colon + 1)));
  } catch (const std::exception&) {
    throw ValueError(fmt::format("Invalid port in URL '{}'", url));
  }
}

std::unique_ptr<ServiceClient> makeServiceClient(std::optional<std::string> address, std::optional<std::string> proxy) {
  common::client::GetServiceClientOptions options;
  options.address = std::move(address);
  options.proxy_url = std::move(proxy);
  options.session_lifetime = kServiceSessionLifetime;
  return common::client::get_service_client(std::move(options));
}

}  // namespace

// ---- Transfer slots ------------------------------------------------------------

TransferSlotHeartbeat::TransferSlotHeartbeat(ServiceClient& service, std::string depotId, std::string hostId)
    : service_(service), depotId_(std::move(depotId)), hostId_(std::move(hostId)) {}

// stop() may throw from the release call, and an exception leaving a destructor would end the
// process. The join inside it is needed as well: destroying a joinable std::thread terminates the
// program.
TransferSlotHeartbeat::~TransferSlotHeartbeat() {
  try {
    stop();
  } catch (...) {
  }
}

// Returns a copy taken under the lock, because the heartbeat thread may replace the id at the same
// time.
std::optional<std::string> TransferSlotHeartbeat::slotId() const {
  std::lock_guard lock(mutex_);
  return slotId_;
}

// The first call sends None as the slot id and asks for a new slot; later calls send the held id
// and so renew it. An answer that is not a map is returned as an empty one, which run() treats as
// a lost slot.
Map TransferSlotHeartbeat::acquire() {
  const auto held = slotId();
  common::client::JsonRpcOptions options;
  options.create_objects = false;
  const Value answer = service_.jsonrpc(
      "depot_acquireTransferSlot",
      Value(List{Value(depotId_), Value(hostId_), held ? Value(*held) : Value(), Value(kClientType)}), options);
  Map result = answer.isMap() ? answer.asMap() : Map{};
  const Value slot = result.get("slot_id", Value());
  // An answer without an id leaves the held one in place, so release() can still give it back.
  if (!slot.isNone()) {
    std::lock_guard lock(mutex_);
    slotId_ = slot.str();
  }
  return result;
}

void TransferSlotHeartbeat::release() {
  std::optional<std::string> held;
  {
    std::lock_guard lock(mutex_);
    // The id is taken out under the lock and sent after it, so the mutex is not held during the
    // remote call and a second release finds nothing to do.
    held.swap(slotId_);
  }
  if (!held) return;
  common::client::JsonRpcOptions options;
  options.create_objects = false;
  service_.jsonrpc("depot_releaseTransferSlot",
                   Value(List{Value(depotId_), Value(hostId_), Value(*held), Value(kClientType)}), options);
}

void TransferSlotHeartbeat::run() {
  try {
    while (!stop_.load()) {
      const Map answer = acquire();
      const Value retention = answer.get("retention", Value());
      std::int64_t seconds = 0;
      // A missing or empty retention stays 0 and counts as a lost slot.
      if (!retention.isNone() && !(retention.isText() && retention.asText().empty()))
        seconds = common::forceInt(retention);
      if (seconds == 0) {
        const std::string message = "TransferSlotHeartbeat lost transfer slot (and did not get new one)";
        logger().error(message);
        // This does not leave the thread: the handler below logs it, and the release still
        // follows.
        throw ConnectionError(message);
      }
      // A retention of 30 seconds gives a wait of 20; one of 5 would give -5 and is raised to 1,
      // so the loop does not flood the service.
      const std::int64_t wait =
          std::max<std::int64_t>(seconds - RETENTION_HEARTBEAT_INTERVAL_DIFF, MIN_HEARTBEAT_INTERVAL);
      // Waiting in steps of one second lets stop() be noticed soon, instead of after the whole
      // interval.
      for (std::int64_t waited = 0; waited < wait && !stop_.load(); ++waited) common::clock_sleep(std::chrono::seconds(1));
    }
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Transfer slot heartbeat ended: {}", e.what()));
  } catch (...) {
    logger().debug("Transfer slot heartbeat ended by an unknown error");
  }
  try {
    // Reached after a stop as well as after a loss. Errors are caught here because an exception
    // leaving a thread's function terminates the process.
    release();
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Failed to release transfer slot: {}", e.what()));
  } catch (...) {
  }
}

void TransferSlotHeartbeat::start() {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void TransferSlotHeartbeat::stop() {
  // The flag must be set before the join, or the join would wait on a loop that has no reason to
  // end.
  stop_.store(true);
  if (thread_.joinable()) {
    // The thread releases the slot itself before it ends, so nothing is left to release here. A
    // repeated stop() finds no joinable thread and started_ set, and does nothing.
    thread_.join();
  } else if (!started_) {
    release();  // acquired but never handed to the thread
  }
}

TransferSlot::TransferSlot(ServiceClient& service, const std::string& depotId, const std::string& hostId) {
  for (;;) {
    double wait = 0;
    // Drops the heartbeat of the previous round. It was never started, so its destructor gives
    // back any slot that came along with the request to wait.
    heartbeat_.reset();
    const auto methods = service.jsonrpc_methods().load();
    // A service that does not offer this method gets no slot request: heartbeat_ stays null, the
    // wait stays 0 and the download goes ahead.
    if (methods->find("depot_acquireTransferSlot")) {
      heartbeat_ = std::make_unique<TransferSlotHeartbeat>(service, depotId, hostId);
      logger().notice("Acquiring transfer slot");
      const Value retryAfter = heartbeat_->acquire().get("retry_after", Value());
      if (!retryAfter.isNone()) wait = static_cast<double>(common::forceInt(retryAfter));
    }
    // A missing, zero or negative retry_after means go; a positive one leads to a wait and a new
    // request.
    if (wait <= 0) break;
    logger().notice(fmt::format("Did not start download, server suggested waiting time of {} seconds", wait));
    sleepInterruptibly(std::chrono::duration<double>(wait));
  }
  if (heartbeat_) {
    logger().info("Starting transfer slot heartbeat thread");
    // The thread begins with another acquire that sends the held id, so the first wait follows
    // from that renewal's retention and not from the answer above.
    heartbeat_->start();
  }
  logger().notice("Starting download");
}

TransferSlot::~TransferSlot() {
  if (!heartbeat_) return;
  // Logged before the stop, because the release empties the id.
  logger().debug(fmt::format("Releasing transfer slot {}", heartbeat_->slotId().value_or("None")));
  // Released also after the interrupt that ends the run.
  InterruptShield shield;
  try {
    heartbeat_->stop();
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Failed to release transfer slot: {}", e.what()));
  } catch (...) {
    logger().warning("Failed to release transfer slot");
  }
}

// ---- Repository sessions -----------------------------------------------------------

RepositorySession::RepositorySession(RepositoryPtr repository, std::unique_ptr<common::http::HttpSession> session)
    : repository_(std::move(repository)), session_(std::move(session)) {}

RepositorySession::~RepositorySession() {
  // Members are destroyed only after this body has run, so without the explicit reset the
  // connections would close while the slot is still held.
  slot_.reset();  // the heartbeat ends before the session closes
  try {
    session_->closeConnections();
  } catch (...) {
  }
}

// ---- Engine ----------------------------------------------------------------------

ZuvoPackageUpdater::ZuvoPackageUpdater(const Map& settings) {
  config.values = settings;
  httpHeaders = Map{{"User-Agent", Value(textOf(settings, "userAgent"))}};
  auto& mainConfig = common::config::ZuvoConfig::instance();
  depotId = mainConfig.get("host", "id").str();
  isConfigServer = mainConfig.get("host", "server-role").str() == "configserver";

  const std::string configFile = textOf(settings, "configFile");
  // Read ahead of the rest of the file: the service client needs the proxy, while readConfigFile
  // needs that client, the depot id and the host key.
  const auto proxy = ConfigurationParser::get_proxy(configFile);
  config.values.set("proxy", proxy ? Value(*proxy) : Value());

  ServiceClient& service = getConfigBackend();

  common::client::JsonRpcOptions options;
  options.create_objects = false;
  const Value hosts = service.jsonrpc(
      "host_getObjects",
      Value(List{Value(List{}), Value(Map{{"type", Value("ZuvoDepotserver")}, {"id", Value(depotId)}})}), options);
  if (!hosts.isList() || hosts.asList().empty() || !hosts.asList().front().isMap())
    throw ZuvoError(fmt::format("Depot '{}' not found in backend", depotId));
  const Map& depot = hosts.asList().front().asMap();
  if (!isConfigServer) {
    const std::string remote = textOf(depot, "repositoryRemoteUrl");
    depotServiceUrl = fmt::format("https://localhost:{}", portOf(remote).value_or(common::client::_DEFAULT_HTTPS_PORT));
  }
  depotKey = textOf(depot, "zuvoHostKey");
  if (depotKey.empty()) throw ZuvoError(fmt::format("Zuvo host key for depot '{}' not found in backend", depotId));
  common::logging::add_secret(depotKey);

  readConfigFile(config, &service, depotId, depotKey);
}

ZuvoPackageUpdater::~ZuvoPackageUpdater() {
  if (!configBackend_) return;
  try {
    configBackend_->disconnect();
  } catch (...) {
  }
}

ServiceClient& ZuvoPackageUpdater::getConfigBackend() {
  if (!configBackend_) {
    // The proxy is read once, when the client is made; a later change of the setting does not
    // affect the existing client.
    const Value proxy = config.values.get("proxy", Value());
    configBackend_ = makeServiceClient(std::nullopt, proxy.isNone() || proxy.asText().empty()
                                                         ? std::nullopt
                                                         : std::optional<std::string>(proxy.str()));
    installServiceCa(*configBackend_);
  }
  return *configBackend_;
}

void ZuvoPackageUpdater::installServiceCa(ServiceClient& client) {
  try {
    // Any standard exception from here on is just logged, so a failed certificate update does not
    // stop the run.
    const Value pem = client.jsonrpc("getZuvoCACert");
    const auto cert = common::ssl::X509Certificate::fromPem(pem.asText());
    // A CA learnt on first contact is kept in the per-service CA file only:
    // nothing that was not checked against a known CA goes into the
    // system's trust store.
    if (!client.connection_verified()) {
      logger().info(
          "Not installing zuvo CA into the system trust store: the connection that fetched it was not verified "
          "against a known CA");
      return;
    }
    common::ssl::install_ca(cert);
  } catch (const std::exception& e) {
    logger().info(fmt::format("Failed to update zuvo CA: {}", e.what()));
  }
}

ServiceClient& ZuvoPackageUpdater::getDepotBackend() {
  if (isConfigServer) return getConfigBackend();
  // Made on first use and without a proxy, since the address is on localhost.
  if (!depotBackend_) depotBackend_ = makeServiceClient(depotServiceUrl, std::nullopt);
  return *depotBackend_;
}

List ZuvoPackageUpdater::getInstalledProducts() {
  logger().info("Getting installed products");
  common::client::JsonRpcOptions options;
  options.create_objects = false;
  const Value products = getConfigBackend().jsonrpc(
      "productOnDepot_getObjects", Value(List{Value(List{}), Value(Map{{"depotId", Value(depotId)}})}), options);
  List result = products.isList() ? products.asList() : List{};
  for (const auto& product : result) {
    // Entries that are not maps are skipped for the log but stay in the returned list.
    if (!product.isMap()) continue;
    const Map& p = product.asMap();
    logger().info(fmt::format("Found installed product '{}_{}-{}'", textOf(p, "productId"),
                              textOf(p, "productVersion"), textOf(p, "packageVersion")));
  }
  return result;
}

std::unique_ptr<TransferSlot> ZuvoPackageUpdater::transfer_slot(const std::string& sourceDepotId) {
  // The source depot is the one whose slot is taken, the own depot the one it is taken for. The
  // call blocks for as long as the service asks to wait.
  return std::make_unique<TransferSlot>(getConfigBackend(), sourceDepotId, depotId);
}

std::unique_ptr<RepositorySession> ZuvoPackageUpdater::makeSession(const RepositoryPtr& repository) {
  logger().info(fmt::format("Opening session for repository '{}' ({})", repository->name, repository->baseUrl));
  auto http = std::make_unique<common::http::HttpSession>();
  common::http::Headers headers;
  for (const auto& [name, value] : httpHeaders) headers.set(name, value.str());
  http->setDefaultHeaders(headers);
  http->setProxies(common::http::prepareSessionProxies(hostOf(repository->baseUrl), repository->proxy, std::nullopt));
  std::error_code ec;
  // The client certificate is used if both files are named and exist; otherwise the session goes
  // on without one. The error_code overloads keep a failed file check from throwing.
  if (!repository->authcertfile.empty() && !repository->authkeyfile.empty() &&
      fs::exists(repository->authcertfile, ec) && fs::exists(repository->authkeyfile, ec))
    http->setClientCertificate(repository->authcertfile, repository->authkeyfile, {});
  http->setVerification(repository->verifyCert ? common::http::Verification::defaultStore()
                                               : common::http::Verification::none());
  http->setBasicAuth(std::make_pair(repository->username, repository->password));
  // A keyboard interrupt ends a transfer at once (the downloads remove
  // what they wrote); the service connections stay usable for releasing
  // the transfer slot.
  http->setInterruptible(true);

  auto session = std::make_unique<RepositorySession>(repository, std::move(http));
  common::http::Request check;
  check.method = "HEAD";
  check.url = repository->baseUrl + "/" + (repository->dirs.empty() ? std::string() : repository->dirs.front());
  // A redirect is left as the answer itself, and the range check below accepts it as a sign that
  // the repository responds.
  check.follow_redirects = false;
  auto [answer, body] = [&] {
    try {
      return session->http().fetch(check);
    } catch (const common::http::HttpTransportError& e) {
      // No answer at all: the transport's text alone would not say which repository.
      logger().error(fmt::format("Failed to connect to repository {} ({}): {}", repository->name,
                                 repository->baseUrl, e.message()));
      throw Logged<ConnectionError>(fmt::format("Failed to connect to repository '{}' ({}): {}", repository->name,
                                        common::redact_url_password(repository->baseUrl), e.message()));
    }
  }();
  if (answer.status_code < 200 || answer.status_code > 399) {
    logger().error(fmt::format("Failed to connect to repository {}: {} - {}", repository->name, answer.status_code,
                               body));
    throw Logged<ConnectionError>(
        fmt::format("Failed to connect to repository '{}': {} - {}", repository->name, answer.status_code, body));
  }
  // Taken last, so a repository that fails the probe never occupies a slot. If this throws, the
  // session's destructor still closes the connections.
  if (repository->zuvoDepotId) session->slot_ = transfer_slot(*repository->zuvoDepotId);
  return session;
}

}  // namespace zuvo::utils::update_packages
