#include "zuvoutils/update_packages/notifier.hpp"

#include <ctime>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"

namespace zuvo::utils::update_packages {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.package_updater"); }

// "%b %d %H:%M:%S" with English month names whatever the locale.
std::string reportTime() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(common::clock_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{} {:02d} {:02d}:{:02d}:{:02d}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

}  // namespace

void BaseNotifier::appendLine(std::string_view line, std::string_view prefix) {
  message_ += prefix;
  message_ += reportTime();
  message_ += ' ';
  message_ += common::logging::mask_secrets(line);
  message_ += '\n';
}

void BaseNotifier::notify() { throw NotImplementedError("Has to be implemented by subclass"); }

void BaseNotifier::setSubject(const std::string&) { throw NotImplementedError("Has to be implemented by subclass"); }

EmailNotifier::EmailNotifier(std::string smtphost_, int smtpport_, std::string sender_,
                             std::vector<std::string> receivers, std::string subject)
    : smtphost(std::move(smtphost_)),
      smtpport(smtpport_),
      sender(std::move(sender_)),
      receivers_(std::move(receivers)),
      subject_(std::move(subject)) {
  if (receivers_.empty()) throw ValueError("List of mail recipients empty");
}

// Sending is built in its own change; until then a mail report fails loudly.
void EmailNotifier::notify() { throw NotImplementedError("mail sending is not built yet"); }

void EmailNotifier::setSubject(const std::string& subject) {
  logger().info(fmt::format("Setting new subject {}", subject));
  subject_ = subject;
}

}  // namespace zuvo::utils::update_packages
