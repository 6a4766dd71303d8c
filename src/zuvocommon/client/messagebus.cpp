/*
 * Keeps a WebSocket to the service's message bus open on a background thread and exchanges
 * messages over it, JSON-RPC calls among them. connect() records the wish in `wanted` and starts
 * the thread, which opens the connection, waits between attempts and tries again until
 * disconnect() or stop(). Socket events update the shared flags, set the next wait and reach the
 * listeners through dispatch(). Outgoing messages are packed in send_message(), and a reply is
 * matched by its rpc_id through a temporary listener. A connection must be up before sending, and
 * stop() ends the thread for good.
 */
#include "zuvocommon/client/messagebus.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "zuvocommon/client/callback_thread.hpp"
#include "zuvocommon/client/jsonrpc.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/client/websocket.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/context.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/redaction.hpp"
#include "zuvocommon/utils/compression.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::common::client {

using messagebus::Message;
using messagebus::MessageType;

namespace {

constexpr const char* kThreadName = "zuvoservice-Messagebus";
// Received frames above 256 MiB are dropped, and so are LZ4 frames that
// inflate past 1 GiB; tests lower both (setMessagebusLimitsForTests).
constexpr std::size_t kMaxFrameSize = std::size_t(256) << 20;
constexpr std::size_t kMaxLz4Output = std::size_t(1) << 30;
// Atomic because they can be changed while a bus thread reads them. The frame limit is read when a
// connection's options are built, the LZ4 limit at each message.
std::atomic<std::size_t> maxFrameSize{kMaxFrameSize};
std::atomic<std::size_t> maxLz4Output{kMaxLz4Output};

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

std::string pyBool(bool b) { return b ? "True" : "False"; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Python's int() of a text: optional blanks and sign, decimal digits.
long long parseInt(const std::string& text) {
  std::string t = trim(text);
  // Skips one sign, so a sign without digits fails the size test below. The limit of 18 characters
  // keeps the value within long long, whose largest value has 19 digits.
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i >= t.size() || !std::all_of(t.begin() + static_cast<long>(i), t.end(), ::isdigit) || t.size() > 18)
    throw ValueError(fmt::format("invalid literal for int() with base 10: {}", quoteText(text)));
  return std::stoll(t);
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decodes just a '%' followed by two hex digits and copies anything else unchanged: "a%2Fb"
    // becomes "a/b", while "50%" and "%zz" stay as they are.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A part that is absent differs from one that is empty: "host:" gives an empty port, "host" gives
// none, and just the latter takes the caller's default port.
struct UrlParts {
  std::string host;
  std::optional<std::string> port;
  std::optional<std::string> user, password;
};

// scheme://[user[:password]@]host[:port][/...]; IPv6 hosts in brackets.
UrlParts splitUrl(std::string_view url) {
  UrlParts p;
  if (auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  // Cuts path, query and fragment first, so that an '@' or ':' in them is not mistaken for a
  // separator of the address.
  url = url.substr(0, url.find_first_of("/?#"));
  // The last '@' ends the user information, while the first ':' inside it ends the user name; a
  // password may therefore contain both characters.
  if (auto at = url.rfind('@'); at != std::string_view::npos) {
    std::string_view info = url.substr(0, at);
    url.remove_prefix(at + 1);
    auto colon = info.find(':');
    p.user = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percentDecode(info.substr(colon + 1));
  }
  // The colons inside the brackets belong to the host, so a port is looked for just after the
  // closing bracket. The host is stored without its brackets.
  if (!url.empty() && url.front() == '[') {
    auto close = url.find(']');
    p.host = std::string(url.substr(1, close - 1));
    url.remove_prefix(close == std::string_view::npos ? url.size() : close + 1);
    if (!url.empty() && url.front() == ':') p.port = std::string(url.substr(1));
  } else {
    auto colon = url.rfind(':');
    p.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) p.port = std::string(url.substr(colon + 1));
  }
  return p;
}

// The exemption rule of the HTTP layer: "*" exempts every host; an entry
// exempts the host itself and the names below it.
bool exemptFromProxy(const std::string& host, const std::vector<std::string>& exemptions) {
  // Both sides are compared in lower case, as host names do not depend on case.
  const std::string h = lower(host);
  for (std::string entry : exemptions) {
    entry = lower(trim(entry));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A leading dot is dropped, so ".corp" and "corp" mean the same. The dot test below makes
    // "corp" match "db.corp" but not "dbcorp".
    if (entry.front() == '.') entry.erase(0, 1);
    if (h == entry || (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

void dump(const std::string& title, const std::string& text) {
  logger().trace("--- " + title + " ---\n" + text + "\n" + std::string(23, '-'));
}

// An event several threads wait on.
class Event {
 public:
  // Sets the flag under the lock, so that a waiter cannot miss the change between testing the flag
  // and going to sleep. The flag stays set until clear(), and later waiters return at once.
  void set() {
    std::lock_guard lock(m_);
    flag_ = true;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(m_);
    flag_ = false;
  }
  bool is_set() const {
    std::lock_guard lock(m_);
    return flag_;
  }
  /// Waits up to `timeout` seconds (absent: no limit); returns the flag.
  bool wait(std::optional<double> timeout) {
    std::unique_lock lock(m_);
    if (!timeout) {
      cv_.wait(lock, [&] { return flag_; });
      return true;
    }
    // The predicate absorbs spurious wake-ups, and its value at the deadline is the result.
    return cv_.wait_for(lock, std::chrono::duration<double>(*timeout), [&] { return flag_; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool flag_ = false;
};

std::atomic<unsigned long long> g_nextId{1};

// Keeps the first response with its rpc_id and wakes the waiter.
class ResponseWaiter : public MessagebusListener {
 public:
  explicit ResponseWaiter(std::string rpc_id)
      : MessagebusListener(nullptr, std::vector<std::string>{"jsonrpc_response"}), rpcId_(std::move(rpc_id)) {}
  void message_received(const Message& message) override {
    // An id that is no text is compared by its text form, because `rpcId_` is a string.
    const Value& id = message.get("rpc_id");
    if (!(id.isText() ? id.asText() == rpcId_ : id.str() == rpcId_)) return;
    std::lock_guard lock(m_);
    // A second response with the same id is ignored, so the waiter returns the one that came
    // first.
    if (response_) return;
    response_ = message;
    got_.set();
  }
  std::optional<Message> wait(std::optional<double> timeout) {
    // The flag's result is not needed: `response_` is read under its own lock afterwards, so a
    // response that arrives right at the deadline still counts.
    got_.wait(timeout);
    std::lock_guard lock(m_);
    return response_;
  }

 private:
  std::string rpcId_;
  std::mutex m_;
  std::optional<Message> response_;
  Event got_;
};

}  // namespace

MessagebusListener::MessagebusListener(Messagebus* bus, std::optional<std::vector<std::string>> types)
    : messagebus(bus) {
  // No list means messages of every type. An empty list still creates the set, and such a listener
  // gets no messages, though connection events reach it.
  if (types) {
    message_types.emplace();
    for (const auto& t : *types) message_types->insert(messagebus::to_message_type(t));
  }
}

MessagebusListener::Registration::Registration(MessagebusListener& listener, Messagebus& bus)
    : listener_(listener), bus_(bus) {
  // Set before registering, which fills in the bus just for a listener that has none; a listener
  // that belonged to another bus is thus moved to this one.
  listener_.messagebus = &bus_;
  bus_.register_messagebus_listener(listener_);
}

// The listener and the bus must both outlive the registration, since it holds references to them.
MessagebusListener::Registration::~Registration() { bus_.unregister_messagebus_listener(listener_); }

// ---------------------------------------------------------------- state

struct Messagebus::Impl : WebSocketHandler {
  Messagebus& bus;
  ServiceClient& owner;
  const std::string id = std::to_string(g_nextId++);
  // Captured where the bus is created and entered again by the thread, so its log lines carry the
  // creator's logging context.
  const Map context = logging::current_context();

  std::thread thread;
  std::atomic<bool> threadRunning{false};
  Event threadEnded;
  std::mutex wakeMutex;
  std::condition_variable wake;
  std::atomic<bool> stopRequested{false};

  // `wanted` is what the caller asked for and `isConnected` what the socket reports. The thread
  // acts when the first is true and the second false.
  std::atomic<bool> wanted{false};
  std::atomic<bool> isConnected{false};
  // Remembers that this bus cleared the owner's connected flag, so that a later open restores the
  // flag just in that case.
  std::atomic<bool> ownerMarkedLost{false};
  Event connectResult;
  Event disconnectResult;
  std::mutex errorMutex;
  std::optional<WebSocketError> connectError;
  std::atomic<double> nextConnectWait{0.0};
  std::atomic<int> attempts{0};

  // Guards the pointer, not the connection. Users copy the pointer under the lock and then call
  // the connection without it.
  std::mutex connectionMutex;
  std::shared_ptr<WebSocketConnection> connection;
  std::mutex sendMutex;

  struct Entry {
    MessagebusListener* listener;
    std::shared_ptr<void> keepalive;  // internal listeners live as long as a callback uses them
  };
  std::mutex listenerMutex;
  std::vector<Entry> listeners;
  CallbackRunner callbacks;

  std::mutex channelMutex;  // bus thread and readers of the channel lists
  std::vector<std::string> subscribedChannels;
  std::vector<std::string> channelsToRestore;
  std::mt19937 random{std::random_device{}()};

  Impl(Messagebus& b, ServiceClient& o) : bus(b), owner(o) {}

  std::string quotedId() const { return quoteText(id); }

  void addListener(MessagebusListener& l, std::shared_ptr<void> keepalive) {
    std::lock_guard lock(listenerMutex);
    // Registering the same listener twice has no effect, so it does not get a message twice.
    for (const auto& e : listeners)
      if (e.listener == &l) return;
    listeners.push_back(Entry{&l, std::move(keepalive)});
    if (!l.messagebus) l.messagebus = &bus;
  }

  void removeListener(MessagebusListener& l) {
    std::lock_guard lock(listenerMutex);
    std::erase_if(listeners, [&](const Entry& e) { return e.listener == &l; });
  }

  // The message a callback carries: listeners that name the types they want
  // get only messages of those types (never one of an unknown type).
  struct OfType {
    // Empty for a message of unknown type. The optional around OfType in dispatch() tells this
    // apart from an event that is no message.
    std::optional<MessageType> type;
  };

  // Calls the named callback of every listener (for a message, of those that
  // take its type).
  void dispatch(const char* name, std::function<void(MessagebusListener&)> call,
                std::optional<OfType> message = std::nullopt) {
    // The callbacks run on a copy and without the lock, since they may register or remove
    // listeners, which takes the same mutex. The copy also shares ownership of internal listeners.
    std::vector<Entry> snapshot;
    {
      std::lock_guard lock(listenerMutex);
      snapshot = listeners;
    }
    for (auto& entry : snapshot) {
      MessagebusListener* l = entry.listener;
      if (message && l->message_types && !(message->type && l->message_types->contains(*message->type))) continue;
      auto report = [this, name, l](std::string_view error) {
        logger().error(fmt::format("Error running callback {} on listener {}: {} (id={})", quoteText(name),
                                   fmt::format("<MessagebusListener at {}>", static_cast<const void*>(l)), error,
                                   quotedId()));
      };
      // Copies what it needs, as it may run on another thread after dispatch() has returned.
      // Catching here keeps one failing listener from stopping the others or the bus thread.
      auto run = [report, call, l, keep = entry.keepalive] {
        try {
          call(*l);
        } catch (const Exception& e) {
          report(e.text());
        } catch (const std::exception& e) {
          report(e.what());
        }
      };
      // With threaded callbacks off, the listener runs on the thread that delivers the event and
      // holds up further events until it returns.
      if (bus.threaded_callbacks) {
        try {
          callbacks.run(run);
        } catch (const std::exception& e) {
          report(e.what());
        }
      } else {
        run();
      }
    }
  }

  // The error class of a failed attempt, by its HTTP status.
  std::exception_ptr mappedError(const WebSocketError& e) const {
    // A failure without an HTTP status, such as a time-out, becomes 0 and so takes the general
    // connection error.
    switch (e.status.value_or(0)) {
      case 401: return std::make_exception_ptr(ZuvoServiceAuthenticationError(e.message, e.status));
      case 403: return std::make_exception_ptr(ZuvoServicePermissionError(e.message, e.status));
      case 503: return std::make_exception_ptr(ZuvoServiceUnavailableError(e.message, e.status));
      default: return std::make_exception_ptr(ZuvoServiceConnectionError(e.message, e.status));
    }
  }

  // ---------------------------------------------------------------- the thread

  void threadMain() {
    logging::LogContext scoped(context);
    set_current_thread_name(kThreadName);
    try {
      logger().debug(fmt::format("Messagebus thread started (id={})", quotedId()));
      while (!stopRequested) {
        {
          // Sleeps until there is something to do. The limit of one second makes the loop look at
          // the flags again even without a notification.
          std::unique_lock lock(wakeMutex);
          wake.wait_for(lock, std::chrono::seconds(1),
                        [&] { return stopRequested || (wanted && !isConnected); });
        }
        if (stopRequested) break;
        if (!wanted || isConnected) continue;
        const double wait = nextConnectWait;
        if (wait > 0) {
          // The wait is taken in whole seconds, rounded to the nearest: 35.0 gives 35 rounds of
          // one second. A stop request ends it early; a change of `wanted` is looked at when it is
          // over.
          const long seconds = std::lround(wait);
          logger().info(fmt::format("Waiting {} seconds before reconnect (id={})", seconds, quotedId()));
          for (long i = 0; i < seconds; ++i) {
            std::unique_lock lock(wakeMutex);
            if (wake.wait_for(lock, std::chrono::seconds(1), [&] { return stopRequested.load(); })) break;
          }
          if (stopRequested) break;
        }
        // Cleared before the attempt, so that what the attempt's events put there counts from
        // zero. `wanted` is then tested again, because a disconnect may have come during the wait.
        nextConnectWait = 0.0;
        if (!wanted) continue;
        openConnection();
      }
    } catch (const Exception& e) {
      logger().error(fmt::format("Error in messagebus thread: {} (id={})", e.text(), quotedId()), e);
    } catch (const std::exception& e) {
      logger().error(fmt::format("Error in messagebus thread: {} (id={})", e.what(), quotedId()));
    }
    // Cleared before the event is set, so a caller whose join() succeeded sees thread_running() as
    // false.
    threadRunning = false;
    threadEnded.set();
  }

  WebSocketOptions connectionOptions() {
    WebSocketOptions o;
    const std::string base = owner.base_url();
    UrlParts address = splitUrl(base);
    // Built anew for each attempt, so a changed address, cookie or password of the owner takes
    // effect at the next reconnect.
    o.host = address.host;
    o.port = address.port.value_or("443");
    o.target = "/messagebus/v1";
    if (bus.compression) o.target += "?compression=" + *bus.compression;

    // TLS.
    o.verify = !owner.has_verify_flag(ServiceVerificationFlags::ACCEPT_ALL);
    o.ca_file = owner.ca_cert_file();
    o.client_cert_file = owner.client_cert_file();
    o.client_key_file = owner.client_key_file();
    o.client_key_password = owner.client_key_password();

    // Proxy, as the owner's address selection prepared it.
    if (owner.proxy_url()) {
      const http::ProxySettings prepared = owner.session().proxies();
      std::vector<std::string> exemptions = prepared.no_proxy;
      // Loopback names are added to the owner's exemptions, which keeps connections to the local
      // machine off the proxy.
      for (const auto& n : http::loopbackNames()) exemptions.push_back(n);
      if (!prepared.https_proxy.empty() && !exemptFromProxy(o.host, exemptions)) {
        UrlParts proxy = splitUrl(prepared.https_proxy);
        o.proxy_host = proxy.host;
        o.proxy_port = proxy.port.value_or("80");
        o.proxy_user = proxy.user;
        o.proxy_password = proxy.password;
        // Registered as a secret with the logger before the options are used to connect.
        if (proxy.password && !proxy.password->empty()) logging::add_secret(*proxy.password);
      }
    }

    // Headers in the owner's order; the bus names itself in the User-Agent.
    for (const auto& [name, value] : owner.default_headers().entries())
      o.headers.emplace_back(name, lower(name) == "user-agent" ? value + "/messagebus" : value);
    const auto user = owner.username();
    const auto password = owner.password();
    // One of the two is enough, and the missing one is sent as empty text: a password "pw" without
    // a user encodes ":pw".
    if (user || password)
      o.headers.emplace_back("Authorization",
                             "Basic " + base64_encode(user.value_or("") + ":" + password.value_or("")));
    if (auto cookie = owner.session_cookie()) {
      // Encodes just the part after the first '=', so the cookie's name and that separator are
      // kept: "sid=a b" has "a b" encoded and "sid=" unchanged. A cookie without '=' is sent as it
      // is.
      std::string value = *cookie;
      if (auto eq = value.find('='); eq != std::string::npos)
        value = value.substr(0, eq + 1) + logging::percent_encode(value.substr(eq + 1));
      o.headers.emplace_back("Cookie", value);
    }
    o.timeout = bus.connect_timeout;
    o.ping_interval = bus.ping_interval;
    o.ping_timeout = bus.ping_timeout;
    o.dumps = logger().isEnabledFor(logging::TRACE);
    o.max_frame_size = maxFrameSize.load();
    return o;
  }

  void openConnection() {
    logger().notice("Connecting to ZUVO messagebus");
    if (isConnected) innerDisconnect();
    ++attempts;
    // The result and the error of an earlier attempt are removed first, so that a waiting
    // connect() does not report them for this one.
    connectResult.clear();
    {
      std::lock_guard lock(errorMutex);
      connectError.reset();
    }
    WebSocketOptions options;
    try {
      options = connectionOptions();
    } catch (const Exception& e) {
      // Options that cannot be built are reported through the same two events as a failed
      // connection. That wakes connect(), informs the listeners and sets the wait before the next
      // attempt.
      on_error(WebSocketError{e.text(), std::nullopt, {}, std::nullopt});
      on_close(std::nullopt, "");
      return;
    }
    std::shared_ptr<WebSocketConnection> conn = make_websocket_connection(options, *this);
    {
      std::lock_guard lock(connectionMutex);
      // Stored before run(), so that stop() can close a connection that is still being set up.
      connection = conn;
    }
    dispatch("messagebus_connection_open", [this](MessagebusListener& l) { l.messagebus_connection_open(bus); });
    logger().debug(fmt::format(
        "Connection parameters: sslopt={{'cert_reqs': {}, 'ca_certs': {}, 'certfile': {}, 'keyfile': {}}}, "
        "proxy_type={}, http_proxy_host={}, http_proxy_port={}, http_no_proxy={}, timeout={}, ping_interval={}, "
        "ping_timeout={} (id={})",
        options.verify ? "'CERT_REQUIRED'" : "'CERT_NONE'", options.ca_file ? quoteText(*options.ca_file) : "None",
        options.client_cert_file ? quoteText(*options.client_cert_file) : "None",
        options.client_key_file ? quoteText(*options.client_key_file) : "None",
        options.proxy_host ? "'http'" : "None", options.proxy_host ? quoteText(*options.proxy_host) : "None",
        options.proxy_host ? options.proxy_port : "None", owner.session().proxies().no_proxy.size(),
        floatRepr(options.timeout), floatRepr(options.ping_interval), floatRepr(options.ping_timeout), quotedId()));
    conn->run();
    std::lock_guard lock(connectionMutex);
    // Clears the pointer just if it is still this connection; innerDisconnect() may have taken it
    // out already.
    if (connection == conn) connection.reset();
  }

  void innerDisconnect() {
    logger().notice(fmt::format("Disconnecting from ZUVO messagebus (id={})", quotedId()));
    disconnectResult.clear();
    attempts = 0;
    std::shared_ptr<WebSocketConnection> conn;
    {
      std::lock_guard lock(connectionMutex);
      // Taken out under the lock but closed outside it, so that a thread that needs the pointer
      // does not wait for the close.
      conn.swap(connection);
    }
    if (conn) {
      try {
        conn->close();
      } catch (const std::exception& e) {
        logger().error(fmt::format("Failed to close websocket: {} (id={})", e.what(), quotedId()));
      }
    }
    isConnected = false;
    // Set even when closing failed, so a waiter does not run into its time-out.
    disconnectResult.set();
  }

  void wakeThread() {
    // Taking the mutex makes sure the thread is either before its test of the flags or already
    // asleep; otherwise the notification could fall between the two and be lost.
    std::lock_guard lock(wakeMutex);
    wake.notify_all();
  }

  // ---------------------------------------------------------------- events

  void on_open() override {
    logger().debug(fmt::format("Websocket opened (id={})", quotedId()));
    if (!isConnected) logger().notice(fmt::format("Connected to ZUVO messagebus (id={})", quotedId()));
    nextConnectWait = 0.0;
    isConnected = true;
    // Touches the owner's flag just when on_close() had cleared it; an owner that was disconnected
    // for another reason is not marked as connected.
    if (ownerMarkedLost.exchange(false)) owner.connected_ = true;
    // Comes before the dispatch, so listeners that run on this thread do not delay the caller of
    // connect().
    connectResult.set();
    dispatch("messagebus_connection_established",
             [this](MessagebusListener& l) { l.messagebus_connection_established(bus); });
    attempts = 0;
  }

  void on_error(const WebSocketError& error) override {
    logger().warning(fmt::format("Websocket error: {} (id={})", error.message, quotedId()));
    try {
      std::optional<std::string> retryAfter;
      // The parsed header counts just for status 503. Failing that, the raw answer is searched
      // line by line, whatever the status.
      if (error.status == 503) {
        for (const auto& [name, value] : error.headers)
          if (lower(name) == "retry-after") {
            retryAfter = value;
            break;
          }
      }
      if (!retryAfter && error.raw) {
        std::string text = lower(*error.raw);
        std::size_t start = 0;
        while (start <= text.size()) {
          std::size_t end = text.find('\n', start);
          std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.starts_with("retry-after:")) {
            // 12 is the length of "retry-after:", so "retry-after: 120" leaves " 120", which is
            // trimmed to "120".
            retryAfter = trim(line.substr(12));
            break;
          }
          if (end == std::string::npos) break;
          start = end + 1;
        }
      }
      if (retryAfter) {
        const long long seconds = parseInt(*retryAfter);
        if (seconds != 0) {
          // Zero leaves the wait as it was; other values are held between one second and two
          // hours, so 100000 becomes 7200 and -5 becomes 1. A value that is no number, such as a
          // date, throws in parseInt() and is logged without changing the wait.
          const long long limited = std::clamp<long long>(seconds, 1, 7200);
          logger().debug(
              fmt::format("Setting next connect wait to {} seconds based on Retry-After header", limited));
          nextConnectWait = static_cast<double>(limited);
        }
      }
    } catch (const std::exception& e) {
      logger().error(fmt::format("Error in websocket error handler: {}", e.what()));
    }
    {
      std::lock_guard lock(errorMutex);
      // Stored before the result is signalled, because connect() reads it as soon as it wakes.
      connectError = error;
    }
    connectResult.set();
    auto mapped = mappedError(error);
    dispatch("messagebus_connection_failed",
             [this, mapped](MessagebusListener& l) { l.messagebus_connection_failed(bus, mapped); });
  }

  void on_close(std::optional<int> status, const std::string& reason) override {
    logger().info(fmt::format("Websocket closed with status_code={} and message={}, (should_be_connected={}, id={})",
                              status ? std::to_string(*status) : "None", quoteText(reason), pyBool(wanted),
                              quotedId()));
    isConnected = false;
    // `wanted` separates a lost connection from a requested one: disconnect() clears it before
    // closing, and the owner's flag is then left alone.
    if (wanted && owner.connected_) {
      owner.connected_ = false;
      ownerMarkedLost = true;
    }
    // 1013 is the WebSocket close code for "try again later". The reason may name the time:
    // "Retry-After: 30" gives 30, and a reason without a number keeps 60.
    if (status == 1013) {
      double wait = 60.0;
      const std::string text = lower(reason);
      if (auto pos = text.find("retry-after:"); pos != std::string::npos) {
        std::size_t i = pos + 12;
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t digits = i;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        // Up to nine digits fit even a 32-bit long, so stol cannot overflow; a longer number is
        // taken as the upper limit of 7200.
        if (digits > i && digits - i <= 9)
          wait = static_cast<double>(std::clamp(std::stol(text.substr(i, digits - i)), 1L, 7200L));
        else if (digits > i)
          wait = 7200.0;
      }
      nextConnectWait = wait;
    }
    {
      std::lock_guard lock(channelMutex);
      // Rebuilt from the last list the server reported, which a failed attempt does not change, so
      // the channels survive several attempts. Names starting with "session:" are left out of the
      // list to restore.
      channelsToRestore.clear();
      for (const auto& c : subscribedChannels)
        if (!c.starts_with("session:")) channelsToRestore.push_back(c);
    }
    // The distribution needs its lower bound first, so the two settings may be given in either
    // order.
    const int low = std::min(bus.reconnect_wait_min, bus.reconnect_wait_max);
    const int high = std::max(bus.reconnect_wait_min, bus.reconnect_wait_max);
    // Added to a wait the server asked for, not put in its place: with bounds 5 and 10, a wait of
    // 30 becomes 35 to 40 seconds. The random part keeps clients from returning at the same
    // moment.
    nextConnectWait = nextConnectWait + std::uniform_int_distribution<int>(low, high)(random);
    dispatch("messagebus_connection_closed", [this](MessagebusListener& l) { l.messagebus_connection_closed(bus); });
    // Wakes a connect() whose attempt was closed without an open or an error event.
    connectResult.set();
  }

  void on_message(std::string data) override {
    logger().debug(fmt::format("Websocket message received (id={})", quotedId()));
    try {
      // The limit applies to the inflated size, which a small frame can exceed. A failure here is
      // logged below and does not leave the handler.
      if (bus.compression == "lz4") data = lz4_frame_decompress(data, maxLz4Output.load());
      const Message message = Message::from_msgpack(data);
      if (logger().isEnabledFor(logging::TRACE))
        dump("received frame", redactSecrets(Value(message.to_dict()), &isSecretName).str());
      const std::int64_t now = messagebus::timestamp();
      // An expiry of 0 means the message does not expire; a message whose time equals the current
      // one has already expired.
      const bool expired = message.expires() != 0 && message.expires() <= now;
      if (expired)
        logger().info(fmt::format("Received expired message: {} (expires={}, timestamp={})", message.display(),
                                  message.expires(), now));
      else
        logger().debug(fmt::format("Received message: {}", message.display()));
      // Lost channels are requested again before listeners see the event.
      if (message.message_type() == MessageType::CHANNEL_SUBSCRIPTION_EVENT) restoreChannels(message);
      // Shared by the callbacks, which may still be running on other threads when this handler has
      // returned.
      auto shared = std::make_shared<const Message>(message);
      if (expired)
        dispatch("expired_message_received",
                 [shared](MessagebusListener& l) { l.expired_message_received(*shared); },
                 OfType{message.message_type()});
      else
        dispatch("message_received", [shared](MessagebusListener& l) { l.message_received(*shared); },
                 OfType{message.message_type()});
    } catch (const Exception& e) {
      logger().error(fmt::format("Failed to process websocket message: {} (id={})", e.text(), quotedId()), e);
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to process websocket message: {} (id={})", e.what(), quotedId()));
    }
  }

  void restoreChannels(const Message& event) {
    std::vector<std::string> restore;
    {
      std::lock_guard lock(channelMutex);
      // The server's event holds the current list and replaces the stored one. If a, b and
      // "session:1" were subscribed before the close and the event names b and "session:2", just a
      // is requested again.
      subscribedChannels = messagebus::subscribed_channels(event);
      List shown;
      for (const auto& c : subscribedChannels) shown.emplace_back(c);
      logger().info(fmt::format("Current channel subscriptions: {}", Value(shown).repr()));
      if (channelsToRestore.empty()) return;
      for (const auto& c : channelsToRestore)
        if (std::find(subscribedChannels.begin(), subscribedChannels.end(), c) == subscribedChannels.end())
          restore.push_back(c);
      // Cleared once used, so that later subscription events do not bring back channels that were
      // given up on purpose.
      channelsToRestore.clear();
    }
    if (restore.empty()) return;
    List shown;
    for (const auto& c : restore) shown.emplace_back(c);
    logger().info(fmt::format("Restoring channel subscriptions: {}", Value(shown).repr()));
    // Sent after the lock's block has ended, so channelMutex is not held while the message goes
    // out. ADD leaves the channels already subscribed in place.
    bus.send_message(messagebus::make_channel_subscription_request(
        std::string(messagebus::CONNECTION_USER_CHANNEL), "service:messagebus", restore,
        messagebus::ChannelSubscriptionOperation::ADD));
  }

  void on_dropped_frame(const std::string& why) override {
    logger().error(fmt::format("Failed to process websocket message: {} (id={})", why, quotedId()));
  }
  void on_ping() override { logger().debug(fmt::format("Ping message received (id={})", quotedId())); }
  void on_pong() override { logger().debug(fmt::format("Pong message received (id={})", quotedId())); }
  void on_dump(const std::string& title, const std::string& text) override { dump(title, text); }
};

// ---------------------------------------------------------------- Messagebus

void setMessagebusLimitsForTests(std::size_t max_frame_size, std::size_t max_lz4_output) {
  // Zero restores the built-in limit.
  maxFrameSize = max_frame_size != 0 ? max_frame_size : kMaxFrameSize;
  maxLz4Output = max_lz4_output != 0 ? max_lz4_output : kMaxLz4Output;
}

Messagebus::Messagebus(ServiceClient& client) : impl_(std::make_unique<Impl>(*this, client)) {}

Messagebus::~Messagebus() {
  try {
    stop();
  } catch (...) {
  }
  // The thread is joined before the callbacks, because it can start new ones until it ends. The
  // destructor must not run on the bus thread, which cannot join itself.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->callbacks.join_all();
}

ServiceClient& Messagebus::client() const { return impl_->owner; }
const std::string& Messagebus::id() const { return impl_->id; }
bool Messagebus::connected() const { return impl_->isConnected; }
double Messagebus::next_connect_wait() const { return impl_->nextConnectWait; }
bool Messagebus::thread_running() const { return impl_->threadRunning; }

std::string Messagebus::display() const {
  return fmt::format("Messagebus(id={}, connected={})", impl_->id, pyBool(connected()));
}

void Messagebus::connect(bool wait) {
  Impl& s = *impl_;
  // A second call returns at once, even with `wait` set and while the first attempt is still
  // running.
  if (s.wanted) return;
  if (s.owner.addresses().empty()) throw ZuvoServiceConnectionError("Service address undefined");
  // Cleared before `wanted` is set, since the thread may act on that flag at once and its result
  // would otherwise be wiped out.
  s.connectResult.clear();
  s.wanted = true;
  {
    std::lock_guard lock(s.wakeMutex);
    // The thread is started once and serves later connects too; after stop() no new one is
    // started.
    if (!s.thread.joinable() && !s.stopRequested) {
      s.threadRunning = true;
      s.thread = std::thread([&s] { s.threadMain(); });
    }
    s.wake.notify_all();
  }
  if (!wait) return;
  // A time-out or failure ends the waiting but leaves `wanted` set, so the thread goes on trying
  // until disconnect() is called.
  if (!s.connectResult.wait(connect_timeout)) {
    ZuvoServiceTimeoutError error(
        fmt::format("Timed out after {} seconds while waiting for connect result", floatRepr(connect_timeout)));
    std::lock_guard lock(s.errorMutex);
    s.connectError = WebSocketError{error.message(), std::nullopt, {}, std::nullopt};
    throw error;
  }
  std::optional<WebSocketError> failed;
  {
    std::lock_guard lock(s.errorMutex);
    failed = s.connectError;
  }
  if (failed) std::rethrow_exception(s.mappedError(*failed));
}

void Messagebus::disconnect(bool wait) {
  Impl& s = *impl_;
  // Cleared before closing, so that the thread does not reconnect and on_close() sees a requested
  // close.
  s.wanted = false;
  if (!s.isConnected) return;
  s.disconnectResult.clear();
  s.innerDisconnect();
  if (wait && !s.disconnectResult.wait(5.0))
    logger().warning("Timed out after 5 seconds while waiting for disconnect result");
}

void Messagebus::stop() {
  Impl& s = *impl_;
  disconnect();
  // Set before the thread is woken, so that its test of the flag ends the loop.
  s.stopRequested = true;
  // Cancels an attempt still connecting.
  std::shared_ptr<WebSocketConnection> conn;
  {
    std::lock_guard lock(s.connectionMutex);
    conn = s.connection;
  }
  if (conn) conn->close();
  s.wakeThread();
}

bool Messagebus::join(double timeout) {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return true;
  // Waits for the event because std::thread::join() has no time limit; once it is set, the thread
  // is at its end and the join returns promptly.
  if (!s.threadEnded.wait(timeout)) return false;
  s.thread.join();
  return true;
}

void Messagebus::send_message(const Message& message) {
  Impl& s = *impl_;
  if (!s.isConnected) throw RuntimeError(fmt::format("Messagebus not connected (id={})", s.id));
  std::shared_ptr<WebSocketConnection> conn;
  {
    // The copied pointer keeps the connection alive while sending, even if another thread
    // disconnects meanwhile.
    std::lock_guard lock(s.connectionMutex);
    conn = s.connection;
  }
  if (!conn) throw RuntimeError(fmt::format("WebSocketApp not initialized (id={})", s.id));
  logger().debug(fmt::format("Sending message: {} (id={})", message.display(), s.quotedId()));
  if (logger().isEnabledFor(logging::TRACE))
    dump("send frame", redactSecrets(Value(message.to_dict()), &isSecretName).str());
  std::string data = message.to_msgpack();
  if (compression == "lz4") data = compress_data(data, "lz4", 0, true);
  if (std::this_thread::get_id() == s.thread.get_id()) {
    // From the bus thread's own event handling: the connection queues it.
    conn->send_binary(data);
    return;
  }
  // Other threads send one at a time. The bus thread skips this lock, so its event handling does
  // not wait behind them.
  std::lock_guard lock(s.sendMutex);
  conn->send_binary(data);
}

std::future<void> Messagebus::async_send_message(Message message) {
  // The bus must outlive the task. The future of std::async waits for the task in its destructor,
  // so dropping it makes the call synchronous; errors of send_message() appear in its get().
  return std::async(std::launch::async, [this, message = std::move(message)] { send_message(message); });
}

void Messagebus::register_messagebus_listener(MessagebusListener& listener) { impl_->addListener(listener, nullptr); }

void Messagebus::unregister_messagebus_listener(MessagebusListener& listener) { impl_->removeListener(listener); }

namespace {
std::string timeoutText(const std::string& rpc_id) {
  return "Timed out waiting for JSONRPCResponseMessage with rpc_id=" + rpc_id;
}
}  // namespace

Message Messagebus::wait_for_jsonrpc_response_message(const std::string& rpc_id, std::optional<double> timeout) {
  auto waiter = std::make_shared<ResponseWaiter>(rpc_id);
  // The waiter is its own keepalive, so a callback still using it stays valid after this method
  // returns. A response that came before this registration is not found.
  impl_->addListener(*waiter, waiter);
  auto response = waiter->wait(timeout);
  impl_->removeListener(*waiter);
  if (!response) throw ZuvoServiceTimeoutError(timeoutText(rpc_id));
  return *response;
}

Value Messagebus::jsonrpc(const std::string& method, const Value& params, bool return_result_only) {
  // A map is passed on as one positional argument, unlike in ServiceClient::jsonrpc(), where it
  // names parameters: {"a": 1} becomes [{"a": 1}], and None becomes an empty list.
  List list;
  if (params.isList())
    list = params.asList();
  else if (!params.isNone())
    list.push_back(params);
  list.kind = ListKind::list;
  Message request = messagebus::make_jsonrpc_request("*", "service:config:jsonrpc", method, std::move(list));
  const std::string rpcId = request.get("rpc_id").asText();
  // The response listener is in place before the request leaves.
  auto waiter = std::make_shared<ResponseWaiter>(rpcId);
  impl_->addListener(*waiter, waiter);
  std::optional<Message> response;
  try {
    send_message(request);
    // Blocks the caller. With threaded callbacks off, a listener callback that waited here would
    // hold up the delivery of its own response.
    response = waiter->wait(get_rpc_timeout(method));
  } catch (...) {
    // A failed send must remove the waiter as well, or it would stay registered.
    impl_->removeListener(*waiter);
    throw;
  }
  impl_->removeListener(*waiter);
  if (!response) throw ZuvoServiceTimeoutError(timeoutText(rpcId));
  const Value& error = response->get("error");
  const Value& result = response->get("result");
  // Gives the caller both members and raises nothing for an error in the response.
  if (!return_result_only) {
    return Value::map({{"jsonrpc", "2.0"}, {"id", response->get("rpc_id")}, {"result", result}, {"error", error}});
  }
  if (!error.isNone()) {
    logger().debug(fmt::format("JSON-RPC-response contains error: {}", error.str()));
    std::string text = error.str();
    bool permission = false;
    // An error that is no map keeps its whole text as the message and cannot be recognised as a
    // permission error.
    if (error.isMap()) {
      const Value& message = error.asMap().get("message", Value());
      if (!message.isNone()) text = message.str();
      const Value& data = error.asMap().get("data", Value());
      if (data.isMap()) {
        const Value& cls = data.asMap().get("class", Value());
        // The class name inside the error's data decides between the two exceptions; a missing
        // class or one that is no text gives the general RPC error.
        permission = cls.isText() &&
                     (cls.asText() == "BackendPermissionDeniedError" || cls.asText() == "ZuvoServicePermissionError");
      }
    }
    if (permission) throw ZuvoServicePermissionError(text);
    throw ZuvoRpcError(text, Value::map({{"jsonrpc", "2.0"}, {"id", response->get("rpc_id")}, {"error", error}}));
  }
  return result;
}

}  // namespace zuvo::common::client
