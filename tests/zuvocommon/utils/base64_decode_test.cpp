/*
 * Checks base64 decoding against the encoder and against fixed texts, valid and malformed.
 */
#include "zuvocommon/utils/base64_decode.hpp"

#include <gtest/gtest.h>

#include "support/test_data.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace c = zuvo::common;

TEST(Base64Decode, RoundTripsEveryLengthAndIgnoresLineBreaks) {
  const std::string bytes = zuvo::test::randomBytes(67, 3);
  // Lengths 0 to 67 cover each remainder modulo 3, and so each padding form.
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string encoded = c::base64_encode(bytes.substr(0, n));
    EXPECT_EQ(c::base64_decode(encoded), bytes.substr(0, n)) << n;
  }
  EXPECT_EQ(c::base64_decode("aGVs\r\nbG8=\n"), "hello");
  EXPECT_EQ(c::base64_decode("aGVsbG8"), "hello");  // padding optional
}

TEST(Base64Decode, RefusesWhatIsNoBase64) {
  EXPECT_THROW(c::base64_decode("aGV*"), zuvo::ValueError);
  // Five characters leave one over, whose 6 bits cannot fill a byte.
  EXPECT_THROW(c::base64_decode("aGVsb"), zuvo::ValueError);
  EXPECT_THROW(c::base64_decode("aA==aA=="), zuvo::ValueError);
}
