// The depot engine of zuvo-package-manager: uploads package files into the
// depots' repositories, installs and uninstalls them on the depots and purges
// product data, with one worker thread (task queue) per depot.
//
// Threads: the main thread runs the entry operation, starts the queues and
// waits for them in one-second polls, doing the signal work between polls
// (the wait hook). Each queue runs its tasks one after the other on its own
// thread. The package cache, the checksum cache, the transfer counter, the
// depot subjects and the depot connections each have a lock of their own.
// Queue flags are atomic. Every worker body catches everything.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zuvo_legacy/Util/message.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::client {
class ServiceClient;
}
namespace zuvo::common::package {
class ZuvoPackage;
}
namespace zuvo::legacy {
class UI;
}

namespace zuvo::utils::package_manager {

class Terminal;
class UserInterface;
class ZuvoPackageManager;

/// The install order of products: `productIds` in the given order, each
/// product's dependencies (product id to the ids it depends on, in order)
/// moved in front of it in one pass when they stand after it. Dependencies
/// outside the set are skipped (reported through `skipped`).
std::vector<std::string> dependencyOrder(
    const std::vector<std::string>& productIds,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& dependencies,
    const std::function<void(const std::string& product, const std::string& dependency)>& skipped = {});

/// One step of a queue: an operation of the engine with its parameters.
class Task {
 public:
  enum class Kind { Plain, Upload, Install, Uninstall };
  using Operation = std::function<void()>;

  Task(std::string name, ZuvoPackageManager& engine, Operation operation, std::string parameters,
       Kind kind = Kind::Plain);
  virtual ~Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }
  /// Runs the operation; its error is kept and passed on. `ended` is set in
  /// every case.
  virtual void start();
  /// A running task is never interrupted: nothing happens.
  void abort() {}
  bool started() const { return started_.load(); }
  bool ended() const { return ended_.load(); }
  bool isRunning() const { return started() && !ended(); }
  /// The text of the error the run failed with (absent until then).
  std::optional<std::string> error() const;

 protected:
  ZuvoPackageManager& engine_;

 private:
  std::string name_;
  Operation operation_;
  std::string parameters_;
  Kind kind_;
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  mutable std::mutex errorLock_;
  std::optional<std::string> error_;
};

/// Waits for a free transfer slot (1 s polls) before it starts.
class UploadTask : public Task {
 public:
  UploadTask(std::string name, ZuvoPackageManager& engine, Operation operation, std::string parameters)
      : Task(std::move(name), engine, std::move(operation), std::move(parameters), Kind::Upload) {}
  void start() override;
};

class InstallTask : public Task {
 public:
  InstallTask(std::string name, ZuvoPackageManager& engine, Operation operation, std::string parameters)
      : Task(std::move(name), engine, std::move(operation), std::move(parameters), Kind::Install) {}
};

class UninstallTask : public Task {
 public:
  UninstallTask(std::string name, ZuvoPackageManager& engine, Operation operation, std::string parameters)
      : Task(std::move(name), engine, std::move(operation), std::move(parameters), Kind::Uninstall) {}
};

/// A worker thread that runs its tasks in order.
class TaskQueue {
 public:
  explicit TaskQueue(std::string name) : name_(std::move(name)) {}
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  const std::string& name() const { return name_; }
  /// Throws ValueError "Task wanted, 'None' passed" for a null task.
  void add(std::unique_ptr<Task> task);
  /// Starts the worker thread.
  void start();
  /// The run itself (the worker's body; callable directly in tests).
  void run();
  /// Waits for the worker thread.
  void join();
  bool started() const { return started_.load(); }
  bool ended() const { return ended_.load(); }
  /// Sets `ended` (no further task starts) and aborts the current task.
  void abort();
  std::vector<std::string> errors() const;
  const std::vector<std::unique_ptr<Task>>& tasks() const { return tasks_; }

 private:
  std::string name_;
  std::vector<std::unique_ptr<Task>> tasks_;
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> current_{-1};
  mutable std::mutex errorsLock_;
  std::vector<std::string> errors_;
  std::thread thread_;
};

class ZuvoPackageManager {
 public:
  /// `config` and `service` are lent and must outlive the engine. Without
  /// "quiet" the progress screen is set up on `terminal` (the curses
  /// terminal when null).
  ZuvoPackageManager(Map& config, common::client::ServiceClient& service,
                     std::shared_ptr<Terminal> terminal = nullptr);
  ~ZuvoPackageManager();
  ZuvoPackageManager(const ZuvoPackageManager&) = delete;
  ZuvoPackageManager& operator=(const ZuvoPackageManager&) = delete;

  // Entry operations.
  void uploadToRepositories();
  void installOnDepots();
  void uninstallPackages(bool ignoreNotInstalled = false);
  void purgePackages();
  void cleanup();
  /// No further task of any queue starts; running tasks end on their own.
  void abort();
  bool aborted() const { return aborted_.load(); }
  /// Queue name to its errors, for the queues that have errors.
  std::map<std::string, std::vector<std::string>> getTaskQueueErrors() const;
  /// The names of the run's tasks that did not end successfully, queue by
  /// queue: those never started (also the tasks of queues that an abort
  /// kept from starting) and those that failed.
  std::vector<std::string> notDoneTasks();

  /// Called on the main thread once a second while queues are waited for.
  std::function<void()> waitHook;

  /// Opens the text user interface of the property questions (newt by
  /// default; tests put a scripted one in place).
  std::function<std::shared_ptr<legacy::UI>()> questionsUI;
  /// Asks the property defaults of the cached packages of `packageFiles`
  /// (only with the screen up and properties "ask").
  void askPropertyDefaults(const std::vector<std::string>& packageFiles);

  // Operations of the tasks.
  void uploadToRepository(const std::string& packageFile, const std::string& depotId);
  /// The ".md5" and ".zsync" side files of `remoteFile` on the depot; a
  /// failure only warns.
  void writeSideFiles(const std::string& depotId, const std::string& remoteFile);
  void installPackage(const std::string& packageFile, const std::string& depotId);
  void setActionRequestWhereInstalled(const std::string& productId, const std::string& depotId,
                                      const std::string& actionRequest = "setup", bool dependency = false);
  void purgeProductPropertyStates(const std::string& productId, const std::string& depotId);
  void uninstallPackage(const std::string& productId, const std::string& depotId);

  common::client::ServiceClient& getDepotConnection(const std::string& depotId);
  int getRunningTransfers();
  void setRunningTransfers(int count);
  /// Takes a slot when the limit allows it; false when it is reached.
  bool addRunningTransfer();
  void removeRunningTransfer();
  bool maxTransfersReached();
  void createDepotSubjects();
  legacy::MessageSubject& getDepotSubject(const std::string& depotId);
  /// Sets the depot's line (and logs it at debug level with its severity).
  void setDepotMessage(const std::string& depotId, const std::string& message, int severity = 0);
  common::package::ZuvoPackage& openProductPackageFile(const std::string& packageFile);
  common::package::ZuvoPackage& getZuvoPackage(const std::string& packageFile);
  std::string getPackageMd5Sum(const std::string& packageFile);
  /// The depot's host object (first result of host_getObjects).
  Map getDepot(const std::string& depotId);
  void startQueue(std::unique_ptr<TaskQueue> queue);
  void waitForTaskQueues();

  legacy::MessageSubject& infoSubject() { return info_; }
  legacy::MessageSubject& transfersSubject() { return transfers_; }
  UserInterface* userInterface() { return ui_.get(); }
  Map& config() { return config_; }
  common::client::ServiceClient& service() { return service_; }
  std::vector<std::string> depotIds() const;

 private:
  void updateRunningTransfersSubject(int count, int limit);
  bool uploadsTo(const std::string& depotId) const;
  std::vector<std::string> textList(const char* key) const;
  std::vector<std::string> clientsOfDepot(const std::string& depotId, bool keyword);
  /// Runs `step`; a failure is logged, shown on the depot line and passed on.
  void onDepot(const std::string& depotId, const std::function<void()>& step);
  int maxTransfers() const;
  std::optional<std::string> tempDir() const;

  Map& config_;
  common::client::ServiceClient& service_;
  std::atomic<bool> aborted_{false};
  legacy::MessageSubject info_{"info"};
  legacy::MessageSubject transfers_{"transfers"};
  std::unique_ptr<UserInterface> ui_;

  std::mutex queuesLock_;
  std::vector<std::unique_ptr<TaskQueue>> queues_;
  std::vector<std::unique_ptr<TaskQueue>> unstarted_;  // kept from starting by an abort

  std::mutex packagesLock_;
  std::map<std::string, std::unique_ptr<common::package::ZuvoPackage>> packages_;
  std::mutex md5Lock_;
  std::map<std::string, std::string> md5sums_;
  std::mutex transfersLock_;
  int runningTransfers_ = 0;

  std::mutex depotSubjectsLock_;
  std::map<std::string, std::unique_ptr<legacy::MessageSubject>> depotSubjects_;
  std::mutex connectionsLock_;
  std::map<std::string, std::unique_ptr<common::client::ServiceClient>> connections_;
  bool cleanedUp_ = false;
};

}  // namespace zuvo::utils::package_manager
