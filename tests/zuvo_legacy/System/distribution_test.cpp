#include "zuvo_legacy/System/distribution.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/system_root.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using test::writeFile;

namespace {

class DistributionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    common::setSystemRootForTests(root.path());
    resetDistributionCachesForTests();
  }
  // The caches are reset after the root is switched back, so that no later test gets answers read
  // from this test's directory.
  void TearDown() override {
    common::setSystemRootForTests("");
    resetDistributionCachesForTests();
    common::resetPlatformFactsForTests();
  }
  // Writes both files before dropping the caches; the next question then reads the new content.
  // The default distributor matches neither Ubuntu nor Univention, so it cannot decide a result by
  // itself.
  void release(const std::string& osRelease, const std::string& lsbRelease = "DISTRIB_ID=Other\n") {
    writeFile(root / "etc/os-release", osRelease);
    writeFile(root / "etc/lsb-release", lsbRelease);
    resetDistributionCachesForTests();
    common::resetPlatformFactsForTests();
  }
  test::TempDir root;
};

}  // namespace

TEST_F(DistributionTest, TestsByOsRelease) {
  struct Case {
    const char* osRelease;
    const char* lsbRelease;
    const char* expected;  // the tests that answer true, in order C D O R S U Ucs
  };
  // The Ubuntu row has no ID line, and the last row is recognised by its quoted lsb-release entry
  // alone, against a different NAME.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nVERSION_CODENAME=bookworm\nID=debian\n",
       "", "D"},
      {"NAME=\"openSUSE Leap\"\nVERSION=\"15.5\"\nID=\"opensuse-leap\"\nVERSION_ID=\"15.5\"\n", "", "O"},
      {"NAME=\"SLES\"\nVERSION=\"15-SP4\"\nVERSION_ID=\"15.4\"\nPRETTY_NAME=\"SUSE Linux Enterprise Server 15 SP4\"\n"
       "ID=\"sles\"\n",
       "", "S"},
      {"NAME=\"Rocky Linux\"\nVERSION=\"9.3 (Blue Onyx)\"\nID=\"rocky\"\nVERSION_ID=\"9.3\"\n", "", "C"},
      {"NAME=\"Red Hat Enterprise Linux\"\nVERSION_ID=\"9.2\"\nID=\"rhel\"\n", "", "R"},
      {"NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n",
       "DISTRIB_ID=Ubuntu\n", "U"},
      {"NAME=\"Univention Corporate Server\"\nVERSION_ID=5.0\nID=univention\n", "DISTRIB_ID=Univention\n", "Ucs"},
      {"NAME=\"Some Linux\"\nVERSION_ID=1\n", "DISTRIB_ID=\"Univention\"\n", "Ucs"},
  };
  for (const auto& c : cases) {
    release(c.osRelease, c.lsbRelease);
    // Collecting the letters of all tests that answer true catches a wrong extra match as well as
    // a missing one.
    std::string got;
    if (isCentOS()) got += "C";
    if (isDebian()) got += "D";
    if (isOpenSUSE()) got += "O";
    if (isRHEL()) got += "R";
    if (isSLES()) got += "S";
    if (isUbuntu()) got += "U";
    if (isUCS()) got += "Ucs";
    EXPECT_EQ(got, c.expected) << c.osRelease;
  }
}

TEST_F(DistributionTest, FieldsAndTextForms) {
  release("NAME=\"Ubuntu\"\nVERSION=\"22.04.3 LTS (Jammy Jellyfish)\"\nVERSION_ID=\"22.04\"\n", "DISTRIB_ID=Ubuntu\n");
  Distribution d;
  EXPECT_EQ(d.distribution, "Ubuntu");
  // The id comes from the parentheses in VERSION, as no codename line is given.
  EXPECT_EQ(d.id, "Jammy Jellyfish");
  // The numeric form loses the leading zero, 04 becoming 4, while the text forms below keep
  // "22.04".
  EXPECT_EQ(d.version(), (std::vector<std::int64_t>{22, 4}));
  EXPECT_EQ(d.distributor, "Ubuntu");
  // The release files do not set the kernel, so its exact value cannot be compared.
  EXPECT_FALSE(d.kernel.empty());
  EXPECT_EQ(d.str(), "Ubuntu 22.04 Jammy Jellyfish");
  EXPECT_EQ(d.repr(), "Distribution(distribution_information=('Ubuntu', '22.04', 'Jammy Jellyfish'))");
}

TEST_F(DistributionTest, ErrataAndNonNumericVersions) {
  // Quotes and the "-errata" suffix are removed before the version is split, giving 5 and 5, and
  // the name loses its surrounding blanks.
  EXPECT_EQ(Distribution(Distribution::Information{" Red Hat ", "\"5.5-errata\"", "x"}).version(),
            (std::vector<std::int64_t>{5, 5}));
  EXPECT_EQ(Distribution(Distribution::Information{" Red Hat ", "\"5.5-errata\"", "x"}).distribution, "Red Hat");
  // Each part between the dots must be a number; "1..2" fails on its empty middle part.
  for (const char* bad : {"bookworm/sid", "12.x", "", "1..2"}) {
    EXPECT_THROW(Distribution(Distribution::Information{"Debian", bad, ""}).version(), ValueError) << bad;
  }
}

TEST_F(DistributionTest, ServiceNamesKeepTemplateUnitsAtSign) {
  // Only names ending in .service count, so the heading and ssh.socket drop out, and leading
  // blanks are ignored.
  auto names = getServiceNames(std::vector<std::string>{
      "UNIT FILE                       STATE     VENDOR PRESET", "getty@.service                  enabled   enabled",
      "  isc-dhcp-server.service  enabled enabled", "ssh.socket disabled", "systemd-fsck@.service static -"});
  EXPECT_EQ(names, (std::set<std::string>{"getty@", "isc-dhcp-server", "systemd-fsck@"}));
}

TEST_F(DistributionTest, SambaStaticTable) {
  struct Case {
    const char* name;
    const char* version;
    const char* expected;
  };
  // The version matters for Debian: 6 gives "samba", 11 gives "smbd". The last row uses the long
  // name, which the table does not hold, so the caller's fallback is returned.
  const Case cases[] = {{"Debian", "6", "samba"},           {"Debian", "11", "smbd"}, {"Ubuntu", "22.04", "smbd"},
                        {"openSUSE", "15.5", "smb"},        {"CentOS", "7", "smb"},
                        {"SUSE Linux Enterprise Server", "15", "smb"},
                        {"Debian GNU/Linux", "12", "fallback"}};
  for (const auto& c : cases) {
    release(fmt::format("NAME=\"{}\"\nVERSION_ID=\"{}\"\n", c.name, c.version));
    // getServiceNames is given no unit through an empty prefetched list of its own:
    // the table below is reached only when systemctl names no Samba unit.
    ZUVO_REQUIRE_STAND_INS();
    test::StandIns s;
    s.add("systemctl", "ssh.service enabled\n");
    auto r = test::runWithStandIns(s, [] {
      clearWhichCacheForTests();
      return getSambaServiceName(std::string("fallback"));
    });
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, c.expected) << c.name << " " << c.version;
  }
}

TEST_F(DistributionTest, SambaUnitFoundAndNoFallback) {
  ZUVO_REQUIRE_STAND_INS();
  // The table would give "samba" for Debian 6, so the result "smbd" proves that a unit found by
  // systemctl wins.
  release("NAME=\"Debian\"\nVERSION_ID=\"6\"\n");
  test::StandIns s;
  s.add("systemctl", "smbd.service enabled\n");
  auto found = test::runWithStandIns(s, [] {
    clearWhichCacheForTests();
    return getSambaServiceName();
  });
  EXPECT_EQ(found.value, "smbd");
  test::StandIns none;
  none.add("systemctl", "");
  auto failed = test::runWithStandIns(none, [] {
    clearWhichCacheForTests();
    // With no unit, no fallback and the second argument false, the call must fail although the
    // table has an entry for Debian 6.
    return getSambaServiceName(std::nullopt, false);
  });
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "Could not get samba service name.");
}

TEST_F(DistributionTest, DhcpdRestartCommandThroughService) {
  ZUVO_REQUIRE_STAND_INS();
  test::StandIns s;
  // The unit name comes from systemctl, and the command starts with the full path of the service
  // tool that was found.
  s.add("systemctl", "isc-dhcp-server.service enabled enabled\n");
  s.add("service");
  auto r = test::runWithStandIns(s, [] {
    clearWhichCacheForTests();
    return getDHCPDRestartCommand();
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, s.binDir() + "/service isc-dhcp-server restart");
}

TEST_F(DistributionTest, DhcpdLocationsAndDefaults) {
  ZUVO_REQUIRE_STAND_INS();
  test::StandIns s;
  s.add("systemctl", "");
  // Three results are joined with "|": the caller's default returned unchanged, the error without
  // a default, and the init script once it exists. The order matters, because the file written for
  // the last step would change the second.
  auto r = test::runWithStandIns(s, [this] {
    clearWhichCacheForTests();
    std::string out = getDHCPDRestartCommand(std::string("/etc/init.d/dhcp3-server restart"));
    try {
      getDHCPDRestartCommand();
    } catch (const RuntimeError& e) {
      out += "|" + e.text();
    }
    writeFile(root / "etc/init.d/isc-dhcp-server", "");
    // The script is found below the temporary root, but the command names it without that prefix.
    out += "|" + getDHCPDRestartCommand();
    return out;
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value,
            "/etc/init.d/dhcp3-server restart|Could not find DHCPD restart command.|/etc/init.d/isc-dhcp-server restart");
  // The default is returned while no configuration file exists; without one the search throws
  // until the file is written.
  EXPECT_EQ(locateDHCPDConfig(std::string("/etc/dhcp3/dhcpd.conf")), "/etc/dhcp3/dhcpd.conf");
  EXPECT_THROW(locateDHCPDConfig(), RuntimeError);
  writeFile(root / "etc/dhcp/dhcpd.conf", "");
  EXPECT_EQ(locateDHCPDConfig(), "/etc/dhcp/dhcpd.conf");
  EXPECT_EQ(locateDHCPDInit(), "/etc/init.d/isc-dhcp-server");  // written inside the namespace above
}
