// writeImageInformation through the service client against the fake
// service, whose product properties and products on depot come from its
// fixture objects.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "zuvo_legacy/Util/WIM/wim.hpp"
#include "zuvocommon/client/fake_client_options.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy {
namespace {

class WriteImageInformationService : public test::FakeServiceTest {
 protected:
  std::unique_ptr<common::client::ServiceClient> makeClient() {
    common::client::ServiceClientOptions o = common::client::fakeServiceOptions(fake());
    o.jsonrpc_create_objects = true;
    o.jsonrpc_create_methods = true;
    return std::make_unique<common::client::ServiceClient>(fake().baseUrl(), o);
  }
  // The params of every recorded call of `method`, as JSON.
  std::vector<std::string> calls(const std::string& method) {
    std::vector<std::string> out;
    const Value all = fake().requests();
    for (const Value& r : all.asList()) {
      if (!r.asMap().contains("rpc") || r["rpc"]["method"] != Value(method)) continue;
      out.push_back(json_encode(r["rpc"]["params"]));
    }
    return out;
  }
};

TEST_F(WriteImageInformationService, UpdatesThePropertiesOfTheVersionOnThisDepot) {
  auto client = makeClient();
  client->connect();
  auto backend = imageInformationBackend(*client);
  ::setenv("ZUVO_HOST_ID", "config.zuvo.test", 1);
  writeImageInformation(*backend, "win10", {"Windows 11 Pro", "Windows 11 Home"}, {"en-US", "de-DE"}, "de-DE");
  ::unsetenv("ZUVO_HOST_ID");

  // Two versions of "imagename": the depot's product decides.
  EXPECT_EQ(calls("productOnDepot_getObjects"),
            std::vector<std::string>{R"([[],{"depotId":"config.zuvo.test","productId":"win10"}])"});
  const auto updates = calls("productProperty_updateObject");
  ASSERT_EQ(updates.size(), 4u);
  const std::vector<std::pair<const char*, const char*>> expected = {
      {R"("propertyId":"imagename")", R"("possibleValues":["Windows 11 Pro","Windows 11 Home"])"},
      {R"("propertyId":"system_language")", R"("possibleValues":["en-US","de-DE"])"},
      {R"("propertyId":"winpe_uilanguage")", R"("possibleValues":["en-US","de-DE"])"},
      {R"("propertyId":"winpe_uilanguage_fallback")", R"("possibleValues":["en-US","de-DE"])"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(updates[i].find(expected[i].first), std::string::npos) << updates[i];
    EXPECT_NE(updates[i].find(expected[i].second), std::string::npos) << updates[i];
    EXPECT_NE(updates[i].find(R"("productVersion":"11.0")"), std::string::npos) << updates[i];
  }
  // The default image name is kept (it is among the names); the languages'
  // default becomes the given default language.
  EXPECT_NE(updates[0].find(R"("defaultValues":["Windows 11 Home"])"), std::string::npos) << updates[0];
  EXPECT_NE(updates[3].find(R"("defaultValues":["de-DE"])"), std::string::npos) << updates[3];

  // The service stored what was written (read back through the object's
  // setters, which sort the values).
  Value stored = client->call_jsonrpc_method(
      "productProperty_getObjects", {},
      Map{{"productId", "win10"}, {"propertyId", "imagename"}, {"productVersion", "11.0"}});
  ASSERT_EQ(stored.asList().size(), 1u);
  EXPECT_EQ(json_encode(stored.asList()[0].asObject()->toWireValue()["possibleValues"]),
            R"(["Windows 11 Home","Windows 11 Pro"])");
}

}  // namespace
}  // namespace zuvo::legacy
