// The Windows layer's adapters, similarity choice and interface counters,
// on the in-memory platform with a clock whose sleeps the test releases.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/backend/log_capture.hpp"
#include "zuvocommon/system/clock.hpp"
#include "support/test_data.hpp"
#include "support/windows_fake_platform.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"

namespace W = zuvo::legacy::Windows;
namespace win = zuvo::legacy::windows;
using zuvo::Value;
using zuvo::legacy::backend::testing::LogCapture;
using zuvo::test::errorOf;

namespace {

// Time moves on by each sleep; a sleep returns only once the test has
// released it (or the clock is opened for good).
class SteppingClock : public zuvo::common::ClockAndSleeper {
 public:
  // The clock is a member of the fixture, so the registered shared_ptr gets a deleter that does
  // nothing. An ordinary one would delete an object it does not own.
  SteppingClock() { zuvo::common::setClockForTests(std::shared_ptr<ClockAndSleeper>(this, [](ClockAndSleeper*) {})); }
  // Takes the pointer out of the registry, since with its empty deleter it would not keep the
  // clock alive.
  ~SteppingClock() override { zuvo::common::setClockForTests(nullptr); }
  double wallClock() override { return 1700000000.0 + now(); }
  double monotonic() override { return 1000.0 + now(); }
  // The position of a sleep in sleeps_, counted from 1, is its ticket: the third sleep returns
  // once released_ reaches 3 or the clock is open. Time advances only after that, so two samples
  // lie exactly the requested seconds apart.
  void sleep(double seconds) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(seconds);
    const std::size_t mine = sleeps_.size();
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || released_ >= mine; });
    elapsed_ += seconds;
  }
  // Waits until `count` sleeps have begun.
  void awaitSleeps(std::size_t count) {
    std::unique_lock lock(mutex_);
    // A failed ASSERT leaves just this function. The calling test goes on after it.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_.size() >= count; }))
        << "the sampling thread did not reach sleep " << count;
  }
  // Lets the next sleep end and waits until the thread sleeps again.
  void step() {
    std::size_t next;
    {
      std::lock_guard lock(mutex_);
      // With the thread in its first sleep, released_ goes from 0 to 1 and next is 2. Once the
      // second sleep has begun, the work between the two is done and its results can be checked.
      next = ++released_ + 1;
      changed_.notify_all();
    }
    awaitSleeps(next);
  }
  // Lets the pending sleep and later ones return at once, for good. Needed before a counter is
  // destroyed, because its thread could otherwise stay blocked in sleep while being joined.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<double> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  // Takes mutex_, which is not recursive, so it must not be called while the lock is held, as in
  // sleep.
  double now() {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<double> sleeps_;
  // How many sleeps may end; compared with the ticket of a waiting sleep.
  std::size_t released_ = 0;
  bool open_ = false;
  double elapsed_ = 0;
};

class WindowsNetwork : public ::testing::Test {
 protected:
  WindowsNetwork() : fake(std::make_shared<zuvo::test::FakeWindowsPlatform>()) { win::setPlatformForTests(fake); }
  ~WindowsNetwork() override {
    // Opened first, so that a thread still held in a sleep can go on before the platform is taken
    // out.
    clock.open();
    win::setPlatformForTests(nullptr);
  }
  // Waits until a WMI sampling thread has torn down its COM set-up.
  void awaitComReleased() {
    // Gives up silently after 500 pauses of 10 ms, about 5 s, so callers check the outcome
    // themselves. The lock is dropped before each pause to let the sampling thread in.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(fake->tableMutex);
        if (fake->comReleased) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  SteppingClock clock;
  std::shared_ptr<zuvo::test::FakeWindowsPlatform> fake;
};

// The counts are received first, then sent, and 32 bits wide, which is why they can wrap.
win::InterfaceRow row(const std::string& description, std::uint32_t in, std::uint32_t out) {
  return {description, in, out};
}

}  // namespace

TEST(WindowsSimilarity, Ratios) {
  // With no characters there is nothing to divide by; two empty strings count as equal.
  EXPECT_EQ(W::similarityRatio("", ""), 1.0);
  // The ratio is twice the matched characters over the sum of both lengths: "bcd" gives 2 * 3 / 8
  // = 0.75.
  EXPECT_EQ(W::similarityRatio("abcd", "bcde"), 0.75);
  EXPECT_EQ(W::similarityRatio("abc", ""), 0.0);
  EXPECT_EQ(W::similarityRatio("abc", "xyz"), 0.0);
  EXPECT_EQ(W::similarityRatio("Ethernet", "Ethernet"), 1.0);
  // Blocks are found left and right of the longest run.
  EXPECT_DOUBLE_EQ(W::similarityRatio("a-bcd-e", "a bcd e"), 2.0 * 5 / 14);
  // The earliest of equally long runs is taken first; that decides here
  // which later blocks are still possible.
  EXPECT_DOUBLE_EQ(W::similarityRatio("abxab", "ab"), 1.0 * 4 / 7);
  EXPECT_DOUBLE_EQ(W::similarityRatio("é", "e"), 0.0);
  // Characters are compared, not UTF-8 bytes: one match in lengths 2 and 1 gives 2 / 3, where
  // bytes would give 2 * 2 / 5.
  EXPECT_DOUBLE_EQ(W::similarityRatio("ré", "é"), 2.0 / 3);
}

TEST_F(WindowsNetwork, AdaptersAndTheDefaultName) {
  fake->adapters = {{"Loopback", ""}, {"Intel(R) Ethernet", "192.0.2.1"}, {"Wi-Fi", "198.51.100.1"}};
  const auto slots = W::getNetworkInterfaces();
  // The result keeps ten slots whatever was found; unused ones have an empty description, so the
  // size says nothing about the number of adapters.
  ASSERT_EQ(slots.size(), 10u);
  EXPECT_EQ(slots[1].description, "Intel(R) Ethernet");
  EXPECT_TRUE(slots[9].description.empty());
  // Loopback has no address and is passed over; of the two that have one, the earlier wins.
  EXPECT_EQ(W::getDefaultNetworkInterfaceName(), "Intel(R) Ethernet");

  fake->adapters.assign(11, {"Adapter", "192.0.2.1"});  // more than 10: the buffer stays empty
  EXPECT_EQ(W::getNetworkInterfaces().size(), 10u);
  EXPECT_FALSE(W::getDefaultNetworkInterfaceName().has_value());

  fake->failures.emplace("GetAdaptersInfo", win::WindowsError("The data area passed to a system call is too small.", 122));
  EXPECT_EQ(errorOf([] { W::getDefaultNetworkInterfaceName(); }),
            "Failed to get network interfaces: [Error 122] The data area passed to a system call is too small.");
}

TEST_F(WindowsNetwork, InterfaceTableChoiceAndErrors) {
  EXPECT_EQ(errorOf([] { W::NetworkPerformanceCounter counter(Value("eth")); }),
            "No network interfaces found while searching for interface 'eth'");
  fake->setInterfaces(std::vector<win::InterfaceRow>(33, row("Adapter", 1, 1)));  // more than 32: unfilled
  EXPECT_EQ(errorOf([] { W::NetworkPerformanceCounter counter(Value("Adapter")); }),
            "No network interfaces found while searching for interface 'Adapter'");
  // Rows exist now, but "abc" and "xyz" share no character. A ratio of 0 is no match, and the
  // message differs from that of an empty table.
  fake->setInterfaces({row("abc", 1, 1)});
  EXPECT_EQ(errorOf([] { W::NetworkPerformanceCounter counter(Value("xyz")); }), "Network interface 'xyz' not found");

  // Equally similar: the first in table order; each candidate and the
  // choice are logged.
  fake->setInterfaces({row("Loopback", 0, 0), row("Ethernet 1", 0, 0), row("Ethernet 2", 0, 0)});
  // The capture must exist before the counter, whose constructor makes the choice and logs it.
  // Both Ethernet rows share 8 characters with the name: 2 * 8 / (8 + 10) = 0.888...
  LogCapture log;
  W::NetworkPerformanceCounter counter(Value("Ethernet"));
  EXPECT_EQ(counter.interfaceName(), "Ethernet 1");
  EXPECT_TRUE(log.any("NetworkPerformanceCounter: searching for interface 'Ethernet', got interface 'Ethernet 2', "
                      "match ratio: 0.8888888888888888"))
      << log.joined();
  EXPECT_TRUE(log.any("NetworkPerformanceCounter: using interface 'Ethernet 1' match ratio (0.8888888888888888)"))
      << log.joined();
  // Stopped before the clock opens; the other way round the thread would sample without pause
  // until the flag is set.
  counter.stop();
  clock.open();
}

TEST_F(WindowsNetwork, RatesFromTheInterfaceTable) {
  fake->setInterfaces({row("Ethernet", 1000, 500)});
  // Held by pointer so that the test decides when the counter is destroyed, which has to be after
  // the clock is opened.
  auto counter = std::make_unique<W::NetworkPerformanceCounter>(Value("Ethernet"));
  // The first sleep follows the first sample. Changing the table earlier could make that sample
  // read the new counts.
  clock.awaitSleeps(1);
  EXPECT_EQ(counter->getBytesInPerSecond(), 0.0);  // the first sample only records

  fake->setInterfaces({row("Ethernet", 3000, 600)});
  clock.step();
  // 3000 - 1000 received and 600 - 500 sent, over one second.
  EXPECT_EQ(counter->getBytesInPerSecond(), 2000.0);
  EXPECT_EQ(counter->getBytesOutPerSecond(), 100.0);

  fake->setInterfaces({row("Ethernet", 100, 700)});  // the receive count wrapped
  clock.step();
  // 100 is below the earlier 3000, so the receive rate becomes 0 rather than negative. The send
  // count did not wrap and still gives 700 - 600.
  EXPECT_EQ(counter->getBytesInPerSecond(), 0.0);
  EXPECT_EQ(counter->getBytesOutPerSecond(), 100.0);

  fake->setInterfaces({row("Other", 1, 1)});  // the row vanished
  clock.step();
  EXPECT_EQ(counter->getBytesInPerSecond(), 0.0);
  EXPECT_EQ(counter->getBytesOutPerSecond(), 0.0);

  fake->setInterfaces({row("Ethernet", 5000, 900)});  // only recorded after the zero counts
  clock.step();
  EXPECT_EQ(counter->getBytesInPerSecond(), 0.0);
  fake->setInterfaces({row("Ethernet", 5500, 1000)});
  clock.step();
  // Measured from the 5000 and 900 recorded one step before.
  EXPECT_EQ(counter->getBytesInPerSecond(), 500.0);
  EXPECT_EQ(counter->getBytesOutPerSecond(), 100.0);
  // The first sleep and the five steps make six.
  EXPECT_EQ(clock.sleeps(), std::vector<double>(6, 1.0));

  counter->stop();
  clock.open();
  counter.reset();  // joins the thread
}

TEST_F(WindowsNetwork, RatesStayReadableAfterStop) {
  fake->setInterfaces({row("Ethernet", 1000, 1000)});
  W::NetworkPerformanceCounter counter(Value("ethernet"));
  clock.awaitSleeps(1);
  fake->setInterfaces({row("Ethernet", 1500, 1250)});
  clock.step();
  counter.stop();
  clock.open();
  // Let the thread see the flag and end.
  for (int i = 0; i < 100 && clock.sleeps().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The last rates, 1500 - 1000 and 1250 - 1000, remain after the counter has stopped.
  EXPECT_EQ(counter.getBytesInPerSecond(), 500.0);
  EXPECT_EQ(counter.getBytesOutPerSecond(), 250.0);
}

TEST_F(WindowsNetwork, WmiChoosesInItsThreadAndKeepsTheGivenName) {
  fake->wmiInstances = {{"Intel[R] Ethernet", 1000, 100}, {"isatap", 0, 0}};
  auto counter = std::make_unique<W::NetworkPerformanceCounterWMI>(Value("Intel(R) Ethernet"));
  // The choice is made in the sampling thread, so the name can be read only once that thread has
  // reached its first sleep.
  clock.awaitSleeps(1);
  EXPECT_EQ(counter->interfaceName(), "Intel[R] Ethernet");
  {
    // The sampling thread reads this list too, so it is replaced under the table's lock.
    std::lock_guard lock(fake->tableMutex);
    fake->wmiInstances = {{"Intel[R] Ethernet", 4000, 400}};
  }
  clock.step();
  EXPECT_EQ(counter->getBytesInPerSecond(), 3000.0);
  EXPECT_EQ(counter->getBytesOutPerSecond(), 300.0);
  counter->stop();
  clock.open();
  // Destroying the counter ends its thread, after which the COM set-up and release must balance at
  // one each.
  counter.reset();
  std::lock_guard lock(fake->tableMutex);
  EXPECT_EQ(fake->comInitialised, 1);
  EXPECT_EQ(fake->comReleased, 1);
}

TEST_F(WindowsNetwork, WmiWithoutAMatchKeepsTheNameAndItsFirstSampleEndsTheThread) {
  fake->wmiInstances = {{"abc", 1, 1}};
  // Capturing starts before the counter does, because its thread writes the failure to stderr.
  testing::internal::CaptureStderr();
  {
    W::NetworkPerformanceCounterWMI counter(Value("xyz"));
    awaitComReleased();
    EXPECT_EQ(counter.interfaceName(), "xyz");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("xyz"), std::string::npos) << err;
  // The thread ended in its first sample, before it came to a pause.
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(fake->comReleased, 1);
}

TEST_F(WindowsNetwork, WmiSetUpErrorIsLoggedAndSamplingGoesOn) {
  // The literal does not fit into int and is therefore unsigned; the cast turns it into the signed
  // code the error type takes.
  fake->failures.emplace("WMI", win::WindowsError("Invalid namespace", static_cast<int>(0x8004100e)));
  LogCapture log;
  testing::internal::CaptureStderr();
  {
    W::NetworkPerformanceCounterWMI counter(Value("Ethernet"));
    awaitComReleased();
    EXPECT_EQ(counter.interfaceName(), "Ethernet");
  }
  // The text is not looked at, but this call is needed to end the capture.
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.contains(zuvo::common::logging::ERROR, "Invalid namespace")) << log.joined();
}

TEST_F(WindowsNetwork, PdhCounterPathsAverageAndRelease) {
  // "Bytes Sent/sec" has no translation here, so the paths below mix a localized and an English
  // counter name.
  fake->localizedNames = {{"Network Interface", "Netzwerkschnittstelle"}, {"Bytes In/sec", "Empfangene Bytes/s"}};
  fake->pdhItems = {{"Empfangene Bytes/s", "Bytes Sent/sec"}, {"isatap", "Intel[R] Ethernet"}};
  int reading = 0;
  // Both counters draw from one sequence, so receive gets the odd and send the even numbers. The
  // lambda refers to a local, and the counter is destroyed before that goes out of scope.
  fake->pdhValue = [&](W::Handle) { return ++reading; };
  LogCapture log;
  auto counter = std::make_unique<W::NetworkPerformanceCounterPDH>(Value("Intel(R) Ethernet"));
  EXPECT_EQ(counter->bytesInPerSecondCounter, "\\Netzwerkschnittstelle(Intel[R] Ethernet)\\Empfangene Bytes/s");
  EXPECT_EQ(counter->bytesOutPerSecondCounter, "\\Netzwerkschnittstelle(Intel[R] Ethernet)\\Bytes Sent/sec");
  // Only the two brackets differ in 17 characters: 2 * 15 / 34 = 0.88235...
  EXPECT_TRUE(log.any("using interface 'Intel[R] Ethernet' match ratio (0.8823529411764706) with available counters: "
                      "['Empfangene Bytes/s', 'Bytes Sent/sec']"))
      << log.joined();
  // One pass: ten readings 0.1 s apart, receive values 1,3,...,19, send 2,4,...,20.
  clock.awaitSleeps(1);
  // The eleventh sleep already belongs to the next pass, so the averages of the first, 100 / 10
  // and 110 / 10, are stored by then.
  for (int i = 0; i < 10; ++i) clock.step();
  EXPECT_EQ(counter->getBytesInPerSecond(), 10.0);
  EXPECT_EQ(counter->getBytesOutPerSecond(), 11.0);
  EXPECT_EQ(clock.sleeps(), std::vector<double>(11, 0.1));
  counter->stop();
  clock.open();
  counter.reset();
  const auto calls = fake->pdhCallsSoFar();
  // Both counters are removed before the query they belong to is closed. Comparing just the start
  // of the text leaves their handle values open.
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail[0].rfind("PdhRemoveCounter ", 0), 0u);
  EXPECT_EQ(tail[1].rfind("PdhRemoveCounter ", 0), 0u);
  EXPECT_EQ(tail[2], "PdhCloseQuery 2304");
}

TEST_F(WindowsNetwork, PdhAddErrors) {
  fake->pdhItems = {{}, {"Ethernet"}};
  const std::string inPath = "\\Network Interface(Ethernet)\\Bytes In/sec";
  // The key holds the full path, so one of the two adds can fail while the other succeeds.
  fake->failures.emplace("PdhAddCounter " + inPath, win::WindowsError("The specified counter could not be found.", 1));
  EXPECT_EQ(errorOf([] { W::NetworkPerformanceCounterPDH counter(Value("Ethernet")); }),
            "Failed to add inCounterHandle Network Interface->Bytes In/sec: [Error 1] The specified counter could not be found.");
  // Without this the receive counter would fail again and the send counter would not be reached.
  fake->failures.clear();
  const std::string outPath = "\\Network Interface(Ethernet)\\Bytes Sent/sec";
  fake->failures.emplace("PdhAddCounter " + outPath, win::WindowsError("The specified counter could not be found.", 1));
  EXPECT_EQ(errorOf([] { W::NetworkPerformanceCounterPDH counter(Value("Ethernet")); }),
            "Failed to add outCounterHandle Network Interface->Bytes Sent/sec: [Error 1] The specified counter could not be "
            "found.");
  // What the failed constructor had opened is released again.
  const auto calls = fake->pdhCallsSoFar();
  // A constructor that throws gets no destructor call, so it must itself remove the receive
  // counter and then close the query.
  EXPECT_EQ(calls.back(), "PdhCloseQuery 2304");
  EXPECT_EQ(calls[calls.size() - 2].rfind("PdhRemoveCounter ", 0), 0u);
}
