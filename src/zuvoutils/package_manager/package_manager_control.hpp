// zuvo-package-manager: the command line and the commands that run here
// (list, differences, extract, removal from the local repository).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::client {
class ServiceClient;
}

namespace zuvo::utils::package_manager {

class ZuvoPackageManager;

/// Errors collected by the depot workers' task queues.
ZUVO_DECLARE_ERROR(TaskError, RuntimeError)

/// The directory of package files on this machine.
inline constexpr const char* kLocalRepository = "/var/lib/zuvo/repository";

/// The list command's text for `width` columns: one block per depot of
/// `depotIds` (in the order given) with the products on depots
/// (`productOnDepots`, maps) and the products (`products`, maps).
std::string formatProductList(int width, const std::vector<std::string>& depotIds, const List& productOnDepots,
                              const List& products);

/// The differences command's text: the blocks of the products that differ
/// between `depotIds`, or the line that says there are none.
std::string formatDifferences(const std::vector<std::string>& depotIds, const List& productOnDepots);

/// The whole run, made by the constructor as the tool does it. Throws
/// ExitRequest for help, version and a rejected command line, and the
/// errors that end the run.
class ZuvoPackageManagerControl {
 public:
  explicit ZuvoPackageManagerControl(const std::vector<std::string>& args);
  ~ZuvoPackageManagerControl();
  ZuvoPackageManagerControl(const ZuvoPackageManagerControl&) = delete;
  ZuvoPackageManagerControl& operator=(const ZuvoPackageManagerControl&) = delete;

  /// The configuration map (for the depot engine).
  const Map& config() const { return config_; }

 private:
  struct Options;
  void parseCommandline(const std::vector<std::string>& args, Options& o);
  void setDefaultConfig(bool needsService);
  void setCommandlineConfig(const Options& o);
  void configureLogging();
  void connect();
  void selectDepots(const Options& o);
  void checkArguments(const Options& o);
  void processCommand();
  void processListCommand();
  void processDifferencesCommand();
  void processExtractCommand();
  void processRepoRemoveCommand();
  void processEngineCommand();
  /// The errors of the engine's task queues on standard error; throws
  /// TaskError when there are any.
  void reportTaskErrors();
  /// After an interrupt: prints the tasks that were not done to standard
  /// error and returns their number.
  std::size_t reportNotDone();
  void disconnect();
  std::vector<std::string> texts(const char* key) const;
  Value productsOnDepots();

  Map config_;
  std::string command_;
  std::unique_ptr<common::client::ServiceClient> service_;
  std::unique_ptr<ZuvoPackageManager> engine_;
};

/// The tool's entry: runs the controller with the process arguments and
/// returns the exit code; restores the terminal whatever happened.
int main();
/// The dispatcher's entry: main's code as ExitRequest.
void dispatchEntry();

/// The usage text for the program name `program` (base name as started).
std::string usageText(const std::string& program);

}  // namespace zuvo::utils::package_manager
