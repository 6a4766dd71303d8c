/*
 * Checks the JSON and MessagePack codecs against each other, against fixed texts and bytes, and in
 * places against Python's readers. Values are mostly encoded and decoded again, or decoded from
 * two hand-matched wire forms and compared with one expected Value. Since Value equality ignores
 * map order and treats 1, 1.0 and true as equal, kinds and key order are compared separately.
 * Other tests look at memory shared between decoded records, at parts that outlive a large
 * document, and at the exact messages of refused input.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/utils/msgpack.hpp"

namespace zuvo {
namespace {

using test::TempDir;
using test::writeFile;

// The keys are deliberately out of alphabetical order, so a codec that sorts them is caught.
// Neighbouring 1, 1.0 and false show whether number kinds survive, 2^62 needs a 64-bit integer,
// and the empty list and map sit inside another list to test nesting without content.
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

// Walks both values in step and is stricter than ==, which would accept 1 for 1.0 or reordered
// maps. The key lists are compared before at() is used, so a missing key ends this call instead of
// throwing. A failed ASSERT returns only from the current level; the callers above go on with
// their remaining elements.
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
  // Default options put a space after commas and colons, unlike the call without options above.
  JsonOptions py;
  py.ensure_ascii = true;
  EXPECT_EQ(json_encode(v, py), "{\"b\": 1, \"a\": [1.0, \"\\u00e9\"]}");
  JsonOptions indented;
  indented.indent = 4;
  // Sorting puts "a" first although "b" was inserted first.
  indented.sort_keys = true;
  EXPECT_EQ(json_encode(v, indented), "{\n    \"a\": [\n        1.0,\n        \"é\"\n    ],\n    \"b\": 1\n}");
  EXPECT_EQ(json_encode(Value(List{}), indented), "[]");
  JsonOptions astral;
  astral.ensure_ascii = true;
  // A character above U+FFFF is escaped as a surrogate pair. For U+1F600, subtracting 0x10000
  // leaves 0xF600; its upper ten bits, 0x3D, give d83d and its lower ten, 0x200, give de00.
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
  // An exponent alone makes a float, even where the number is whole.
  EXPECT_TRUE(json_decode("1e3").isFloat());
  EXPECT_TRUE(json_decode("true").isBool());
  EXPECT_TRUE(json_decode(" null ").isNone());
  EXPECT_EQ(json_decode("\"\\u00e9\\ud83d\\ude00\""), Value("é😀"));
  EXPECT_TRUE(std::isnan(json_decode("NaN").asDouble()));
  EXPECT_THROW(json_decode("{"), ValueError);
  EXPECT_THROW(json_decode(""), ValueError);
  EXPECT_THROW(json_decode("[1,]"), ValueError);
  // The brackets are balanced, so the refusal is about depth and not about grammar.
  EXPECT_THROW(json_decode(std::string(5000, '[') + std::string(5000, ']')), ValueError);
}

TEST(MessagePack, RoundTripKeepsOrderAndKinds) {
  Value v = sample();
  // The length is given because a plain literal would end at its first zero byte and leave the
  // text empty.
  v.asMap().set("bytes", Bytes{std::string("\0\xff", 2)});
  expectSameKinds(v, msgpack_decode(msgpack_encode(v)));
}

TEST(MessagePack, CorruptAndTruncatedDataFails) {
  std::string good = msgpack_encode(sample());
  EXPECT_THROW(msgpack_decode(good.substr(0, good.size() - 3)), ValueError);
  // A complete value followed by one more byte is an error too; the decoder must use up its whole
  // input.
  EXPECT_THROW(msgpack_decode(good + "x"), ValueError);
  EXPECT_THROW(msgpack_decode(std::string("\xc1")), ValueError);  // never-used byte
  // Each 0x91 opens a list of one element, so the lists nest 5000 deep and the innermost never
  // gets its element.
  EXPECT_THROW(msgpack_decode(std::string(5000, '\x91')), ValueError);
}

TEST(MessagePack, DateTimeAsIsoText) {
  // The text comes back as text, not as a DateTime. The last field, 6, is written as six digits,
  // whereas a zero there leaves the fraction out.
  EXPECT_EQ(msgpack_decode(msgpack_encode(Value(DateTime{2024, 1, 2, 3, 4, 5, 6}))),
            Value("2024-01-02T03:04:05.000006"));
}

// MessagePack written by hand, for what our encoder never writes (a key twice in one map).
std::string mpStr(std::string_view s) {
  std::string out;
  // Up to 31 bytes, the length fits the low five bits of the header: 14 gives 0xae.
  if (s.size() < 32) {
    out += static_cast<char>(0xa0 | s.size());
  } else if (s.size() >= 65536) {
    // 0xdb is followed by a four-byte length, highest byte first: a megabyte, 0x100000, gives 00
    // 10 00 00.
    out += '\xdb';
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((s.size() >> shift) & 0xff);
  } else {
    // 0xda takes a two-byte length, highest byte first: 10000 gives 27 10. It serves lengths from
    // 32 up, so 42 is written as 00 2a, which is valid though not the shortest form.
    out += '\xda';
    out += static_cast<char>(s.size() >> 8);
    out += static_cast<char>(s.size() & 0xff);
  }
  return out.append(s);
}
// The count sits in the low four bits, so n must be 0 to 15, here and in mpList.
std::string mpMap(int n) { return std::string(1, static_cast<char>(0x80 | n)); }
std::string mpList(int n) { return std::string(1, static_cast<char>(0x90 | n)); }
// A single byte is the whole integer only for 0 to 127. Larger values would be read as another
// type.
std::string mpInt(int n) { return std::string(1, static_cast<char>(n)); }

std::string jsonText(std::string_view s) { return json_encode(Value(s)); }

// The same value decoded from each wire form: display form, equality, key order.
TEST(Decoders, AgreeOnTextsMapsAndKeyOrder) {
  const std::string t15(15, 'f'), t16(16, 's'), t10k(10000, 'x'), t14(14, 'e');
  struct Case {
    const char* name;
    std::string json;
    std::string msgpack;
    Value expected;
    std::string repr;  // empty: not compared (long texts)
  };
  const Case cases[] = {
      {"empty text", "\"\"", mpStr(""), Value(""), "''"},
      {"14 bytes", jsonText(t14), mpStr(t14), Value(t14), "'" + t14 + "'"},
      {"15 bytes", jsonText(t15), mpStr(t15), Value(t15), "'" + t15 + "'"},
      {"16 bytes", jsonText(t16), mpStr(t16), Value(t16), "'" + t16 + "'"},
      {"10,000 bytes", jsonText(t10k), mpStr(t10k), Value(t10k), ""},
      {"texts as keys and values",
       "{" + jsonText(t16) + ":" + jsonText(t15) + ",\"\":" + jsonText(t10k) + "}",
       mpMap(2) + mpStr(t16) + mpStr(t15) + mpStr("") + mpStr(t10k),
       Value::map({{t16, t15}, {"", t10k}}), ""},
      {"nested maps", R"({"b":{"y":{"z":[1,"é"]},"x":2},"a":{}})",
       mpMap(2) + mpStr("b") + mpMap(2) + mpStr("y") + mpMap(1) + mpStr("z") + mpList(2) + mpInt(1) + mpStr("é") +
           mpStr("x") + mpInt(2) + mpStr("a") + mpMap(0),
       Value::map({{"b", Value::map({{"y", Value::map({{"z", Value::list({1, "é"})}})}, {"x", 2}})}, {"a", Map{}}}),
       "{'b': {'y': {'z': [1, 'é']}, 'x': 2}, 'a': {}}"},
      {"repeated keys across maps", R"([{"id":1,"name":"a"},{"name":"b","id":2}])",
       mpList(2) + mpMap(2) + mpStr("id") + mpInt(1) + mpStr("name") + mpStr("a") + mpMap(2) + mpStr("name") +
           mpStr("b") + mpStr("id") + mpInt(2),
       Value::list({Value::map({{"id", 1}, {"name", "a"}}), Value::map({{"name", "b"}, {"id", 2}})}),
       "[{'id': 1, 'name': 'a'}, {'name': 'b', 'id': 2}]"},
      {"duplicate key: the later value wins in the first place", R"({"a":1,"b":2,"a":3})",
       mpMap(3) + mpStr("a") + mpInt(1) + mpStr("b") + mpInt(2) + mpStr("a") + mpInt(3),
       Value::map({{"a", 3}, {"b", 2}}), "{'a': 3, 'b': 2}"},
      {"records that name their members alike, then twice, then in another order",
       R"([{"id":1,"name":"a"},{"id":2,"name":"b","id":3},{"name":"c","id":4},{"id":5,"name":"d"}])",
       mpList(4) + mpMap(2) + mpStr("id") + mpInt(1) + mpStr("name") + mpStr("a") + mpMap(3) + mpStr("id") +
           mpInt(2) + mpStr("name") + mpStr("b") + mpStr("id") + mpInt(3) + mpMap(2) + mpStr("name") + mpStr("c") +
           mpStr("id") + mpInt(4) + mpMap(2) + mpStr("id") + mpInt(5) + mpStr("name") + mpStr("d"),
       Value::list({Value::map({{"id", 1}, {"name", "a"}}), Value::map({{"id", 3}, {"name", "b"}}),
                    Value::map({{"name", "c"}, {"id", 4}}), Value::map({{"id", 5}, {"name", "d"}})}),
       "[{'id': 1, 'name': 'a'}, {'id': 3, 'name': 'b'}, {'name': 'c', 'id': 4}, {'id': 5, 'name': 'd'}]"},
      {"records alike that give a key twice", R"([{"a":1,"b":2},{"a":3,"a":4},{"a":5,"a":6}])",
       mpList(3) + mpMap(2) + mpStr("a") + mpInt(1) + mpStr("b") + mpInt(2) + mpMap(2) + mpStr("a") + mpInt(3) +
           mpStr("a") + mpInt(4) + mpMap(2) + mpStr("a") + mpInt(5) + mpStr("a") + mpInt(6),
       Value::list({Value::map({{"a", 1}, {"b", 2}}), Value::map({{"a", 4}}), Value::map({{"a", 6}})}),
       "[{'a': 1, 'b': 2}, {'a': 4}, {'a': 6}]"},
      {"a key written with an escape equals the plain one",
       R"([{"ab":1,"a\"":2},{"a\u0062":3,"ab":4,"a\"":5}])",
       mpList(2) + mpMap(2) + mpStr("ab") + mpInt(1) + mpStr("a\"") + mpInt(2) + mpMap(3) + mpStr("ab") + mpInt(3) +
           mpStr("ab") + mpInt(4) + mpStr("a\"") + mpInt(5),
       Value::list({Value::map({{"ab", 1}, {"a\"", 2}}), Value::map({{"ab", 4}, {"a\"", 5}})}),
       "[{'ab': 1, 'a\"': 2}, {'ab': 4, 'a\"': 5}]"},
  };
  // The same documents made large enough for the decoders' arena: the case
  // comes first in a list, a text of a megabyte after it.
  const std::string padding(std::size_t{1} << 20, 'p');
  // Moves the case out of the list; the list and its padding are destroyed when the lambda's
  // argument goes, so what is compared afterwards has already outlived the rest of its document.
  auto first = [](Value v) { return Value(std::move(v.asList().front())); };
  // Given away, a document is reused from its first whole 2 MiB read: the
  // case comes after five megabytes.
  const std::string longPadding(std::size_t{5} << 20, 'q');
  auto last = [](Value v) { return Value(std::move(v.asList().back())); };
  // Each entry turns a case into a Value by another route, and the results must agree. The lambdas
  // capture the paddings and helpers by reference, which is sound because they are declared above
  // and live as long as the table.
  const std::pair<const char*, std::function<Value(const Case&)>> decoders[] = {
      {"JSON", [](const Case& c) { return json_decode(c.json); }},
      {"MessagePack", [](const Case& c) { return msgpack_decode(c.msgpack); }},
      {"JSON, large document",
       [&](const Case& c) { return first(json_decode("[" + c.json + "," + jsonText(padding) + "]")); }},
      {"MessagePack, large document",
       [&](const Case& c) { return first(msgpack_decode(mpList(2) + c.msgpack + mpStr(padding))); }},
      {"JSON, large document given away",
       [&](const Case& c) { return last(json_decode_consuming("[" + jsonText(longPadding) + "," + c.json + "]")); }},
      {"MessagePack, large document given away",
       [&](const Case& c) { return last(msgpack_decode_consuming(mpList(2) + mpStr(longPadding) + c.msgpack)); }},
      // The object model's reading of wire forms leaves maps without a type as they are.
      {"wire form", [](const Case& c) { return common::deserialize(json_decode(c.json), true); }},
  };
  for (const auto& [decoderName, decode] : decoders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(decoderName) + ": " + c.name);
      Value v = decode(c);
      EXPECT_EQ(v, c.expected);
      // Needed beside the equality check, which would accept a float for an integer at the top
      // level.
      EXPECT_EQ(v.kind(), c.expected.kind());
      if (!c.repr.empty()) {
        EXPECT_EQ(v.repr(), c.repr);
      }
      if (v.isText()) {
        EXPECT_EQ(std::string(v.asText()), std::string(c.expected.asText()));
      }
      if (v.isMap()) {
        // Map equality ignores order, so the order of keys is compared on its own.
        EXPECT_EQ(v.asMap().keys(), c.expected.asMap().keys());
      }
      // The emptiness test guards the index. Only the first element is examined; a list starting
      // with a map is taken to hold nothing but maps, which is true of the cases above.
      if (v.isList() && !v.asList().empty() && v.asList()[0].isMap()) {
        for (std::size_t i = 0; i < v.asList().size(); ++i) {
          EXPECT_EQ(v.asList()[i].asMap().keys(), c.expected.asList()[i].asMap().keys());
        }
      }
      // A copy is displayed as well, since copying reads the decoded storage in another way than
      // comparing does.
      Value copy = v;
      EXPECT_EQ(copy.repr(), v.repr());
    }
  }
}

TEST(Decoders, RecordsShareTheirKeyTexts) {
  for (const Value& v : {json_decode(R"([{"hardwareAddress":1},{"hardwareAddress":2}])"),
                         msgpack_decode(msgpack_encode(json_decode(R"([{"hardwareAddress":1},{"hardwareAddress":2}])")))}) {
    const List& l = v.asList();
    // Compares addresses, not contents: both records' keys must refer to one string object, so a
    // long key is stored once however many records repeat it.
    EXPECT_EQ(&l[0].asMap().begin()->first.str(), &l[1].asMap().begin()->first.str());
  }
}

TEST(Decoders, RepeatedTextsShareTheirStorage) {
  const std::string json = R"([{"created":"2024-01-02 03:04:05","id":"a"},{"id":"b","created":"2024-01-02 03:04:05"}])";
  for (const Value& v : {json_decode(json), msgpack_decode(msgpack_encode(json_decode(json)))}) {
    const List& l = v.asList();
    // The two records list their members in different order, so sharing cannot depend on the
    // position of a text. Equal data pointers prove that one stored text serves both.
    EXPECT_EQ(l[0]["created"].asText().data(), l[1]["created"].asText().data());
    // Copying a Value with such a text also keeps pointing at the same bytes.
    Value copy = l[0]["created"];
    EXPECT_EQ(copy.asText().data(), l[0]["created"].asText().data());
  }
}

// Maps and texts of a large document are cut from shared chunks of memory:
// the parts kept outlive the rest, change and go on other threads.
TEST(Decoders, PartsOfALargeAnswerOutliveIt) {
  std::string json = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i) json += ',';
    json += R"({"id":"client-)" + std::to_string(i) + R"(.branch.zuvo.test","description":"Workstation number )" +
            std::to_string(i) + R"(","n":)" + std::to_string(i) + "}";
  }
  json += "]";
  // Stops the test if the document ever shrinks to 2 MiB or less, because the decoding of large
  // documents would then no longer be what is tested.
  ASSERT_GT(json.size(), std::size_t{2} << 20);
  const std::string msgpack = msgpack_encode(json_decode(json));
  // Given away, the document's memory takes the values once read.
  const std::pair<const char*, std::function<Value()>> decoders[] = {
      {"JSON", [&] { return json_decode(json); }},
      {"JSON given away", [&] { return json_decode_consuming(json); }},
      {"MessagePack", [&] { return msgpack_decode(msgpack); }},
      {"MessagePack given away", [&] { return msgpack_decode_consuming(msgpack); }},
  };
  for (const auto& [name, decode] : decoders) {
    SCOPED_TRACE(name);
    // Declared outside the block below so that they survive the answer they are taken from.
    Value first, last, copy;
    {
      Value answer = decode();
      List& records = answer.asList();
      ASSERT_EQ(records.size(), 100000u);
      // The three parts leave in different ways: a record moved out, a record copied, and a single
      // text copied from the middle. At the end of the block the other records are destroyed.
      first = std::move(records.front());
      last = records.back();
      copy = records[20000]["description"];
    }
    EXPECT_EQ(first.repr(), "{'id': 'client-0.branch.zuvo.test', 'description': 'Workstation number 0', 'n': 0}");
    EXPECT_EQ(copy, Value("Workstation number 20000"));
    // A map of the answer grows, shrinks and is copied like any other.
    first.asMap().set("added", "a text longer than fourteen bytes");
    // Removing "n" after adding "added" leaves id, description, added. The expected text below
    // thus shows that a new key goes to the end and that erasing closes the gap.
    first.asMap().erase("n");
    Value firstCopy = first;
    EXPECT_EQ(firstCopy.repr(),
              "{'id': 'client-0.branch.zuvo.test', 'description': 'Workstation number 0', "
              "'added': 'a text longer than fourteen bytes'}");
    // The record is moved into the thread's function, so the thread owns what it reads. Joining at
    // once keeps the rounds of the loop apart.
    std::thread([moved = std::move(last)] {
      EXPECT_EQ(moved["id"], Value("client-99999.branch.zuvo.test"));
    }).join();
  }
}

TEST(Json, DecodeRejectsWhatTheGrammarRefuses) {
  // Besides broken punctuation, the list has a raw control character, an unknown escape, a lone
  // surrogate written as an escape, and strings whose bytes are a cut, a surrogate or an overlong
  // UTF-8 sequence. Among the numbers are a leading zero, missing digits and twenty nines, which
  // exceed even 64 unsigned bits.
  for (const char* bad : {"[1 2]", "{\"a\" 1}", "{\"a\":1,}", "\"\x01\"", "\"\\x\"", "\"\\ud800\"", "\"\xc3\"",
                          "\"\xed\xa0\x80\"", "\"\xc0\xaf\"", "01", "1.", "-", "1e", "tru", "nul", "[1] x",
                          "99999999999999999999", "'a'"}) {
    EXPECT_THROW(json_decode(bad), ValueError) << bad;
  }
  // The magnitude 2^63 does not fit a positive signed integer, so the smallest value must not be
  // read as a positive one and then negated.
  EXPECT_EQ(json_decode("-9223372036854775808"), Value(INT64_MIN));
  EXPECT_EQ(json_decode("[-0, 1E2, 2.5e-3]"), Value::list({0, 100.0, 0.0025}));
  EXPECT_EQ(json_decode("\"a\\/b\\\\\\\"\\b\\f\\n\\r\\t\""), Value("a/b\\\"\b\f\n\r\t"));
  // A float beyond the range of double becomes infinity and is not an error, unlike an integer
  // that is too large.
  EXPECT_TRUE(std::isinf(json_decode("1e400").asDouble()));
}

// The writer's words for NaN and the infinities are read wherever it writes
// them (in lists, in maps, nested), and the whole text means for Python's
// reader what it means for ours.
TEST(Json, SpecialFloatsAreReadWhereverTheWriterWritesThem) {
  const double inf = HUGE_VAL;
  const Value values[] = {
      Value(std::nan("")),
      Value(-inf),
      Value::list({inf}),
      Value::list({1, std::nan(""), -inf, inf, "x"}),
      Value::map({{"a", std::nan("")}, {"b", Value::list({-inf, Value::map({{"c", inf}})})}}),
  };
  std::string python;
  std::string ours;
  for (const Value& value : values) {
    const std::string text = json_encode(value);
    SCOPED_TRACE(text);
    const Value read = json_decode(text);
    // Display forms are compared because a NaN is not equal to itself as a double.
    EXPECT_EQ(read.repr(), value.repr());
    EXPECT_EQ(json_decode_consuming(text).repr(), value.repr());
    EXPECT_EQ(msgpack_decode(msgpack_encode(read)).repr(), value.repr());
    // Encoding the JSON text once more as a JSON string yields a literal that Python can read,
    // with inner quotes escaped. One line of script is gathered per value, so a single Python
    // process checks them all.
    python += "print(repr(json.loads(" + json_encode(Value(text)) + ")))\n";
    ours += read.repr() + "\n";
  }
  auto r = test::runProcess({ZUVO_TEST_PYTHON, "-c", "import json\n" + python});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Python prints one repr per line in the order of the values, and must match our own display
  // forms exactly.
  EXPECT_EQ(r.out, ours);
  // Near misses: wrong case, a word cut short or run on, a sign before NaN, and a space after the
  // minus.
  for (const char* bad : {"[Nan]", "[-NaN]", "[Infinit]", "[-Inf]", "{\"a\":infinity}", "[Infinityx]", "[- Infinity]"})
    EXPECT_THROW(json_decode(bad), ValueError) << bad;
}

// Unsigned integers up to 2^63-1 are whole numbers; a larger one has no
// exact form in a value and is refused instead of being rounded to a float.
TEST(MessagePack, UnsignedIntegersStayWholeOrAreRefused) {
  // Writes the 0xcf form, eight bytes with the highest first; the cast keeps the low eight bits of
  // each shift. For 1 that is seven zero bytes and then 01.
  auto uint64 = [](std::uint64_t v) {
    std::string data = "\xcf";
    for (int i = 7; i >= 0; --i) data += static_cast<char>(v >> (8 * i));
    return data;
  };
  EXPECT_EQ(msgpack_decode(mpList(1) + uint64(INT64_MAX)), Value::list({INT64_MAX}));
  // A small number in the widest form is still an integer; the form chosen by the sender does not
  // change the kind.
  EXPECT_TRUE(msgpack_decode(uint64(1)).isInt());
  // The two ends of the refused range, 2^63 and 2^64-1.
  for (std::uint64_t big : {static_cast<std::uint64_t>(INT64_MAX) + 1, UINT64_MAX}) {
    try {
      msgpack_decode(mpMap(1) + mpStr("size") + uint64(big));
      ADD_FAILURE() << "decoded " << big;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid MessagePack data: integer " + std::to_string(big) +
                                           " is above the largest integer 9223372036854775807");
    }
  }
}

// The JSON reader does as the MessagePack reader: an integer from 2^63 to
// 2^64-1 is refused with its value named, wherever it stands, instead of
// becoming a float.
TEST(Json, IntegersAboveTheLargestAreRefusedWithTheirValue) {
  EXPECT_EQ(json_decode("[9223372036854775807]"), Value::list({INT64_MAX}));
  struct Case {
    const char* text;
    const char* number;
    // Byte offset of the number's first digit: in {"size": 184... the brace, the quoted name, the
    // colon and the space take bytes 0 to 8, so the number starts at 9.
    int at;
  };
  const Case cases[] = {
      {"9223372036854775808", "9223372036854775808", 0},
      {"[18446744073709551615]", "18446744073709551615", 1},
      {"{\"size\": 18446744073709551615}", "18446744073709551615", 9},
  };
  for (const Case& c : cases) {
    try {
      json_decode(c.text);
      ADD_FAILURE() << "decoded " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("Invalid JSON: integer {} is above the largest integer "
                                                   "9223372036854775807 (at byte {})",
                                                   c.number, c.at));
    }
  }
  EXPECT_TRUE(json_decode("18446744073709551615.0").isFloat()) << "a float stays a float";
}

TEST(MessagePack, ContainerAsMapKeyFailsAtOnce) {
  // A map whose key is a map whose key is a map ...: shown as text, the
  // quoting would double per level.
  std::string data;
  // Each 0x81 opens a map of one entry whose key comes next, so 29 of them nest through their
  // keys. The innermost key is a single backslash, and the 29 0xc0 bytes that follow are the
  // values, None. The data is well formed, so only the rule on keys can refuse it. Shown as text,
  // the backslash would double 28 times on its way out, to about 268 million.
  for (int i = 0; i < 29; ++i) data += '\x81';
  data += "\xa1\x5c";
  for (int i = 0; i < 29; ++i) data += '\xc0';
  try {
    msgpack_decode(data);
    FAIL() << "decoded";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid MessagePack data: map key is not text");
  }
  // Keys that are numbers, None or bytes keep their display form.
  EXPECT_EQ(msgpack_decode(mpMap(2) + mpInt(7) + mpStr("x") + "\xc0" + mpInt(1)),
            Value::map({{"7", "x"}, {"None", 1}}));
}

TEST(MessagePack, ErrorsNameTheRealOffset) {
  // In the second case the list header is byte 0 and the integer byte 1, so the unused code 0xc1
  // stands at 2.
  for (const auto& [data, offset] : {std::pair<std::string, int>{"\xc1", 0}, {mpList(2) + mpInt(1) + "\xc1", 2}}) {
    try {
      msgpack_decode(data);
      FAIL() << "decoded";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid MessagePack data at byte " + std::to_string(offset));
    }
  }
}

// A MessagePack str is text: bytes that are not UTF-8 are refused, at the
// offset of the first bad byte, as Python's reader refuses them too.
TEST(MessagePack, TextThatIsNotUtf8IsRefused) {
  // Offsets count headers as well. In the first case the map header, a text header and the 14
  // bytes of the key fill 0 to 15, the value's header is 16, and the bad byte is 17. In the last
  // one, one list byte, three header bytes and 40 letters put the cut sequence at 44; the offset
  // is that of its first byte.
  const std::pair<std::string, std::size_t> cases[] = {
      {mpMap(1) + mpStr("schema_version") + mpStr("\xff"), 17},
      {mpMap(1) + mpStr("\xc3") + mpInt(1), 2},
      {mpList(2) + mpStr("ok") + mpStr("ab\xc0\xaf"), 7},       // overlong "/"
      {mpList(1) + mpStr("\xed\xa0\x80"), 2},                    // surrogate
      {mpList(1) + mpStr("\xf4\x90\x80\x80"), 2},                // above U+10FFFF
      {mpList(1) + mpStr(std::string(40, 'x') + "\xe2\x82"), 44},  // cut sequence
  };
  TempDir dir;
  for (const auto& [data, offset] : cases) {
    SCOPED_TRACE(data);
    // Both entry points must refuse the data with the same message and offset.
    for (bool consuming : {false, true}) {
      try {
        consuming ? msgpack_decode_consuming(data) : msgpack_decode(data);
        ADD_FAILURE() << "decoded";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Invalid MessagePack data: text is not UTF-8 at byte " + std::to_string(offset));
      }
    }
    // Python gets the data through a file because a command-line argument cannot hold zero bytes,
    // and the two-byte length of the longest text contains one.
    writeFile(dir / "data", data);
    auto python = test::runProcess({ZUVO_TEST_PYTHON, "-c",
                                    "import msgpack, sys\nmsgpack.unpackb(open(sys.argv[1], 'rb').read(), raw=False)",
                                    dir / "data"});
    EXPECT_NE(python.exitCode, 0);
  }
  // Sequences of two, three and four bytes are accepted, so the check does not simply refuse what
  // is not ASCII.
  EXPECT_EQ(msgpack_decode(mpList(3) + mpStr("é") + mpStr("€") + mpStr("\xf0\x9d\x84\x9e")),
            Value::list({"é", "€", "\xf0\x9d\x84\x9e"}));
}

// The JSON writer never writes bytes that are not UTF-8: texts and keys that
// are not fail, in both forms of non-ASCII output and when written to a file.
TEST(Json, TextThatIsNotUtf8IsNotWritten) {
  const std::pair<std::string, std::size_t> texts[] = {
      {"\xff", 0}, {"ab\xc3", 2}, {"é\xc0\xaf", 2}, {"\xed\xa0\x80", 0}, {"x\xf4\x90\x80\x80", 1}, {"\x80", 0},
  };
  JsonOptions ascii;
  ascii.ensure_ascii = true;
  TempDir dir;
  for (const auto& [text, offset] : texts) {
    SCOPED_TRACE(text);
    const std::string message = "Text is not UTF-8 at byte " + std::to_string(offset) + ": it cannot be written as JSON";
    // The bad text stands alone, in a list and as a map key. The message stays the same, since the
    // offset counts from the start of the text itself and not from the start of the JSON output.
    for (const Value& value : {Value(text), Value::list({1, text}), Value::map({{text, 1}})}) {
      for (const JsonOptions& options : {JsonOptions::compact(), ascii}) {
        try {
          json_encode(value, options);
          ADD_FAILURE() << "written";
        } catch (const ValueError& e) {
          EXPECT_EQ(std::string(e.what()), message);
        }
      }
      // Opening with "w" empties the file again for each value. The test closes it itself, after
      // json_write has thrown.
      std::FILE* file = std::fopen((dir / "out.json").c_str(), "w");
      ASSERT_NE(file, nullptr);
      EXPECT_THROW(json_write(file, value), ValueError);
      std::fclose(file);
    }
  }
  const Value good = Value::map({{"é", Value::list({"€", "\xf0\x9d\x84\x9e", "\x7f"})}});
  EXPECT_EQ(json_decode(json_encode(good)), good);
  EXPECT_EQ(json_decode(json_encode(good, ascii)), good);
}

}  // namespace
}  // namespace zuvo
