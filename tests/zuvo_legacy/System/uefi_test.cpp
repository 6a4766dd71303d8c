/*
 * Tests the parser for EFI signature lists and the Linux probes that report UEFI and Secure Boot
 * state. Helpers build payloads byte by byte around certificates generated at run time. The parser
 * tests pass these payloads in directly; the probe tests store them as variable files in a fixture
 * tree and read them back through the getters and the predefined inventory. Many tests capture the
 * log as well, since damaged input shows up there and not as an exception from the parser.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "support/backend/log_capture.hpp"
#include "support/system_tree.hpp"
#include "zuvo_legacy/System/efi_signature_list.hpp"
#include "zuvo_legacy/System/hardware.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/ssl/x509.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using zuvo::legacy::backend::testing::LogCapture;
namespace ssl = zuvo::common::ssl;

namespace {

constexpr char kX509Guid[] = "\xa1\x59\xc0\xa5\xe4\x94\xa7\x4a\x87\xb5\xab\x15\x5c\x2b\xf0\x72";
constexpr char kSha256Guid[] = "\x26\x16\xc4\xc1\x4c\x50\x92\x40\xac\xa9\x41\xf9\x36\x93\x43\x28";
// Sixteen filler bytes that stand before the data of every entry and count towards its size.
const std::string kOwner(16, '\x77');

// Writes the number lowest byte first, whatever the host's byte order: 28 becomes 1c 00 00 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

/// One EFI_SIGNATURE_LIST; sizes computed unless given.
std::string signatureList(std::string_view guid, const std::vector<std::string>& entryData,
                          std::optional<std::uint32_t> listSize = std::nullopt, std::uint32_t headerSize = 0,
                          std::optional<std::uint32_t> signatureSize = std::nullopt) {
  // A list has one size for all its entries, taken here from the first, so callers must pass data
  // of equal length. A 32-byte hash gives 16 + 32 = 48.
  const std::uint32_t each = signatureSize.value_or(
      entryData.empty() ? 0 : static_cast<std::uint32_t>(kOwner.size() + entryData.front().size()));
  // An oversized header size is written into its field but gets no padding, so a test can claim a
  // huge header without building it.
  std::string body(headerSize > 1024 ? 0 : headerSize, '\0');
  for (const auto& d : entryData) body += kOwner + d;
  // The fixed part is 28 bytes: a 16-byte type and three 4-byte numbers. Two 32-byte hashes
  // therefore give 28 + 2 * 48 = 124.
  const auto size = listSize.value_or(static_cast<std::uint32_t>(28 + body.size()));
  return std::string(guid.substr(0, 16)) + le32(size) + le32(headerSize) + le32(each) + body;
}

ssl::X509Certificate makeCertificate(const ssl::NameDict& subject) {
  // Generating an RSA key is slow, so all certificates share one.
  static const ssl::PrivateKey key = ssl::generate_rsa_key(2048);
  ssl::CreateCaArgs args{subject, 30};
  args.key = key;
  return ssl::create_ca(args).first;
}

const ssl::X509Certificate& windowsCa() {
  // Kept for the whole run, so repeated calls return the same certificate with the same bytes, and
  // the reference and the pointers taken to it stay valid.
  static const ssl::X509Certificate c =
      makeCertificate({{"C", "US"}, {"O", "Example"}, {"CN", "Windows UEFI CA 2023"}});
  return c;
}
// Differs from the other subject by one character at the end of the common name, which catches a
// comparison that stops before the name is complete.
const ssl::X509Certificate& lookalikeCa() {
  static const ssl::X509Certificate c =
      makeCertificate({{"C", "US"}, {"O", "Example"}, {"CN", "Windows UEFI CA 2023X"}});
  return c;
}

std::vector<std::string> subjects(const std::vector<ssl::X509Certificate>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c.subjectText());
  return out;
}

int count(const LogCapture& log, int level, std::string_view part) {
  int n = 0;
  for (const auto& [l, m] : log.records())
    if (l == level && m.find(part) != std::string::npos) ++n;
  return n;
}

TEST(EfiSignatureList, SubjectTextIsRfc4514) {
  // The text form lists the name parts in reverse: the certificate is built with C, O, CN and
  // shown as CN, O, C.
  EXPECT_EQ(windowsCa().subjectText(), "CN=Windows UEFI CA 2023,O=Example,C=US");
  EXPECT_EQ(ssl::X509Certificate::fromDer(windowsCa().der()).subjectText(), windowsCa().subjectText());
  // One extra byte after a valid certificate is enough for rejection, so the decoder has to
  // account for its whole input.
  EXPECT_THROW(ssl::X509Certificate::fromDer(windowsCa().der() + "x"), ValueError);
  EXPECT_THROW(ssl::X509Certificate::fromDer("not der"), ValueError);
}

TEST(EfiSignatureList, BadEntryIsLeftOutWithOneWarning) {
  LogCapture log;
  const std::string der = windowsCa().der();
  // The garbage must be as long as the real certificate. Entries are found by a fixed stride, so
  // another length would shift the third entry and damage it too.
  std::string garbage(der.size(), '\x30');
  const auto certs =
      _get_secure_boot_certificates_from_efivar_payload(signatureList(kX509Guid, {der, garbage, der}));
  EXPECT_EQ(certs.size(), 2u);
  EXPECT_EQ(count(log, common::logging::WARNING, "Failed to parse secure boot certificate: "), 1) << log.joined();
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Parsed 2 secure boot certificates"));
}

TEST(EfiSignatureList, OtherTypesAreSkippedAndDamageEndsTheParse) {
  const std::string a = windowsCa().der(), b = lookalikeCa().der();
  const std::string hashes = signatureList(kSha256Guid, {std::string(32, '\x01'), std::string(32, '\x02')});
  {
    LogCapture log;
    const auto certs = _get_secure_boot_certificates_from_efivar_payload(
        signatureList(kX509Guid, {a}) + hashes + signatureList(kX509Guid, {b}));
    EXPECT_EQ(subjects(certs), (std::vector<std::string>{windowsCa().subjectText(),
                                                         lookalikeCa().subjectText()}));
    // The expected text prints the first three groups with their bytes reversed: the stored 26 16
    // c4 c1 appears as c1c41626.
    EXPECT_TRUE(log.contains(common::logging::DEBUG,
                             "Skipping unsupported EFI signature type c1c41626-504c-4092-aca9-41f936934328"))
        << log.joined();
  }
  {
    LogCapture log;  // list size past the end
    // With an impossible list size there is no way to tell where a next list would start, so
    // parsing stops there and keeps the certificates found so far.
    const auto certs = _get_secure_boot_certificates_from_efivar_payload(
        signatureList(kX509Guid, {a}) + signatureList(kX509Guid, {b}, 100000));
    EXPECT_EQ(certs.size(), 1u);
    // Offsets in the messages count from the start of the payload, so the second list begins at
    // the length of the first.
    const std::size_t second = signatureList(kX509Guid, {a}).size();
    EXPECT_TRUE(log.contains(common::logging::WARNING,
                             "Invalid EFI_SIGNATURE_LIST size 100000 at offset " + std::to_string(second)));
  }
  {
    LogCapture log;  // signature size 0: the list is skipped, the next one read
    // The list size is still correct here, which is what lets the parser step over the bad list
    // and reach the second one.
    const auto certs = _get_secure_boot_certificates_from_efivar_payload(
        signatureList(kX509Guid, {a}, std::nullopt, 0, 0) + signatureList(kX509Guid, {b}));
    EXPECT_EQ(subjects(certs), std::vector<std::string>{lookalikeCa().subjectText()});
    EXPECT_TRUE(log.contains(common::logging::WARNING, "Invalid EFI_SIGNATURE_LIST signature size 0 at offset 0"));
  }
  {
    // A header size that would wrap a 32-bit offset: no entry fits, the next list is read.
    std::string list = signatureList(kX509Guid, {a});
    // The header size sits at offset 20, after the 16-byte type and the 4-byte list size. In
    // 32-bit arithmetic 28 + 0xFFFFFFFF wraps to 27, which would look like a valid position inside
    // the list.
    list.replace(20, 4, le32(0xFFFFFFFF));
    const auto certs = _get_secure_boot_certificates_from_efivar_payload(list + signatureList(kX509Guid, {b}));
    EXPECT_EQ(subjects(certs), std::vector<std::string>{lookalikeCa().subjectText()});
  }
  EXPECT_TRUE(_get_secure_boot_certificates_from_efivar_payload("").empty());
  // 27 bytes are one short of the fixed part. 28 zero bytes do form one, but with a list size of
  // 0, by which a parser could never advance.
  EXPECT_TRUE(_get_secure_boot_certificates_from_efivar_payload(std::string(27, '\0')).empty());
  EXPECT_TRUE(_get_secure_boot_certificates_from_efivar_payload(std::string(28, '\0')).empty());
}

TEST(EfiSignatureList, RandomAndMutatedPayloadsNeverThrow) {
  const std::string valid = signatureList(kX509Guid, {windowsCa().der()}) +
                            signatureList(kSha256Guid, {std::string(32, '\x01')}) +
                            signatureList(kX509Guid, {lookalikeCa().der()});
  // A fixed seed gives the same payloads on every run, so a failing round can be reproduced.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string payload;
    // Every third round is pure noise of up to 255 bytes; the others start from the valid payload
    // and overwrite one to eight bytes.
    if (round % 3 == 0) {
      payload.resize(random() % 256);
      for (char& c : payload) c = static_cast<char>(random());
    } else {
      payload = valid;
      const int edits = 1 + static_cast<int>(random() % 8);
      for (int e = 0; e < edits; ++e) {
        // Hit the headers more often than the certificate bytes.
        const std::size_t at = random() % 2 ? random() % 32 : random() % payload.size();
        payload[at] = static_cast<char>(random());
      }
      // Cuts some edited payloads short, such as rounds 5 and 10; round 15 is divisible by three
      // and so is noise instead.
      if (round % 5 == 0) payload.resize(random() % payload.size());
    }
    const auto certs = _get_secure_boot_certificates_from_efivar_payload(payload);
    // The valid payload holds two certificates. Damage may lose them but must not produce more.
    EXPECT_LE(certs.size(), 2u);
  }
}

// ---- the Linux probes on a fixture tree ----

const std::string kVars = "/sys/firmware/efi/efivars";
const std::string kSecureBoot = kVars + "/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kDb = kVars + "/db-d719b2cb-3d3a-4596-a3bc-dad00e67656f";
// On Linux, efivarfs puts four attribute bytes before a variable's data, so the probes have to
// skip them.
const std::string kAttributes("\x06\x00\x00\x00", 4);

// Pins the system name to Linux so that the Linux probes run on any host, and resets it afterwards
// so that later tests see the real one. Each test starts with a fresh tree that has no EFI
// directory until a variable file is written.
class UefiProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { setSystemNameForTests("Linux"); }
  void TearDown() override { setSystemNameForTests(std::nullopt); }
  test::SystemTree tree;
};

Value classEntry(const std::string& name, List values) {
  return Value(Map{{"Class", Value(Map{{"Zuvo", Value(name)}})}, {"Values", Value(std::move(values))}});
}

Value biosConfig(List values) { return Value(List{classEntry("BIOS", std::move(values))}); }

// The flag marks a value that the program works out itself, as opposed to one read from a hardware
// source.
Value predefinedEntry(const std::string& name) { return Value(Map{{"Zuvo", Value(name)}, {"predefined", true}}); }

Value predefinedBios() {
  return biosConfig({predefinedEntry("UEFIBootActive"), predefinedEntry("SecureBootActive"),
                     predefinedEntry("SecureBootWindowsCA2023")});
}

TEST_F(UefiProbeTest, NoEfiDirectory) {
  EXPECT_FALSE(inUEFIMode());
  EXPECT_FALSE(getUEFISecureBootEnabled());
  EXPECT_TRUE(getUEFISecureBootCertificates().empty());
  const Map out = hardwarePredefinedInventory(predefinedBios(), Map{});
  ASSERT_EQ(out.at("BIOS").asList().size(), 1u);  // a class without maps gets one
  const Map& bios = out.at("BIOS").asList()[0].asMap();
  // Without UEFI the answers are a definite false, not a missing value.
  EXPECT_EQ(bios.at("UEFIBootActive"), Value(false));
  EXPECT_EQ(bios.at("SecureBootActive"), Value(false));
  EXPECT_EQ(bios.at("SecureBootWindowsCA2023"), Value(false));
}

TEST_F(UefiProbeTest, SecureBootByte) {
  LogCapture log;
  tree.file(kSecureBoot, kAttributes + std::string(1, '\x01'));
  // Writing the variable also created the EFI directory, which is enough for UEFI mode to be
  // reported.
  EXPECT_TRUE(inUEFIMode());
  EXPECT_TRUE(getUEFISecureBootEnabled());
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "SecureBoot variable value: 1"));
  tree.file(kSecureBoot, kAttributes + std::string(1, '\x00'));
  EXPECT_FALSE(getUEFISecureBootEnabled());
  // Only the value 1 means enabled; a test for any nonzero byte would accept 2.
  tree.file(kSecureBoot, kAttributes + std::string(1, '\x02'));
  EXPECT_FALSE(getUEFISecureBootEnabled());
}

TEST_F(UefiProbeTest, VariableWithoutDataFailsAndLeavesNoValue) {
  // Attributes alone, with no data byte behind them: the getter throws, while the inventory below
  // catches the error for that one value and goes on.
  tree.file(kSecureBoot, kAttributes);
  EXPECT_THROW(getUEFISecureBootEnabled(), zuvo::Exception);
  LogCapture log;
  const Map out = hardwarePredefinedInventory(predefinedBios(), Map{{"BIOS", Value(List{Value(Map{{"vendor", "x"}})})}});
  const Map& bios = out.at("BIOS").asList()[0].asMap();
  // An existing map is extended, so values collected earlier survive.
  EXPECT_EQ(bios.at("vendor"), Value("x"));
  EXPECT_EQ(bios.at("UEFIBootActive"), Value(true));
  ASSERT_TRUE(bios.contains("SecureBootActive"));
  // The key is present with an empty value, which tells a failed probe apart from a definite
  // false.
  EXPECT_TRUE(bios.at("SecureBootActive").isNone());
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Error getting predefined value for 'BIOS.SecureBootActive': "))
      << log.joined();
  // A failed probe must be logged once as an error and not a second time as an unknown name.
  EXPECT_FALSE(log.any("Predefined value for 'BIOS.SecureBootActive' not found."));
}

TEST_F(UefiProbeTest, WindowsCa2023NeedsTheWholePrefix) {
  const struct {
    const ssl::X509Certificate* cert;
    bool expected;
  } cases[] = {{&windowsCa(), true}, {&lookalikeCa(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert->subjectText());
    LogCapture log;
    tree.file(kDb, kAttributes + signatureList(kX509Guid, {c.cert->der()}));
    // Both certificates are parsed, so the differing results below come from the subject
    // comparison alone.
    EXPECT_EQ(getUEFISecureBootCertificates().size(), 1u);
    const Map out = hardwarePredefinedInventory(biosConfig({predefinedEntry("SecureBootWindowsCA2023")}), Map{});
    EXPECT_EQ(out.at("BIOS").asList()[0].asMap().at("SecureBootWindowsCA2023"), Value(c.expected));
    EXPECT_TRUE(log.contains(common::logging::DEBUG, "Checking UEFI Secure Boot certificate: " + c.cert->subjectText()));
  }
}

TEST_F(UefiProbeTest, PredefinedOutsideTheTableWarns) {
  LogCapture log;
  // Names are looked up together with their class: UEFIBootActive is known for BIOS but not for
  // CHASSIS.
  const Value config = Value(List{classEntry("CHASSIS", {predefinedEntry("UEFIBootActive")}),
                                  classEntry("BIOS", {predefinedEntry("somethingElse"),
                                                      Value(Map{{"Zuvo", "notPredefined"}, {"predefined", false}})})});
  const Map out = hardwarePredefinedInventory(config, Map{});
  EXPECT_TRUE(out.at("CHASSIS").asList()[0].asMap().at("UEFIBootActive").isNone());
  EXPECT_TRUE(out.at("BIOS").asList()[0].asMap().at("somethingElse").isNone());
  // An entry whose flag is false is left out altogether and does not even get an empty value.
  EXPECT_FALSE(out.at("BIOS").asList()[0].asMap().contains("notPredefined"));
  EXPECT_TRUE(log.contains(common::logging::WARNING, "Predefined value for 'CHASSIS.UEFIBootActive' not found."));
  EXPECT_TRUE(log.contains(common::logging::WARNING, "Predefined value for 'BIOS.somethingElse' not found."));
}

}  // namespace
