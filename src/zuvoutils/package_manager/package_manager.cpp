/*
 * Uploads, installs, uninstalls and purges product packages on depots. Apart from the purge's own
 * service calls, the work is cut into one TaskQueue per depot, each with a thread, while the
 * caller blocks in waitForTaskQueues(). A task calls back into the engine, which talks to the
 * config service, the depot's own service and its repository. The queues share the opened
 * packages, MD5 sums, depot connections, transfer count and screen subjects, kept behind mutexes.
 * A task's error lands in its queue's list, not in the waiting caller. Destruction aborts, joins
 * the threads and then disconnects.
 */
#include "zuvoutils/package_manager/package_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <sys/file.h>
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "blockmend/checksums.hpp"
#include "zuvo_legacy/UI/ui.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"
#include "zuvo_legacy/Util/repository.hpp"
#include "zuvo_legacy/Util/repository_http.hpp"
#include "zuvo_legacy/Util/sync.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/client/service_client_factory.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/own_lock.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/unique_fd.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/utils/base64_decode.hpp"
#include "zuvocommon/utils/file_hash.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/i18n.hpp"
#include "zuvoutils/package_manager/user_interface.hpp"
#include "zuvoutils/tool_error.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils::package_manager {

namespace fs = std::filesystem;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo-package-manager"); }

std::string tr(std::string_view message) {
  return common::i18n::translate(common::i18n::UTILS_DOMAIN, message);
}


// A missing key, a None and an empty text all come back as "", so callers can't tell them apart;
// other values come back in their printed form.
std::string textField(const Map& object, const char* key) {
  const Value* v = object.find(key);
  if (!v || v->isNone()) return {};
  if (v->isText()) return std::string(v->asText());
  return v->str();
}

// A decimal fraction as the service's scripting side writes it ("1.0", "0.5").
std::string fraction(double value) {
  std::string text = fmt::format("{}", value);
  // A whole number printed without a point gets ".0", so "1" becomes "1.0", while "0.5" and
  // "1e+20" stay. The letters i, n and f in the search keep "inf" and "nan" as they are.
  if (text.find_first_of(".einf") == std::string::npos) text += ".0";
  return text;
}

void sleepSeconds(double seconds) { common::clock_sleep(std::chrono::duration<double>(seconds)); }

// 1 to 20, for the random wait of an upload for its slot.
int randomSteps() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(1, 20)(generator);
}

constexpr double kMebibyte = 1048576.0;

std::string joined(const std::vector<std::string>& texts, std::string_view separator = ", ") {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : std::string(separator)) + t;
  return out;
}

List valueList(const std::vector<std::string>& texts) {
  List out;
  for (const std::string& t : texts) out.push_back(Value(t));
  return out;
}

std::string text(const Value& v) { return v.isNone() ? std::string() : v.isText() ? std::string(v.asText()) : v.str(); }

std::vector<std::string> texts(const Value& v) {
  std::vector<std::string> out;
  if (v.isList())
    for (const Value& item : v.asList()) out.push_back(text(item));
  return out;
}

// Property ids whose values are never written to a log.
bool secretProperty(std::string id) {
  // The match is a substring without regard to case, so "DbPassword2" counts as secret. tolower()
  // gets an unsigned char because a negative value would be undefined behaviour.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
  return id.find("password") != std::string::npos || id.find("passphrase") != std::string::npos ||
         id.find("secret") != std::string::npos;
}

// Registers default and possible values alike, since either list can turn up in a log line. It has
// to run before such a line is written.
void registerSecretValues(const common::BaseObject& property) {
  if (!secretProperty(text(property.get("propertyId")))) return;
  for (const std::string& value : texts(property.get("defaultValues"))) common::logging::add_secret(value);
  for (const std::string& value : texts(property.get("possibleValues"))) common::logging::add_secret(value);
}

}  // namespace

// Moves a dependency to just before the product that needs it when it stands behind it. For {A, B,
// C} where A needs C, C sits at 2 and A at 0, so the result is {C, A, B}. A dependency that
// already stands in front is left alone. Each pair is looked at once, in the order given, against
// the sequence as earlier moves left it.
std::vector<std::string> dependencyOrder(
    const std::vector<std::string>& productIds,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& dependencies,
    const std::function<void(const std::string&, const std::string&)>& skipped) {
  std::vector<std::string> sequence = productIds;
  for (const auto& [product, needs] : dependencies) {
    for (const std::string& dependency : needs) {
      auto productAt = std::find(sequence.begin(), sequence.end(), product);
      auto dependencyAt = std::find(sequence.begin(), sequence.end(), dependency);
      if (productAt == sequence.end() || dependencyAt == sequence.end()) {
        if (skipped) skipped(product, dependency);
        continue;
      }
      if (dependencyAt > productAt) {
        // The index is taken first because erase and insert invalidate iterators. It still fits
        // afterwards: the erased entry lay behind it, so the product has not moved.
        const auto position = productAt - sequence.begin();
        sequence.erase(dependencyAt);
        sequence.insert(sequence.begin() + position, dependency);
      }
    }
  }
  return sequence;
}

// ---------------------------------------------------------------- tasks

Task::Task(std::string name, ZuvoPackageManager& engine, Operation operation, std::string parameters, Kind kind)
    : engine_(engine),
      name_(std::move(name)),
      operation_(std::move(operation)),
      parameters_(std::move(parameters)),
      kind_(kind) {}

// Runs the operation and notes how it ended. The error text is stored before ended_ is set, so a
// thread that sees the task ended also finds its error. Each handler throws on, because
// TaskQueue::run() learns from the exception that the task failed.
void Task::start() {
  started_ = true;
  logger().trace(fmt::format("Task '{}' runs with {}", name_, parameters_));
  try {
    operation_();
  } catch (const std::exception& e) {
    logger().info(errorText(e), e);
    {
      std::lock_guard lock(errorLock_);
      error_ = errorText(e);
    }
    ended_ = true;
    throw;
  } catch (const Interrupted&) {
    logger().info(fmt::format("Task '{}' interrupted", name_));
    {
      std::lock_guard lock(errorLock_);
      error_ = "Interrupted";
    }
    ended_ = true;
    throw;
  } catch (...) {
    {
      std::lock_guard lock(errorLock_);
      error_ = "Unknown error";
    }
    ended_ = true;
    throw;
  }
  ended_ = true;
}

std::optional<std::string> Task::error() const {
  std::lock_guard lock(errorLock_);
  return error_;
}

void UploadTask::start() {
  // Waits before Task::start(), so an upload held back here doesn't count as started. The test
  // reserves nothing: two queues can both pass it for one free slot, and addRunningTransfer() in
  // uploadToRepository() then decides which of them gets it.
  while (engine_.maxTransfersReached()) {
    logger().debug("Maximum number transfers reached, waiting");
    sleepSeconds(1);
  }
  Task::start();
}

// ---------------------------------------------------------------- queues

TaskQueue::~TaskQueue() { join(); }

// The queue takes ownership. tasks_ has no lock of its own, so tasks have to be added before
// start().
void TaskQueue::add(std::unique_ptr<Task> task) {
  if (!task) throw ValueError("Task wanted, 'None' passed");
  tasks_.push_back(std::move(task));
}

void TaskQueue::start() {
  // An exception that leaves a std::thread ends the process, so whatever run() throws is turned
  // into an entry of errors_. ended_ is set on this path too; waitForTaskQueues() would otherwise
  // wait forever for a queue that failed early, such as an empty one.
  thread_ = std::thread([this] {
    try {
      run();
    } catch (const std::exception& e) {
      logger().error(fmt::format("Task queue '{}' failed: {}", name_, errorText(e)), e);
      std::lock_guard lock(errorsLock_);
      errors_.push_back(errorText(e));
    } catch (...) {
      std::lock_guard lock(errorsLock_);
      errors_.push_back("Unknown error");
    }
    ended_ = true;
  });
}

void TaskQueue::join() {
  // May be called repeatedly: cleanup() joins and the destructor does so again, and joining a
  // thread that is no longer joinable would throw.
  if (thread_.joinable()) thread_.join();
}

void TaskQueue::run() {
  current_ = -1;
  if (tasks_.empty()) throw ValueError("No tasks in queue");
  started_ = true;
  logger().debug(fmt::format("TaskQueue '{}' started", name_));
  for (std::size_t i = 0; i < tasks_.size(); ++i) {
    // abort() sets the same flag from another thread, which stops the loop before the next task.
    // An aborted queue therefore counts as ended while its current task may still be at work;
    // join() is what waits for that.
    if (ended_) break;
    current_ = static_cast<int>(i);
    Task& task = *tasks_[i];
    logger().debug(fmt::format("Starting task '{}'", task.name()));
    bool failed = false;
    try {
      task.start();
    } catch (const std::exception& e) {
      failed = true;
      logger().error(fmt::format("Task '{}' failed: {}", task.name(), errorText(e)));
      std::lock_guard lock(errorsLock_);
      errors_.push_back(errorText(e));
    } catch (...) {
      failed = true;
      std::lock_guard lock(errorsLock_);
      errors_.push_back(task.error().value_or("Unknown error"));
    }
    logger().debug(fmt::format("Task '{}' ended", task.name()));
    // An install needs the file its upload would have brought. With the tasks U0, I1, U2, I3 and a
    // failure of U0, i goes to 1 here and the loop's own step takes it to 2, so I1 never starts.
    // This relies on installOnDepots() adding each install right after its upload.
    if (failed && task.kind() == Task::Kind::Upload && i + 1 < tasks_.size() &&
        tasks_[i + 1]->kind() == Task::Kind::Install) {
      logger().notice("Upload task failed, skipping install task");
      ++i;
    }
    // A pause of 2 seconds comes before the next task, and 4 seconds lie between two uploads.
    // After a skipped install i already points at it, so the test looks at the task that really
    // comes next.
    if (i + 1 < tasks_.size()) {
      sleepSeconds(2);
      if (task.kind() == Task::Kind::Upload && tasks_[i + 1]->kind() == Task::Kind::Upload) sleepSeconds(2);
    }
  }
  ended_ = true;
}

// The flag goes first, so the loop stops before its next task; the running task is then told as
// well. current_ is -1 until the first task begins, and then there is none to tell.
void TaskQueue::abort() {
  ended_ = true;
  const int current = current_.load();
  if (current >= 0 && current < static_cast<int>(tasks_.size())) tasks_[static_cast<std::size_t>(current)]->abort();
}

std::vector<std::string> TaskQueue::errors() const {
  std::lock_guard lock(errorsLock_);
  return errors_;
}

// ---------------------------------------------------------------- engine

ZuvoPackageManager::ZuvoPackageManager(Map& config, common::client::ServiceClient& service,
                                       std::shared_ptr<Terminal> terminal)
    : config_(config), service_(service) {
  info_.setMessage("zuvo-package-manager");
  // Unless quiet is set, the screen takes over the terminal, so logging to standard error is
  // turned off first; cleanup() sets the configured level again. The screen observes info_ and
  // transfers_ from the start and the depot subjects as they are made. A quiet run leaves ui_
  // null, which the code below tests for.
  if (!config_.get("quiet", Value(false)).truthy()) {
    common::logging::LoggingConfig off;
    off.stderr_level = 0;
    common::logging::logging_config(off);
    ui_ = std::make_unique<UserInterface>(config_, std::vector<legacy::Subject*>{&info_, &transfers_},
                                          terminal ? std::move(terminal) : cursesTerminal());
  }
  logger().info("ZuvoPackageManager initiated");
}

ZuvoPackageManager::~ZuvoPackageManager() {
  // The order matters: abort() tells the queues to stop, cleanup() joins their threads, and after
  // that the members they use may go. Exceptions are swallowed because one leaving a destructor
  // would end the process.
  abort();
  try {
    cleanup();
  } catch (...) {
  }
  // The screen observes the depot subjects, which go before it otherwise.
  ui_.reset();
}

std::vector<std::string> ZuvoPackageManager::depotIds() const {
  std::vector<std::string> out;
  const Value* ids = config_.find("depotIds");
  if (!ids || !ids->isList()) return out;
  for (const Value& id : ids->asList()) out.push_back(id.isText() ? std::string(id.asText()) : id.str());
  return out;
}

int ZuvoPackageManager::maxTransfers() const {
  // A missing or non-numeric setting gives 0, and 0 means no limit, as the slot tests ask for
  // limit > 0.
  const Value* v = config_.find("maxTransfers");
  return v && v->isNumber() ? static_cast<int>(v->asInt()) : 0;
}

std::optional<std::string> ZuvoPackageManager::tempDir() const {
  const Value* v = config_.find("tempDir");
  if (!v || v->isNone()) return std::nullopt;
  const std::string dir = v->isText() ? std::string(v->asText()) : v->str();
  if (dir.empty()) return std::nullopt;
  return dir;
}

// ------------------------------------------------ subjects

void ZuvoPackageManager::createDepotSubjects() {
  std::lock_guard lock(depotSubjectsLock_);
  // The first caller makes the subjects for all configured depots at once; later calls return
  // here. The screen gets the raw pointer before the map takes over the unique_ptr, which works
  // because the object itself doesn't move.
  if (!depotSubjects_.empty()) return;
  for (const std::string& depotId : depotIds()) {
    auto subject = std::make_unique<legacy::MessageSubject>(depotId, "depot");
    if (ui_) ui_->addSubject(subject.get());
    depotSubjects_[depotId] = std::move(subject);
  }
}

legacy::MessageSubject& ZuvoPackageManager::getDepotSubject(const std::string& depotId) {
  createDepotSubjects();
  // createDepotSubjects() takes the same lock, so it has to be back before this one is taken. The
  // reference returned outlives the lock: the map owns the subject through a pointer, so later
  // inserts don't move it.
  std::lock_guard lock(depotSubjectsLock_);
  auto found = depotSubjects_.find(depotId);
  if (found == depotSubjects_.end()) {
    // A depot outside the targets still gets a line.
    auto subject = std::make_unique<legacy::MessageSubject>(depotId, "depot");
    if (ui_) ui_->addSubject(subject.get());
    found = depotSubjects_.emplace(depotId, std::move(subject)).first;
  }
  return *found->second;
}

void ZuvoPackageManager::setDepotMessage(const std::string& depotId, const std::string& message, int severity) {
  logger().debug(fmt::format("Depot '{}' (severity {}): {}", depotId, severity, message));
  getDepotSubject(depotId).setMessage(message, severity);
}

// ------------------------------------------------ transfer slots

int ZuvoPackageManager::getRunningTransfers() {
  std::lock_guard lock(transfersLock_);
  return runningTransfers_;
}

void ZuvoPackageManager::setRunningTransfers(int count) {
  int limit = maxTransfers();
  {
    std::lock_guard lock(transfersLock_);
    runningTransfers_ = count;
  }
  updateRunningTransfersSubject(count, limit);
}

bool ZuvoPackageManager::addRunningTransfer() {
  const int limit = maxTransfers();
  int count = 0;
  {
    std::lock_guard lock(transfersLock_);
    // Test and increment happen under one lock, so two queues can't both take the last slot. With
    // a limit of 2 and one transfer running, the first caller makes it 2 and gets true, the second
    // finds 2 >= 2 and gets false. Each true has to be paid back by one removeRunningTransfer(),
    // which SlotGuard does.
    if (limit > 0 && runningTransfers_ >= limit) return false;
    count = ++runningTransfers_;
  }
  updateRunningTransfersSubject(count, limit);
  return true;
}

void ZuvoPackageManager::removeRunningTransfer() {
  const int limit = maxTransfers();
  int count = 0;
  {
    std::lock_guard lock(transfersLock_);
    // Lowers the count without a test, so call it just once for each slot that
    // addRunningTransfer() granted.
    count = --runningTransfers_;
  }
  updateRunningTransfersSubject(count, limit);
}

bool ZuvoPackageManager::maxTransfersReached() {
  const int limit = maxTransfers();
  std::lock_guard lock(transfersLock_);
  return limit > 0 && runningTransfers_ >= limit;
}

void ZuvoPackageManager::updateRunningTransfersSubject(int count, int limit) {
  if (limit > 0) {
    transfers_.setMessage(fmt::format(fmt::runtime(tr("{}/{} transfers running")), count, limit));
  } else {
    transfers_.setMessage(fmt::format(fmt::runtime(tr("{} transfers running")), count));
  }
}

// ------------------------------------------------ packages

common::package::ZuvoPackage& ZuvoPackageManager::openProductPackageFile(const std::string& packageFile) {
  // Opens a package once and serves it from the cache afterwards. The key is the file name without
  // its folder, so the packages given to one engine need different file names. The lock is held
  // while the archive is read: a second queue that wants the same package waits for the finished
  // object instead of opening it again. References stay valid because the map holds pointers.
  const std::string baseName = fs::path(packageFile).filename().string();
  std::lock_guard lock(packagesLock_);
  auto found = packages_.find(baseName);
  if (found != packages_.end()) return *found->second;
  info_.setMessage(fmt::format(fmt::runtime(tr("Opening package file {}")), baseName));
  std::optional<fs::path> temp;
  if (auto dir = tempDir()) temp = fs::path(*dir);
  auto package = std::make_unique<common::package::ZuvoPackage>(std::nullopt, temp);
  package->from_package_archive(packageFile);
  return *packages_.emplace(baseName, std::move(package)).first->second;
}

common::package::ZuvoPackage& ZuvoPackageManager::getZuvoPackage(const std::string& packageFile) {
  return openProductPackageFile(packageFile);
}

std::string ZuvoPackageManager::getPackageMd5Sum(const std::string& packageFile) {
  const std::string baseName = fs::path(packageFile).filename().string();
  // Works like the package cache: the first queue computes the digest under the lock and the
  // others get the stored text, so a file that goes to ten depots is read once for this.
  std::lock_guard lock(md5Lock_);
  auto found = md5sums_.find(baseName);
  if (found != md5sums_.end()) return found->second;
  return md5sums_[baseName] = legacy::md5sum(packageFile);
}

// ------------------------------------------------ depots

Map ZuvoPackageManager::getDepot(const std::string& depotId) {
  // Asks the config service each time, so changed depot data is seen by the next call. The first
  // match is used; no match is a ValueError, which ends the task that asked.
  const Value depots = service_.jsonrpc(
      "host_getObjects", Value(List{Value(List{}), Value(Map{{"type", Value("ZuvoDepotserver")}, {"id", Value(depotId)}})}));
  if (!depots.isList() || depots.asList().empty() || !depots.asList().front().isMap())
    throw ValueError(fmt::format("Depot '{}' not found", depotId));
  return depots.asList().front().asMap();
}

common::client::ServiceClient& ZuvoPackageManager::getDepotConnection(const std::string& depotId) {
  // One client per depot is kept until the engine goes. The lock is held while the client is made,
  // so two threads can't build two for one depot. A failure throws before the insert, and the next
  // call tries again.
  std::lock_guard lock(connectionsLock_);
  auto found = connections_.find(depotId);
  if (found != connections_.end()) return *found->second;
  logger().info(fmt::format("Establishing connection to depot {}", depotId));
  const Map depot = getDepot(depotId);
  const legacy::RepositoryUrl url = legacy::parseRepositoryUrl(textField(depot, "repositoryRemoteUrl"));
  std::string host = url.host;
  // An IPv6 host holds colons and needs brackets, or its last part would run into the port that
  // follows. A port of 0 from the parsed URL is replaced by 4447.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  common::client::GetServiceClientOptions options;
  options.address = fmt::format("https://{}:{}", host, url.port ? url.port : 4447);
  options.username = depotId;
  options.password = textField(depot, "zuvoHostKey");
  options.user_agent = std::string("zuvo-package-manager/") + ZUVO_UTILS_VERSION;
  options.client_cert_auth = true;
  options.session_lifetime = 30;
  options.jsonrpc_create_objects = false;
  auto client = common::client::get_service_client(std::move(options));
  // An interrupt that reaches the tasks (the second one) ends a depot call
  // in flight at once, as it ends the transfers; the clean-up after it
  // runs shielded.
  client->session().setInterruptible(true);
  return *connections_.emplace(depotId, std::move(client)).first->second;
}

// ------------------------------------------------ upload

namespace {

// Gives the transfer slot back exactly once.
struct SlotGuard {
  // held is false until uploadToRepository() owns a slot, so leaving before that gives nothing
  // back. release() clears it before calling the engine, so the explicit calls and the destructor
  // together return the slot once.
  ZuvoPackageManager& engine;
  bool held = false;
  void release() {
    if (!held) return;
    held = false;
    engine.removeRunningTransfer();
  }
  ~SlotGuard() { release(); }
};

// Disconnects the repository when the upload ends, whichever way.
struct RepositoryGuard {
  // The pointer is null until the upload has opened the repository, and then there is nothing to
  // close. A failed disconnect is logged and not thrown, because the destructor may run while
  // another exception is on its way.
  std::unique_ptr<legacy::Repository> repository;
  ~RepositoryGuard() {
    if (!repository) return;
    logger().debug("Closing repository connection");
    try {
      repository->disconnect();
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to disconnect from repository: {}", errorText(e)));
    }
  }
};

// Shows a transfer on the screen while it runs.
struct ShownProgress {
  UserInterface* ui;
  legacy::ProgressSubject& subject;
  ShownProgress(UserInterface* screen, legacy::ProgressSubject& s) : ui(screen), subject(s) {
    if (ui) ui->addSubject(&subject);
  }
  ~ShownProgress() {
    if (ui) ui->removeSubject(&subject);
  }
};

// A transfer into the repository that fails or is interrupted leaves
// nothing under its name that a depot, a client or a sync could take for
// complete: unless done() was called, the scope's end removes the file, or,
// when one of `sizeBefore` bytes stood there before, removes it only when
// its size changed (a repository that writes in place cut it).
class RemoveCutTransfer {
 public:
  /// `said` shows what is removed (the depot's line of the progress screen).
  RemoveCutTransfer(legacy::Repository& repository, std::string name, std::optional<std::int64_t> sizeBefore,
                    std::function<void(const std::string&)> said)
      : repository_(repository), name_(std::move(name)), sizeBefore_(sizeBefore), said_(std::move(said)) {}
  RemoveCutTransfer(const RemoveCutTransfer&) = delete;
  RemoveCutTransfer& operator=(const RemoveCutTransfer&) = delete;
  void done() { done_ = true; }
  /// What stands under the name now is wrong whatever its size: the
  /// scope's end removes it.
  void wrong() { sizeBefore_.reset(); }
  ~RemoveCutTransfer() {
    if (done_) return;
    // Runs also after the interrupt that cut the transfer.
    InterruptShield shield;
    try {
      bool present = false;
      std::int64_t size = 0;
      // The repository is listed again at the scope's end, because its present state shows what
      // the transfer left. Entries of another name or kind are passed over, and with no match
      // there is nothing to remove.
      for (const auto& entry : repository_.content()) {
        if (entry.name != name_ || entry.type != "file") continue;
        present = true;
        size = entry.size;
      }
      // With 500 bytes there before and 500 now, the old file is taken as untouched and stays;
      // with 200 now it was cut and goes. Without a size from before, or after wrong(), any file
      // under the name goes.
      if (!present || (sizeBefore_ && *sizeBefore_ == size)) return;
      logger().warning(fmt::format("Removing the incomplete '{}' from the repository: the transfer that wrote it "
                                   "failed or was ended",
                                   name_));
      said_(fmt::format(fmt::runtime(tr("Removing the incomplete {}")), name_));
      repository_.delete_(name_);
    } catch (const std::exception& e) {
      // Both handlers are needed: an exception that leaves the destructor would end the process,
      // and the error that cut the transfer is the one to report.
      logger().error(fmt::format("Failed to remove the incomplete '{}' from the repository: {}", name_, errorText(e)));
    } catch (...) {
      logger().error(fmt::format("Failed to remove the incomplete '{}' from the repository", name_));
    }
  }

 private:
  legacy::Repository& repository_;
  std::string name_;
  std::optional<std::int64_t> sizeBefore_;
  std::function<void(const std::string&)> said_;
  bool done_ = false;
};

// The upload of one package file to one depot, for one run of this
// host's user at a time: an exclusive flock on ".zuvo-upload.<digest>.lock"
// (a digest of depot and file name) in the user's own lock folder
// (common::ownLockDirectory(), which no other account can write), held
// for the whole upload. A run that finds it held says what it waits for,
// then waits.
//
// The lock file is also the upload's record: from before its transfer
// until the file on the depot is verified and has its ".md5" side file
// (or a failed upload has removed what it wrote) it holds a line
// "upload <size> <md5> <pid>": the size and digest of the file being
// written. A file on the depot without that side file is what such an
// upload left only when it is that file, whole or cut short; one put there
// otherwise (by hand) stays.
class UploadLock {
 public:
  /// What a record says was being written.
  struct Record {
    std::int64_t size = 0;
    std::string md5;
  };

  UploadLock(const std::string& depotId, const std::string& destination,
             const std::function<void(const std::string&)>& waiting)
      : lock_(common::ownLockDirectory(), lockName(depotId, destination)) {
    if (!lock_.tryLock()) {
      waiting(path());
      while (!lock_.tryLock()) sleepInterruptibly(std::chrono::milliseconds(200));
    }
    // The buffer is zeroed and one byte longer than what is read, so the text ends with a zero
    // whatever the file holds. An empty file is the normal case: the last upload cleared its
    // record.
    char text[128] = {};
    if (::pread(lock_.fd(), text, sizeof text - 1, 0) <= 0) return;
    std::istringstream line{std::string(text)};
    std::string word;
    Record record;
    // A line counts as a record only with the word "upload", a size of 0 or more and a digest of
    // 32 characters. A line cut off inside the digest fails the length test and is treated as no
    // record.
    if (line >> word >> record.size >> record.md5 && word == "upload" && record.size >= 0 && record.md5.size() == 32)
      record_ = record;
  }
  UploadLock(const UploadLock&) = delete;
  UploadLock& operator=(const UploadLock&) = delete;

  /// What an earlier run's upload that began and never ended was writing.
  const std::optional<Record>& earlierUnfinished() const { return record_; }
  const std::string& path() const { return lock_.path(); }
  /// The record of this run's upload, on disk before its transfer begins.
  void begin(std::int64_t size, const std::string& md5) {
    // The file is emptied first because a shorter line would leave the tail of a longer old one
    // behind. fsync() puts the record on disk, so it is still there after a crash. If one of the
    // steps fails this throws, and the transfer doesn't begin without its record.
    const std::string line = fmt::format("upload {} {} {}\n", size, md5, ::getpid());
    if (::ftruncate(lock_.fd(), 0) != 0 ||
        ::pwrite(lock_.fd(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()) ||
        ::fsync(lock_.fd()) != 0)
      OSError::raiseFromErrno(errno, path());
  }
  /// The upload ended (the depot holds the verified file, or nothing of it).
  void end() {
    // Empties the file but doesn't give up the lock. A failure is only logged, because RecordGuard
    // calls this from its destructor.
    if (::ftruncate(lock_.fd(), 0) != 0)
      logger().warning(fmt::format("Failed to clear the upload's record '{}': {}", path(),
                                   std::generic_category().message(errno)));
  }

 private:
  static std::string lockName(const std::string& depotId, const std::string& destination) {
    // The line break keeps the two parts apart, so depot "a" with file "bc" and depot "ab" with
    // file "c" get different locks. Hex digits also keep characters such as "/" out of the lock's
    // file name.
    blockmend::Sha1 sha;
    const std::string named = depotId + "\n" + destination;
    sha.update(named.data(), named.size());
    return ".zuvo-upload." + blockmend::to_hex(sha.digest()).substr(0, 16) + ".lock";
  }

  common::OwnLockFile lock_;
  std::optional<Record> record_;
};

// The MD5 digest of the first `size` bytes of `file`.
std::string md5OfStart(const std::string& file, std::int64_t size) {
  // Asks for at most 1 MiB (1 << 20 bytes) at a time and never past `size`: for 2.5 MiB, full
  // reads are 1, 1 and 0.5 MiB. A read interrupted by a signal is repeated. A file shorter than
  // `size` gives the digest of what it has.
  common::UniqueFd fd = common::UniqueFd::open(file, O_RDONLY);
  common::Md5Stream md5;
  std::vector<char> buffer(1 << 20);
  for (std::int64_t done = 0; done < size;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), static_cast<std::size_t>(std::min<std::int64_t>(
                                                          static_cast<std::int64_t>(buffer.size()), size - done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno, file);
    if (n == 0) break;
    md5.update(buffer.data(), static_cast<std::size_t>(n));
    done += n;
  }
  return md5.hexdigest();
}

}  // namespace

void ZuvoPackageManager::writeSideFiles(const std::string& depotId, const std::string& remoteFile) {
  // Asks the depot to write both side files next to the package. Each call has its own handler, so
  // a failed checksum file doesn't keep the zsync file from being tried, and neither failure costs
  // a verified upload. Later runs take a ".md5" file as the sign of a finished upload, so call
  // this only for a file whose digest was found right.
  auto& connection = getDepotConnection(depotId);
  try {
    connection.jsonrpc("depot_createMd5SumFile", Value(List{Value(remoteFile), Value(remoteFile + ".md5")}));
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Failed to create md5sum file '{}': {}", remoteFile + ".md5", errorText(e)));
  }
  try {
    connection.jsonrpc("depot_createZsyncFile", Value(List{Value(remoteFile), Value(remoteFile + ".zsync")}));
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Failed to create zsync file '{}': {}", remoteFile + ".zsync", errorText(e)));
  }
}

// Brings one package file to one depot. It takes a transfer slot, opens the repository and locks
// this file and depot against other runs. Then it settles what an earlier run left, skips a file
// that is up to date, checks the space, uploads the whole file or a delta, and compares digests.
// Old packages go only after that comparison. On an error the guards clean up, the depot's line
// shows it, and the exception goes on to the task.
void ZuvoPackageManager::uploadToRepository(const std::string& packageFile, const std::string& depotId) {
  const std::string baseName = fs::path(packageFile).filename().string();
  // Both guards stand outside the try block, so they outlive the objects inside it:
  // RemoveCutTransfer still has an open repository when it removes a broken file, and the
  // disconnect comes last.
  SlotGuard slot{*this};
  RepositoryGuard repo;
  // 1. A transfer slot.
  if (!addRunningTransfer()) {
    logger().notice(fmt::format("Waiting for free upload slot for upload of '{}' to depot '{}'", baseName, depotId));
    setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Waiting for free upload slot for {}")), baseName));
    do {
      // Waits between 0.1 and 2.0 seconds at random (0.1 times 1 to 20), so that queues waiting
      // for a slot don't try in step. The loop tests with addRunningTransfer() because that takes
      // the slot in the same moment.
      sleepSeconds(0.1 * randomSteps());
    } while (!addRunningTransfer());
  }
  slot.held = true;
  try {
    // 2.-5.
    logger().notice(fmt::format("Processing upload of '{}' to depot '{}'", baseName, depotId));
    setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Processing upload of {}")), baseName));
    const auto localSize = static_cast<std::int64_t>(fs::file_size(packageFile));
    const std::string localMd5 = getPackageMd5Sum(packageFile);
    std::string destination = baseName;
    // The part from the first "~" on is dropped from the name on the depot: "app_1.0-1~site.zuvo"
    // becomes "app_1.0-1.zuvo". installPackage() derives the same name again, so the two have to
    // change together.
    if (auto tilde = baseName.find('~'); tilde != std::string::npos) {
      logger().notice("Custom-package detected, try to fix that.");
      destination = baseName.substr(0, tilde) + ".zuvo";
    }
    const auto& package = getZuvoPackage(packageFile);
    const Value id = package.product ? package.product->getId() : Value();
    const std::string productId = id.isText() ? std::string(id.asText()) : std::string();

    // 6. The depot and its repository path.
    const Map depot = getDepot(depotId);
    const std::string localUrl = textField(depot, "repositoryLocalUrl");
    if (localUrl.rfind("file://", 0) != 0)
      throw ValueError(fmt::format("Repository local url '{}' not supported", localUrl));
    std::string repositoryPath = localUrl.substr(7);
    if (!repositoryPath.empty() && repositoryPath.back() == '/') repositoryPath.pop_back();
    const std::string remoteUrl = textField(depot, "repositoryRemoteUrl");
    logger().info(fmt::format("Depot repository path is '{}'", repositoryPath));
    logger().info(fmt::format("Using '{}' as repository url", remoteUrl));

    // 7. Bandwidth.
    std::int64_t bandwidth = 0;
    // The depot's own limit wins when it is above 0; a missing, zero or negative one falls back on
    // the config's. The value is in kBytes per second and is multiplied by 1000 for the
    // repository, so 250 is passed as 250000.
    if (const Value* v = depot.find("maxBandwidth"); v && v->isNumber()) bandwidth = std::max<std::int64_t>(0, v->asInt());
    if (bandwidth == 0) bandwidth = config_.get("maxBandwidth", Value(0)).asInt();
    if (bandwidth != 0)
      logger().info(fmt::format("Setting max bandwidth for depot '{}' to {} kBytes/s", depotId, bandwidth));

    // 8. The repository.
    repo.repository = legacy::getRepository(
        remoteUrl, Map{{"username", Value(depotId)},
                       {"password", Value(textField(depot, "zuvoHostKey"))},
                       {"maxBandwidth", Value(bandwidth * 1000)},
                       {"application", Value(std::string("zuvo-package-manager/") + ZUVO_UTILS_VERSION)},
                       {"readTimeout", Value(86400)}});
    legacy::Repository& repository = *repo.repository;
    // An interrupt that reaches the transfers (the second one) ends them at once.
    if (auto* http = dynamic_cast<legacy::HTTPRepository*>(repo.repository.get())) http->setInterruptible(true);
    const std::string remoteFile = repositoryPath + "/" + destination;

    const auto saidOnScreen = [this, &depotId](const std::string& text) { setDepotMessage(depotId, text, 3); };
    // One upload of this file to this depot at a time.
    UploadLock uploadLock(depotId, destination, [&](const std::string& lockPath) {
      logger().warning(fmt::format("Waiting for another run's upload of '{}' to depot '{}' to end (it holds the lock "
                                   "'{}')",
                                   destination, depotId, lockPath));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Waiting for another run's upload of {} to end")),
                                           destination));
    });

    // 9. An existing destination.
    bool exists = false;
    const std::optional<UploadLock::Record>& record = uploadLock.earlierUnfinished();
    // What stands under the destination's name before the transfer: a
    // failed transfer takes away only what it wrote itself.
    std::optional<std::int64_t> sizeBefore;
    // An upload writes the ".md5" side file only once its file verified:
    // a file without one is what an earlier upload left that was killed
    // before it ended (no clean-up of its own could run), when it is the
    // file that upload's record describes.
    bool checked = false;
    // One pass collects three facts whatever the order of the entries: whether the name is taken,
    // how big the file is, and whether its ".md5" file exists. An entry that isn't a file sets
    // `exists` but leaves sizeBefore empty.
    for (const auto& entry : repository.content()) {
      if (entry.name == destination + ".md5") checked = true;
      if (entry.name != destination) continue;
      exists = true;
      if (entry.type == "file") sizeBefore = entry.size;
    }
    // The whole file of a killed upload, verified, that never got its side files.
    bool sideFilesOwed = false;
    if (sizeBefore && !checked && record) {
      const Value depotMd5 = getDepotConnection(depotId).jsonrpc("depot_getMD5Sum", Value(List{Value(remoteFile), Value(true)}));
      const std::string depotMd5Text = depotMd5.isText() ? std::string(depotMd5.asText()) : depotMd5.str();
      // Size and digest equal the record, so the earlier upload was complete and ended before its
      // side files were written. They are made up for below if the file proves up to date.
      if (*sizeBefore == record->size && depotMd5Text == record->md5) {
        sideFilesOwed = true;
      } else if (*sizeBefore < record->size && record->md5 == localMd5 &&
                 md5OfStart(packageFile, *sizeBefore) == depotMd5Text) {
        // Cut short: it goes now, whatever becomes of this upload.
        const std::string text = fmt::format(
            "Removing '{}' from depot '{}': an earlier upload left it incomplete (its record '{}' says it never "
            "ended, and it has no checksum file)",
            destination, depotId, uploadLock.path());
        // An example for this branch: the record says 1000 bytes with the digest of the local
        // file, and the depot holds 400. The first 400 local bytes have the digest the depot
        // reports, so its file is the start of ours. The record must name the local file, as no
        // other is at hand to compare with.
        logger().warning(text);
        setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Removing {}: an earlier upload left it incomplete")),
                                             destination), 3);
        repository.delete_(destination);
        exists = false;
        sizeBefore.reset();
      }
      // Else it is not what that upload wrote: it stays as any file put there.
    }
    // The earlier run's record is acted on: it goes.
    if (record) uploadLock.end();

    if (exists) {
      logger().info(fmt::format("Destination '{}' already exists on depot '{}'", destination, depotId));
      // Without overwriteAlways the upload is skipped when size and digest both match. The sizes
      // are compared first, which spares the depot the digest when they differ.
      if (!config_.get("overwriteAlways", Value(false)).truthy()) {
        if (repository.fileInfo(destination).size != localSize) {
          logger().info(fmt::format("Size of source and destination differs on depot '{}'", depotId));
        } else {
          logger().info(fmt::format("Size of source and destination matches on depot '{}'", depotId));
          const Value remoteMd5 = getDepotConnection(depotId).jsonrpc("depot_getMD5Sum", Value(List{Value(remoteFile)}));
          if (remoteMd5.str() == localMd5 || (remoteMd5.isText() && remoteMd5.asText() == localMd5)) {
            logger().info(fmt::format("MD5sum of source and destination matches on depot '{}'", depotId));
            logger().notice(fmt::format("No need to upload, '{}' is up to date on '{}'", baseName, depotId));
            setDepotMessage(depotId, fmt::format(fmt::runtime(tr("No need to upload, {} is up to date")), baseName), 4);
            // This is the last chance to write them: the record that told of the unfinished upload
            // has been cleared above, so a later run couldn't know.
            if (sideFilesOwed) writeSideFiles(depotId, remoteFile);
            slot.release();
            return;
          }
          logger().info(fmt::format("MD5sum of source and destination differs on depot '{}'", depotId));
        }
      }
      logger().info(fmt::format("Overwriting destination '{}' on depot '{}'", destination, depotId));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Overwriting destination {}")), destination));
    }

    // 10. Free space.
    {
      const Value usage =
          getDepotConnection(depotId).jsonrpc("depot_getDiskSpaceUsage", Value(List{Value(repositoryPath)}));
      // An answer that isn't a map counts as 0 bytes free. The full package size is asked for even
      // with a delta, as the depot builds the whole new file while the old package is still there;
      // that one goes only after verification.
      const std::int64_t available = usage.isMap() ? usage.asMap().get("available", Value(0)).asInt() : 0;
      if (available < localSize) {
        setDepotMessage(depotId,
                        fmt::format(fmt::runtime(tr("Not enough disk space: {}MB needed, {}MB available")),
                                    static_cast<std::int64_t>(localSize / kMebibyte),
                                    static_cast<std::int64_t>(available / kMebibyte)));
        throw RuntimeError(fmt::format("Not enough disk space on depot '{}': {}MB needed, {}MB available", depotId,
                                       fraction(static_cast<double>(localSize) / kMebibyte),
                                       fraction(static_cast<double>(available) / kMebibyte)));
      }
    }

    // 11. Old packages of the product.
    std::vector<std::string> oldPackages;
    for (const auto& entry : repository.content()) {
      // Only files: a collection named like a package is neither a delta
      // base nor removed as an old package.
      if (entry.name == destination || entry.type != "file") continue;
      auto info = legacy::zuvo_file::parseFilename(entry.name);
      if (info && info->productId == productId) oldPackages.push_back(entry.name);
    }

    // 12.-13. The transfer.
    setDepotMessage(depotId, tr("Starting upload"));
    // The delta's base is an older package file, never one of its side
    // files (".md5", ".zsync") or a leftover delta.
    const auto oldPackage = std::find_if(oldPackages.begin(), oldPackages.end(),
                                         [](const std::string& name) { return name.ends_with(".zuvo"); });
    // A delta needs the setting, an older package as its base, a depot other than the local one,
    // and librsync on this side. If one is missing, the whole file goes over instead.
    const bool delta = config_.get("deltaUpload", Value(false)).truthy() && oldPackage != oldPackages.end() &&
                       depotId != textField(config_, "localDepotId") && legacy::sync::librsyncAvailable();
    // The record is on disk before anything is written to the depot; it is
    // cleared once the upload ended, whichever way (after what a failed
    // one wrote is removed).
    struct RecordGuard {
      // Declared before `written`, so it is destroyed after it: on a failure the broken file is
      // removed first and the record cleared second. If the process dies between the two, the next
      // run still finds the record.
      UploadLock& lock;
      ~RecordGuard() { lock.end(); }
    } recordGuard{uploadLock};
    uploadLock.begin(localSize, localMd5);
    // Whatever writes the destination (the transfer, the depot's patch),
    // it keeps its name only once the depot's digest of it was found right.
    RemoveCutTransfer written(repository, destination, sizeBefore, saidOnScreen);
    if (delta) {
      // The depot supplies the signature of its old package, the delta is computed here against it
      // and uploaded under a name of its own, and the depot builds the new file from old package
      // and delta. The old package must stay in place until that is done.
      const std::string base = *oldPackage;
      logger().notice(fmt::format("Getting librsync signature of '{}' on depot '{}'", base, depotId));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Getting librsync signature of {}")), base));
      const Value answer =
          getDepotConnection(depotId).jsonrpc("depot_librsyncSignature", Value(List{Value(repositoryPath + "/" + base)}));
      const std::string signature =
          common::base64_decode(answer.isBytes() ? answer.asBytes().data
                                                 : (answer.isText() ? std::string(answer.asText()) : answer.str()));
      logger().notice(fmt::format("Calculating delta for depot '{}'", depotId));
      setDepotMessage(depotId, tr("Calculating delta"));
      std::string deltaName = productId + "_" + depotId + ".delta";
      if (std::find(oldPackages.begin(), oldPackages.end(), deltaName) != oldPackages.end()) {
        // If "app_depot.delta" is already among the listed files, ".delta.0", ".delta.1" and so on
        // are tried until one is not in the list. The loop ends because the list is finite.
        for (int counter = 0;; ++counter) {
          const std::string candidate = deltaName + "." + std::to_string(counter);
          if (std::find(oldPackages.begin(), oldPackages.end(), candidate) == oldPackages.end()) {
            deltaName = candidate;
            break;
          }
        }
      }
      // The local delta lies in a directory of its own that only this
      // process can enter, removed with it whatever happens.
      const common::TempDirectory deltaDir(tempDir().value_or(fs::temp_directory_path().string()));
      const std::string deltaFile = deltaDir.path() + "/" + deltaName;
      legacy::sync::librsyncDeltaFile(Value(packageFile), signature, Value(deltaFile));
      const auto deltaSize = static_cast<double>(fs::file_size(deltaFile));
      // A package of 100 MB with a delta of 20 MB gives 100 / 20 - 1 = 4, shown as 400.0%. A delta
      // bigger than the package would come out negative and is shown as 0, and an empty delta
      // gives 0 instead of a division by zero.
      double speedup = deltaSize > 0 ? static_cast<double>(localSize) / deltaSize - 1 : 0;
      speedup = std::max(0.0, speedup);
      logger().notice(fmt::format("Delta calculated, upload speedup is {:.3f}", speedup));
      logger().notice(fmt::format("Starting delta upload of '{}' to depot '{}'", deltaName, depotId));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Starting delta upload of {}")), baseName));
      legacy::ProgressSubject progress(depotId, "upload");
      progress.setMessage(fmt::format("{}{} (delta upload, speedup {:.1f}%)", tr("Uploading "), baseName, speedup * 100));
      {
        // The block takes the transfer off the screen before the patching starts. An exception
        // before done() removes the partial delta; no earlier size is passed, so whatever stands
        // under the delta's name then goes.
        ShownProgress shown(ui_.get(), progress);
        RemoveCutTransfer cut(repository, deltaName, std::nullopt, saidOnScreen);
        repository.upload(deltaFile, deltaName, &progress);
        cut.done();
      }
      logger().notice(fmt::format("Patching '{}'", destination));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Patching {}")), destination));
      {
        // A patch that fails leaves no delta behind either.
        RemoveCutTransfer cut(repository, deltaName, std::nullopt, saidOnScreen);
        // The depot writes remoteFile itself from the base and the delta. The result is checked
        // below like a full upload, and `written` guards it meanwhile.
        getDepotConnection(depotId).jsonrpc(
            "depot_librsyncPatchFile", Value(List{Value(repositoryPath + "/" + base),
                                                  Value(repositoryPath + "/" + deltaName), Value(remoteFile)}));
        cut.done();
      }
      logger().warning(fmt::format("Deleting '{}' from depot '{}': the delta of this upload, applied", deltaName,
                                   depotId));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Deleting {}: the delta of this upload")), deltaName));
      repository.delete_(deltaName);
    } else {
      logger().notice(fmt::format("Starting upload of '{}' to depot '{}'", baseName, depotId));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Starting upload of {}")), baseName));
      legacy::ProgressSubject progress(depotId, "upload");
      progress.setMessage(tr("Uploading ") + baseName);
      ShownProgress shown(ui_.get(), progress);
      repository.upload(packageFile, destination, &progress);
    }

    // 14.
    logger().notice(fmt::format("Upload of '{}' to depot '{}' finished", baseName, depotId));
    setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Upload of {} finished")), baseName));

    // 16. Verification, before any old package goes: a wrong upload never
    // costs the depot its good package.
    logger().notice("Verifying upload");
    setDepotMessage(depotId, tr("Verifying upload"));
    auto& connection = getDepotConnection(depotId);
    // The digest of the file itself: a ".md5" side file of an older upload
    // under the same name (removed only after this check) never speaks for it.
    const Value remoteMd5 = connection.jsonrpc("depot_getMD5Sum", Value(List{Value(remoteFile), Value(true)}));
    const std::string remoteMd5Text = remoteMd5.isText() ? std::string(remoteMd5.asText()) : remoteMd5.str();
    // wrong() matters when an older file of the same size was overwritten: by size alone the bad
    // file would look like the untouched old one and stay. The exception then skips the deletions
    // below, so the older packages remain.
    if (remoteMd5Text != localMd5) {
      written.wrong();
      throw RuntimeError(fmt::format("MD5sum of source '{}' and destination '{}'differ after upload to depot '{}'",
                                     localMd5, remoteMd5Text, depotId));
    }
    written.done();

    // 15. The old packages.
    for (const std::string& old : oldPackages) {
      if (old == destination) continue;
      logger().warning(fmt::format("Deleting '{}' from depot '{}': an older package of product '{}'", old, depotId,
                                   productId));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Deleting {}: an older package")), old), 3);
      try {
        repository.delete_(old);
      } catch (const std::exception& e) {
        logger().error(fmt::format("Failed to delete '{}' from depot '{}': {}", old, depotId, errorText(e)));
      }
    }
    const Value usage = connection.jsonrpc("depot_getDiskSpaceUsage", Value(List{Value(repositoryPath)}));
    const Value used = usage.isMap() ? usage.asMap().get("usage", Value(0)) : Value(0);
    // The percentage is cut, not rounded: a share of 0.957 is shown as 95%. Below 0.9 there is no
    // warning, and an answer without a number counts as 0.
    const double share = used.isNumber() ? used.asDouble() : 0;
    if (share >= 0.9) {
      const auto percent = static_cast<std::int64_t>(100 * share);
      logger().warning(fmt::format("Warning: {}% filesystem usage at repository on depot '{}'", percent, depotId));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Warning: {}% filesystem usage")), percent), 3);
    }

    // 17.-18.
    logger().notice(fmt::format("Upload of '{}' to depot '{}' successful", baseName, depotId));
    setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Upload of {} successful")), baseName), 4);
    // Comes after the digest check, as the ".md5" file marks the package as verified for later
    // runs. The record is cleared when this block is left, so it still stands while the side files
    // are being made.
    writeSideFiles(depotId, remoteFile);
    // 19.
    slot.release();
  } catch (const std::exception& e) {
    // By now the block's objects are gone, and with them a partial file and the record. What is
    // left is to show the error on the depot's line, free the slot for waiting uploads and pass
    // the exception on, so that the queue can skip the matching install.
    logger().info(errorText(e), e);
    logger().error(errorText(e));
    setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Error: {}")), errorText(e)), 2);
    slot.release();
    throw;
  } catch (const Interrupted&) {
    logger().error(fmt::format("Upload of '{}' to depot '{}' interrupted", baseName, depotId));
    setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Error: {}")), "Interrupted"), 2);
    slot.release();
    throw;
  }
}

// ------------------------------------------------ install, uninstall, purge

bool ZuvoPackageManager::uploadsTo(const std::string& depotId) const {
  // The local depot is left out unless uploadToLocalDepot is set. installOnDepots() and
  // installPackage() both ask here, so the decision to upload and the path given to the depot
  // agree.
  return config_.get("uploadToLocalDepot", Value(false)).truthy() || depotId != textField(config_, "localDepotId");
}

std::vector<std::string> ZuvoPackageManager::textList(const char* key) const {
  const Value* v = config_.find(key);
  return v ? texts(*v) : std::vector<std::string>{};
}

// Reports a step's error on the depot's line before passing it on. Steps can be nested, as
// installPackage() does with setActionRequestWhereInstalled(); an error of the inner one is then
// reported at both levels.
void ZuvoPackageManager::onDepot(const std::string& depotId, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    logger().error(errorText(e), e);
    setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Error: {}")), errorText(e)), 2);
    throw;
  }
}

void ZuvoPackageManager::installOnDepots() {
  // Puts the packages in dependency order, refuses locked products, asks for property defaults
  // when wanted, and then gives each depot a queue. The first three happen in the calling thread,
  // so an error there reaches the caller before any upload or install begins.
  std::vector<std::string> packageFiles = textList("packageFiles");
  // 1. Dependency order.
  std::vector<std::string> productIds;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependencies;
  for (const std::string& file : packageFiles) {
    auto& package = openProductPackageFile(file);
    const std::string id = package.product ? text(package.product->get("id")) : std::string();
    productIds.push_back(id);
    std::vector<std::string> needs;
    for (const auto& dependency : package.package_dependencies) needs.push_back(dependency.package);
    dependencies.emplace_back(id, std::move(needs));
  }
  const auto order = dependencyOrder(productIds, dependencies, [](const std::string& product, const std::string& dep) {
    logger().debug(fmt::format("While processing package '{}', dependency '{}': {}", product, dep,
                               "product not among the packages to install"));
  });
  std::vector<std::string> ordered;
  // productIds and packageFiles still share their indexes here, which turns the ordered ids back
  // into files. The result also goes into the config, so later readers of packageFiles find the
  // same order.
  for (const std::string& id : order)
    for (std::size_t i = 0; i < packageFiles.size(); ++i)
      if (productIds[i] == id) {
        ordered.push_back(packageFiles[i]);
        break;
      }
  packageFiles = ordered;
  config_["packageFiles"] = Value(valueList(packageFiles));

  // 2. Locks.
  if (!config_.get("forceInstall", Value(false)).truthy()) {
    logger().info("Checking product locks");
    // One query covers all packages and depots. A single locked product stops the whole run before
    // any queue exists, and the error lists each lock found.
    const Value locked = service_.jsonrpc(
        "productOnDepot_getObjects",
        Value(List{Value(List{}), Value(Map{{"productId", Value(valueList(productIds))},
                                            {"depotId", Value(valueList(depotIds()))},
                                            {"locked", Value(true)}})}));
    if (locked.isList() && !locked.asList().empty()) {
      std::vector<std::string> lines;
      for (const Value& pod : locked.asList())
        lines.push_back(fmt::format("Product '{}' currently locked on depot '{}'", textField(pod.asMap(), "productId"),
                                    textField(pod.asMap(), "depotId")));
      throw RuntimeError("\n" + joined(lines, "\n") + "\nUse --force to force installation");
    }
  }

  // 3. Property questions.
  if (ui_ && textField(config_, "properties") == "ask") askPropertyDefaults(packageFiles);

  // 4. Queues.
  const std::string names = joined(packageFiles);
  // Each queue holds uploads and installs in pairs, U1, I1, U2, I2, because TaskQueue::run() looks
  // for the install directly behind its upload. The lambdas copy file and depot id, as they run in
  // the queue's thread when the loop variables may be gone.
  for (const std::string& depotId : depotIds()) {
    auto queue = std::make_unique<TaskQueue>(fmt::format("Install of package(s) {} on depot '{}'", names, depotId));
    for (const std::string& file : packageFiles) {
      const std::string parameters = fmt::format("['{}', '{}']", file, depotId);
      if (uploadsTo(depotId))
        queue->add(std::make_unique<UploadTask>(
            fmt::format("Upload of package '{}' to repository '{}'", file, depotId), *this,
            [this, file, depotId] { uploadToRepository(file, depotId); }, parameters));
      queue->add(std::make_unique<InstallTask>(
          fmt::format("Install of package '{}' on depot '{}'", fs::path(file).filename().string(), depotId), *this,
          [this, file, depotId] { installPackage(file, depotId); }, parameters));
    }
    startQueue(std::move(queue));
  }
  waitForTaskQueues();
}

void ZuvoPackageManager::askPropertyDefaults(const std::vector<std::string>& packageFiles) {
  // The pointer refers to a package in the engine's cache. askPropertyDefaults() changes these
  // shared objects without packagesLock_, so it must finish before the first queue starts.
  struct Question {
    common::package::ZuvoPackage* package;
    common::ObjectHandle property;
  };
  std::vector<Question> questions;
  for (const std::string& file : packageFiles) {
    auto& package = getZuvoPackage(file);
    for (const auto& property : package.product_properties) questions.push_back({&package, property});
  }
  if (questions.empty()) return;
  std::stable_sort(questions.begin(), questions.end(), [](const Question& a, const Question& b) {
    return text(a.property->get("propertyId")) < text(b.property->get("propertyId"));
  });
  // The progress screen has to let go of the terminal before the question dialogs take it. It is
  // set up again at the end, after the dialogs have left.
  if (ui_) ui_->exit();
  std::shared_ptr<legacy::UI> ui = questionsUI ? questionsUI() : std::shared_ptr<legacy::UI>(legacy::UIFactory("snack"));
  const std::string title = tr("Please select product property defaults");
  const std::string otherValue = tr("<other value>");
  std::size_t index = 0;
  // The index is moved by hand because the user can go back: an answer takes it one up, "Back" one
  // down, and at the first question "Back" shows the same question again. Answers are stored in
  // the property at once, so a question shown again starts from them.
  while (index < questions.size()) {
    common::BaseObject& property = *questions[index].property;
    const auto& product = *questions[index].package->product;
    const std::string propertyId = text(property.get("propertyId"));
    const std::string body = tr("Product") + ": " + text(product.get("id")) + "\n   " + text(product.get("name")) +
                             "\n\n" + tr("Property") + ": " + propertyId + "\n   " +
                             text(property.get("description"));
    logger().notice("Getting product property defaults from user");
    const std::vector<std::string> possible = texts(property.get("possibleValues"));
    const std::vector<std::string> defaults = texts(property.get("defaultValues"));
    const bool editable = property.get("editable").truthy();
    // A property without possible values goes straight to the free input. Otherwise the list comes
    // first, and free input follows only if the user picked the "other value" entry, which
    // editable properties have.
    bool askFree = possible.empty();
    bool back = false;
    if (!possible.empty()) {
      List entries;
      for (const std::string& value : possible)
        entries.push_back(Value(Map{{"name", Value(value)},
                                    {"value", Value(value)},
                                    {"selected", Value(std::find(defaults.begin(), defaults.end(), value) !=
                                                       defaults.end())}}));
      if (editable)
        entries.push_back(Value(Map{{"name", Value(otherValue)}, {"value", Value(otherValue)}, {"selected", Value(false)}}));
      const auto selection = ui->getSelection(entries, !property.get("multiValue").truthy(), 65, 10, title, body, {},
                                              tr("Back"));
      if (!selection) {
        back = true;
      } else {
        std::vector<std::string> chosen;
        for (const std::string& name : *selection) {
          if (name == otherValue) {
            askFree = true;
          } else {
            chosen.push_back(name);
          }
        }
        property.set("defaultValues", Value(valueList(chosen)));
      }
    }
    if (!back && askFree) {
      const auto value = ui->getValue(65, 13, title, defaults.empty() ? std::string() : defaults.front(), false, body,
                                      {}, tr("Back"));
      if (!value) {
        back = true;
      } else {
        // A typed value joins the possible values if it is new, so the list offers it when the
        // user comes back. It then becomes the single default, in place of what the list step
        // stored.
        std::vector<std::string> values = texts(property.get("possibleValues"));
        if (std::find(values.begin(), values.end(), *value) == values.end()) {
          values.push_back(*value);
          property.set("possibleValues", Value(valueList(values)));
        }
        property.set("defaultValues", Value(List{Value(*value)}));
      }
    }
    if (back) {
      if (index > 0) --index;
      continue;
    }
    // Has to come before the log line, which prints the values; typed ones are in the lists by
    // now.
    registerSecretValues(property);
    logger().notice(fmt::format("Product '{}', property '{}': default values set to: {}", text(product.get("id")),
                                propertyId, property.get("defaultValues").repr()));
    ++index;
  }
  ui->exit();
  ui.reset();
  if (ui_) ui_->initScreen();
}

void ZuvoPackageManager::installPackage(const std::string& packageFile, const std::string& depotId) {
  // Works out where the package lies as the depot sees it, has the depot install it from there,
  // and then applies the follow-up actions the config asks for. All of it runs inside onDepot(),
  // so an exception in a follow-up fails the task too, though the package is installed by then.
  const std::string baseName = fs::path(packageFile).filename().string();
  onDepot(depotId, [&] {
    // 1.-4. The depot and the package's path there.
    const Map depot = getDepot(depotId);
    std::string depotPath = packageFile;
    // A depot that got an upload installs from its repository folder, derived as in
    // uploadToRepository(). The local depot without an upload is given the package path from the
    // config as it stands.
    if (uploadsTo(depotId)) {
      const std::string localUrl = textField(depot, "repositoryLocalUrl");
      if (localUrl.rfind("file://", 0) != 0)
        throw ValueError(fmt::format("Repository local url '{}' not supported", localUrl));
      std::string repositoryPath = localUrl.substr(7);
      if (!repositoryPath.empty() && repositoryPath.back() == '/') repositoryPath.pop_back();
      depotPath = repositoryPath + "/" + baseName;
    }
    std::error_code ec;
    // uploadToRepository() stores "app_1.0-1~site.zuvo" as "app_1.0-1.zuvo", so the path is
    // changed in the same way when no file stands under the full name on this host. With the error
    // code a failed look-up doesn't throw.
    if (auto tilde = depotPath.find('~'); tilde != std::string::npos && !fs::exists(depotPath, ec))
      depotPath = depotPath.substr(0, tilde) + ".zuvo";
    logger().info(fmt::format("Path to package file on depot '{}' is '{}'", depotId, depotPath));

    // 5.-6.
    const std::string newProductId = textField(config_, "newProductId");
    if (!newProductId.empty()) {
      logger().notice(fmt::format("Installing package '{}' as '{}' on depot '{}'", depotPath, newProductId, depotId));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Installing package '{}' as '{}'")), depotPath, newProductId));
    } else {
      logger().notice(fmt::format("Installing package '{}' on depot '{}'", depotPath, depotId));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Installing package {}")), baseName));
    }
    auto& package = getZuvoPackage(packageFile);
    Map propertyDefaults;
    std::string productId;
    bool hasSetup = false, hasUpdate = false;
    {
      // The package object is shared by the queues of all depots, so it is changed and read under
      // the lock, and what is needed later is copied out. getZuvoPackage() takes the same lock and
      // is therefore called before this block.
      std::lock_guard lock(packagesLock_);
      if (!newProductId.empty()) {
        package.product->set("id", Value(newProductId));
        for (auto& property : package.product_properties) property->set("productId", Value(newProductId));
      }
      productId = text(package.product->get("id"));
      hasSetup = !text(package.product->get("setupScript")).empty();
      hasUpdate = !text(package.product->get("updateScript")).empty();
      // 7. Property defaults.
      for (const auto& property : package.product_properties) {
        registerSecretValues(*property);
        const Value& values = property->get("defaultValues");
        propertyDefaults[text(property->get("propertyId"))] = values.isList() ? values : Value(List{});
      }
    }
    // "keep" puts the values stored for the depot over the package's defaults. With defaults a=1,
    // b=2 and stored values a=5, c=7 the result is a=5, b=2: c is passed over because the new
    // package doesn't have it, and b has no stored value.
    if (textField(config_, "properties") == "keep") {
      const Value states = service_.jsonrpc(
          "productPropertyState_getObjects",
          Value(List{Value(List{}), Value(Map{{"productId", Value(productId)}, {"objectId", Value(depotId)}})}));
      for (const Value& state : states.isList() ? states.asList() : List{}) {
        const std::string propertyId = textField(state.asMap(), "propertyId");
        if (!propertyDefaults.find(propertyId)) continue;
        const Value values = state.asMap().get("values", Value(List{}));
        if (secretProperty(propertyId))
          for (const std::string& value : texts(values)) common::logging::add_secret(value);
        propertyDefaults[propertyId] = values.isList() ? values : Value(List{});
      }
    }

    // 8. The installation on the depot.
    Map keywords{{"force", Value(config_.get("forceInstall", Value(false)).truthy())},
                 {"propertyDefaultValues", Value(std::move(propertyDefaults))}};
    if (!newProductId.empty()) keywords["forceProductId"] = Value(newProductId);
    if (config_.get("suppressPackageContentFileGeneration", Value(false)).truthy())
      keywords["suppressPackageContentFileGeneration"] = Value(true);
    getDepotConnection(depotId).jsonrpc("depot_installPackage", Value(List{Value(depotPath), Value(std::move(keywords))}));

    // 9. Success.
    if (!newProductId.empty()) {
      logger().notice(fmt::format("Installation of package '{}' as {} on depot '{}' successful", depotPath,
                                  newProductId, depotId));
      setDepotMessage(depotId,
                      fmt::format(fmt::runtime(tr("Installation of package {packageFile} as {forcedProductId} successful")),
                                  fmt::arg("packageFile", baseName), fmt::arg("forcedProductId", newProductId)),
                      4);
    } else {
      logger().notice(fmt::format("Installation of package '{}' on depot '{}' successful", depotPath, depotId));
      setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Installation of package {} successful")), baseName), 4);
    }

    // 10. Action requests and client property states.
    auto setup = [&](bool dependencies) {
      if (hasSetup) {
        setActionRequestWhereInstalled(productId, depotId, "setup", dependencies);
      } else {
        logger().warning(fmt::format("Cannot set action 'setup' for product '{}': setupScript not defined", productId));
      }
    };
    if (config_.get("setupWhereInstalled", Value(false)).truthy()) setup(false);
    if (config_.get("setupWhereInstalledWithDependencies", Value(false)).truthy()) setup(true);
    if (config_.get("purgeClientProperties", Value(false)).truthy()) purgeProductPropertyStates(productId, depotId);
    if (config_.get("updateWhereInstalled", Value(false)).truthy()) {
      if (hasUpdate) {
        setActionRequestWhereInstalled(productId, depotId, "update", false);
      } else {
        logger().warning(
            fmt::format("Cannot set action 'update' for product '{}': updateScript not defined", productId));
      }
    }
  });
}

std::vector<std::string> ZuvoPackageManager::clientsOfDepot(const std::string& depotId, bool keyword) {
  // Two forms of the same call: with `keyword` the depot id goes in a map under "depotIds",
  // without it in a list as the first positional argument. An answer that isn't a list gives no
  // clients.
  Map keywords;
  if (keyword) keywords.set("depotIds", Value(List{Value(depotId)}));
  const Value params = keyword ? Value(List{Value(std::move(keywords))}) : Value(List{Value(List{Value(depotId)})});
  const Value answer = service_.jsonrpc("configState_getClientToDepotserver", params);
  std::vector<std::string> out;
  for (const Value& entry : answer.isList() ? answer.asList() : List{})
    if (entry.isMap()) out.push_back(textField(entry.asMap(), "clientId"));
  return out;
}

void ZuvoPackageManager::setActionRequestWhereInstalled(const std::string& productId, const std::string& depotId,
                                                        const std::string& actionRequest, bool dependency) {
  onDepot(depotId, [&] {
    setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Setting action setup for product {} where installed")),
                                         productId));
    // An action that comes back empty from forceActionRequest() falls back on "setup". The early
    // returns keep an empty client list out of the query filter and skip the update when no
    // matching client object is found.
    std::string action = text(common::forceActionRequest(Value(actionRequest)));
    if (action.empty()) action = "setup";
    const std::vector<std::string> clients = clientsOfDepot(depotId, false);
    if (clients.empty()) return;
    const Value pocs = service_.jsonrpc(
        "productOnClient_getObjects",
        Value(List{Value(List{}), Value(Map{{"clientId", Value(valueList(clients))},
                                            {"productId", Value(productId)},
                                            {"installationStatus", Value("installed")}})}));
    if (!pocs.isList() || pocs.asList().empty()) return;
    if (dependency) {
      for (const Value& poc : pocs.asList()) {
        const std::string clientId = textField(poc.asMap(), "clientId");
        logger().notice(fmt::format("Setting action '{}' with Dependencies for product '{}' on client: {}", action,
                                    productId, clientId));
        setDepotMessage(depotId,
                        fmt::format(fmt::runtime(tr("Setting action {} with Dependencies for product {} on client: {}")),
                                    action, productId, clientId));
        service_.jsonrpc("setProductActionRequestWithDependencies",
                         Value(List{Value(productId), Value(clientId), Value(action)}));
      }
      return;
    }
    List changed;
    std::vector<std::string> ids;
    for (const Value& poc : pocs.asList()) {
      // The whole object is copied and only its action request changed, so the other fields go
      // back as they were read. One call then updates all clients, unlike the branch with
      // dependencies, which needs a call for each.
      Map m = poc.asMap();
      m["actionRequest"] = Value(action);
      ids.push_back(textField(m, "clientId"));
      changed.push_back(Value(std::move(m)));
    }
    std::sort(ids.begin(), ids.end());
    logger().notice(fmt::format("Setting action '{}' for product '{}' on client(s): {}", action, productId, joined(ids)));
    setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Setting action {} for product {} on client(s): {}")), action,
                                         productId, joined(ids)));
    service_.jsonrpc("productOnClient_updateObjects", Value(List{Value(std::move(changed))}));
  });
}

void ZuvoPackageManager::purgeProductPropertyStates(const std::string& productId, const std::string& depotId) {
  onDepot(depotId, [&] {
    setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Purging product property states for product {}")), productId));
    const std::vector<std::string> clients = clientsOfDepot(depotId, false);
    if (clients.empty()) return;
    const Value states = service_.jsonrpc(
        "productPropertyState_getObjects",
        Value(List{Value(List{}), Value(Map{{"productId", Value(productId)}, {"objectId", Value(valueList(clients))}})}));
    std::vector<std::string> objectIds;
    for (const Value& state : states.isList() ? states.asList() : List{}) {
      const std::string id = textField(state.asMap(), "objectId");
      if (std::find(objectIds.begin(), objectIds.end(), id) == objectIds.end()) objectIds.push_back(id);
    }
    const std::string message =
        fmt::format("Purging product property states for product '{}' on client(s): {}", productId, joined(objectIds));
    logger().notice(message);
    setDepotMessage(depotId, fmt::format(fmt::runtime(tr("Purging product property states for product '{}' on client(s): {}")),
                                         productId, joined(objectIds)));
    service_.jsonrpc("productPropertyState_deleteObjects", Value(List{states.isList() ? states : Value(List{})}));
  });
}

void ZuvoPackageManager::uninstallPackages(bool ignoreNotInstalled) {
  // Products missing from a depot are reported but don't stop the others: queues run for what is
  // installed, and the error is thrown after they have ended. purgePackages() passes true, since a
  // product that is already gone is no error there.
  const std::vector<std::string> productIds = textList("productIds");
  bool missing = false;
  for (const std::string& depotId : depotIds()) {
    for (const std::string& productId : productIds) {
      const Value found = service_.jsonrpc(
          "productOnDepot_getObjects",
          Value(List{Value(List{}), Value(Map{{"depotId", Value(depotId)}, {"productId", Value(productId)}})}));
      if (!found.isList() || found.asList().empty()) {
        setDepotMessage(depotId, "WARNING: Product " + productId + " not installed on depot " + depotId + ".", 3);
        logger().warning(fmt::format("WARNING: Product {} not installed on depot {}.", productId, depotId));
        missing = true;
      }
    }
    const Value installed = service_.jsonrpc(
        "productOnDepot_getObjects",
        Value(List{Value(List{}), Value(Map{{"depotId", Value(depotId)}, {"productId", Value(valueList(productIds))}})}));
    std::vector<std::string> ids;
    for (const Value& pod : installed.isList() ? installed.asList() : List{}) ids.push_back(textField(pod.asMap(), "productId"));
    if (ids.empty()) continue;
    auto queue = std::make_unique<TaskQueue>(fmt::format("Uninstall of package(s) {} on depot '{}'", joined(ids), depotId));
    for (const std::string& id : ids)
      queue->add(std::make_unique<UninstallTask>(fmt::format("Uninstall of package '{}' on depot '{}'", id, depotId),
                                                 *this, [this, id, depotId] { uninstallPackage(id, depotId); },
                                                 fmt::format("['{}', '{}']", id, depotId)));
    // Started whatever the abort flag says.
    std::lock_guard lock(queuesLock_);
    logger().info(fmt::format("Starting task queue '{}'", queue->name()));
    queues_.push_back(std::move(queue));
    queues_.back()->start();
  }
  waitForTaskQueues();
  if (missing && !ignoreNotInstalled) {
    std::string message = "At least one package failed to uninstall";
    const std::string logFile = textField(config_, "logFile");
    if (!logFile.empty()) message += ", please check " + logFile + " for more information";
    throw RuntimeError(message);
  }
}

void ZuvoPackageManager::uninstallPackage(const std::string& productId, const std::string& depotId) {
  onDepot(depotId, [&] {
    logger().notice(fmt::format("Uninstalling package '{}' on depot '{}'", productId, depotId));
    setDepotMessage(depotId, tr("Uninstalling package ") + productId);
    const Map depot = getDepot(depotId);
    const std::string remoteUrl = textField(depot, "repositoryRemoteUrl");
    logger().info(fmt::format("Using '{}' as repository url", remoteUrl));
    // The package files go from the repository first, the product from the depot second. If a file
    // can't be deleted, the exception ends the step before the uninstall call is made. The guard
    // disconnects either way.
    RepositoryGuard repo;
    repo.repository = legacy::getRepository(
        remoteUrl, Map{{"username", Value(depotId)}, {"password", Value(textField(depot, "zuvoHostKey"))}});
    for (const auto& entry : repo.repository->content()) {
      auto info = legacy::zuvo_file::parseFilename(entry.name);
      if (!info || info->productId != productId) continue;
      logger().info(fmt::format("Deleting destination '{}' on depot '{}'", entry.name, depotId));
      repo.repository->delete_(entry.name);
    }
    getDepotConnection(depotId).jsonrpc(
        "depot_uninstallPackage",
        Value(List{Value(productId), Value(Map{{"force", Value(config_.get("forceUninstall", Value(false)).truthy())},
                                               {"deleteFiles", Value(config_.get("deleteFilesOnUninstall", Value(true)).truthy())}})}));
    logger().notice(fmt::format("Uninstall of package '{}' on depot '{}' finished", productId, depotId));
    setDepotMessage(depotId,
                    fmt::format(fmt::runtime(tr("Uninstallation of package {0} successful")), productId), 4);
  });
}

void ZuvoPackageManager::purgePackages() {
  // Works in three steps: uninstall the given products and wait for that, remove what each depot's
  // clients still hold for products the depot no longer has, and last delete the product objects
  // that no depot holds. The order matters, as the later steps look at what the earlier ones left.
  const std::vector<std::string> productIds = textList("productIds");
  if (!productIds.empty()) uninstallPackages(true);
  const Value given(valueList(productIds));
  for (const std::string& depotId : depotIds()) {
    const std::vector<std::string> clients = clientsOfDepot(depotId, true);
    if (clients.empty()) continue;
    const Value pocIdents = service_.jsonrpc(
        "productOnClient_getIdents",
        Value(List{Value("tuple"), Value(Map{{"productId", given}, {"clientId", Value(valueList(clients))}})}));
    std::vector<std::string> candidates;
    for (const Value& ident : pocIdents.isList() ? pocIdents.asList() : List{}) {
      const std::string id = text(ident.asList().at(0));
      if (std::find(candidates.begin(), candidates.end(), id) == candidates.end()) candidates.push_back(id);
    }
    if (candidates.empty()) continue;
    const Value podIdents = service_.jsonrpc(
        "productOnDepot_getIdents",
        Value(List{Value("tuple"), Value(Map{{"depotId", Value(depotId)}, {"productId", Value(List{})}})}));
    // Products the depot still has are taken off the candidates: with {a, b, c} and b still on the
    // depot, a and c are purged from its clients.
    for (const Value& ident : podIdents.isList() ? podIdents.asList() : List{})
      std::erase(candidates, text(ident.asList().at(0)));
    if (candidates.empty()) continue;
    logger().notice("Purging products " + Value(valueList(candidates)).repr() + " on depot " + depotId);
    service_.jsonrpc("productOnClient_delete", Value(List{Value(Map{{"productId", Value(valueList(candidates))},
                                                                    {"clientId", Value(valueList(clients))}})}));
    // The depot's own property states go together with those of its clients, so its id joins the
    // list.
    std::vector<std::string> objectIds = clients;
    objectIds.push_back(depotId);
    service_.jsonrpc("productPropertyState_delete",
                     Value(List{Value(Map{{"productId", Value(valueList(candidates))},
                                          {"propertyId", Value(List{})},
                                          {"objectId", Value(valueList(objectIds))}})}));
  }
  const Value productIdents =
      service_.jsonrpc("product_getIdents", Value(List{Value("tuple"), Value(Map{{"id", given}})}));
  const Value podIdents =
      service_.jsonrpc("productOnDepot_getIdents", Value(List{Value("tuple"), Value(Map{{"productId", given}})}));
  // A product object is identified by id, product version and package version. The depot idents
  // have these at 0, 2 and 3, the product idents at 0, 1 and 2, so both are brought to the same
  // triple. If depots hold just 1.0-1 of a product, its object for 0.9-2 is left over for
  // deletion.
  std::set<std::tuple<std::string, std::string, std::string>> held;
  for (const Value& ident : podIdents.isList() ? podIdents.asList() : List{}) {
    const List& parts = ident.asList();
    held.insert({text(parts.at(0)), text(parts.at(2)), text(parts.at(3))});
  }
  List remaining;
  for (const Value& ident : productIdents.isList() ? productIdents.asList() : List{}) {
    const List& parts = ident.asList();
    if (held.count({text(parts.at(0)), text(parts.at(1)), text(parts.at(2))})) continue;
    remaining.push_back(ident);
  }
  if (remaining.empty()) return;
  logger().notice("Purging products: " + Value(remaining).repr());
  List objects;
  for (const Value& ident : remaining) {
    const List& parts = ident.asList();
    objects.push_back(Value(Map{{"id", parts.at(0)}, {"productVersion", parts.at(1)}, {"packageVersion", parts.at(2)}}));
  }
  service_.jsonrpc("product_deleteObjects", Value(List{Value(std::move(objects))}));
}

// ------------------------------------------------ queues

void ZuvoPackageManager::startQueue(std::unique_ptr<TaskQueue> queue) {
  std::lock_guard lock(queuesLock_);
  // The flag is read under the lock. abort() sets it before taking that lock, so a queue either
  // sees the flag here or is already in queues_ when abort() walks through it. A queue that isn't
  // started is kept, so that notDoneTasks() can name its tasks.
  if (aborted_) {
    unstarted_.push_back(std::move(queue));
    return;
  }
  logger().info(fmt::format("Starting task queue '{}'", queue->name()));
  queues_.push_back(std::move(queue));
  queues_.back()->start();
}

void ZuvoPackageManager::uploadToRepositories() {
  const Value* files = config_.find("packageFiles");
  std::vector<std::string> packageFiles;
  if (files && files->isList())
    for (const Value& f : files->asList()) packageFiles.push_back(std::string(f.asText()));
  // Opens all packages up front, so a file that can't be opened is thrown to the caller before any
  // queue starts. The tasks then find the packages in the cache.
  for (const std::string& file : packageFiles) openProductPackageFile(file);
  std::string joined;
  for (const std::string& file : packageFiles) joined += (joined.empty() ? "" : ", ") + file;
  for (const std::string& depotId : depotIds()) {
    auto queue = std::make_unique<TaskQueue>(
        fmt::format("Upload of package(s) {} to repository '{}'", joined, depotId));
    for (const std::string& file : packageFiles) {
      queue->add(std::make_unique<UploadTask>(
          fmt::format("Upload of package '{}' to repository '{}'", file, depotId), *this,
          [this, file, depotId] { uploadToRepository(file, depotId); }, fmt::format("['{}', '{}']", file, depotId)));
    }
    startQueue(std::move(queue));
  }
  waitForTaskQueues();
}

void ZuvoPackageManager::waitForTaskQueues() {
  info_.setMessage(tr("Waiting for task queues to finish up"));
  for (;;) {
    // Counts under the lock but sleeps and calls the hook without it, so abort() can get in
    // between. The loop checks about once a second and ends at once when there are no queues. Task
    // errors aren't thrown here; getTaskQueueErrors() has them.
    std::size_t running = 0, total = 0;
    {
      std::lock_guard lock(queuesLock_);
      total = queues_.size();
      for (const auto& queue : queues_)
        if (!queue->ended()) ++running;
    }
    info_.setMessage(fmt::format(fmt::runtime(tr("{}/{} task queues running")), running, total));
    if (running == 0) break;
    sleepSeconds(1);
    if (waitHook) waitHook();
  }
}

void ZuvoPackageManager::abort() {
  // Queues that have ended are passed over; the others are told to stop and are not waited for.
  // cleanup() does the waiting.
  aborted_ = true;
  std::lock_guard lock(queuesLock_);
  for (auto& queue : queues_) {
    if (queue->ended()) continue;
    logger().notice(fmt::format("Aborting task queue '{}'", queue->name()));
    queue->abort();
  }
}

std::map<std::string, std::vector<std::string>> ZuvoPackageManager::getTaskQueueErrors() const {
  std::map<std::string, std::vector<std::string>> out;
  // Locking changes the mutex, which a const method may not do directly. Queues without errors are
  // left out, so an empty map means that none has recorded one so far.
  auto& self = const_cast<ZuvoPackageManager&>(*this);
  std::lock_guard lock(self.queuesLock_);
  for (const auto& queue : queues_) {
    auto errors = queue->errors();
    if (!errors.empty()) out[queue->name()] = std::move(errors);
  }
  return out;
}

std::vector<std::string> ZuvoPackageManager::notDoneTasks() {
  std::vector<std::string> names;
  std::lock_guard lock(queuesLock_);
  // Covers the queues that were started and those held back by an abort. A task is listed if it
  // never started, such as an install skipped after its upload failed, or if it has an error.
  for (const auto* queues : {&queues_, &unstarted_})
    for (const auto& queue : *queues)
      for (const auto& task : queue->tasks())
        if (!task->started() || task->error()) names.push_back(task->name());
  return names;
}

void ZuvoPackageManager::cleanup() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  logger().info("Cleaning up");
  {
    // The join comes before the screen and the connections go, because running tasks use both. The
    // lock is held meanwhile, so a task must not call startQueue(), abort() or anything else that
    // takes queuesLock_; it would wait for its own end.
    std::lock_guard lock(queuesLock_);
    for (auto& queue : queues_) queue->join();
  }
  if (ui_) {
    ui_->exit();
    // Standard error was switched off for the screen.
    common::logging::LoggingConfig restore;
    restore.stderr_level = static_cast<int>(config_.get("consoleLogLevel", Value(0)).asInt());
    common::logging::logging_config(restore);
  }
  std::lock_guard lock(connectionsLock_);
  for (auto& [depotId, connection] : connections_) {
    // Each connection has its own handler, so one depot that no longer answers doesn't keep the
    // others from being closed.
    try {
      connection->disconnect();
    } catch (const std::exception& e) {
      logger().debug(fmt::format("Failed to disconnect from depot {}: {}", depotId, errorText(e)));
    }
  }
}

}  // namespace zuvo::utils::package_manager
