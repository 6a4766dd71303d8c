/*
 * Checks that the legacy logger calls act on the shared logging facility, and covers the legacy
 * exception names, a type converter and the host name lookup. Deprecation warnings go through a
 * handler into one vector, which the tests read back by position or by prefix. Logging
 * configuration is process-wide, so the fixture sends console output to a temporary file and its
 * tear-down resets configuration, secrets and handler for the next test. What an output received
 * is judged by reading the file or the observer's texts.
 */
#include "zuvo_legacy/Logger/logger.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include "support/run_process.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/handler.hpp"

#include "zuvo_legacy/Util/util.hpp"
#include "zuvo_legacy/exceptions.hpp"
#include "zuvo_legacy/types.hpp"

namespace zuvo::legacy {
namespace {

// Shared by the tests that install `record`, so each of them clears it after setting the handler
// and before the calls it counts.
std::vector<std::string> warnings;
void record(const std::string& text) { warnings.push_back(text); }

TEST(LegacyLogger, FacadeWarnsAndMapsOntoTheLoggingFacility) {
  setDeprecationWarningHandler(record);
  warnings.clear();
  const auto& a = Logger();
  const auto& b = Logger();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(&a, &common::logging::get_logger());
  addConfidentialString("legacy-secret-value");
  EXPECT_EQ(common::logging::mask_secrets("x legacy-secret-value y"), "x ***secret*** y");
  setSyslogLevel();
  getStdout();
  // Two Logger() calls, addConfidentialString and setSyslogLevel make four. getStdout adds
  // nothing, which is why index 3 is still setSyslogLevel.
  ASSERT_EQ(warnings.size(), 4u);
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(warnings[0].rfind("zuvo_legacy.Logger.Logger is deprecated", 0), 0u);
  EXPECT_EQ(warnings[3], "zuvo_legacy.Logger.setSyslogLevel is deprecated");
  setDeprecationWarningHandler(nullptr);

  EXPECT_EQ(COLORS_AVAILABLE.size(), 17u);
  EXPECT_EQ(COLOR_LIGHT_CYAN, "\x1b[1;36;40m");
  EXPECT_EQ(COMMENT_COLOR, COLOR_LIGHT_CYAN);
}

namespace logging = common::logging;

/// Collects what the observable handler passes on.
struct Collector : logging::LogObserver {
  std::vector<std::string> texts;
  void messageChanged(logging::ObservableHandler&, const std::string& text) override { texts.push_back(text); }
};

class LegacyLoggerSetters : public ::testing::Test {
 protected:
  void SetUp() override {
    setDeprecationWarningHandler(record);
    warnings.clear();
    // Mode "w+" creates the file in this test's own directory; the stream stays open for the whole
    // test because the logging configuration writes to it.
    console_ = std::fopen((dir_ / "console.txt").c_str(), "w+");
    ASSERT_NE(console_, nullptr);
    logging::logging_config({.stderr_level = logging::WARNING, .stderr_file = console_});
  }
  void TearDown() override {
    // The collector and the stream belong to this fixture, so logging has to let go of both before
    // the stream is closed and the members are destroyed.
    logging::detach_observer(&collector_);
    logging::reset_logging();
    logging::clear_secrets();
    setDeprecationWarningHandler(nullptr);
    std::fclose(console_);
  }
  std::string console() {
    // The file is read back by path rather than through the stream, so text still buffered in the
    // stream would be missed without the flush.
    std::fflush(console_);
    return test::readFile(dir_ / "console.txt");
  }
  static bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  test::TempDir dir_;
  std::FILE* console_ = nullptr;
  Collector collector_;
};

TEST_F(LegacyLoggerSetters, LevelSettersDecideWhatEachOutputShows) {
  const auto& log = logging::get_logger("zuvo.legacy.test");
  setConsoleLevel(LOG_INFO);
  log.info("console-info-shown");
  setConsoleLevel(LOG_ERROR);
  log.warning("console-warning-hidden");
  setConsoleLevel(std::nullopt);  // no level: nothing changes
  EXPECT_EQ(logging::logging_state().stderr_level, logging::ERROR);
  log.error("console-error-shown");
  const std::string shown = console();
  EXPECT_TRUE(holds(shown, "console-info-shown"));
  EXPECT_FALSE(holds(shown, "console-warning-hidden"));
  EXPECT_TRUE(holds(shown, "console-error-shown"));

  const std::string file = dir_ / "legacy.log";
  setLogFile(file);
  setFileLevel(LOG_DEBUG);
  log.debug("file-debug-shown");
  setFileLevel(LOG_WARNING);
  log.info("file-info-hidden");
  log.warning("file-warning-shown");
  const std::string written = test::readFile(file);
  EXPECT_TRUE(holds(written, "file-debug-shown"));
  EXPECT_FALSE(holds(written, "file-info-hidden"));
  EXPECT_TRUE(holds(written, "file-warning-shown"));
  // The console level is still ERROR from the first part, so lowering the file level to debug must
  // not let the debug line through there.
  EXPECT_FALSE(holds(console(), "file-debug-shown"));

  logging::attach_observer(&collector_);
  EXPECT_EQ(&getMessageSubject(), &logging::observable_handler());
  setMessageSubjectLevel(LOG_ERROR);
  log.warning("subject-warning-hidden");
  log.error("subject-error-shown");
  // The observer was attached after the earlier messages, and the warning is below the subject's
  // level, so exactly one text is left.
  ASSERT_EQ(collector_.texts.size(), 1u);
  EXPECT_TRUE(holds(collector_.texts[0], "subject-error-shown"));
  // Levels are looked up rather than passed through: 40 is not among the accepted legacy levels
  // and raises KeyError.
  EXPECT_THROW(setMessageSubjectLevel(40), KeyError);

  for (const char* op : {"setConsoleLevel", "setFileLevel", "setLogFile", "setMessageSubjectLevel"}) {
    const std::string text = std::string("zuvo_legacy.Logger.") + op + " is deprecated";
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) { return w.starts_with(text); }))
        << op;
  }
}

TEST_F(LegacyLoggerSetters, LoggerWithFileColourAndConfidentialStrings) {
  const std::string file = dir_ / "root.log";
  const auto& root = Logger(file);
  EXPECT_EQ(&root, &Logger());
  root.error("root-line");
  EXPECT_TRUE(holds(test::readFile(file), "root-line"));

  setConsoleColor(false);
  EXPECT_EQ(logging::logging_state().stderr_format, std::string(logging::DEFAULT_FORMAT));
  setColor(true);
  EXPECT_EQ(logging::logging_state().stderr_format, std::string(logging::DEFAULT_COLORED_FORMAT));

  addConfidentialString("first-secret-text");
  setConfidentialStrings({"second-secret-text"});
  // setConfidentialStrings replaces the whole set, so the string added just before is readable
  // again and only the second is masked.
  EXPECT_EQ(logging::mask_secrets("first-secret-text second-secret-text"), "first-secret-text ***secret***");
  setConfidentialStrings({});
  EXPECT_TRUE(logging::secrets().empty());
}

TEST(LegacyNames, AreTheSameClassesAndFunctions) {
  static_assert(std::is_same_v<zuvo::legacy::ZuvoError, zuvo::ZuvoError>);
  static_assert(std::is_same_v<zuvo::legacy::BackendAuthenticationError, zuvo::ZuvoServiceAuthenticationError>);
  try {
    throw zuvo::RepositoryError("x");
  } catch (const zuvo::legacy::RepositoryError& e) {
    EXPECT_EQ(e.text(), "Repository error: x");
  }
  EXPECT_EQ(zuvo::legacy::forceProductId(Value("Firefox")), "firefox");
  static_assert(std::is_base_of_v<ValueError, BlowfishError>);
}

TEST(Getfqdn, EnvironmentThenResolver) {
  setenv("ZUVO_HOST_ID", "Client.Example.ORG", 1);
  EXPECT_EQ(getfqdn(), "client.example.org");
  // A host id that is not fully qualified goes to the resolver, not to ZUVO_HOSTNAME.
  setenv("ZUVO_HOST_ID", "client", 1);
  setenv("ZUVO_HOSTNAME", "other.example.org", 1);
  try {
    // Either outcome is accepted, since it depends on the machine: a resolver name, or a
    // ValueError. Only the value of ZUVO_HOSTNAME would show that the wrong source was used.
    EXPECT_NE(getfqdn(), "other.example.org");
  } catch (const ValueError&) {
    // this machine's resolver name is not fully qualified
  }
  unsetenv("ZUVO_HOST_ID");
  // With ZUVO_HOST_ID gone, ZUVO_HOSTNAME is the next source and is taken as it stands.
  EXPECT_EQ(getfqdn(), "other.example.org");
  unsetenv("ZUVO_HOSTNAME");
}

}  // namespace
}  // namespace zuvo::legacy
