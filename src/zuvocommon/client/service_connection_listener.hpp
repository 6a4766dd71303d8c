// Listener interface for the connection steps of a ServiceClient.
#pragma once

#include <exception>
#include <string>

namespace zuvo::common::client {

class ServiceClient;

/// Every callback does nothing unless a derived class overrides it.
/// connection_open, connection_established, connection_closed and
/// connection_failed run each in a short-lived thread of their own, in any
/// order relative to each other; address_changed runs on the thread that
/// selects the address, in the order of registration.
class ServiceConnectionListener {
 public:
  virtual ~ServiceConnectionListener() = default;
  virtual void connection_open(ServiceClient& /*client*/) {}
  virtual void connection_established(ServiceClient& /*client*/) {}
  virtual void connection_closed(ServiceClient& /*client*/) {}
  /// `exception` holds the error of the last address.
  virtual void connection_failed(ServiceClient& /*client*/, std::exception_ptr /*exception*/) {}
  virtual void address_changed(ServiceClient& /*client*/, const std::string& /*address*/) {}
};

}  // namespace zuvo::common::client
