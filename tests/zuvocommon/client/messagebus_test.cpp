#include "zuvocommon/client/messagebus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "fake_client_options.hpp"
#include "support/bus_codec.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/logging/handler.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/utils/compression.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/msgpack.hpp"

namespace zuvo::common::client {
namespace {

using messagebus::Message;
using messagebus::MessageType;
using test::FakeService;
using ::testing::HasSubstr;

using test::eventually;

/// Collects the raw messages of the client's logger at trace level.
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Collector>()) {
    const auto& log = logging::get_logger("zuvocommon.general");
    previous_ = log.getEffectiveLevel();
    log.setLevel(logging::TRACE);
    log.addHandler(handler_);
  }
  ~LogCapture() {
    const auto& log = logging::get_logger("zuvocommon.general");
    log.removeHandler(handler_);
    log.setLevel(previous_);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(handler_->mutex);
    return handler_->lines;
  }
  bool contains(const std::string& text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  /// Waits for a line the test expects; the bound only ends a hung test.
  bool waitFor(const std::string& text) {
    return eventually([&] { return contains(text); });
  }

 private:
  struct Collector : logging::Handler {
    logging::HandlerKind kind() const override { return logging::HandlerKind::observable; }
    void emit(logging::LogRecord& record) override {
      std::lock_guard lock(mutex);
      lines.push_back(record.message);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Collector> handler_;
  int previous_;
};

/// Records the callbacks it gets.
class Recorder : public MessagebusListener {
 public:
  using MessagebusListener::MessagebusListener;
  void messagebus_connection_open(Messagebus&) override { add("open"); }
  void messagebus_connection_established(Messagebus&) override { add("established"); }
  void messagebus_connection_closed(Messagebus&) override { add("closed"); }
  void messagebus_connection_failed(Messagebus&, std::exception_ptr) override { add("failed"); }
  void message_received(const Message& m) override { addMessage("received", m); }
  void expired_message_received(const Message& m) override { addMessage("expired", m); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  /// The message callbacks alone ("received:<type>", "expired:<type>"): the
  /// bus calls the connection callbacks of every listener, whatever its
  /// types, also of one registered while a connection opens.
  std::vector<std::string> messageEvents() const {
    std::vector<std::string> out;
    for (const auto& [how, m] : messages()) out.push_back(how + ":" + m.type());
    return out;
  }
  std::vector<std::pair<std::string, Message>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t count(const std::string& e) const {
    auto all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), e));
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  void addMessage(const std::string& how, const Message& m) {
    std::lock_guard lock(mutex_);
    events_.push_back(how + ":" + m.type());
    messages_.emplace_back(how, m);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::pair<std::string, Message>> messages_;
};

class ConnectionRecorder : public ServiceConnectionListener {
 public:
  void connection_closed(ServiceClient&) override { ++closed; }
  std::atomic<int> closed{0};
};

class MessagebusTest : public test::FakeServiceTest {
 protected:
  ServiceClientOptions options() { return fakeServiceOptions(fake()); }

  std::vector<Value> busRequests() {
    std::vector<Value> out;
    const Value all = fake().requests();
    for (const auto& r : all.asList())
      if (r.asMap().at("path").asText() == "/messagebus/v1") out.push_back(r);
    return out;
  }
  Value frames() { return fake().control("GET", "/bus/frames"); }
  void push(const Map& message) {
    fake().control("POST", "/bus/push", json_encode(Value::map({{"message", test::toDescription(Value(message))}})));
  }
  void refuse(int status, const std::string& headers = "{}", const std::string& body = "refused") {
    fake().setScenario(R"({"responses": [{"method": "GET", "path": "/messagebus/v1", "status": )" +
                       std::to_string(status) + R"(, "headers": )" + headers + R"(, "body": ")" + body + R"("}]})");
  }
  /// With the bus thread in its wait before the next attempt (at least 300
  /// seconds, far beyond the bounds that only end a hung test): a stop ends
  /// the thread with no further handshake, and the wait the bus still holds
  /// shows that the stop cut it short instead of letting it run out.
  void expectStopCutsTheWaitShort(Messagebus& bus) {
    const double waiting = bus.next_connect_wait();
    EXPECT_GE(waiting, 300);
    bus.stop();
    EXPECT_TRUE(bus.join(60));
    EXPECT_EQ(busRequests().size(), 1u);
    EXPECT_EQ(bus.next_connect_wait(), waiting);
  }
  static Map eventMessage(std::string event, std::int64_t expires) {
    return Map{{"type", "event"}, {"sender", "service:messagebus"}, {"channel", "event:test"},
               {"id", new_uuid4()}, {"created", 1},   {"expires", expires},
               {"event", std::move(event)}};
  }
};

TEST_F(MessagebusTest, HandshakeHeadersCookieAndFramesInTheFakesCodec) {
  Recorder recorder;
  ServiceClient client(fake().baseUrl(), options());
  // Callbacks on the bus thread run in the order the bus makes them; on
  // callback threads of their own they may run in any order.
  client.messagebus().threaded_callbacks = false;
  auto registration = recorder.register_(client.messagebus());
  client.connect();
  // The cookie value goes out percent-encoded after its first "=".
  client.set_session_cookie("zuvo-session=a b%c=d");
  client.messagebus().connect();
  ASSERT_TRUE(client.messagebus_connected());
  EXPECT_EQ(client.messagebus().display(), "Messagebus(id=" + client.messagebus().id() + ", connected=True)");

  auto handshakes = busRequests();
  ASSERT_EQ(handshakes.size(), 1u);
  const Map& h = handshakes[0].asMap();
  EXPECT_EQ(h.at("query"), Value("compression=lz4"));
  const Map& headers = h.at("headers").asMap();
  EXPECT_EQ(headers.at("user-agent").asText(), client.default_headers().get("User-Agent").value() + "/messagebus");
  EXPECT_EQ(headers.at("x-zuvo-version").asText(), client.default_headers().get("X-zuvo-version").value());
  EXPECT_EQ(headers.at("x-zuvo-session-lifetime"), Value("150"));
  EXPECT_EQ(headers.at("authorization").asText(), "Basic " + base64_encode("adminuser:adminpass-123"));
  EXPECT_EQ(headers.at("cookie").asText(), "zuvo-session=a%20b%25c%3Dd");
  const auto keys = headers.keys();
  auto pos = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("user-agent"), pos("x-zuvo-version"));
  EXPECT_LT(pos("x-zuvo-version"), pos("x-zuvo-session-lifetime"));
  EXPECT_LT(pos("x-zuvo-session-lifetime"), pos("authorization"));

  // A sent frame reads back in the fake's own codec.
  client.messagebus().send_message(messagebus::make_channel_subscription_request(
      "@", "service:messagebus", {"event:host_created", "event:zuvo-é"},
      messagebus::ChannelSubscriptionOperation::ADD));
  ASSERT_TRUE(eventually([&] { return !frames().asList().empty(); }));
  const Value received = frames();
  const Map& got = received.asList().at(0).asMap().at("message").asMap();
  EXPECT_EQ(got.at("type"), Value("channel_subscription_request"));
  EXPECT_EQ(test::exact(got.at("channels")), R"(["event:host_created","event:zuvo-é"])");
  EXPECT_EQ(got.at("operation"), Value("add"));
  // ... and the answer arrives as a subscription event.
  ASSERT_TRUE(eventually([&] {
    for (const auto& [how, m] : recorder.messages())
      if (m.get("subscribed_channels").asList().size() == 4) return true;
    return false;
  }));
  EXPECT_EQ(recorder.count("established"), 1u);
  EXPECT_EQ(recorder.events().front(), "open");
}

TEST_F(MessagebusTest, RefusedHandshakesRaiseByStatusAndTheBusRetries) {
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "ZuvoServiceAuthenticationError"},
      {403, "ZuvoServicePermissionError"},
      {503, "ZuvoServiceUnavailableError"},
      {500, "ZuvoServiceConnectionError"},
  };
  for (const auto& [status, kind] : cases) {
    SCOPED_TRACE(status);
    fake().reset();
    refuse(status);
    ServiceClient client(fake().baseUrl(), options());
    client.connect();
    Messagebus& bus = client.messagebus();
    bus.reconnect_wait_min = bus.reconnect_wait_max = 1;
    try {
      bus.connect();
      ADD_FAILURE() << "connected";
    } catch (const ZuvoServiceError& e) {
      EXPECT_EQ(e.kindName(), kind);
      EXPECT_THAT(e.message(), HasSubstr(std::to_string(status)));
    }
    // Wanted already: returns at once, and the bus tries again by itself.
    // Had it waited for the next attempt's result, the refusal would raise.
    EXPECT_NO_THROW(bus.connect());
    EXPECT_TRUE(eventually([&] { return busRequests().size() >= 2; }));
    bus.stop();
  }
}

// A refusal ends the attempt at once: the caller gets the refusal's error
// and the bus thread goes on to its wait before the next attempt (Retry-After
// 1 plus the reconnect wait), both long before the connect time-out would
// have ended the attempt. A stop during that wait ends the thread at once:
// no further attempt. The product's own waits (5 minutes) are far beyond the
// bounds that only end a hung test here (1 minute), so the outcome does not
// depend on the machine's speed.
TEST_F(MessagebusTest, RefusedHandshakeEndsTheAttemptAtOnce) {
  for (int status : {401, 403, 429, 503}) {
    SCOPED_TRACE(status);
    fake().reset();
    refuse(status, R"({"Retry-After": "1"})");
    LogCapture log;
    ServiceClient client(fake().baseUrl(), options());
    client.connect();
    Messagebus& bus = client.messagebus();
    bus.connect_timeout = 300;
    bus.reconnect_wait_min = bus.reconnect_wait_max = 300;
    try {
      bus.connect();
      ADD_FAILURE() << "connected";
    } catch (const ZuvoServiceTimeoutError& e) {
      ADD_FAILURE() << "waited for the connect time-out: " << e.message();
    } catch (const ZuvoServiceError& e) {
      EXPECT_THAT(e.message(), HasSubstr(std::to_string(status)));
    }
    ASSERT_TRUE(log.waitFor("seconds before reconnect")) << ::testing::PrintToString(log.lines());
    if (status == 503) {
      EXPECT_TRUE(log.contains("Waiting 301 seconds before reconnect"));
    }
    expectStopCutsTheWaitShort(bus);
  }
}

TEST_F(MessagebusTest, ConnectFailuresWithoutAnAnswer) {
  ServiceClient none;
  try {
    none.messagebus().connect();
    ADD_FAILURE();
  } catch (const ZuvoServiceConnectionError& e) {
    EXPECT_EQ(e.message(), "Service address undefined");
  }
  EXPECT_EQ(none.messagebus().display(), "Messagebus(id=" + none.messagebus().id() + ", connected=False)");

  fake().setScenario(R"({"responses": [{"method": "GET", "path": "/messagebus/v1", "delay": 3}]})");
  ServiceClient client(fake().baseUrl(), options());
  client.messagebus().connect_timeout = 0.5;
  // The handshake's own time-out is the connect time-out too; the attempt
  // waits in its open callback (on the bus thread) until the caller's wait
  // has ended, so that the caller's time-out always comes first.
  struct Holding : MessagebusListener {
    std::shared_future<void> until;
    void messagebus_connection_open(Messagebus&) override { until.wait(); }
  } holding;
  std::promise<void> waited;
  holding.until = waited.get_future().share();
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }
  };
  client.messagebus().threaded_callbacks = false;
  client.messagebus().register_messagebus_listener(holding);
  {
    Release release{waited};
    try {
      client.messagebus().connect();
      ADD_FAILURE();
    } catch (const ZuvoServiceTimeoutError& e) {
      EXPECT_EQ(e.message(), "Timed out after 0.5 seconds while waiting for connect result");
    }
  }
  client.messagebus().unregister_messagebus_listener(holding);
  client.messagebus().stop();
  EXPECT_TRUE(client.messagebus().join(60));
}

// The wait before the next attempt is the Retry-After of a 503 answer or of
// a 1013 close (clamped to 1..7200 seconds, 60 for a close without one, none
// for 0) plus the reconnect wait; a stop during it ends the thread without a
// further attempt. The reconnect wait (5 minutes) and the connect time-out
// are far beyond the bounds that only end a hung test here (1 minute): the
// wait cannot run out before the stop, whatever the machine's speed, and
// the stop is shown to have cut it short by the wait the bus still holds.
TEST_F(MessagebusTest, RetryAfterDelaysTheNextAttempt) {
  struct Case {
    std::string headers;  // of a 503 answer ("" for a 1013 close instead)
    std::string closeReason;
    const char* waiting;
  };
  const std::vector<Case> cases = {
      {R"({"Retry-After": "120"})", "", "Waiting 420 seconds before reconnect"},
      {R"({"Retry-After": "99999"})", "", "Waiting 7500 seconds before reconnect"},
      {R"({"Retry-After": "0"})", "", "Waiting 300 seconds before reconnect"},
      {"", "Try again later, Retry-After: 30", "Waiting 330 seconds before reconnect"},
      {"", "RETRY-AFTER:30", "Waiting 330 seconds before reconnect"},
      {"", "Try again later", "Waiting 360 seconds before reconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.waiting + (" " + c.closeReason));
    fake().reset();
    LogCapture log;
    ServiceClient client(fake().baseUrl(), options());
    client.connect();
    Messagebus& bus = client.messagebus();
    bus.connect_timeout = 300;
    bus.reconnect_wait_min = bus.reconnect_wait_max = 300;
    if (!c.headers.empty()) {
      refuse(503, c.headers);
      EXPECT_THROW(client.messagebus().connect(), ZuvoServiceUnavailableError);
    } else {
      client.messagebus().connect();
      fake().control("POST", "/bus/close",
                     json_encode(Value::map({{"code", 1013}, {"reason", c.closeReason}})));
    }
    ASSERT_TRUE(log.waitFor(c.waiting)) << ::testing::PrintToString(log.lines());
    expectStopCutsTheWaitShort(bus);
  }
}

// A dropped connection marks the owner lost while the bus is down and
// connected again once the bus is back, without telling the owner's
// connection listeners; the channels are restored with one "add".
TEST_F(MessagebusTest, DroppedConnectionRestoresChannelsQuietly) {
  ConnectionRecorder connectionListener;
  Recorder recorder(nullptr, std::vector<std::string>{"channel_subscription_event"});
  // What the owner reports when the bus tells of a connection and of its
  // loss: the callbacks run on the bus thread, in the bus's order, so the
  // short down time (a reconnect wait of 1 second) is seen however slowly
  // the test's own thread runs.
  struct OwnerSeen : MessagebusListener {
    ServiceClient* owner = nullptr;
    mutable std::mutex mutex;
    std::vector<std::string> seen;
    void add(const char* event) {
      std::lock_guard lock(mutex);
      seen.push_back(std::string(event) + (owner->connected() ? ":connected" : ":lost"));
    }
    std::vector<std::string> events() const {
      std::lock_guard lock(mutex);
      return seen;
    }
    void messagebus_connection_established(Messagebus&) override { add("established"); }
    void messagebus_connection_closed(Messagebus&) override { add("closed"); }
  } ownerSeen;
  ServiceClient client(fake().baseUrl(), options());
  ownerSeen.owner = &client;
  ScopedListenerRegistration scoped(client, connectionListener);
  Messagebus& bus = client.messagebus();
  bus.threaded_callbacks = false;
  bus.register_messagebus_listener(ownerSeen);
  client.connect(true);
  bus.reconnect_wait_min = bus.reconnect_wait_max = 1;
  bus.register_messagebus_listener(recorder);
  bus.send_message(messagebus::make_channel_subscription_request(
      "@", "service:messagebus", {"event:b", "event:a"}, messagebus::ChannelSubscriptionOperation::ADD));
  ASSERT_TRUE(eventually([&] { return recorder.messages().size() >= 1; }));

  fake().control("POST", "/bus/drop", "{}");
  ASSERT_TRUE(eventually([&] { return ownerSeen.events().size() >= 3; })) << ::testing::PrintToString(ownerSeen.events());
  EXPECT_EQ(ownerSeen.events(), (std::vector<std::string>{"established:connected", "closed:lost", "established:connected"}));
  EXPECT_TRUE(client.connected() && bus.connected());
  // One "add" of exactly the missing channels, in their order.
  ASSERT_TRUE(eventually([&] {
    auto all = frames().asList();
    return all.size() >= 2;
  }));
  const Value framesNow = frames();
  const List& all = framesNow.asList();
  ASSERT_EQ(all.size(), 2u);
  const Map& restore = all[1].asMap().at("message").asMap();
  EXPECT_EQ(restore.at("operation"), Value("add"));
  EXPECT_EQ(test::exact(restore.at("channels")), R"(["event:b","event:a"])");
  EXPECT_EQ(restore.at("sender"), Value("@"));
  EXPECT_EQ(restore.at("channel"), Value("service:messagebus"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(connectionListener.closed.load(), 0);
  bus.unregister_messagebus_listener(recorder);
  bus.unregister_messagebus_listener(ownerSeen);
}

TEST_F(MessagebusTest, PushedMessagesReachTheRightCallbacks) {
  LogCapture log;
  Recorder all;
  Recorder rpcOnly(nullptr, std::vector<std::string>{"jsonrpc_response"});
  struct Failing : MessagebusListener {
    void message_received(const Message&) override { throw RuntimeError("listener failed"); }
  } failing;
  ServiceClient client(fake().baseUrl(), options());
  client.connect(true);
  Messagebus& bus = client.messagebus();
  bus.register_messagebus_listener(failing);
  bus.register_messagebus_listener(all);
  bus.register_messagebus_listener(rpcOnly);
  EXPECT_THROW(MessagebusListener(nullptr, std::vector<std::string>{"no_such_type"}), ValueError);

  // Garbage, an undecodable LZ4 frame and an invalid message are dropped.
  fake().control("POST", "/bus/push_raw", R"({"hex": "00ff00ff"})");
  const std::string notAMessage = compress_data(msgpack_encode(Value::map({{"type", "event"}})), "lz4", 0, true);
  fake().control("POST", "/bus/push_raw", json_encode(Value::map({{"hex", hexlify(notAMessage)}})));

  const std::int64_t now = 1900000000000;
  struct ClockGuard {
    explicit ClockGuard(std::int64_t millis) {
      setClockForTests(
          std::make_shared<FixedClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis))));
    }
    ~ClockGuard() { setClockForTests(nullptr); }
  };
  auto clock = std::make_unique<ClockGuard>(now);
  push(eventMessage("never", 0));
  push(eventMessage("past", 1));
  push(eventMessage("now", now));
  push(eventMessage("future", now + 1));
  Map response{{"type", "jsonrpc_response"}, {"sender", "service:messagebus"}, {"channel", "x"},
               {"expires", now - 1},        {"rpc_id", "r1"}};
  push(response);
  auto pushedArrived = [&] {
    std::size_t n = 0;
    for (const auto& [h, m] : all.messages()) n += m.type() != "channel_subscription_event";
    return n >= 5;
  };
  ASSERT_TRUE(eventually(pushedArrived)) << ::testing::PrintToString(all.events());
  clock.reset();
  std::map<std::string, std::string> how;
  for (const auto& [h, m] : all.messages())
    if (m.type() == "event") how[m.get("event").asText()] = h;
  EXPECT_EQ(how["never"], "received");
  EXPECT_EQ(how["past"], "expired");
  EXPECT_EQ(how["now"], "expired");
  EXPECT_EQ(how["future"], "received");
  ASSERT_TRUE(eventually([&] { return !rpcOnly.messageEvents().empty(); }));
  EXPECT_EQ(rpcOnly.messageEvents(), std::vector<std::string>{"expired:jsonrpc_response"});
  EXPECT_TRUE(log.contains("Failed to process websocket message: "));
  EXPECT_TRUE(log.contains("Received expired message: Message(type=event, channel=event:test, sender=service:messagebus)"));
  EXPECT_TRUE(log.waitFor("Error running callback 'message_received' on listener"));
  EXPECT_TRUE(bus.connected());
  bus.unregister_messagebus_listener(failing);
  bus.unregister_messagebus_listener(all);
  bus.unregister_messagebus_listener(rpcOnly);
}

// A message of a type this side does not know reaches only the listeners
// that take every type.
TEST_F(MessagebusTest, UnknownTypeReachesOnlyUnfilteredListeners) {
  LogCapture log;
  Recorder all;
  Recorder rpcOnly(nullptr, std::vector<std::string>{"jsonrpc_response"});
  ServiceClient client(fake().baseUrl(), options());
  client.connect(true);
  Messagebus& bus = client.messagebus();
  bus.register_messagebus_listener(all);
  bus.register_messagebus_listener(rpcOnly);
  const std::string unknown = compress_data(
      msgpack_encode(Value::map({{"type", "no_such_type"}, {"sender", "service:messagebus"}, {"channel", "x"},
                                 {"id", new_uuid4()}, {"created", 1}, {"expires", 0}})),
      "lz4", 0, true);
  fake().control("POST", "/bus/push_raw", json_encode(Value::map({{"hex", hexlify(unknown)}})));
  push(Map{{"type", "jsonrpc_response"}, {"sender", "service:messagebus"}, {"channel", "x"}, {"rpc_id", "r1"}});
  // Each callback runs on a thread of its own: the two may end in either order.
  ASSERT_TRUE(eventually([&] {
    return all.count("received:jsonrpc_response") >= 1 && all.count("received:no_such_type") >= 1;
  })) << ::testing::PrintToString(all.events());
  EXPECT_EQ(all.count("received:jsonrpc_response"), 1u) << ::testing::PrintToString(all.events());
  EXPECT_EQ(all.count("received:no_such_type"), 1u) << ::testing::PrintToString(all.events());
  ASSERT_TRUE(eventually([&] { return !rpcOnly.messageEvents().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rpcOnly.messageEvents(), std::vector<std::string>{"received:jsonrpc_response"});
  EXPECT_FALSE(log.contains("has no field")) << ::testing::PrintToString(log.lines());
  bus.unregister_messagebus_listener(all);
  bus.unregister_messagebus_listener(rpcOnly);
}

// Frames above the size limit and LZ4 frames that inflate past the output
// cap are dropped with an error line; the connection stays and later
// messages arrive (limits lowered from 256 MiB and 1 GiB for the test).
TEST_F(MessagebusTest, OversizedFramesAreDroppedAndTheConnectionStays) {
  struct Limits {
    Limits() { setMessagebusLimitsForTests(64 << 10, 1 << 20); }
    ~Limits() { setMessagebusLimitsForTests(0, 0); }
  } limits;
  LogCapture log;
  Recorder all;
  ServiceClient client(fake().baseUrl(), options());
  client.connect(true);
  Messagebus& bus = client.messagebus();
  bus.register_messagebus_listener(all);
  auto pushRaw = [&](const std::string& bytes) {
    fake().control("POST", "/bus/push_raw", json_encode(Value::map({{"hex", hexlify(bytes)}})));
  };
  auto event = [](const std::string& name, std::size_t padding) {
    Map m = eventMessage(name, 0);
    m.set("data", Value(Map{{"padding", Value(std::string(padding, 'x'))}}));
    return compress_data(msgpack_encode(Value(std::move(m))), "lz4", 0, true);
  };
  pushRaw(std::string(100000, '\x01'));
  const std::string inflating = event("inflating", 2 << 20);
  ASSERT_LT(inflating.size(), 64u << 10);
  pushRaw(inflating);
  pushRaw(event("fits", 512 << 10));
  ASSERT_TRUE(eventually([&] { return all.count("received:event") >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(all.count("received:event"), 1u) << ::testing::PrintToString(all.events());
  EXPECT_EQ(all.messages().back().second.get("event"), Value("fits"));
  EXPECT_TRUE(log.contains("Failed to process websocket message: frame of 100000 bytes exceeds the limit of 65536 bytes"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("Failed to process websocket message: Decompressed lz4 data exceeds the limit of 1048576 bytes"))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(bus.connected());
  bus.unregister_messagebus_listener(all);
}

// A text frame that is not UTF-8 ends the connection with close code 1007;
// the log names that code and why, not the TLS shutdown that followed.
TEST_F(MessagebusTest, TextFrameNotUtf8EndsTheConnectionNamingCode1007) {
  LogCapture log;
  ServiceClient client(fake().baseUrl(), options());
  client.connect(true);
  Messagebus& bus = client.messagebus();
  bus.reconnect_wait_min = bus.reconnect_wait_max = 30;
  fake().control("POST", "/bus/push_raw", R"({"hex": "c328ff", "text": true})");
  EXPECT_TRUE(log.waitFor("1007")) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.contains("Websocket error: Connection failed with close code 1007: text frame is not valid UTF-8"))
      << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("TLS error")) << ::testing::PrintToString(log.lines());
  bus.stop();
  EXPECT_TRUE(bus.join(60));
}

TEST_F(MessagebusTest, JsonRpcOverTheBus) {
  fake().setScenario(R"({"bus_rpc_errors": {
      "denied": {"message": "no right", "data": {"class": "BackendPermissionDeniedError"}},
      "plain": {"message": "plain failure"},
      "noclass": {"message": "no class", "data": {"x": 1}}},
    "bus_rpc_unanswered": ["silent"], "bus_rpc_delay": 0.2})");
  ServiceClient client(fake().baseUrl(), options());
  try {
    client.messagebus().send_message(messagebus::make_jsonrpc_request("*", "c", "echo", {}));
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "Messagebus not connected (id=" + client.messagebus().id() + ")");
  }
  client.connect(true);
  Messagebus& bus = client.messagebus();
  EXPECT_EQ(bus.jsonrpc("echo", Value::list({1, "ä", Value()})), Value::list({1, "ä", Value()}));
  EXPECT_THROW(bus.jsonrpc("denied"), ZuvoServicePermissionError);
  for (auto [method, text] : {std::pair{"plain", "plain failure"}, std::pair{"noclass", "no class"}}) {
    try {
      bus.jsonrpc(method);
      ADD_FAILURE() << method;
    } catch (const ZuvoServicePermissionError&) {
      ADD_FAILURE() << method;
    } catch (const ZuvoRpcError& e) {
      EXPECT_EQ(e.message(), text);
    }
  }
  Value whole = bus.jsonrpc("denied", {}, false);
  EXPECT_EQ(whole.asMap().keys(), (std::vector<std::string>{"jsonrpc", "id", "result", "error"}));
  EXPECT_TRUE(whole["result"].isNone());
  EXPECT_EQ(whole["error"]["message"], Value("no right"));
  try {
    bus.wait_for_jsonrpc_response_message("no-such-id", 0.3);
    ADD_FAILURE();
  } catch (const ZuvoServiceTimeoutError& e) {
    EXPECT_EQ(e.message(), "Timed out waiting for JSONRPCResponseMessage with rpc_id=no-such-id");
  }
  // Concurrent callers each get their own answer.
  std::vector<std::future<Value>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&bus, i] { return bus.jsonrpc("echo", Value::list({i})); }));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(calls[i].get(), Value::list({i}));
  auto sent = bus.async_send_message(messagebus::make_jsonrpc_request("*", "service:config:jsonrpc", "silent", {}));
  EXPECT_NO_THROW(sent.get());
}

TEST_F(MessagebusTest, CertificateChecks) {
  struct Case {
    const char* name;
    std::function<void(ServiceClientOptions&)> change;
    std::string address;
    bool connects;
  };
  fake().setScenario(R"({"proxy_hosts": {"zuvo-proxy-only.test": "127.0.0.1", "unnamed.test": "127.0.0.1"}})");
  const std::string proxy = fake().proxyUrl();
  const std::vector<Case> cases = {
      {"accept_all without CA file",
       [](ServiceClientOptions& o) {
         o.ca_cert_file.reset();
         o.verify = {"accept_all"};
       },
       fake().baseUrl(), true},
      {"strict without CA file", [](ServiceClientOptions& o) { o.ca_cert_file.reset(); }, fake().baseUrl(), false},
      {"strict with CA file", [](ServiceClientOptions&) {}, fake().baseUrl(), true},
      {"a name the certificate lacks",
       [&](ServiceClientOptions& o) { o.proxy_url = proxy; }, fake().baseUrl("https", "unnamed.test"), false},
      {"client certificate on the mTLS listener",
       [&](ServiceClientOptions& o) {
         o.client_cert_file = fake().clientCert();
         o.client_key_file = fake().clientKey();
         o.client_key_password = fake().clientKeyPassword();
       },
       fake().baseUrl("mtls"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    c.change(o);
    // Only the bus connects: its own TLS is what is tested.
    ServiceClient owner(c.address, o);
    Messagebus& bus = owner.messagebus();
    bus.reconnect_wait_min = bus.reconnect_wait_max = 30;
    if (c.connects) {
      EXPECT_NO_THROW(bus.connect());
      EXPECT_TRUE(bus.connected());
    } else {
      EXPECT_THROW(bus.connect(), ZuvoServiceConnectionError);
      EXPECT_FALSE(bus.connected());
    }
    bus.stop();
  }
}

TEST_F(MessagebusTest, ProxyPathLogsNoProxyPassword) {
  LogCapture log;
  auto o = options();
  const std::string proxyPassword = "proxy-pw-" + new_uuid4().substr(0, 8);
  o.proxy_url = "http://puser:" + proxyPassword + "@127.0.0.1:" + std::to_string(fake().proxyPort());
  ServiceClient client(fake().baseUrl("https", fake().proxyOnlyHost()), o);
  client.messagebus().connect();
  EXPECT_TRUE(client.messagebus_connected());
  bool tunnelled = false;
  const Value proxied = fake().proxyRequests();
  for (const auto& r : proxied.asList()) {
    if (r.asMap().at("result").asText() != "connected") continue;
    const Map& headers = r.asMap().at("headers").asMap();
    EXPECT_EQ(headers.at("proxy-authorization").asText(), "Basic " + base64_encode("puser:" + proxyPassword));
    tunnelled = true;
  }
  EXPECT_TRUE(tunnelled);
  client.stop();
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(proxyPassword), std::string::npos) << line;
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(base64_encode("adminuser:adminpass-123")), std::string::npos) << line;
  EXPECT_TRUE(log.contains("--- request header ---"));
}

TEST_F(MessagebusTest, UnansweredPingEndsTheConnectionAndTheBusReconnects) {
  fake().setScenario(R"({"bus_autoping": false})");
  LogCapture log;
  ServiceClient client(fake().baseUrl(), options());
  Messagebus& bus = client.messagebus();
  bus.ping_interval = 1;
  bus.ping_timeout = 1;
  bus.reconnect_wait_min = bus.reconnect_wait_max = 1;
  client.connect(true);
  EXPECT_TRUE(log.waitFor("ping/pong timed out"));
  EXPECT_TRUE(eventually([&] { return busRequests().size() >= 2; }));
  client.stop();
}

// A service older than 4.2.0.287 has no bus. The end of a scoped connection
// ends the bus: its thread has ended when the scope's stop returns (the
// stop joins it and warns when it did not end in time), and no further
// attempt follows. The bus's own waits are 5 minutes, so a stop that only
// let the thread run out a wait would be seen, not hidden by a fast machine.
TEST_F(MessagebusTest, VersionGateAndScopedStop) {
  fake().setScenario(R"({"server_header": "zuvoconfd 4.2.0.286"})");
  {
    ServiceClient client(fake().baseUrl(), options());
    try {
      client.connect(true);
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.message(), "Messagebus not available (connected to: zuvoconfd 4.2.0.286)");
    }
  }
  fake().setScenario(R"({"server_header": "zuvoconfd 4.2.0.287"})");
  LogCapture log;
  ServiceClient client(fake().baseUrl(), options());
  Messagebus& bus = client.messagebus();
  bus.connect_timeout = 300;
  bus.reconnect_wait_min = bus.reconnect_wait_max = 300;
  {
    ScopedServiceConnection scope(client, true);
    EXPECT_TRUE(client.messagebus_connected());
    EXPECT_TRUE(bus.thread_running());
  }
  EXPECT_FALSE(bus.thread_running());
  EXPECT_FALSE(client.messagebus_connected());
  EXPECT_FALSE(log.contains("did not end")) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(busRequests().size(), 1u);
  EXPECT_TRUE(bus.join(60));
}

}  // namespace
}  // namespace zuvo::common::client
