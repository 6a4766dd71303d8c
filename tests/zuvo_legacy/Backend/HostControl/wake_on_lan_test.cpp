// The broadcast table, the network choice and the datagram, as data; the
// layer's wake-up over real UDP to loopback only.
#include "zuvo_legacy/Backend/HostControl/wake_on_lan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/udp_listener.hpp"

#include "support/backend/log_capture.hpp"
#include "zuvo_legacy/Backend/HostControl/host_store.hpp"
#include "zuvo_legacy/Backend/HostControl/host_control_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/json.hpp"

#include <fmt/format.h>

namespace zuvo::legacy::backend {
namespace {

using Network = BroadcastTable::Network;
using test::UdpListener;

Value json(std::string_view text) { return zuvo::json_decode(text); }

// Reduces the chosen entries to their names and keeps their order. The pointers are not owned
// here, so what they point to must outlive the call.
std::vector<std::string> networksOf(const std::vector<const Network*>& chosen) {
  std::vector<std::string> out;
  for (const Network* n : chosen) out.push_back(n->network);
  return out;
}

// The prefix length of 0 makes the single network match every IPv4 address.
TEST(BroadcastTable, DefaultIsTheLimitedBroadcastOnThreePorts) {
  BroadcastTable table = defaultBroadcastTable();
  ASSERT_EQ(table.networks.size(), 1u);
  EXPECT_EQ(table.networks[0].network, "0.0.0.0/0");
  EXPECT_EQ(table.networks[0].targets,
            (std::vector<BroadcastTable::Target>{{"255.255.255.255", {7, 9, 12287}}}));
}

TEST(BroadcastTable, ThreeFormsOfTheOption) {
  // Starts as true so that the EXPECT_FALSE below passes only if the parser writes the flag for
  // the current form too.
  bool older = true;
  BroadcastTable current =
      parseBroadcastAddresses(json(R"({"10.0.0.0/8": {"10.255.255.255": [9]}, "0.0.0.0/0": {"1.2.3.255": [7, 9]}})"),
                              &older);
  EXPECT_FALSE(older);
  ASSERT_EQ(current.networks.size(), 2u);
  EXPECT_EQ(current.networks[0].network, "10.0.0.0/8");
  EXPECT_EQ(current.networks[0].prefixLength, 8);
  EXPECT_EQ(current.networks[1].targets, (std::vector<BroadcastTable::Target>{{"1.2.3.255", {7, 9}}}));

  BroadcastTable byAddress = parseBroadcastAddresses(json(R"({"192.168.1.255": [12287]})"), &older);
  EXPECT_TRUE(older);
  EXPECT_EQ(byAddress.networks.at(0).network, "0.0.0.0/0");
  EXPECT_EQ(byAddress.networks.at(0).targets, (std::vector<BroadcastTable::Target>{{"192.168.1.255", {12287}}}));

  // A plain list names no ports either, so each address gets the default three: 7, 9 and 12287.
  BroadcastTable list = parseBroadcastAddresses(json(R"(["192.168.1.255", "192.168.2.255"])"), &older);
  EXPECT_TRUE(older);
  EXPECT_EQ(list.networks.at(0).targets,
            (std::vector<BroadcastTable::Target>{{"192.168.1.255", {7, 9, 12287}}, {"192.168.2.255", {7, 9, 12287}}}));
}

TEST(BroadcastTable, BrokenValuesFailNamingThem) {
  struct Case {
    const char* option;
    const char* named;
  } cases[] = {
      {R"({"10.0.0.1/8": {"10.255.255.255": [9]}})", "10.0.0.1/8"},
      {R"({"10.0.0.0/8": {"not-an-address": [9]}})", "not-an-address"},
      {R"({"10.0.0.0/8": {"10.255.255.255": ["nine"]}})", "nine"},
      {R"({"10.255.255.255": [9.5]})", "9.5"},
      {R"(["300.1.1.1"])", "300.1.1.1"},
  };
  for (const Case& c : cases) {
    try {
      parseBroadcastAddresses(json(c.option));
      ADD_FAILURE() << c.option;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(BroadcastTable, LongestPrefixWinsAndNoMatchTakesAll) {
  BroadcastTable table = parseBroadcastAddresses(
      json(R"({"10.0.0.0/8": {"10.255.255.255": [9]}, "10.1.0.0/16": {"10.1.255.255": [9]}})"));
  struct Case {
    std::optional<std::string> address;
    std::vector<std::string> networks;
    bool matched;
  } cases[] = {
      {"10.1.2.3", {"10.1.0.0/16"}, true},
      {"10.2.0.1", {"10.0.0.0/8"}, true},
      {"192.168.1.5", {"10.0.0.0/8", "10.1.0.0/16"}, false},
      {std::nullopt, {"10.0.0.0/8", "10.1.0.0/16"}, false},
      {"::1", {"10.0.0.0/8", "10.1.0.0/16"}, false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected value, so a function that leaves the flag untouched
    // fails the check.
    bool matched = !c.matched;
    EXPECT_EQ(networksOf(broadcastNetworksFor(table, c.address, &matched)), c.networks) << c.address.value_or("-");
    EXPECT_EQ(matched, c.matched);
  }
}

TEST(WakeOnLan, DatagramIsSyncStreamAndSixteenAddresses) {
  std::string datagram = wakeOnLanDatagram("00:11:22:33:44:55");
  // Six sync bytes plus sixteen copies of the six-byte address: 6 + 16 * 6 = 102.
  ASSERT_EQ(datagram.size(), 102u);
  EXPECT_EQ(datagram.substr(0, 6), std::string(6, '\xff'));
  // Copy i starts at 6 + 6 * i, so the last one covers bytes 96 to 101. The explicit length of 6
  // is needed because the address begins with a zero byte, at which a plain C string would end.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(datagram.substr(6 + 6 * i, 6), std::string("\x00\x11\x22\x33\x44\x55", 6));
  EXPECT_EQ(wakeOnLanDatagram("AA-BB-CC-DD-EE-FF").substr(6, 6), std::string("\xaa\xbb\xcc\xdd\xee\xff", 6));
  // Too few groups, a digit that is not hexadecimal, and an empty string must throw instead of
  // giving a malformed datagram.
  for (const char* bad : {"00:11:22:33:44", "00:11:22:33:44:5g", ""}) EXPECT_THROW(wakeOnLanDatagram(bad), ValueError);
}

class WakeUp : public ::testing::Test, public testing::HostStore {
 protected:
  // One host can be woken and the other lacks the hardware address, so a call for both shows
  // success and failure side by side.
  void SetUp() override {
    addHost("with-mac.domain.test", "00:11:22:33:44:55", "127.0.0.1");
    addHost("no-mac.domain.test", nullptr, "127.0.0.1");
  }
  Value table() {
    return json(fmt::format(R"({{"127.0.0.0/8": {{"127.255.255.255": [{}, {}]}}}})", first.port(), second.port()));
  }
  UdpListener first, second;
};

TEST_F(WakeUp, OneDatagramPerPortAndErrorsPerHost) {
  HostControlBackend layer(data, Map{{"broadcastAddresses", table()}});
  // Without a list the call covers both hosts. The missing hardware address becomes the error of
  // that one host and does not stop the other from being woken.
  Value result = layer.call("hostControl_start");
  EXPECT_EQ(result["with-mac.domain.test"], json(R"({"result": "sent", "error": null})"));
  EXPECT_EQ(result["no-mac.domain.test"],
            json(R"({"result": null, "error": "Failed to get hardware address for host 'no-mac.domain.test'"})"));
  std::string expected = wakeOnLanDatagram("00:11:22:33:44:55");
  // Comparing with a one-element vector also proves that nothing was sent for the host without a
  // hardware address.
  EXPECT_EQ(first.received(), std::vector<std::string>{expected});
  EXPECT_EQ(second.received(), std::vector<std::string>{expected});
}

TEST_F(WakeUp, OlderFormWarnsInThreeLines) {
  testing::LogCapture log;
  // Building the layer is enough to log the warning; no wake-up is needed. The all-lowercase
  // option name is accepted as well.
  HostControlBackend layer(data, Map{{"broadcastaddresses", json(R"({"127.255.255.255": [9]})")}});
  EXPECT_TRUE(log.contains(common::logging::WARNING,
                           "uses an old format for broadcast addresses. Please use the following new format:\n"
                           "{ \"<network-address>\": { \"<broadcast-address>\": <port-list> } }\n"
                           "Example: { \"0.0.0.0/0\": { \"255.255.255.255\": [7, 9, 12287] } }"))
      << log.joined();
  // A broken network is reported by the constructor, not at the first wake-up.
  EXPECT_THROW(HostControlBackend(data, Map{{"broadcastAddresses", json(R"({"127.0.0.1/8": {}})")}}), ValueError);
}

TEST_F(WakeUp, EmptyTableIsAnErrorNeverSent) {
  // An empty table is accepted by the constructor. The failure shows up per host, when there is no
  // address to send to.
  HostControlBackend layer(data, Map{{"broadcastAddresses", Value(Map{})}});
  Value result = layer.call("hostControl_start", List{Value::list({"with-mac.domain.test"})});
  EXPECT_EQ(result, json(R"({"with-mac.domain.test": {"result": null,
            "error": "No broadcast address configured for host 'with-mac.domain.test'"}})"));
}

TEST_F(WakeUp, SafeLayerRefusesAMissingHostList) {
  HostControlSafeBackend layer(data, Map{{"broadcastAddresses", table()}});
  // A null and an empty list are both refused, so the safe method cannot wake every host by
  // omission.
  for (const Value& ids : {Value(), Value(List{})}) {
    try {
      layer.call("hostControlSafe_start", List{ids});
      ADD_FAILURE();
    } catch (const BackendMissingDataError& e) {
      EXPECT_EQ(e.message(), "No matching host ids found");
    }
  }
  Value result = layer.call("hostControlSafe_start", List{Value::list({"with-mac.domain.test"})});
  EXPECT_EQ(result.asMap().size(), 1u);
  // A single datagram in total also shows that the two refused calls before it sent nothing.
  EXPECT_EQ(first.received().size(), 1u);
}

}  // namespace
}  // namespace zuvo::legacy::backend
