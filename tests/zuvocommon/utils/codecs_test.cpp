#include <gtest/gtest.h>

#include <cmath>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/msgpack.hpp"

namespace zuvo {
namespace {

Value sample() {
  Map inner{{"zeta", 1}, {"alpha", 2.0}, {"mid", true}};
  return Value::map({
      {"z", "text"},
      {"a", 1},
      {"f", 1.0},
      {"b", false},
      {"n", Value()},
      {"u", "Grüße \"quoted\" \\ \n"},
      {"l", Value::list({1, "x", Value::list({}), Value(Map{})})},
      {"m", Value(inner)},
      {"big", static_cast<long long>(1) << 62},
      {"neg", -42},
  });
}

void expectSameKinds(const Value& a, const Value& b) {
  ASSERT_EQ(a.kind(), b.kind()) << a.repr() << " vs " << b.repr();
  if (a.isMap()) {
    ASSERT_EQ(a.asMap().keys(), b.asMap().keys());
    for (const auto& [k, v] : a.asMap()) expectSameKinds(v, b.asMap().at(k));
  } else if (a.isList()) {
    ASSERT_EQ(a.asList().size(), b.asList().size());
    for (std::size_t i = 0; i < a.asList().size(); ++i) expectSameKinds(a.asList()[i], b.asList()[i]);
  } else {
    EXPECT_EQ(a, b);
  }
}

TEST(Json, RoundTripKeepsOrderAndKinds) {
  Value v = sample();
  expectSameKinds(v, json_decode(json_encode(v)));
}

TEST(Json, CompactAndPythonStyleForms) {
  Value v = Value::map({{"b", 1}, {"a", Value::list({1.0, "é"})}});
  EXPECT_EQ(json_encode(v), "{\"b\":1,\"a\":[1.0,\"é\"]}");
  JsonOptions py;
  py.ensure_ascii = true;
  EXPECT_EQ(json_encode(v, py), "{\"b\": 1, \"a\": [1.0, \"\\u00e9\"]}");
  JsonOptions indented;
  indented.indent = 4;
  indented.sort_keys = true;
  EXPECT_EQ(json_encode(v, indented), "{\n    \"a\": [\n        1.0,\n        \"é\"\n    ],\n    \"b\": 1\n}");
  EXPECT_EQ(json_encode(Value(List{}), indented), "[]");
  JsonOptions astral;
  astral.ensure_ascii = true;
  EXPECT_EQ(json_encode(Value("😀"), astral), "\"\\ud83d\\ude00\"");
}

TEST(Json, DatesAsIsoAndBytesRefused) {
  EXPECT_EQ(json_encode(Value(DateTime{2024, 1, 2, 3, 4, 5, 0})), "\"2024-01-02T03:04:05\"");
  EXPECT_EQ(json_encode(Value(Date{2024, 1, 2})), "\"2024-01-02\"");
  EXPECT_THROW(json_encode(Value(Bytes{"x"})), TypeError);
}

TEST(Json, DecodeEdgeCases) {
  EXPECT_EQ(json_decode("{\"a\":1,\"a\":2}"), Value::map({{"a", 2}}));
  EXPECT_TRUE(json_decode("1").isInt());
  EXPECT_TRUE(json_decode("1.0").isFloat());
  EXPECT_TRUE(json_decode("1e3").isFloat());
  EXPECT_TRUE(json_decode("true").isBool());
  EXPECT_TRUE(json_decode(" null ").isNone());
  EXPECT_EQ(json_decode("\"\\u00e9\\ud83d\\ude00\""), Value("é😀"));
  EXPECT_TRUE(std::isnan(json_decode("NaN").asDouble()));
  EXPECT_THROW(json_decode("{"), ValueError);
  EXPECT_THROW(json_decode(""), ValueError);
  EXPECT_THROW(json_decode("[1,]"), ValueError);
  EXPECT_THROW(json_decode(std::string(5000, '[') + std::string(5000, ']')), ValueError);
}

TEST(MessagePack, RoundTripKeepsOrderAndKinds) {
  Value v = sample();
  v.asMap().set("bytes", Bytes{std::string("\0\xff", 2)});
  expectSameKinds(v, msgpack_decode(msgpack_encode(v)));
}

TEST(MessagePack, CorruptAndTruncatedDataFails) {
  std::string good = msgpack_encode(sample());
  EXPECT_THROW(msgpack_decode(good.substr(0, good.size() - 3)), ValueError);
  EXPECT_THROW(msgpack_decode(good + "x"), ValueError);
  EXPECT_THROW(msgpack_decode(std::string("\xc1")), ValueError);  // never-used byte
  EXPECT_THROW(msgpack_decode(std::string(5000, '\x91')), ValueError);
}

TEST(MessagePack, DateTimeAsIsoText) {
  EXPECT_EQ(msgpack_decode(msgpack_encode(Value(DateTime{2024, 1, 2, 3, 4, 5, 6}))),
            Value("2024-01-02T03:04:05.000006"));
}

}  // namespace
}  // namespace zuvo
