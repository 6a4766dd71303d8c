#include "zuvocommon/utils/helpers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/lru_cache.hpp"
#include "zuvocommon/utils/retry.hpp"
#include "zuvocommon/utils/singleton.hpp"
#include "support/run_process.hpp"
#include "support/scoped_system.hpp"

namespace zuvo::common {
namespace {

TEST(Helpers, HostKeyAndTimestamps) {
  std::string key = generate_zuvo_host_key();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, generate_zuvo_host_key());
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(timestamp(1709647629), "2024-03-05 14:07:09");
  EXPECT_EQ(timestamp(1709647629, true), "2024-03-05");
  EXPECT_EQ(utc_timestamp().size(), 19u);
  EXPECT_NEAR(unix_timestamp(true, 10) / 1000.0, unix_timestamp() + 10, 1.0);
}

TEST(Helpers, ReplacePlaceholdersInOrder) {
  EXPECT_EQ(replace_placeholders("%a% and %b%", {{"%a%", "%b%"}, {"%b%", "x"}}), "x and x");
}

TEST(Helpers, AddressInNetworkTable) {
  struct Case {
    const char *addr, *net;
    bool expected;
  };
  const Case cases[] = {{"192.168.1.5", "192.168.1.0/24", true},  {"192.168.2.5", "192.168.1.0/24", false},
                        {"::ffff:10.0.0.1", "10.0.0.0/8", true},   {"10.0.0.1", "::/0", false},
                        {"fe80::1", "fe80::/64", true},            {"1.2.3.4", "1.2.3.4", true},
                        {"10.1.2.3", "10.1.0.0/255.255.0.0", true}, {"10.2.2.3", "10.1.0.0/255.255.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(ip_address_in_network(c.addr, c.net), c.expected) << c.addr << " " << c.net;
  EXPECT_THROW(ip_address_in_network("10.0.0.1", "10.0.0.1/8"), ValueError);
  EXPECT_THROW(ip_address_in_network("nonsense", "10.0.0.0/8"), ValueError);
  EXPECT_THROW(ip_address_in_network("10.0.0.1", "10.0.0.0/33"), ValueError);
  EXPECT_THROW(ip_address_in_network("10.0.0.1", "10.0.0.0/255.0.255.0"), ValueError);
  EXPECT_THROW(ip_address_in_network("10.0.0.1", "10.0.1.0/255.255.0.0"), ValueError);
}

TEST(Helpers, TempDirUnderTheZuvoTmpDirIsRemoved) {
  test::TempDir root;
  setSystemRootForTests(root.path());
  std::string path;
  {
    auto dir = make_temp_dir();
    path = dir.path();
    EXPECT_EQ(path.rfind(root.path() + "/var/lib/zuvo/tmp/", 0), 0u);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    test::writeFile(path + "/a/b", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  setSystemRootForTests("");
}

TEST(Helpers, NoZuvoTmpDirOnWindows) {
  test::TempDir root;
  setSystemRootForTests(root.path());
  {
    test::ScopedSystem windows("windows");
    EXPECT_EQ(ZUVO_TMP_DIR(), std::nullopt);
    auto dir = make_temp_dir();
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(dir.path()).parent_path(),
                                            std::filesystem::temp_directory_path()))
        << dir.path();
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/var/lib/zuvo/tmp"));
  EXPECT_EQ(ZUVO_TMP_DIR(), root.path() + "/var/lib/zuvo/tmp");
  setSystemRootForTests("");
}

TEST(Retry, AttemptsAndKinds) {
  int calls = 0;
  std::vector<std::exception_ptr> caught;
  int result = retry({.retries = 2, .caught_exceptions = &caught}, [&] {
    if (++calls < 3) throw RuntimeError("flaky");
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(caught.size(), 2u);
  calls = 0;
  EXPECT_THROW(retry({.retries = 0}, [&]() -> int { ++calls; throw RuntimeError("x"); }), RuntimeError);
  EXPECT_EQ(calls, 1);
  calls = 0;
  auto onlyValue = [](const std::exception& e) { return dynamic_cast<const ValueError*>(&e) != nullptr; };
  EXPECT_THROW(retry({.retries = 5, .exceptions = onlyValue}, [&]() -> int { ++calls; throw RuntimeError("x"); }),
               RuntimeError);
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_THROW(retry({.retries = 5}, [&]() -> int { ++calls; throw Interrupted{}; }), Interrupted);
  EXPECT_EQ(calls, 1);
}

TEST(FrozenLruCache, EqualMapsShareAnEntry) {
  std::vector<Value> seen;
  auto cached = frozen_lru_cache([&](const std::vector<Value>& args) {
    seen.push_back(args[0]);
    return Value(static_cast<int>(seen.size()));
  }, 2);
  Value a = Value::map({{"x", 1}, {"y", 2}});
  Value b = Value::map({{"y", 2}, {"x", 1}});
  EXPECT_EQ(cached({a}), Value(1));
  EXPECT_EQ(cached({b}), Value(1));
  EXPECT_EQ(cached({Value("{\"x\":1,\"y\":2}")}), Value(2));
  EXPECT_EQ(seen.back(), Value("{\"x\":1,\"y\":2}"));
  EXPECT_EQ(cached.cache_info(), (CacheInfo{1, 2, 2, 2}));
  cached({Value(3)});
  EXPECT_EQ(cached.cache_info().currsize, 2u);
  cached.cache_clear();
  EXPECT_EQ(cached.cache_info(), (CacheInfo{0, 0, 2, 0}));
}

struct Counted : Singleton<Counted> {
  explicit Counted(int v) : value(v) { ++constructed; }
  int value;
  static inline std::atomic<int> constructed{0};
};

TEST(Singleton, FirstConstructionWins) {
  Counted::resetForTests();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([i] { Counted::instance(i + 1); });
  for (auto& t : threads) t.join();
  int first = Counted::instance(99).value;
  EXPECT_NE(first, 99);
  EXPECT_EQ(Counted::constructed.load(), 1);
}

}  // namespace
}  // namespace zuvo::common
