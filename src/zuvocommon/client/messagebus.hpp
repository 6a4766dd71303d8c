// The message bus of a ServiceClient: a background thread that keeps a
// secure websocket to the service's "/messagebus/v1" open while its owner
// wants it, exchanges bus messages as binary frames (LZ4 frames of
// MessagePack maps), restores channel subscriptions after a reconnection,
// hands messages and connection events to MessagebusListener objects and
// offers JSON-RPC calls over the bus.
//
// Threads: the bus thread ("zuvoservice-Messagebus") runs the connection
// loop and receives every event; listener callbacks run on short-lived
// callback threads unless `threaded_callbacks` is false. connect, disconnect,
// stop, send_message, jsonrpc and listener registration may be called from
// any thread. Address, credentials, cookie, TLS material, proxy and connect
// time-out come from the owning client.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zuvocommon/messagebus/message.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::client {

class ServiceClient;
class Messagebus;

/// Listener of a bus. Every callback does nothing unless overridden.
class MessagebusListener {
 public:
  /// Every given type text is converted to a MessageType; ValueError for a
  /// text that is no type value. Absent types: all types.
  explicit MessagebusListener(Messagebus* messagebus = nullptr,
                              std::optional<std::vector<std::string>> message_types = std::nullopt);
  virtual ~MessagebusListener() = default;

  Messagebus* messagebus = nullptr;
  std::optional<std::set<messagebus::MessageType>> message_types;

  virtual void messagebus_connection_open(Messagebus& /*bus*/) {}
  virtual void messagebus_connection_established(Messagebus& /*bus*/) {}
  virtual void messagebus_connection_closed(Messagebus& /*bus*/) {}
  virtual void messagebus_connection_failed(Messagebus& /*bus*/, std::exception_ptr /*error*/) {}
  virtual void message_received(const messagebus::Message& /*message*/) {}
  /// A message whose `expires` has passed: not to be acted on.
  virtual void expired_message_received(const messagebus::Message& /*message*/) {}

  /// Scoped registration: sets `messagebus`, registers, and unregisters when
  /// the scope ends (also by an error).
  class Registration {
   public:
    Registration(MessagebusListener& listener, Messagebus& bus);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    MessagebusListener& listener_;
    Messagebus& bus_;
  };
  [[nodiscard]] std::unique_ptr<Registration> register_(Messagebus& bus) {
    return std::make_unique<Registration>(*this, bus);
  }
};

class Messagebus {
 public:
  explicit Messagebus(ServiceClient& client);
  /// Stops the bus and joins its thread.
  ~Messagebus();
  Messagebus(const Messagebus&) = delete;
  Messagebus& operator=(const Messagebus&) = delete;

  // Settings, read at each connection attempt.
  double connect_timeout = 10.0;  // the owner's, copied at its construction
  double ping_interval = 15.0;
  double ping_timeout = 10.0;
  int reconnect_wait_min = 5;
  int reconnect_wait_max = 5;
  bool threaded_callbacks = true;
  /// "lz4", or absent for uncompressed frames; another value sends
  /// uncompressed frames while the URL names it.
  std::optional<std::string> compression = std::string("lz4");

  ServiceClient& client() const;
  const std::string& id() const;
  bool connected() const;
  /// "Messagebus(id=<id>, connected=True|False)".
  std::string display() const;

  /// Asks for a connection; with wait, waits up to the connect time-out for
  /// the outcome. Returns at once when the bus is wanted already. Throws
  /// ZuvoServiceConnectionError "Service address undefined",
  /// ZuvoServiceTimeoutError on time-out, or the error class of the HTTP
  /// status of a failed attempt (the bus keeps trying in the background).
  void connect(bool wait = true);
  void disconnect(bool wait = true);
  /// disconnect, then ends the thread (within about a second); a stopped bus
  /// is not started again.
  void stop();
  bool thread_running() const;
  /// Waits up to `timeout` seconds for the thread to end and joins it.
  /// Returns whether it ended.
  bool join(double timeout);

  /// Throws RuntimeError "Messagebus not connected (id=<id>)" or
  /// "WebSocketApp not initialized (id=<id>)", or the send's failure.
  void send_message(const messagebus::Message& message);
  /// The same on a worker thread; the future reports the outcome.
  std::future<void> async_send_message(messagebus::Message message);

  void register_messagebus_listener(MessagebusListener& listener);
  void unregister_messagebus_listener(MessagebusListener& listener);

  /// Waits for the JSONRPCResponseMessage with that rpc_id (absent time-out:
  /// no limit). Throws ZuvoServiceTimeoutError "Timed out waiting for
  /// JSONRPCResponseMessage with rpc_id=<id>".
  messagebus::Message wait_for_jsonrpc_response_message(const std::string& rpc_id,
                                                        std::optional<double> timeout);
  /// One call over the bus: the result, or without return_result_only the
  /// map "jsonrpc", "id", "result", "error". Throws ZuvoServicePermissionError
  /// or ZuvoRpcError for an error answer, ZuvoServiceTimeoutError.
  Value jsonrpc(const std::string& method, const Value& params = {}, bool return_result_only = true);

  /// The wait before the next attempt, in seconds (for diagnostics and tests).
  double next_connect_wait() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Lowers the limits of every bus's later connections: received frames above
/// `max_frame_size` bytes and LZ4 frames that inflate past `max_lz4_output`
/// bytes are dropped (0: the defaults, 256 MiB and 1 GiB). For tests only.
void setMessagebusLimitsForTests(std::size_t max_frame_size, std::size_t max_lz4_output);

}  // namespace zuvo::common::client
