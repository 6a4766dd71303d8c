// The package updater's engine: the own depot's identity, the connection to
// the configuration service (and, on a depot server, to the own depot's
// service), the run settings, the repository sessions through which every
// index read and every transfer runs, and the transfer slots held while
// another depot serves as repository.
//
// Repository reading and the selection built on it are in
// repository_reader.cpp; the decisions per package in selection.*.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"
#include "zuvoutils/update_packages/config.hpp"
#include "zuvoutils/update_packages/selection.hpp"

namespace zuvo::common::client {
class ServiceClient;
}
namespace zuvo::common::http {
class HttpSession;
}

namespace zuvo::utils::update_packages {

/// A repository or a transfer slot that cannot be reached or kept.
ZUVO_DECLARE_ERROR(ConnectionError, OSError)
/// A package file does not match its expected digest.
ZUVO_DECLARE_ERROR(HashsumMissmatchError, ValueError)

/// Seconds before the end of a slot's retention at which it is renewed.
inline constexpr int RETENTION_HEARTBEAT_INTERVAL_DIFF = 10;
/// The shortest time between two renewals, in seconds.
inline constexpr int MIN_HEARTBEAT_INTERVAL = 1;

/// Holds a transfer slot of a source depot on a background thread: the
/// thread renews the slot before its retention ends and gives it back when
/// it stops. The owner stops and joins it (the destructor does both).
class TransferSlotHeartbeat {
 public:
  TransferSlotHeartbeat(common::client::ServiceClient& service, std::string depotId, std::string hostId);
  ~TransferSlotHeartbeat();
  TransferSlotHeartbeat(const TransferSlotHeartbeat&) = delete;
  TransferSlotHeartbeat& operator=(const TransferSlotHeartbeat&) = delete;

  /// Asks for the slot (or renews the held one); the service's slot id
  /// replaces the held one. Returns the service's answer.
  Map acquire();
  /// Gives the held slot back (nothing without one).
  void release();
  /// The thread's body: renewals until stopped or the slot is lost, then
  /// the release. Never throws.
  void run();

  void start();
  /// Sets the stop flag and waits for the thread to end. A heartbeat that
  /// was never started gives its slot back here.
  void stop();

  std::optional<std::string> slotId() const;

 private:
  common::client::ServiceClient& service_;
  std::string depotId_;
  std::string hostId_;
  mutable std::mutex mutex_;
  std::optional<std::string> slotId_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool started_ = false;
};

/// A scope holding a transfer slot of `depotId` for the own depot `hostId`.
class TransferSlot {
 public:
  TransferSlot(common::client::ServiceClient& service, const std::string& depotId, const std::string& hostId);
  ~TransferSlot();
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;

 private:
  std::unique_ptr<TransferSlotHeartbeat> heartbeat_;
};

/// A scope holding an open HTTP session for one repository and, for a depot
/// repository, the transfer slot of its depot. The slot is given back
/// before the session closes.
class RepositorySession {
 public:
  RepositorySession(RepositoryPtr repository, std::unique_ptr<common::http::HttpSession> session);
  ~RepositorySession();
  RepositorySession(const RepositorySession&) = delete;
  RepositorySession& operator=(const RepositorySession&) = delete;

  common::http::HttpSession& http() { return *session_; }
  const ProductRepositoryInfo& repository() const { return *repository_; }

 private:
  friend class ZuvoPackageUpdater;
  RepositoryPtr repository_;
  std::unique_ptr<common::http::HttpSession> session_;
  std::unique_ptr<TransferSlot> slot_;
};

/// Repository, then its selected packages; repositories in order of first
/// appearance.
using PackagesPerRepository = std::vector<std::pair<RepositoryPtr, PackageList>>;

class BaseNotifier;

/// Moves `dependency` directly in front of `productId` in `sequence` when
/// both are in it and the dependency stands after the product.
void check_dependency_sequence(std::vector<std::string>& sequence, const std::string& productId,
                               const std::string& dependency);

class ZuvoPackageUpdater {
 public:
  /// Connects to the configuration service, installs its CA certificate
  /// (only after a verified connect), looks up the own depot and reads the
  /// updater configuration. `settings` are the run settings before the
  /// configuration file is applied (DEFAULT_CONFIG with the command line's).
  explicit ZuvoPackageUpdater(const Map& settings);
  /// Disconnects the configuration-service client; errors are ignored.
  ~ZuvoPackageUpdater();
  ZuvoPackageUpdater(const ZuvoPackageUpdater&) = delete;
  ZuvoPackageUpdater& operator=(const ZuvoPackageUpdater&) = delete;

  UpdaterConfig config;
  /// Headers of every repository request ("User-Agent").
  Map httpHeaders;
  std::string depotId;
  std::string depotServiceUrl;
  bool isConfigServer = false;
  std::string depotKey;
  /// Errors met while reading directory listings.
  std::vector<std::string> errors;
  /// Index URL to its bytes, or absent when it did not answer with 200.
  std::map<std::string, std::optional<std::string>> metafile_cache;

  common::client::ServiceClient& getConfigBackend();
  common::client::ServiceClient& getDepotBackend();
  /// The products on the own depot (maps).
  List getInstalledProducts();

  /// Opens a session for the repository (see RepositorySession).
  std::unique_ptr<RepositorySession> makeSession(const RepositoryPtr& repository);
  /// A transfer slot of `depotId` for the own depot.
  std::unique_ptr<TransferSlot> transfer_slot(const std::string& sourceDepotId);

  // Repository reading (repository_reader.cpp).
  PackageList getDownloadablePackagesFromRepository(const RepositoryPtr& repository);
  /// The index bytes of `url` (fetched at most once per engine), or absent.
  std::optional<std::string> fetch_repository_metafile(common::http::HttpSession& session, const std::string& url);
  /// The packages of an index that lie in the repository's directories.
  PackageList read_repository_metafile(const RepositoryPtr& repository, std::string_view data);
  PackageList getDownloadablePackages();
  /// The packages named by `processProductIds`, or all.
  PackageList _filterProducts(const PackageList& packages) const;
  PackagesPerRepository get_new_packages_per_repository();

  // Downloads (downloads.cpp). `report` collects the lines of the run's
  // report; it may be null.
  /// Brings the selected packages into the package directory, verified and
  /// with their side files; all of them with `all_packages`, else those
  /// that need an installation.
  PackageList get_packages(BaseNotifier* report, bool all_packages = false);
  /// Fetches one package file, by zsync from the local package when
  /// `zsync`, else whole, and verifies it beside its target: the package
  /// file takes its name only once verified. True when it did; false (the
  /// target and the local package untouched) when the result failed its
  /// digest or the zsync transfer failed.
  bool get_package(const RepositoryPackageInfo& package, const std::optional<LocalPackageInfo>& local,
                   RepositorySession& session, BaseNotifier* report, bool zsync = true);
  bool _useZsync(RepositorySession& session, const RepositoryPackageInfo& package,
                 const std::optional<LocalPackageInfo>& local);
  /// Patches the package from `localFile` (and the leftovers of
  /// interrupted patches of `target`) into zsyncResultPath(target), leaving
  /// `localFile` as it is; throws on any failure.
  void zsyncPackage(const RepositoryPackageInfo& package, const std::string& localFile, const std::string& target,
                    RepositorySession& session);
  /// Where a zsync transfer puts its result until it is verified: beside the
  /// target, under a name that later transfers take as a local source.
  static std::string zsyncResultPath(const std::string& target) { return target + ".zsync-tmp"; }
  /// Downloads the whole package beside its target and moves it there once
  /// complete and verified; false (the target untouched) on a digest mismatch.
  bool downloadPackage(const RepositoryPackageInfo& package, RepositorySession& session,
                       BaseNotifier* report);
  bool _verifyDownloadedPackage(const std::string& packageFile, const RepositoryPackageInfo& package);
  void cleanupPackages(const RepositoryPackageInfo& package);

  // Runs of the modes (process_updates.cpp).
  /// Modes "install" and "update": fetches the new packages, installs them
  /// on the own depot (in dependency order, inside the installation
  /// window), sets "setup" on clients and wakes them; mails the report.
  void processUpdates();
  /// Mode "download": fetches every selected package without installing.
  void downloadPackages();
  /// The two runs from their fetch on, collecting into `report` (which is
  /// sent at their end when it holds text).
  void processUpdates(BaseNotifier& report);
  void downloadPackages(BaseNotifier& report);
  /// The report collector of a run, by the notification settings.
  std::unique_ptr<BaseNotifier> _getNotifier();

 private:
  PackageList readDirectoryListings(RepositorySession& session, const RepositoryPtr& repository);
  void installServiceCa(common::client::ServiceClient& client);

  std::unique_ptr<common::client::ServiceClient> configBackend_;
  std::unique_ptr<common::client::ServiceClient> depotBackend_;
};

/// Product id -> {productId, newVersion, oldVersion, repository} for the
/// products on the own depot that a repository offers in a newer version.
Map getUpdatablePackages(ZuvoPackageUpdater& updater);

}  // namespace zuvo::utils::update_packages
