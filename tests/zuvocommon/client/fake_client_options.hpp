// Client options for talking to the fake service as its default user.
#pragma once

#include "support/fake_service.hpp"
#include "zuvocommon/client/service_client.hpp"

namespace zuvo::common::client {

inline ServiceClientOptions fakeServiceOptions(const test::FakeService& fake) {
  ServiceClientOptions o;
  o.username = test::FakeService::kUser;
  o.password = test::FakeService::kPassword;
  o.ca_cert_file = fake.caCert();
  o.proxy_url = std::nullopt;
  o.connect_timeout = 5;
  return o;
}

/// One call of `method` on the fake service as its default user.
inline Value callFakeService(const test::FakeService& fake, const std::string& method, Value params) {
  ServiceClient service(fake.baseUrl(), fakeServiceOptions(fake));
  service.connect();
  Value result = service.jsonrpc(method, params);
  service.disconnect();
  return result;
}

}  // namespace zuvo::common::client
