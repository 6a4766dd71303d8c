// The report of an updater run: lines collected while the run goes on and,
// with mail notification on, sent by mail once at its end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::utils::update_packages {

/// Collects the report. `notify` and `setSubject` belong to the kinds; the
/// base fails with NotImplementedError "Has to be implemented by subclass".
class BaseNotifier {
 public:
  virtual ~BaseNotifier() = default;

  /// Adds `prefix`, the local time ("%b %d %H:%M:%S", English month names,
  /// time from the clock seam), a blank, `line` with every registered
  /// secret masked, and a line break.
  void appendLine(std::string_view line, std::string_view prefix = {});
  bool hasMessage() const { return !message_.empty(); }
  const std::string& message() const { return message_; }

  virtual void notify();
  virtual void setSubject(const std::string& subject);

 protected:
  std::string message_;
};

/// Collects the report and sends it nowhere.
class DummyNotifier : public BaseNotifier {
 public:
  void notify() override {}
  void setSubject(const std::string&) override {}
};

/// Sends the report by mail (SMTP).
class EmailNotifier : public BaseNotifier {
 public:
  /// `receivers` must not be empty (ValueError "List of mail recipients empty").
  EmailNotifier(std::string smtphost, int smtpport, std::string sender, std::vector<std::string> receivers,
                std::string subject);

  /// Sends the message; failures throw with "Failed to send email using
  /// smtp server '<host>': <cause>".
  /// With STARTTLS the server is verified against the system's trust store;
  /// a login without STARTTLS goes only to a host whose every address is a
  /// loopback one, and a login the server does not offer fails the mail.
  void notify() override;
  /// Logs "Setting new subject <subject>" and replaces the subject.
  void setSubject(const std::string& subject) override;

  const std::string& subject() const { return subject_; }
  const std::vector<std::string>& receivers() const { return receivers_; }

  std::string smtphost;
  int smtpport;
  std::string sender;
  /// The login; both set for a login (an empty password counts as set).
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool useStarttls = false;

 private:
  std::vector<std::string> receivers_;
  std::string subject_;
};

}  // namespace zuvo::utils::update_packages
