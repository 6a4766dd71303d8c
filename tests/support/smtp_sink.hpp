// SMTP sink for tests: starts tests/support/smtp_sink.py on Debian's python
// on 127.0.0.1 and reads back the connections and mails it recorded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/ready_process.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::test {

struct SmtpSinkOptions {
  /// EHLO answered with 502 (clients fall back to HELO).
  bool refuseEhlo = false;
  /// Certificate and key PEM files: STARTTLS is offered with them.
  std::string cert{};
  std::string key{};
  /// The only login accepted (user, password); none: every login fails.
  std::optional<std::pair<std::string, std::string>> login{};
  /// AUTH announced before STARTTLS too (by default only over TLS).
  bool authWithoutTls = false;
  /// AUTH never announced.
  bool noAuth = false;
};

class SmtpSink {
 public:
  explicit SmtpSink(const SmtpSinkOptions& options = {});

  int port() const { return static_cast<int>(process_->ready()["port"].asInt()); }
  /// The mails received, oldest first: maps with "mail_from", "rcpt_tos",
  /// "data" (CRLF line ends as received), "tls", "user" (login name or
  /// none), "helo" and "extended" (EHLO rather than HELO).
  List mails() const;
  /// Connections accepted so far.
  int connections() const;

 private:
  List records() const;

  TempDir dir_;
  std::unique_ptr<ReadyProcess> process_;
};

}  // namespace zuvo::test
