// The message bus of a ServiceClient. The client owns one from construction;
// this build's bus never connects (its websocket client comes later), so
// `connect` fails and `connected` stays false.
#pragma once

namespace zuvo::common::client {

class ServiceClient;

class Messagebus {
 public:
  explicit Messagebus(ServiceClient& client) : client_(client) {}
  Messagebus(const Messagebus&) = delete;
  Messagebus& operator=(const Messagebus&) = delete;

  ServiceClient& client() const { return client_; }
  bool connected() const { return false; }
  /// Throws RuntimeError: no websocket client in this build.
  void connect();
  void disconnect() {}
  void stop() {}
  /// Whether the bus thread runs (never here).
  bool thread_running() const { return false; }

 private:
  ServiceClient& client_;
};

}  // namespace zuvo::common::client
