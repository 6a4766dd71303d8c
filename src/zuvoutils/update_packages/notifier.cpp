#include "zuvoutils/update_packages/notifier.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/network.hpp"

namespace zuvo::utils::update_packages {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.package_updater"); }

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm localNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(common::clock_now());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// "%b %d %H:%M:%S" with English month names whatever the locale.
std::string reportTime() {
  const std::tm tm = localNow();
  return fmt::format("{} {:02d} {:02d}:{:02d}:{:02d}", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

// The mail date (RFC 5322) in local time with the local offset, English
// names whatever the locale: "Tue, 15 Dec 2026 05:36:42 +0100".
std::string mailDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const std::tm tm = localNow();
  const long offset = tm.tm_gmtoff / 60;
  const long minutes = offset < 0 ? -offset : offset;
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                     minutes / 60, minutes % 60);
}

/// A failure of the mail with its cause (the text after "...: ").
struct MailFailure {
  std::string cause;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

/// What the server said: every answer line, and the lines of the last
/// greeting (EHLO or HELO) with its extensions.
struct SmtpTranscript {
  std::vector<std::string> answers;
  std::vector<std::string> greeting;
  bool inGreeting = false;
  bool starttlsSent = false;

  /// Whether the last greeting announced the extension `name` ("AUTH", "STARTTLS").
  bool announces(std::string_view name) const {
    for (const auto& line : greeting) {
      if (line.size() < 4) continue;
      std::string word = line.substr(4, line.find_first_of(" =\r\n", 4) - 4);
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (word == name) return true;
    }
    return false;
  }
};

struct SmtpCall {
  SmtpTranscript transcript;
  bool loginWanted = false;
  bool loginNotOffered = false;
  std::string body;
  std::size_t sent = 0;
};

void splitLines(std::string_view data, const std::function<void(std::string)>& each) {
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\n', start);
    if (end == std::string_view::npos) end = data.size();
    std::string line(data.substr(start, end - start));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) each(std::move(line));
    start = end + 1;
  }
}

// Reads the exchange: the commands sent mark where a greeting begins; only
// the server's answers are kept (the commands may carry the login).
int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* userp) {
  auto* call = static_cast<SmtpCall*>(userp);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    const std::string command = lower(std::string(text.substr(0, 8)));
    call->transcript.inGreeting = command.starts_with("ehlo ") || command.starts_with("helo ");
    if (call->transcript.inGreeting) call->transcript.greeting.clear();
    if (command.starts_with("starttls")) {
      call->transcript.starttlsSent = true;
      logger().debug("Enabling STARTTLS");
    }
  } else if (type == CURLINFO_HEADER_IN) {
    splitLines(text, [call](std::string line) {
      if (call->transcript.inGreeting) call->transcript.greeting.push_back(line);
      call->transcript.answers.push_back(std::move(line));
    });
  }
  return 0;
}

// Runs after the greeting, STARTTLS and login, before the mail goes out:
// libcurl skips a login the server does not offer; the mail must not go
// out then.
int onPrerequest(void* userp, char*, char*, int, int) {
  auto* call = static_cast<SmtpCall*>(userp);
  if (call->loginWanted && !call->transcript.announces("AUTH")) {
    call->loginNotOffered = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* userp) {
  auto* call = static_cast<SmtpCall*>(userp);
  const std::size_t n = std::min(size * count, call->body.size() - call->sent);
  std::memcpy(buffer, call->body.data() + call->sent, n);
  call->sent += n;
  return n;
}

/// The message on the wire: every line end as CRLF.
std::string wireText(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 40);
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

/// Fails when a header value or address holds a line break (it would add
/// header lines or SMTP commands).
void checkHeaderValue(std::string_view what, std::string_view value) {
  if (value.find_first_of("\r\n") == std::string_view::npos) return;
  std::string shown;
  for (char c : value) shown += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  throw MailFailure{fmt::format("line break in the {} '{}'", what, shown)};
}

/// The addresses `host` stands for when it is a loopback address or a name
/// resolving only to loopback addresses; absent otherwise.
std::optional<std::vector<std::string>> loopbackAddresses(const std::string& host) {
  if (common::is_loopback_address(host)) return std::vector<std::string>{};
  std::string plain = host;
  if (plain.size() > 2 && plain.front() == '[') plain = plain.substr(1, plain.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (::getaddrinfo(plain.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
      return std::nullopt;
    if (!common::is_loopback_address(text)) return std::nullopt;
    addresses.push_back(a->ai_family == AF_INET6 ? fmt::format("[{}]", text) : std::string(text));
  }
  return addresses;
}

/// The name this host greets with: its own name, "localhost" when unknown.
std::string greetingName() {
  try {
    std::string name = common::hostResolver()->ownFqdn();
    bool plain = !name.empty();
    for (char c : name) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    if (plain) return name;
  } catch (const std::exception&) {
  }
  return "localhost";
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

void EmailNotifier::notify() {
  logger().notice("Sending mail notification");
  SmtpCall call;
  try {
    checkHeaderValue("sender", sender);
    for (const auto& receiver : receivers_) checkHeaderValue("receiver", receiver);
    checkHeaderValue("subject", subject_);
    std::string to;
    for (const auto& receiver : receivers_) to += (to.empty() ? "" : ",") + receiver;
    call.body = wireText(fmt::format("From: {}\nTo: {}\nDate: {}\nSubject: {}\n\n{}", sender, to, mailDate(),
                                     subject_, message_));
    call.loginWanted = username.has_value() && password.has_value();

    std::string host = smtphost;
    if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
    // The password goes over TLS or to a relay on this host only; a local
    // name is pinned to the loopback addresses it was checked with.
    std::unique_ptr<curl_slist, CurlDeleter> resolve;
    if (call.loginWanted && !useStarttls) {
      auto local = loopbackAddresses(smtphost);
      if (!local) throw MailFailure{"refusing to send the SMTP password without STARTTLS"};
      if (!local->empty()) {
        std::string pinned;
        for (const auto& a : *local) pinned += (pinned.empty() ? "" : ",") + a;
        resolve.reset(curl_slist_append(nullptr, fmt::format("{}:{}:{}", host, smtpport, pinned).c_str()));
      }
    }

    globalInit();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw MailFailure{"cannot create a mail transfer"};
    CURL* c = curl.get();
    const std::string url = fmt::format("smtp://{}:{}/{}", host, smtpport, greetingName());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, 120L);
    if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    // Verified against the system's trust store (libcurl's default bundle).
    if (useStarttls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    if (call.loginWanted) {
      curl_easy_setopt(c, CURLOPT_USERNAME, username->c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, password->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, sender.c_str());
    std::unique_ptr<curl_slist, CurlDeleter> rcpt;
    for (const auto& receiver : receivers_) rcpt.reset(curl_slist_append(rcpt.release(), receiver.c_str()));
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &call);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &call);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrerequest);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &call);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
      if (call.loginNotOffered) throw MailFailure{"SMTP AUTH extension not supported by server."};
      // Greeted (by EHLO, or by HELO after a refused EHLO) without STARTTLS.
      const SmtpTranscript& t = call.transcript;
      if (useStarttls && !t.starttlsSent && !t.greeting.empty() && !t.announces("STARTTLS") &&
          (rc == CURLE_USE_SSL_FAILED || rc == CURLE_REMOTE_ACCESS_DENIED)) {
        logger().error("Server does not support STARTTLS.");
        throw MailFailure{"Server does not support STARTTLS."};
      }
      throw MailFailure{error[0] ? std::string(error) : std::string(curl_easy_strerror(rc))};
    }
  } catch (const MailFailure& failure) {
    for (const auto& line : call.transcript.answers) logger().debug(fmt::format("SMTP server: {}", line));
    throw RuntimeError(fmt::format("Failed to send email using smtp server '{}': {}", smtphost, failure.cause));
  }
  logger().notice("Email successfully sent");
}

void EmailNotifier::setSubject(const std::string& subject) {
  logger().info(fmt::format("Setting new subject {}", subject));
  subject_ = subject;
}

}  // namespace zuvo::utils::update_packages
