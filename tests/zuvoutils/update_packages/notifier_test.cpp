// The updater's report collectors and the mail report, sent to an SMTP sink
// on loopback.
#include "zuvoutils/update_packages/notifier.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/backend/log_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/smtp_sink.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvoutils/update_packages/report_lines.hpp"

namespace zuvo::utils::update_packages {
namespace {

using legacy::backend::testing::LogCapture;
using test::SmtpSink;
using test::SmtpSinkOptions;

// Sends short reports through EmailNotifier to an SMTP sink on loopback and compares the error,
// the captured log and the mails the sink recorded. makeNotifier() turns a Mailer into a notifier,
// send() runs it and returns a Sent, and failure() builds the expected error text. A table of
// exchanges covers servers that need no trusted certificate. Tests that need another hosts file or
// trust store do the sending in a child with overlays and pass the results back as JSON, while the
// sinks stay in the test process. Further tests cover the collectors, refusals before connecting
// and the message text itself.
constexpr const char* kSender = "updater@zuvo.test";
constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "mail-pass-77";

// Two entries, so that the recipients' order and the comma in the To header are covered as well.
const std::vector<std::string> kReceivers{"admin@zuvo.test", "ops@zuvo.test"};

// Gives the marker "(no error)" when nothing is thrown, so a missing exception shows up as a
// readable mismatch in the comparison.
std::string errorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

/// The mail options of one exchange.
struct Mailer {
  std::string host = "127.0.0.1";
  bool starttls = false;
  bool login = false;
  std::string password = kPassword;
};

EmailNotifier makeNotifier(int port, const Mailer& m) {
  EmailNotifier n(m.host, port, kSender, kReceivers, "zuvo package updater");
  n.useStarttls = m.starttls;
  // Without a login the credentials stay unset, so the notifier has no password to send, and the
  // rule about passwords without TLS does not apply.
  if (m.login) {
    n.username = kUser;
    n.password = m.password;
  }
  n.appendLine("Package 'x.zuvo' successfully installed", "\n");
  return n;
}

/// The error of sending (empty on success) and whether the log holds `logged`.
struct Sent {
  std::string error;
  std::string log;
};

Sent send(int port, const Mailer& m) {
  // Installed before the notifier is made, so its log lines are captured from the start.
  LogCapture log("zuvo.package_updater");
  EmailNotifier n = makeNotifier(port, m);
  Sent s;
  try {
    // On success the error stays empty. Only sending is inside the try; an exception from building
    // the notifier would reach the test directly.
    n.notify();
  } catch (const std::exception& e) {
    s.error = e.what();
  }
  // Read after the catch, because failed exchanges are judged by their log too.
  s.log = log.joined();
  return s;
}

std::string failure(const std::string& host, const std::string& cause) {
  return "Failed to send email using smtp server '" + host + "': " + cause;
}

class MailReport : public ::testing::Test {
 protected:
  // One fake service serves a whole suite. MailExchange inherits this pair of functions, so each
  // of the two suites starts its own service and releases it before the next one begins.
  static void SetUpTestSuite() { fake_ = new test::FakeService(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  /// The fake service's certificate (its CA is not in the machine's trust store).
  static SmtpSinkOptions withTls(SmtpSinkOptions o = {}) {
    // Works on the by-value copy, so the caller's options stay without a certificate. With one,
    // the sink offers STARTTLS.
    o.cert = fake_->path("server_cert");
    o.key = fake_->path("server_key");
    return o;
  }
  static test::FakeService* fake_;
};
test::FakeService* MailReport::fake_ = nullptr;

TEST(ReportCollector, BaseLeavesSendingToItsKinds) {
  BaseNotifier base;
  EXPECT_EQ(errorText([&] { base.notify(); }), "Has to be implemented by subclass");
  EXPECT_EQ(errorText([&] { base.setSubject("x"); }), "Has to be implemented by subclass");
  DummyNotifier dummy;
  dummy.appendLine("kept");
  dummy.setSubject("ignored");
  dummy.notify();
  // Neither the subject nor notify() leaves a trace: the collected line is all there is.
  EXPECT_EQ(reportLines(dummy), std::vector<std::string>{"kept"});
}

TEST(ReportCollector, MailWithoutReceiversIsRefused) {
  // The constructor itself throws, so a notifier without receivers never exists.
  EXPECT_EQ(errorText([] { EmailNotifier("127.0.0.1", 25, kSender, {}, "s"); }), "List of mail recipients empty");
}

TEST(ReportCollector, RegisteredSecretIsMaskedInTheReport) {
  common::logging::add_secret("Pr0perty-S3cret");
  DummyNotifier n;
  n.appendLine("Using product property defaults: {'password': ['Pr0perty-S3cret']}");
  // Removed before the report is read: the line stays masked, which shows that masking happens
  // when it is appended. It also keeps the secret from affecting other tests in the process.
  common::logging::remove_secrets({"Pr0perty-S3cret"});
  EXPECT_EQ(reportLines(n),
            std::vector<std::string>{"Using product property defaults: {'password': ['***secret***']}"});
}

// Exchanges with the sink that need no trusted certificate.
struct Exchange {
  const char* name;
  SmtpSinkOptions sink;
  bool sinkTls;  // the sink offers STARTTLS with the fake's (untrusted) certificate
  Mailer mailer;
  // A trailing '*' means that only the text before it is compared, as the beginning of the error.
  std::string cause;        // empty: sent
  std::string logged;       // a log line expected
  bool extended = true;     // greeted with EHLO (else HELO)
  bool loggedIn = false;
};

// Lets GoogleTest name the exchange in its messages instead of dumping the bytes of the struct.
void PrintTo(const Exchange& x, std::ostream* os) { *os << x.name; }

class MailExchange : public MailReport, public ::testing::WithParamInterface<Exchange> {};

TEST_P(MailExchange, SendsOrFailsAsTheServerAllows) {
  const Exchange& x = GetParam();
  SmtpSink sink(x.sinkTls ? withTls(x.sink) : x.sink);
  const Sent s = send(sink.port(), x.mailer);
  const List mails = sink.mails();
  // Holds for each row, so the HELO fallback has to happen on the same connection and not through
  // a second one.
  EXPECT_EQ(sink.connections(), 1);
  if (x.cause.empty()) {
    EXPECT_EQ(s.error, "");
    // Fatal, because the next line reads the first mail.
    ASSERT_EQ(mails.size(), 1u);
    const Value& mail = mails[0];
    EXPECT_EQ(mail["mail_from"].str(), kSender);
    EXPECT_EQ(mail["rcpt_tos"].asList(), (List{Value(kReceivers[0]), Value(kReceivers[1])}));
    EXPECT_EQ(mail["extended"].asBool(), x.extended);
    // No row that succeeds uses TLS; sending over TLS needs a trusted certificate and is tested
    // further down.
    EXPECT_FALSE(mail["tls"].asBool());
    // The sink reports no user when nobody logged in, which is mapped to the empty string for the
    // comparison.
    EXPECT_EQ(mail["user"].isNone() ? "" : mail["user"].str(), x.loggedIn ? kUser : "");
    EXPECT_NE(s.log.find("Sending mail notification\n"), std::string::npos) << s.log;
    EXPECT_NE(s.log.find("Email successfully sent\n"), std::string::npos) << s.log;
  } else {
    // For "SSL certificate problem: *" the star is cut off and the rest must begin the cause,
    // since the remaining words come from the TLS library.
    if (x.cause.back() == '*')
      EXPECT_TRUE(s.error.starts_with(failure(x.mailer.host, x.cause.substr(0, x.cause.size() - 1)))) << s.error;
    else
      EXPECT_EQ(s.error, failure(x.mailer.host, x.cause));
    EXPECT_TRUE(mails.empty());
    // A failed exchange must not claim success in the log.
    EXPECT_EQ(s.log.find("Email successfully sent"), std::string::npos) << s.log;
    // The server's answers are in the debug log.
    EXPECT_NE(s.log.find("SMTP server: 220 "), std::string::npos) << s.log;
  }
  if (!x.logged.empty()) { EXPECT_NE(s.log.find(x.logged + "\n"), std::string::npos) << s.log; }
}

// Makes the client fall back to HELO, after which the server has announced no extensions.
SmtpSinkOptions refusingEhlo() {
  SmtpSinkOptions o;
  o.refuseEhlo = true;
  return o;
}
SmtpSinkOptions plainLogin(bool offered = true) {
  SmtpSinkOptions o;
  o.login = {{kUser, kPassword}};
  // Lets the sink take a login over the open connection, so that the client's own rules decide the
  // outcome.
  o.authWithoutTls = true;
  // With offered false the account still exists, but the sink does not announce AUTH.
  o.noAuth = !offered;
  return o;
}

// Each row gives name, sink options, TLS of the sink, mailer, cause and log line, then optionally
// extended and loggedIn. In "LoginAfterHeloNotOffered" the sink would accept the login, but HELO
// lists no extensions, so the client cannot see AUTH; "StarttlsAfterEhloRefused" fails for the
// same reason. "UntrustedCertificate" gets as far as logging "Enabling STARTTLS" before
// verification stops it.
INSTANTIATE_TEST_SUITE_P(
    Sink, MailExchange,
    ::testing::Values(
        Exchange{"Plain", {}, false, {}, "", ""},
        Exchange{"EhloRefusedFallsBackToHelo", refusingEhlo(), false, {}, "", "", false},
        Exchange{"LoginWithoutTlsToLoopbackAddress", plainLogin(), false, {"127.0.0.1", false, true}, "", "",
                 true, true},
        Exchange{"LoginWithoutTlsToLoopbackName", plainLogin(), false, {"localhost", false, true}, "", "", true,
                 true},
        Exchange{"WrongPassword", plainLogin(), false, {"127.0.0.1", false, true, "wrong"}, "Login denied", ""},
        Exchange{"LoginNotOffered", plainLogin(false), false, {"127.0.0.1", false, true},
                 "SMTP AUTH extension not supported by server.", ""},
        Exchange{"LoginAfterHeloNotOffered", [] { auto o = plainLogin(); o.refuseEhlo = true; return o; }(), false,
                 {"127.0.0.1", false, true}, "SMTP AUTH extension not supported by server.", ""},
        Exchange{"StarttlsMissing", {}, false, {"127.0.0.1", true}, "Server does not support STARTTLS.",
                 "Server does not support STARTTLS."},
        Exchange{"StarttlsAfterEhloRefused", refusingEhlo(), false, {"127.0.0.1", true},
                 "Server does not support STARTTLS.", "Server does not support STARTTLS."},
        Exchange{"UntrustedCertificate", {}, true, {"127.0.0.1", true}, "SSL certificate problem: *", "Enabling STARTTLS"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MailReport, PasswordWithoutTlsToAnotherHostIsRefusedBeforeConnecting) {
  LogCapture log("zuvo.package_updater");
  // The host is from a range reserved for documentation. Login is on and STARTTLS off, so the
  // refusal has to come from the address alone.
  EmailNotifier n = makeNotifier(25, {"192.0.2.1", false, true});
  EXPECT_EQ(errorText([&] { n.notify(); }),
            failure("192.0.2.1", "refusing to send the SMTP password without STARTTLS"));
  // No server answered: nothing was connected.
  EXPECT_EQ(log.joined().find("SMTP server:"), std::string::npos) << log.joined();
}

// A host name may carry the password without TLS only when every address it
// resolves to is a loopback one; the names live in a private /etc/hosts.
TEST_F(MailReport, PasswordWithoutTlsGoesOnlyToNamesOfThisHost) {
  ZUVO_REQUIRE_STAND_INS();
  // Runs in the test process; the child has its own view of the file system but still reaches this
  // loopback port.
  SmtpSink sink(plainLogin());
  test::StandIns standIns;
  // The changed hosts file exists only in the child's overlay; the machine's own stays as it is.
  standIns.overlay("/etc");
  const test::NamespaceResult r = test::runWithStandIns(standIns, [&] {
    // "mixed" has one loopback and one outside address, so a check that looked only at the first
    // result could let it pass.
    test::writeFile("/etc/hosts",
                    "127.0.0.1 relay.zuvo.test\n127.0.0.1 mixed.zuvo.test\n192.0.2.1 mixed.zuvo.test\n"
                    "192.0.2.1 remote.zuvo.test\n");
    Map out;
    for (const char* host : {"relay.zuvo.test", "mixed.zuvo.test", "remote.zuvo.test"})
      out.set(host, Value(send(sink.port(), {host, false, true}).error));
    return json_encode(Value(out));
  });
  ASSERT_TRUE(r.ok) << r.error;
  const Value out = json_decode(r.value);
  EXPECT_EQ(out["relay.zuvo.test"].str(), "");
  for (const char* host : {"mixed.zuvo.test", "remote.zuvo.test"})
    EXPECT_EQ(out[host].str(), failure(host, "refusing to send the SMTP password without STARTTLS"));
  // Only the relay's mail came; the refused names never connected.
  EXPECT_EQ(sink.connections(), 1);
  // Fatal, since the next line reads the first mail.
  ASSERT_EQ(sink.mails().size(), 1u);
  EXPECT_EQ(sink.mails()[0]["user"].str(), kUser);
}

TEST_F(MailReport, LineBreakInTheSubjectIsRefused) {
  SmtpSink sink;
  EmailNotifier n = makeNotifier(sink.port(), {});
  // Sent as it is, the second line would become a Bcc header of its own and add a receiver.
  n.setSubject("report\nBcc: else@zuvo.test");
  // The error shows the line break as a backslash and an n, which keeps the message on one line.
  EXPECT_EQ(errorText([&] { n.notify(); }),
            failure("127.0.0.1", "line break in the subject 'report\\nBcc: else@zuvo.test'"));
  // The subject is checked before a connection is opened.
  EXPECT_EQ(sink.connections(), 0);
}

// The message as the sink got it, read by Python's own mail parser.
struct DateCase {
  const char* zone;
  const char* date;
};
void PrintTo(const DateCase& c, std::ostream* os) { *os << c.zone; }

class MailDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(MailDate, MessageLinesAndDateAsMailReadersSeeThem) {
  // Zone and clock are set before the notifier is made and sends, so the Date header depends on
  // nothing from the machine.
  test::ScopedTimeZone zone(GetParam().zone);
  test::FakeClock clock;  // 1700000000: 2023-11-14 22:13:20 UTC
  SmtpSink sink;
  EmailNotifier n("127.0.0.1", sink.port(), kSender, kReceivers, "zuvo package updater");
  n.appendLine("Größe: 3 Pakete");
  // In SMTP a line with a single dot ends the message. Unless it is escaped on the way, the report
  // would be cut here.
  n.appendLine(".");
  // Replaces the subject given to the constructor; the headers below show the new one.
  n.setSubject("ERROR zuvo package updater");
  n.notify();
  const List mails = sink.mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string data = mails[0]["data"].str();
  // Compared byte for byte, so the order of the headers, the comma between receivers without a
  // space and the empty line before the body are all fixed.
  const std::string expected = std::string("From: updater@zuvo.test\r\nTo: admin@zuvo.test,ops@zuvo.test\r\nDate: ") +
                               GetParam().date + "\r\nSubject: ERROR zuvo package updater\r\n\r\n";
  EXPECT_TRUE(data.starts_with(expected)) << data;

  test::TempDir dir;
  test::writeFile(dir / "mail.txt", data);
  const std::string script =
      "import email, email.utils, json, sys\n"
      "m = email.message_from_string(open(sys.argv[1], encoding='utf-8').read())\n"
      "d = email.utils.parsedate_to_datetime(m['Date'])\n"
      "print(json.dumps({'ts': d.timestamp(), 'offset': d.utcoffset().total_seconds(), 'from': m['From'],\n"
      "                  'to': m['To'], 'subject': m['Subject'], 'body': m.get_payload()}))\n";
  test::writeFile(dir / "read.py", script);
  const auto r = test::runProcess({"/usr/bin/python3.11", dir / "read.py", dir / "mail.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Value seen = json_decode(r.out);
  // The instant must be the same in every zone: 23:13:20 +0100 and 17:13:20 -0500 are both
  // 22:13:20 UTC.
  EXPECT_EQ(seen["ts"].asDouble(), 1700000000.0);
  EXPECT_EQ(seen["from"].str(), kSender);
  EXPECT_EQ(seen["to"].str(), "admin@zuvo.test,ops@zuvo.test");
  EXPECT_EQ(seen["subject"].str(), "ERROR zuvo package updater");
  // The report, non-ASCII text and a line of a single dot included.
  std::string body = seen["body"].str();
  // Mail lines end in CRLF while the notifier's message uses plain line feeds. Each pass removes
  // one CRLF, so the loop ends.
  for (std::size_t p; (p = body.find("\r\n")) != std::string::npos;) body.replace(p, 2, "\n");
  EXPECT_EQ(body, n.message());
}

// The zones cover offsets on both sides of UTC and a half-hour one: 22:13:20 plus 5:30 is 03:43:20
// on the next day, so the weekday and date must change to Wed, 15 Nov as well.
INSTANTIATE_TEST_SUITE_P(Zones, MailDate,
                         ::testing::Values(DateCase{"Europe/Berlin", "Tue, 14 Nov 2023 23:13:20 +0100"},
                                           DateCase{"America/New_York", "Tue, 14 Nov 2023 17:13:20 -0500"},
                                           DateCase{"Asia/Kolkata", "Wed, 15 Nov 2023 03:43:20 +0530"},
                                           DateCase{"UTC", "Tue, 14 Nov 2023 22:13:20 +0000"}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "Europe/Berlin" becomes "Europe_Berlin".
                           std::string name = info.param.zone;
                           for (char& c : name)
                             if (c == '/') c = '_';
                           return name;
                         });

// STARTTLS verified against the system's trust store: inside a private mount
// namespace the store's bundle (an overlay) holds the fake's CA as well.
TEST_F(MailReport, StarttlsVerifiedAgainstTheSystemTrustStore) {
  ZUVO_REQUIRE_STAND_INS();
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  // Read before the child starts, to prove at the end that its writes stayed in the overlay.
  const std::string machineBundle = test::readFile(bundle);
  SmtpSink tlsOnly(withTls());
  // authWithoutTls is not set here, unlike in plainLogin(): the login is meant to happen on the
  // encrypted connection.
  SmtpSink loginAfterTls(withTls(SmtpSinkOptions{.login = {{kUser, kPassword}}}));
  SmtpSink noAuthAfterTls(withTls(SmtpSinkOptions{.login = {{kUser, kPassword}}, .noAuth = true}));
  test::StandIns standIns;
  standIns.guardTrustStore();
  const std::string ca = test::readFile(fake_->caCert());
  const test::NamespaceResult r = test::runWithStandIns(standIns, [&] {
    // The CA is appended to the existing bundle, so the store keeps its other certificates. This
    // has to happen before the first send, which verifies against the file.
    test::writeFile(bundle, test::readFile(bundle) + ca);
    Map out;
    out.set("plain", Value(send(tlsOnly.port(), {"127.0.0.1", true}).error));
    out.set("login", Value(send(loginAfterTls.port(), {"127.0.0.1", true, true}).error));
    const Sent s = send(noAuthAfterTls.port(), {"127.0.0.1", true, true});
    out.set("noAuth", Value(s.error));
    // The log is returned too, because the error alone does not show whether STARTTLS had begun
    // before the login failed.
    out.set("noAuthLog", Value(s.log));
    return json_encode(Value(out));
  });
  ASSERT_TRUE(r.ok) << r.error;
  const Value out = json_decode(r.value);
  EXPECT_EQ(out["plain"].str(), "");
  EXPECT_EQ(out["login"].str(), "");
  EXPECT_EQ(out["noAuth"].str(), failure("127.0.0.1", "SMTP AUTH extension not supported by server."));
  EXPECT_NE(out["noAuthLog"].str().find("Enabling STARTTLS"), std::string::npos);

  const List plain = tlsOnly.mails();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain[0]["tls"].asBool());
  // TLS alone must not cause a login; a user appears only where the mailer asks for one.
  EXPECT_TRUE(plain[0]["user"].isNone());
  const List login = loginAfterTls.mails();
  ASSERT_EQ(login.size(), 1u);
  EXPECT_TRUE(login[0]["tls"].asBool());
  EXPECT_EQ(login[0]["user"].str(), kUser);
  // With the login impossible, the report is not sent without it.
  EXPECT_TRUE(noAuthAfterTls.mails().empty());
  // The machine's trust store is as it was.
  EXPECT_EQ(test::readFile(bundle), machineBundle);
}

}  // namespace
}  // namespace zuvo::utils::update_packages
