/*
 * Tests the ping code at three levels: the bytes and checksum of an echo request, the choice among
 * received datagrams, and real pings of the loopback address. For the choice, a fixture puts a
 * socket double in place through the factory hook, and its tests queue functions that turn the
 * sent packet into a datagram. The fixture takes the hook back afterwards, so the other tests get
 * real sockets.
 */
#include "zuvo_legacy/Util/ping.hpp"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox.hpp"
#include "zuvocommon/system/clock.hpp"

using namespace zuvo;
using namespace zuvo::legacy;

TEST(Ping, RequestBytes) {
  const std::string packet = buildEchoRequest(0x1234, 1.5);
  // An 8-byte ICMP header, the send time as an 8-byte double and 184 filler bytes make 200.
  ASSERT_EQ(packet.size(), 200u);
  EXPECT_EQ(packet[0], 8);
  EXPECT_EQ(packet[1], 0);
  EXPECT_EQ(static_cast<unsigned char>(packet[4]), 0x34);  // host order on x86-64
  EXPECT_EQ(static_cast<unsigned char>(packet[5]), 0x12);
  // The length is given because a plain literal would end at its zero byte.
  EXPECT_EQ(packet.substr(6, 2), std::string("\x01\x00", 2));
  double sent;
  std::memcpy(&sent, packet.data() + 8, 8);
  EXPECT_EQ(sent, 1.5);
  EXPECT_EQ(packet.substr(16), std::string(184, 'Q'));
  // Summing the 100 words, checksum included, folds to 0xFFFF.
  std::uint32_t sum = 0;
  // Carries above 16 bits are added back in at the low end: 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF.
  for (std::size_t i = 0; i < packet.size(); i += 2) {
    sum += (static_cast<std::uint8_t>(packet[i]) << 8) | static_cast<std::uint8_t>(packet[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
}

TEST(Ping, ChecksumOfAnOddLengthAndTheId) {
  // The odd byte is padded with a zero on its right: 0x0100, whose complement is 0xFEFF.
  EXPECT_EQ(internetChecksum(std::string("\x01", 1)), 0xFEFF);
  EXPECT_EQ(internetChecksum(std::string("\x00\x01\xf2\x03\xf4\xf5\xf6\xf7", 8)), 0x220D);  // RFC 1071's example
  // The id is the time in units of 10 microseconds, cut to 16 bits: 1.0 gives 100000, and 100000 &
  // 0xFFFF is 34464.
  EXPECT_EQ(echoRequestId(1.0), static_cast<std::uint16_t>(100000 & 0xFFFF));
  EXPECT_EQ(echoRequestId(12345.678912), static_cast<std::uint16_t>(1234567891 & 0xFFFF));
}

namespace {

// A socket of the test: hands out the queued datagrams, then stays silent.
class FakeSocket : public IcmpSocket {
 public:
  explicit FakeSocket(std::deque<std::function<std::string(const std::string& sent)>>* replies) : replies_(replies) {}
  void send(const std::string& packet, const std::string& address) override {
    sent_ = packet;
    EXPECT_EQ(address, "127.0.0.1");
  }
  // An empty queue counts as silence at once, without waiting out the timeout.
  bool waitReadable(double) override { return !replies_->empty(); }
  std::string receive(std::size_t) override {
    auto make = std::move(replies_->front());
    replies_->pop_front();
    return make(sent_);
  }

 private:
  std::deque<std::function<std::string(const std::string&)>>* replies_;
  std::string sent_;
};

std::string ipHeader(int words) {
  std::string h(static_cast<std::size_t>(words) * 4, '\0');
  // Version 4 in the high half, the length in 4-byte words in the low half: 5 gives 0x45, a
  // 20-byte header.
  h[0] = static_cast<char>(0x40 | words);
  return h;
}

class PingWithFakeSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    setIcmpSocketFactoryForTests([this] { return std::make_unique<FakeSocket>(&replies); });
  }
  void TearDown() override { setIcmpSocketFactoryForTests(nullptr); }
  std::deque<std::function<std::string(const std::string&)>> replies;
};

}  // namespace

TEST_F(PingWithFakeSocket, OwnRequestOtherIdsAndSilenceGiveAbsent) {
  replies.push_back([](const std::string& sent) { return ipHeader(5) + sent; });  // its own request
  replies.push_back([](const std::string& sent) {
    std::string reply = sent;
    reply[0] = 0;
    reply[4] ^= 0x55;  // another id
    return ipHeader(5) + reply;
  });
  EXPECT_EQ(ping("127.0.0.1", 0.2), std::nullopt);
  // Both datagrams were read and passed over; the wait did not just end early.
  EXPECT_TRUE(replies.empty());
}

TEST_F(PingWithFakeSocket, AnEchoReplyWithOptionsInTheIpHeaderCounts) {
  replies.push_back([](const std::string& sent) {
    std::string reply = sent;
    reply[0] = 0;
    return ipHeader(6) + reply;  // a 24-byte header
  });
  auto delay = ping("127.0.0.1", 1);
  ASSERT_TRUE(delay);
  EXPECT_GE(*delay, 0.0);
}

TEST(Ping, LoopbackAnswersAsRoot) {
  std::optional<double> delay;
  try {
    delay = ping("127.0.0.1", 2);
  } catch (const OSError& e) {
    ZUVO_REQUIRE(e.errnum() != 1, "raw sockets are refused here");
    throw;
  }
  ASSERT_TRUE(delay);
  EXPECT_GT(*delay, 0.0);
  EXPECT_LT(*delay, 2.0);
  std::ostringstream out;
  verbose_ping(out, "127.0.0.1", 2, 2);
  EXPECT_NE(out.str().find("ping 127.0.0.1... get ping in "), std::string::npos) << out.str();
  EXPECT_TRUE(out.str().ends_with("ms\n\n"));
}

TEST(Ping, WithoutPrivilegeTheRootNote) {
  ZUVO_REQUIRE_ROOT("needs root to drop to nobody");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    passwd* nobody = ::getpwnam("nobody");
    std::string text = "no nobody";
    // The group goes first: once the user is nobody, the process may no longer change its group. A
    // child does this because the privilege cannot be regained.
    if (nobody && ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0) {
      try {
        ping("127.0.0.1", 1);
        text = "no error";
      } catch (const OSError& e) {
        text = std::to_string(e.errnum()) + ":" + e.message();
      }
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buffer[512];
  ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
            "1: - Note that ICMP messages can only be sent from processes running as root.");
}

TEST(Ping, VerbosePingStopsAtAResolverFailure) {
  std::ostringstream out;
  verbose_ping(out, "no-such-host.invalid", 1, 3);
  EXPECT_TRUE(out.str().starts_with("ping no-such-host.invalid... failed. (socket error: '")) << out.str();
  // Position 5 lies just behind the first "ping ".
  EXPECT_EQ(out.str().find("ping", 5), std::string::npos);  // one attempt only
}
