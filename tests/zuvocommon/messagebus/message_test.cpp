/*
 * Checks building, validating, encoding and printing of bus messages against a JSON fixture and a
 * second, independent codec. Fixture maps are loaded once and handed out as copies, which a test
 * alters and passes to Message::from_dict or from_msgpack. The resulting message is then read back
 * through get, to_dict or to_msgpack. Refused input is judged by the text of the ValueError, which
 * names the message class and the field. Time is process-wide state, so tests that need a known
 * time install a fixed clock for one scope.
 */
#include "zuvocommon/messagebus/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "support/bus_codec.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/msgpack.hpp"

namespace zuvo::common::messagebus {
namespace {

using test::exact;
using test::fromDescription;
using test::toDescription;
using ::testing::HasSubstr;

// Hand-written from the message table: per type value one map with every
// field set ("full") and one with the required fields only ("required").
const Map& fixture() {
  // Built on the first call and kept until the program ends, so the reference that is returned
  // stays valid and the JSON is read and parsed once for the whole run.
  static const Map m = [] {
    Value v = json_decode(test::readFile(std::string(ZUVO_TEST_SOURCE_DIR) +
                                         "/support/fake_service/fixtures/bus_messages.json"));
    // The JSON is a description rather than the plain values: fromDescription turns it into a
    // Value tree, which lets the fixture hold things JSON has no form for, such as bytes.
    return fromDescription(v).asMap();
  }();
  return m;
}

// Returns a copy, so a test may set or erase keys without changing what later tests see in the
// shared fixture.
Map fixtureMap(std::string_view type, std::string_view which = "full") {
  return fixture().at(type).asMap().at(which).asMap();
}

// Supplies sender and channel, the head fields these tests don't care about. The extra entries are
// applied afterwards with set, in the order given.
Map head(std::initializer_list<Map::Entry> extra) {
  Map m{{"sender", "@"}, {"channel", "service:messagebus"}};
  for (const auto& e : extra) m.set(e.first, e.second);
  return m;
}

// Turns the outcome of from_dict into text. Accepted input gives "(accepted)", so a HasSubstr
// check on it fails with a readable message. An exception other than ValueError is not caught and
// fails the test that called.
std::string validationError(const Map& data) {
  try {
    Message::from_dict(data);
  } catch (const ValueError& e) {
    return e.message();
  }
  return "(accepted)";
}

// Holds a fixed clock in place for the lifetime of the guard. Since the clock is shared by the
// whole process, two guards must not overlap: the destructor of one would take away the clock of
// the other.
class ClockGuard {
 public:
  explicit ClockGuard(std::int64_t millis)
      : clock_(std::make_shared<FixedClock>(std::chrono::system_clock::time_point(std::chrono::milliseconds(millis)))) {
    setClockForTests(clock_);
  }
  // Runs even when a test leaves early through a failed ASSERT or an exception, so the fixed time
  // does not leak into later tests.
  ~ClockGuard() { setClockForTests(nullptr); }

 private:
  std::shared_ptr<FixedClock> clock_;
};

TEST(MessageVocabulary, NamesAndOrder) {
  EXPECT_EQ(CONNECTION_USER_CHANNEL, "@");
  EXPECT_EQ(CONNECTION_SESSION_CHANNEL, "$");
  EXPECT_EQ(DEFAULT_MESSAGE_VALIDITY_PERIOD, 60000);
  EXPECT_EQ(EVENT_TYPES.front(), "app_state_changed");
  // The capital S inside this name is part of the expected text, although the other names checked
  // here are all lower case with underscores.
  EXPECT_EQ(EVENT_TYPES[4], "configState_created");
  EXPECT_EQ(EVENT_TYPES.back(), "user_disconnected");
  // The resize types stand before the terminal data types.
  EXPECT_LT(MessageType::TERMINAL_RESIZE_EVENT, MessageType::TERMINAL_DATA_READ);
  // Positions are checked as well as names, so a type inserted earlier in the list makes these
  // lines fail.
  EXPECT_EQ(to_string(all_message_types()[11]), "terminal_resize_request");
  EXPECT_EQ(to_string(all_message_types()[13]), "terminal_data_read");
  // "file_error" is a name with a class but without an enum value of its own. The class lookup
  // finds it, while message_type_from gives an empty result.
  EXPECT_EQ(MESSAGE_TYPE_TO_CLASS("file_error")->name, "FileTransferErrorMessage");
  EXPECT_EQ(MESSAGE_TYPE_TO_CLASS("nothing"), nullptr);
  EXPECT_FALSE(message_type_from("file_error"));
  // The conversion that must succeed throws instead of returning empty. The enumerator's spelling
  // is refused, because the accepted text is "file_chunk".
  EXPECT_THROW(to_message_type("FILE_CHUNK"), ValueError);
  std::size_t classes = 0;
  for (auto type : all_message_types()) {
    EXPECT_EQ(message_class(type).type, type);
    // Compares addresses, not contents: looking up by text must lead to the very same class object
    // as looking up by enum value.
    EXPECT_EQ(MESSAGE_TYPE_TO_CLASS(to_string(type)), &message_class(type));
    ++classes;
  }
  EXPECT_EQ(classes, fixture().size() - 1);  // the fixture also has "file_error"
  EXPECT_EQ(to_string(ErrorCode::TIMEOUT_REACHED), "timeout_reached");
  EXPECT_EQ(to_string(ChannelSubscriptionOperation::REMOVE), "remove");
}

TEST(MessageIds, OnlyLowerCaseVersionFour) {
  EXPECT_TRUE(is_uuid4_str("2f0c7b3e-5a1d-4c2e-9b8f-0d1e2f3a4b5c"));
  // Each entry breaks one rule: upper-case digits, version digit 1 instead of 4, variant digit 7
  // where 8, 9, a or b must stand, no dashes, added braces, and empty text.
  for (const char* bad : {"2F0C7B3E-5A1D-4C2E-9B8F-0D1E2F3A4B5C", "2f0c7b3e-5a1d-1c2e-9b8f-0d1e2f3a4b5c",
                          "2f0c7b3e-5a1d-4c2e-7b8f-0d1e2f3a4b5c", "2f0c7b3e5a1d4c2e9b8f0d1e2f3a4b5c",
                          "{2f0c7b3e-5a1d-4c2e-9b8f-0d1e2f3a4b5c}", ""})
    EXPECT_FALSE(is_uuid4_str(bad)) << bad;
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(is_uuid4_str(new_uuid4()));
  EXPECT_NE(new_uuid4(), new_uuid4());
}

TEST(MessageTime, ReadsTheClockSeamAndCutsTowardZero) {
  {
    // With the clock at zero the result is the offset alone, given in seconds and returned in
    // milliseconds.
    ClockGuard clock(0);
    // -0.0015 s is -1.5 ms. Cutting toward zero gives -1, where rounding down would give -2; the
    // positive case alone could not tell the two apart.
    EXPECT_EQ(timestamp(-0.0015), -1);
    EXPECT_EQ(timestamp(0.0015), 1);
    EXPECT_EQ(timestamp(-2), -2000);
  }
  // The guard of the inner block is gone by now, so its destructor cannot remove this clock.
  ClockGuard clock(1700000000123);
  EXPECT_EQ(timestamp(), 1700000000123);
  Message m(MessageType::EVENT, head({{"event", "test"}}));
  EXPECT_EQ(m.created(), 1700000000123);
  // Without a given expiry the message lives for DEFAULT_MESSAGE_VALIDITY_PERIOD, 60000 ms from
  // its creation.
  EXPECT_EQ(m.expires(), m.created() + 60000);
}

// Every fixture map: the fake encodes it, we decode it and give back the
// same map in the same key order; our encoding reads back in the fake's
// codec with str and bin kept apart.
TEST(MessageWireForm, FixtureMapsRoundTripThroughTheFakesCodec) {
  // names, maps, frames and ours run in parallel: index i means the same fixture entry in all of
  // them, so nothing may be skipped while filling them.
  std::vector<std::string> names;
  std::vector<Value> maps;
  for (const auto& [type, forms] : fixture()) {
    for (const char* which : {"full", "required"}) {
      names.push_back(type + "/" + which);
      maps.push_back(forms.asMap().at(which));
    }
  }
  const auto frames = test::fakeEncode(maps);
  std::vector<std::string> ours;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const Map& given = maps[i].asMap();
    const Message m = Message::from_msgpack(frames[i]);
    ASSERT_TRUE(m.message_type());
    EXPECT_EQ(m.type(), given.at("type").asText());
    const Map dict = m.to_dict();
    if (names[i].ends_with("/full")) {
      // Both sides are rendered by exact before comparing, which brings key order and the
      // difference between text and bytes into the check.
      EXPECT_EQ(exact(Value(dict)), exact(Value(given)));
    } else {
      // Required fields as given, in field order; defaults filled in.
      std::vector<std::string> keys = dict.keys();
      // Position of the previous given key in the output. Given keys found at 0, 1, 5 pass; at 0,
      // 5, 1 the last one fails because 1 is less than 5. Keys in between, filled in by defaults,
      // are allowed.
      std::size_t last = 0;
      for (const auto& [key, value] : given) {
        auto pos = std::find(keys.begin(), keys.end(), key);
        // Must stop here when the key is missing, as the position arithmetic and the at call below
        // need it to exist.
        ASSERT_NE(pos, keys.end()) << key;
        EXPECT_GE(static_cast<std::size_t>(pos - keys.begin()), last) << key;
        last = static_cast<std::size_t>(pos - keys.begin());
        EXPECT_EQ(exact(dict.at(key)), exact(value)) << key;
      }
      for (const char* filled : {"id", "created", "expires"}) EXPECT_TRUE(dict.contains(filled));
    }
    ours.push_back(m.to_msgpack());
  }
  const auto back = test::fakeDecode(ours);
  for (std::size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // The expected map comes from decoding our own bytes. The generated id and times are already
    // in those bytes, so they match what the other codec reads even for the "required" forms.
    const Map dict = Message::from_msgpack(ours[i]).to_dict();
    EXPECT_EQ(exact(back[i]), exact(Value(dict)));
    if (names[i].ends_with("/full")) {
      // For a full map nothing is filled in, so after both directions the result must equal the
      // original fixture.
      EXPECT_EQ(exact(back[i]), exact(maps[i]));
    }
  }
}

TEST(MessageWireForm, LiteralEncodingOfAnEvent) {
  // {"type": "event", "sender": "@", ...} as the fake writes it, field order kept.
  Map data = fixtureMap("event");
  const Message m = Message::from_dict(data);
  // Compares the bytes themselves, so a different key order or a wider integer encoding fails even
  // if it decodes to the same map. The full form is needed: a generated id would differ from the
  // fixture.
  EXPECT_EQ(m.to_msgpack(), test::fakeEncode({Value(data)}).front());
}

TEST(MessageEdgeCases, ResponsesAndErrors) {
  // A nil result is written without "result"; a bare response decodes with both absent.
  Message response(MessageType::JSONRPC_RESPONSE, head({{"rpc_id", "r1"}, {"result", Value()}}));
  EXPECT_FALSE(response.to_dict().contains("result"));
  EXPECT_FALSE(response.to_dict().contains("error"));
  // Here rpc_id is a number, above it was text; both kinds are accepted and kept as given.
  Message bare = Message::from_dict(head({{"type", "jsonrpc_response"}, {"rpc_id", 7}}));
  EXPECT_TRUE(bare.get("result").isNone());
  EXPECT_TRUE(bare.get("error").isNone());
  EXPECT_EQ(bare.get("rpc_id"), Value(7));

  // An error with only a message keeps nil code and details.
  Message general(MessageType::GENERAL_ERROR, head({{"error", Value::map({{"message", "boom"}})}}));
  const auto back = test::fakeDecode({general.to_msgpack()}).front();
  // Inside the error map absent parts are written as nil, unlike absent fields of the message
  // itself, which are left out.
  EXPECT_EQ(exact(back.asMap().at("error")), R"({"message":"boom","code":null,"details":null})");

  // An integer code is stored as absent; an unknown text code is refused.
  Message intCode(MessageType::GENERAL_ERROR, head({{"error", Value::map({{"message", "m"}, {"code", 404}})}}));
  EXPECT_TRUE(intCode.get("error").asMap().at("code").isNone());
  // A nested field is reported by its dotted path, 'error.code', after the class name.
  EXPECT_THAT(validationError(head({{"type", "general_error"},
                                    {"error", Value::map({{"message", "m"}, {"code", "no_such_code"}})}})),
              HasSubstr("GeneralErrorMessage: field 'error.code'"));
}

TEST(MessageEdgeCases, TypeSelection) {
  Map data = fixtureMap("file_error");
  Message fileError = Message::from_dict(data);
  EXPECT_EQ(fileError.message_class().name, "FileTransferErrorMessage");
  EXPECT_EQ(fileError.type(), "file_error");
  // Several names may lead to one class, so the type text must be kept from the input and cannot
  // be derived from the class when writing.
  EXPECT_EQ(fileError.to_dict().at("type"), Value("file_error"));

  // Unknown type: a bare head with only the head fields.
  Map unknown = fixtureMap("file_chunk");
  // Starting from a file_chunk map puts fields such as data and number into the input, which the
  // bare message must then drop.
  unknown.set("type", "no_such_type");
  Message bare = Message::from_dict(unknown);
  EXPECT_FALSE(bare.message_type());
  EXPECT_EQ(bare.to_dict().keys(), (std::vector<std::string>{"type", "sender", "channel", "back_channel", "id",
                                                              "created", "expires", "ref_id"}));
  // An empty type counts as unknown and is accepted as a bare message, while a missing type is an
  // error.
  unknown.set("type", "");
  EXPECT_EQ(Message::from_dict(unknown).message_class().name, "Message");
  unknown.erase("type");
  EXPECT_THAT(validationError(unknown), HasSubstr("Message: field 'type' is required"));
  // The bytes spell a valid type name, yet the kind is checked first and bytes are not converted
  // to text.
  unknown.set("type", Bytes{"event"});
  EXPECT_THAT(validationError(unknown), HasSubstr("Message: field 'type' must be str, not bytes"));

  // A concrete class keeps the type it is given.
  Message concrete = Message::from_dict(fixtureMap("file_upload_result"), message_class(MessageType::FILE_UPLOAD_RESPONSE));
  EXPECT_EQ(concrete.message_class().name, "FileUploadResponseMessage");
  EXPECT_EQ(concrete.type(), "file_upload_result");
}

TEST(MessageEdgeCases, FieldRules) {
  // "local_process_id" is read when "os_process_id" is missing, written as "os_process_id".
  Map start = fixtureMap("process_start_event");
  // The proper key has to go first, since the other name is consulted when it is missing.
  start.erase("os_process_id");
  start.set("local_process_id", 99);
  const Map dict = Message::from_dict(start).to_dict();
  EXPECT_EQ(dict.at("os_process_id"), Value(99));
  EXPECT_FALSE(dict.contains("local_process_id"));

  Map upper = fixtureMap("event");
  upper.set("id", "2F0C7B3E-5A1D-4C2E-9B8F-0D1E2F3A4B5C");
  EXPECT_THAT(validationError(upper), HasSubstr("EventMessage: field 'id'"));
  // The same digits in lower case pass, which shows that the case alone caused the refusal above.
  upper.set("id", "2f0c7b3e-5a1d-4c2e-9b8f-0d1e2f3a4b5c");
  EXPECT_NO_THROW(Message::from_dict(upper));

  // Empty output still travels as empty bin; a default event has an empty map.
  Message read(MessageType::PROCESS_DATA_READ, head({}));
  const auto decoded = test::fakeDecode({read.to_msgpack()}).front().asMap();
  EXPECT_EQ(exact(decoded.at("stdout")), R"({"$bin":""})");
  EXPECT_EQ(exact(decoded.at("stderr")), R"({"$bin":""})");
  Message event(MessageType::EVENT, head({{"event", "test"}}));
  EXPECT_EQ(exact(event.to_dict().at("data")), "{}");

  // none_values writes the absent fields as nil.
  Message open(MessageType::TERMINAL_OPEN_REQUEST, head({{"terminal_id", "t1"}}));
  for (const char* key : {"rows", "cols", "shell"}) {
    // The flag is checked in both directions: with it the key is present and nil, without it the
    // key is missing altogether.
    EXPECT_TRUE(open.to_dict(true).contains(key)) << key;
    EXPECT_TRUE(open.to_dict(true).at(key).isNone()) << key;
    EXPECT_FALSE(open.to_dict().contains(key)) << key;
  }

  // Any operation text passes.
  Message sub(MessageType::CHANNEL_SUBSCRIPTION_REQUEST, head({{"channels", Value::list({"a"})}, {"operation", "merge"}}));
  EXPECT_EQ(sub.get("operation"), Value("merge"));
  // Leaving the operation out gives "set"; an empty channel list is accepted.
  EXPECT_EQ(Message(MessageType::CHANNEL_SUBSCRIPTION_REQUEST, head({{"channels", Value::list({})}})).get("operation"),
            Value("set"));

  // Keys that are no field are ignored.
  Map extra = fixtureMap("terminal_close_event");
  extra.set("unexpected", 1);
  EXPECT_FALSE(Message::from_dict(extra).to_dict().contains("unexpected"));
}

// One bad value for one field, together with the class that the error must name.
struct WrongKind {
  const char* type;
  const char* field;
  Value value;  // absent: the field is left out
  const char* className;
};

TEST(MessageValidation, WrongKindsAreRefusedNamingClassAndField) {
  // Kinds are strict: a bool does not pass as an integer (rows), nor does 1.0 (number), nor digits
  // in text (created). Elements inside maps and lists are checked too, as env and channels show,
  // and an empty terminal_id is refused.
  const std::vector<WrongKind> cases = {
      {"terminal_data_read", "data", Value("text"), "TerminalDataReadMessage"},
      {"process_data_write", "stdin", Value("text"), "ProcessDataWriteMessage"},
      {"event", "event", Value(Bytes{"test"}), "EventMessage"},
      {"file_upload_request", "content_type", Value(Bytes{"text/plain"}), "FileUploadRequestMessage"},
      {"terminal_open_event", "rows", Value(true), "TerminalOpenEventMessage"},
      {"file_chunk", "number", Value(1.0), "FileChunkMessage"},
      {"process_start_request", "shell", Value(1), "ProcessStartRequestMessage"},
      {"event", "sender", Value(5), "EventMessage"},
      {"jsonrpc_request", "method", Value(5), "JSONRPCRequestMessage"},
      {"jsonrpc_response", "rpc_id", Value(true), "JSONRPCResponseMessage"},
      {"jsonrpc_response", "rpc_id", Value(), "JSONRPCResponseMessage"},
      {"file_chunk", "data", Value(), "FileChunkMessage"},
      {"terminal_resize_request", "cols", Value(), "TerminalResizeRequestMessage"},
      {"terminal_error", "terminal_id", Value(""), "TerminalErrorMessage"},
      {"process_start_request", "env", Value::map({{"PATH", 1}}), "ProcessStartRequestMessage"},
      {"channel_subscription_request", "channels", Value::list({"a", 1}), "ChannelSubscriptionRequestMessage"},
      {"process_error", "process_id", Value(42), "ProcessErrorMessage"},
      {"event", "created", Value("1700000000000"), "EventMessage"},
      {"event", "data", Value(), "EventMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "." + c.field);
    Map data = fixtureMap(c.type);
    // For "data" and "rpc_id" an absent value is sent as an explicit nil; for other fields the key
    // is removed. Among the cases above that removes just "cols", and the remaining three test nil
    // itself.
    if (c.value.isNone() && std::string_view(c.field) != "data" && std::string_view(c.field) != "rpc_id")
      data.erase(c.field);
    else
      data.set(c.field, c.value);
    // The closing quote is left out of the expected text on purpose of matching longer paths: a
    // report for 'env' may go on to name the entry inside it.
    EXPECT_THAT(validationError(data), HasSubstr(std::string(c.className) + ": field '" + c.field));
  }
  // A missing required field is refused, whichever form.
  Map missing = fixtureMap("event");
  missing.erase("event");
  EXPECT_THAT(validationError(missing), HasSubstr("EventMessage: field 'event' is required"));
}

TEST(MessageValidation, BadInputGivesAClearError) {
  const std::string good = Message(MessageType::EVENT, head({{"event", "test"}})).to_msgpack();
  std::string deep;
  // Depth 5000 with one byte per level: a tiny input that would use up the stack in a decoder that
  // recurses without a limit.
  for (int i = 0; i < 5000; ++i) deep += '\x91';  // arrays of one element, nested
  deep += '\xc0';
  // Byte c1 is unused in MessagePack. Explicit lengths fix the size of binary literals, and "\xa3"
  // "abc" is split because a, b and c would otherwise be read as further hex digits of the escape.
  // The last entry is a map with key "x" whose value is the deep nesting.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xc1\xc1\xc1", "Invalid MessagePack"},
      {good.substr(0, good.size() - 3), "Truncated"},
      {std::string("\x93\x01\x02\x03", 4), "must be a map, not list"},
      {std::string("\xa3" "abc", 4), "must be a map, not str"},
      {"", "Truncated"},
      {std::string("\x81\xa4type\x81\xa1x\x01", 10), "Message: field 'type' must be str, not dict"},
      {"\x81\xa1x" + deep, "nested too deeply"},
  };
  for (const auto& [data, text] : cases) {
    SCOPED_TRACE(text);
    try {
      Message::from_msgpack(data);
      // Reached only when nothing was thrown. It records a failure without leaving the loop, so
      // the other inputs are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.message(), HasSubstr(text));
    }
  }
}

TEST(MessageDisplay, LongAndShortForms) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"event", "EventMessage"},
      {"terminal_data_read", "TerminalDataReadMessage"},
      {"process_stop_event", "ProcessStopEventMessage"},
      {"file_chunk", "FileChunkMessage"},
  };
  for (const auto& [type, cls] : cases) {
    const Message m = Message::from_dict(fixtureMap(type));
    EXPECT_EQ(m.message_class().name, cls);
    EXPECT_EQ(m.display(), std::string("Message(type=") + type + ", channel=service:config:jsonrpc, sender=host:client1.test)");
    EXPECT_EQ(m.short_display(), std::string("(") + type + ", service:config:jsonrpc, host:client1.test)");
    // The fixture's back_channel is the preferred address for replies.
    EXPECT_EQ(m.response_channel(), "user:admin");
  }
  Map noBack = fixtureMap("event");
  noBack.set("back_channel", "");
  // An empty back_channel counts as not given, and the reply goes to the sender.
  EXPECT_EQ(Message::from_dict(noBack).response_channel(), "host:client1.test");
}

}  // namespace
}  // namespace zuvo::common::messagebus
