/*
 * Defines the schemas of the bus messages and turns maps or MessagePack bytes into checked
 * messages and back. A static registry, built on first use, holds one field list per message type
 * plus a bare class for unknown types. Decoding picks a class by the "type" text, then walks its
 * field list, taking the given value, a default or None for each slot and throwing ValueError on a
 * mismatch. A message keeps a pointer to its class and a value vector parallel to the class's
 * fields, so lookups by name go through the field index. Later writes pass through the same field
 * check as construction.
 */
#include "zuvocommon/messagebus/message.hpp"

#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/msgpack.hpp"

namespace zuvo::common::messagebus {

// Drops the fraction toward zero instead of rounding, so 1699.9 gives 1699. A negative add_seconds
// moves the result into the past.
std::int64_t timestamp(double add_seconds) {
  return static_cast<std::int64_t>(std::trunc(unix_timestamp(true, add_seconds)));
}

// Accepts the 36-character form with hyphens at 8, 13, 18 and 23 and lower-case hex elsewhere;
// upper-case digits are refused. The length test comes first, which keeps the later fixed indexes
// in range.
bool is_uuid4_str(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 holds the version digit and index 19 the variant digit, whose top two bits must be
  // 10, hence 8, 9, a or b.
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

namespace {

// Position is meaning: to_string and message_type_from convert by index, so this order must match
// the enumerators of MessageType. A missing entry would still compile and leave an empty name at
// the end.
constexpr std::array<std::string_view, MESSAGE_TYPE_COUNT> kTypeNames = {
    "general_error",
    "event",
    "channel_subscription_request",
    "channel_subscription_event",
    "trace_request",
    "trace_response",
    "jsonrpc_request",
    "jsonrpc_response",
    "terminal_error",
    "terminal_open_request",
    "terminal_open_event",
    "terminal_resize_request",
    "terminal_resize_event",
    "terminal_data_read",
    "terminal_data_write",
    "terminal_close_request",
    "terminal_close_event",
    "process_error",
    "process_start_request",
    "process_start_event",
    "process_stop_request",
    "process_stop_event",
    "process_data_read",
    "process_data_write",
    "file_transfer_error",
    "file_upload_request",
    "file_upload_response",
    "file_upload_result",
    "file_download_request",
    "file_download_abort_request",
    "file_download_information",
    "file_chunk",
};

// Indexed by the numeric value of ErrorCode, as kOperations below is by
// ChannelSubscriptionOperation; reordering either changes what a code is called on the wire.
constexpr std::array<std::string_view, 3> kErrorCodes = {"file_not_found", "timeout_reached", "permission_error"};
constexpr std::array<std::string_view, 3> kOperations = {"set", "add", "remove"};

// Defaults are functions, not stored values, because ids and times must be produced anew for each
// message. A value computed once in the registry would be shared by every message of the class.
Value newId() { return Value(new_uuid4()); }
Value nowMillis() { return Value(timestamp()); }
// Reads the clock itself and does not look at "created". A message given an old "created" but no
// "expires" is therefore still valid for the full period from now.
Value defaultExpiry() { return Value(timestamp() + DEFAULT_MESSAGE_VALIDITY_PERIOD); }
Value emptyMap() { return Value(Map()); }
Value emptyList() { return Value(List()); }
Value emptyBytes() { return Value(Bytes{}); }
Value zero() { return Value(0); }
Value no() { return Value(false); }
Value operationSet() { return Value("set"); }
Value apiVersionOne() { return Value("1"); }

using K = FieldKind;
using P = FieldPresence;

FieldSpec req(std::string_view name, FieldKind kind) { return {name, kind, P::required}; }
FieldSpec opt(std::string_view name, FieldKind kind) { return {name, kind, P::optional}; }
FieldSpec def(std::string_view name, FieldKind kind, Value (*make)()) { return {name, kind, P::defaulted, make}; }

// The fields common to all classes, placed first. When "type" is not required it is marked
// defaulted but has no factory; Message::fill supplies its text from the class instead.
std::vector<FieldSpec> headFields(bool typeRequired) {
  return {
      {"type", K::text, typeRequired ? P::required : P::defaulted},
      req("sender", K::text),
      req("channel", K::text),
      opt("back_channel", K::text),
      def("id", K::id, newId),
      def("created", K::integer, nowMillis),
      def("expires", K::integer, defaultExpiry),
      opt("ref_id", K::text),
  };
}

// byType points into the classes vector, so the pointers hold only while that vector is neither
// resized nor copied elsewhere. The registry is built once in place and then handed out as const.
struct Registry {
  MessageClass bare;
  std::vector<MessageClass> classes;  // in MessageType order
  std::unordered_map<std::string_view, const MessageClass*> byType;

  Registry() {
    // The bare class has no type of its own to fall back on, so here "type" must come from the
    // data.
    bare = MessageClass{"Message", std::nullopt, "", headFields(true)};
    const FieldSpec terminalId = req("terminal_id", K::nonempty_text);
    const FieldSpec processId = def("process_id", K::id, newId);
    const FieldSpec fileId = def("file_id", K::id, newId);
    // Builds one class as head fields, then the id field of its group, then its own fields. This
    // order is also the key order that to_dict writes.
    auto add = [&](MessageType type, std::string_view name, std::string_view group, std::vector<FieldSpec> own) {
      std::vector<FieldSpec> fields = headFields(false);
      if (group == "TerminalMessage") fields.push_back(terminalId);
      if (group == "ProcessMessage") fields.push_back(processId);
      if (group == "FileTransferMessage") fields.push_back(fileId);
      fields.insert(fields.end(), own.begin(), own.end());
      classes.push_back(MessageClass{name, type, group, std::move(fields)});
    };
    using T = MessageType;
    // The calls from here on must follow the enum order, since message_class uses the type's
    // number as an index into classes. A swapped pair would give both types the wrong field list.
    add(T::GENERAL_ERROR, "GeneralErrorMessage", "", {req("error", K::error)});
    add(T::EVENT, "EventMessage", "", {req("event", K::text), def("data", K::map_any, emptyMap)});
    add(T::CHANNEL_SUBSCRIPTION_REQUEST, "ChannelSubscriptionRequestMessage", "",
        {req("channels", K::list_text), def("operation", K::text, operationSet)});
    add(T::CHANNEL_SUBSCRIPTION_EVENT, "ChannelSubscriptionEventMessage", "",
        {opt("error", K::error), def("subscribed_channels", K::list_text, emptyList)});
    add(T::TRACE_REQUEST, "TraceRequestMessage", "", {def("trace", K::map_any, emptyMap), opt("payload", K::bytes)});
    add(T::TRACE_RESPONSE, "TraceResponseMessage", "",
        {req("req_trace", K::map_any), req("trace", K::map_any), opt("payload", K::bytes)});
    add(T::JSONRPC_REQUEST, "JSONRPCRequestMessage", "",
        {def("api_version", K::text, apiVersionOne), def("rpc_id", K::text_or_integer, newId),
         req("method", K::text), def("params", K::list_any, emptyList)});
    add(T::JSONRPC_RESPONSE, "JSONRPCResponseMessage", "",
        {req("rpc_id", K::text_or_integer), opt("error", K::any), opt("result", K::any)});
    add(T::TERMINAL_ERROR, "TerminalErrorMessage", "TerminalMessage", {req("error", K::error)});
    add(T::TERMINAL_OPEN_REQUEST, "TerminalOpenRequestMessage", "TerminalMessage",
        {opt("rows", K::integer), opt("cols", K::integer), opt("shell", K::text), def("env", K::map_text, emptyMap)});
    // The order of this list counts too, as it fills three consecutive slots of classes. Unlike in
    // the open request, rows and cols are required here.
    for (auto [type, name] : {std::pair{T::TERMINAL_OPEN_EVENT, "TerminalOpenEventMessage"},
                              std::pair{T::TERMINAL_RESIZE_REQUEST, "TerminalResizeRequestMessage"},
                              std::pair{T::TERMINAL_RESIZE_EVENT, "TerminalResizeEventMessage"}})
      add(type, name, "TerminalMessage", {req("rows", K::integer), req("cols", K::integer)});
    add(T::TERMINAL_DATA_READ, "TerminalDataReadMessage", "TerminalMessage", {req("data", K::bytes)});
    add(T::TERMINAL_DATA_WRITE, "TerminalDataWriteMessage", "TerminalMessage", {req("data", K::bytes)});
    add(T::TERMINAL_CLOSE_REQUEST, "TerminalCloseRequestMessage", "TerminalMessage", {});
    add(T::TERMINAL_CLOSE_EVENT, "TerminalCloseEventMessage", "TerminalMessage", {});
    add(T::PROCESS_ERROR, "ProcessErrorMessage", "ProcessMessage", {req("error", K::error)});
    add(T::PROCESS_START_REQUEST, "ProcessStartRequestMessage", "ProcessMessage",
        {def("command", K::list_text, emptyList), def("timeout", K::integer, zero), def("shell", K::boolean, no),
         def("env", K::map_text, emptyMap)});
    // The last argument is a read alias: input may carry "local_process_id" instead, but output
    // uses "os_process_id".
    add(T::PROCESS_START_EVENT, "ProcessStartEventMessage", "ProcessMessage",
        {FieldSpec{"os_process_id", K::integer, P::required, nullptr, "local_process_id"},
         opt("locale_encoding", K::text)});
    add(T::PROCESS_STOP_REQUEST, "ProcessStopRequestMessage", "ProcessMessage", {});
    add(T::PROCESS_STOP_EVENT, "ProcessStopEventMessage", "ProcessMessage", {req("exit_code", K::integer)});
    add(T::PROCESS_DATA_READ, "ProcessDataReadMessage", "ProcessMessage",
        {def("stdout", K::bytes, emptyBytes), def("stderr", K::bytes, emptyBytes)});
    add(T::PROCESS_DATA_WRITE, "ProcessDataWriteMessage", "ProcessMessage", {def("stdin", K::bytes, emptyBytes)});
    add(T::FILE_TRANSFER_ERROR, "FileTransferErrorMessage", "FileTransferMessage", {req("error", K::error)});
    add(T::FILE_UPLOAD_REQUEST, "FileUploadRequestMessage", "FileTransferMessage",
        {req("content_type", K::text), opt("name", K::text), opt("size", K::integer), opt("destination_dir", K::text),
         def("overwrite", K::boolean, no), opt("terminal_id", K::text)});
    add(T::FILE_UPLOAD_RESPONSE, "FileUploadResponseMessage", "FileTransferMessage", {opt("path", K::text)});
    add(T::FILE_UPLOAD_RESULT, "FileUploadResultMessage", "FileTransferMessage", {opt("path", K::text)});
    add(T::FILE_DOWNLOAD_REQUEST, "FileDownloadRequestMessage", "FileTransferMessage",
        {opt("path", K::text), opt("terminal_id", K::text), opt("chunk_size", K::integer),
         def("follow", K::boolean, no)});
    add(T::FILE_DOWNLOAD_ABORT_REQUEST, "FileDownloadAbortRequestMessage", "FileTransferMessage", {});
    add(T::FILE_DOWNLOAD_INFORMATION, "FileDownloadInformationMessage", "FileTransferMessage",
        {opt("size", K::integer)});
    add(T::FILE_CHUNK, "FileChunkMessage", "FileTransferMessage",
        {req("number", K::integer), def("last", K::boolean, no), req("data", K::bytes)});
    // Runs after the last add, because growing the vector earlier would have left the stored
    // pointers dangling.
    for (const auto& cls : classes) byType.emplace(kTypeNames[static_cast<std::size_t>(*cls.type)], &cls);
    // A second accepted spelling for reading. The message keeps the text it was given, so one read
    // as "file_error" is also written back as "file_error".
    byType.emplace("file_error", &classes[static_cast<std::size_t>(MessageType::FILE_TRANSFER_ERROR)]);
  }
};

// The function-local static is initialised once, even with several threads arriving together. Its
// classes stay at fixed addresses for the life of the program, which the class pointer in each
// message relies on.
const Registry& registry() {
  static const Registry r;
  return r;
}

// Being noreturn, it lets the checks below go on without a return or else after a failed test.
[[noreturn]] void invalid(const MessageClass& cls, std::string_view field, std::string_view problem) {
  throw ValueError(fmt::format("Invalid {}: field '{}' {}", cls.name, field, problem));
}

std::string wrongKind(std::string_view wanted, const Value& v) {
  return fmt::format("must be {}, not {}", wanted, v.kindName());
}

// The error record as its nested map, validated.
Value checkError(const MessageClass& cls, std::string_view field, const Value& v) {
  // Rebuilds the record instead of passing it through, so keys other than message, code and
  // details are dropped. For example, {"message": "x", "code": 7, "extra": 1} becomes message "x"
  // with code and details None.
  if (!v.isMap()) invalid(cls, field, wrongKind("an error map", v));
  const Map& m = v.asMap();
  const Value* message = m.find("message");
  if (!message) invalid(cls, field, "has no 'message'");
  if (!message->isText()) invalid(cls, fmt::format("{}.message", field), wrongKind("str", *message));
  Value code;
  if (const Value* c = m.find("code")) {
    if (c->isText()) {
      if (!error_code_from(c->asText()))
        invalid(cls, fmt::format("{}.code", field), fmt::format("is no error code: {}", quoteText(c->asText())));
      code = *c;
    } else if (!c->isNone() && !c->isInt()) {
      // An integer code stands for a code this side does not know: absent.
      invalid(cls, fmt::format("{}.code", field), wrongKind("an error code", *c));
    }
  }
  // All three keys are written even when None, in the order Error::to_dict uses. Message::to_dict
  // skips None only at the top level, so these nested ones survive encoding.
  Map out;
  out.append("message", *message);
  out.append("code", std::move(code));
  out.append("details", m.get("details", Value()));
  return Value(std::move(out));
}

bool allText(const List& l) {
  for (const auto& e : l)
    if (!e.isText()) return false;
  return true;
}

// The value as the field stores it; throws naming the class and the field.
Value checkField(const MessageClass& cls, const FieldSpec& fieldSpec, const Value& v) {
  // None is settled before the kind is looked at, so the cases below can assume a real value. An
  // explicit None for a defaulted field is an error; the default applies only when the key is
  // absent.
  if (v.isNone()) {
    if (fieldSpec.presence == P::optional) return v;
    invalid(cls, fieldSpec.name, "must not be None");
  }
  switch (fieldSpec.kind) {
    case K::text:
      if (!v.isText()) invalid(cls, fieldSpec.name, wrongKind("str", v));
      return v;
    case K::nonempty_text:
      if (!v.isText()) invalid(cls, fieldSpec.name, wrongKind("str", v));
      if (v.asText().empty()) invalid(cls, fieldSpec.name, "must hold at least 1 character");
      return v;
    case K::bytes:
      if (!v.isBytes()) invalid(cls, fieldSpec.name, wrongKind("bytes", v));
      return v;
    case K::integer:
      if (!v.isInt()) invalid(cls, fieldSpec.name, wrongKind("int", v));
      return v;
    case K::boolean:
      if (!v.isBool()) invalid(cls, fieldSpec.name, wrongKind("bool", v));
      return v;
    // Applies to fields declared as ids, such as "id" and "process_id". "ref_id" is plain text and
    // may hold any string.
    case K::id:
      if (!v.isText()) invalid(cls, fieldSpec.name, wrongKind("str", v));
      if (!is_uuid4_str(v.asText()))
        invalid(cls, fieldSpec.name, fmt::format("is no lower-case version-4 UUID: {}", quoteText(v.asText())));
      return v;
    case K::text_or_integer:
      if (!v.isText() && !v.isInt()) invalid(cls, fieldSpec.name, wrongKind("str or int", v));
      return v;
    case K::any:
      return v;
    case K::map_any:
      if (!v.isMap()) invalid(cls, fieldSpec.name, wrongKind("dict", v));
      return v;
    // The failing key is added to the field name, so a number under PATH in "env" is reported as
    // field 'env.PATH'.
    case K::map_text:
      if (!v.isMap()) invalid(cls, fieldSpec.name, wrongKind("dict", v));
      for (const auto& [key, e] : v.asMap())
        if (!e.isText()) invalid(cls, fmt::format("{}.{}", fieldSpec.name, key), wrongKind("str", e));
      return v;
    case K::list_text:
      if (!v.isList()) invalid(cls, fieldSpec.name, wrongKind("list", v));
      if (!allText(v.asList())) invalid(cls, fieldSpec.name, "must hold only str");
      // Other list kinds are stored as a plain list, so equal content is held in one form. The
      // input is const, hence the copy, made only when the kind differs. list_any fields keep the
      // kind they came with.
      if (v.asList().kind != ListKind::list) {
        Value copy = v;
        copy.asList().kind = ListKind::list;
        return copy;
      }
      return v;
    case K::list_any:
      if (!v.isList()) invalid(cls, fieldSpec.name, wrongKind("list", v));
      return v;
    case K::error:
      return checkError(cls, fieldSpec.name, v);
  }
  // Reached only if kind holds a number outside the enum; each listed kind returns or throws
  // above.
  return v;
}

}  // namespace

const std::array<MessageType, MESSAGE_TYPE_COUNT>& all_message_types() {
  // Casts 0 up to the count minus one, which requires the enumerators to be contiguous and start
  // at 0.
  static const auto all = [] {
    std::array<MessageType, MESSAGE_TYPE_COUNT> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<MessageType>(i);
    return a;
  }();
  return all;
}

// A number outside the table, possible through a cast, throws std::out_of_range instead of reading
// past the end.
std::string_view to_string(MessageType type) { return kTypeNames.at(static_cast<std::size_t>(type)); }

// Exact, case-sensitive match on the canonical names. The alias "file_error" gives nullopt here,
// although MESSAGE_TYPE_TO_CLASS resolves it.
std::optional<MessageType> message_type_from(std::string_view text) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == text) return static_cast<MessageType>(i);
  return std::nullopt;
}

MessageType to_message_type(std::string_view text) {
  if (auto t = message_type_from(text)) return *t;
  throw ValueError(fmt::format("{} is not a valid MessageType", quoteText(text)));
}

std::string_view to_string(ErrorCode code) { return kErrorCodes.at(static_cast<std::size_t>(code)); }

std::optional<ErrorCode> error_code_from(std::string_view text) {
  for (std::size_t i = 0; i < kErrorCodes.size(); ++i)
    if (kErrorCodes[i] == text) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

std::string_view to_string(ChannelSubscriptionOperation operation) {
  return kOperations.at(static_cast<std::size_t>(operation));
}

// An unset code becomes an explicit None, so the map has the same three keys in each case and
// passes checkError unchanged.
Value Error::to_dict() const {
  Map m;
  m.append("message", Value(message));
  m.append("code", code ? Value(std::string(to_string(*code))) : Value());
  m.append("details", details);
  return Value(std::move(m));
}

// The index serves for both the class's fields and the message's values; -1 means the class has no
// such field, and callers must test for it before indexing.
int MessageClass::field_index(std::string_view field) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == field) return static_cast<int>(i);
  return -1;
}

const MessageClass& message_class(MessageType type) {
  return registry().classes.at(static_cast<std::size_t>(type));
}

const MessageClass& bare_message_class() { return registry().bare; }

// Returns nullptr for an unknown type, which from_dict takes as the sign to use the bare class.
// The pointer belongs to the registry.
const MessageClass* MESSAGE_TYPE_TO_CLASS(std::string_view type) {
  const auto& byType = registry().byType;
  auto it = byType.find(type);
  return it == byType.end() ? nullptr : it->second;
}

Message::Message(const MessageClass& cls, const Map& fields) { fill(cls, fields); }

// Pushes exactly one value per field, in field order, since get, set and to_dict pair the two by
// index. Keys of the input that the class does not declare are ignored and will not reappear in
// to_dict.
void Message::fill(const MessageClass& cls, const Map& fields) {
  cls_ = &cls;
  values_.clear();
  values_.reserve(cls.fields.size());
  for (const auto& fieldSpec : cls.fields) {
    // The field's own name wins; the alias is consulted only when that name is absent, even if the
    // name's value then fails the check.
    const Value* given = fields.find(fieldSpec.name);
    if (!given && !fieldSpec.read_alias.empty()) given = fields.find(fieldSpec.read_alias);
    if (given) {
      values_.push_back(checkField(cls, fieldSpec, *given));
    } else if (fieldSpec.presence == P::required) {
      // For the bare class this also catches a missing "type".
      invalid(cls, fieldSpec.name, "is required");
    } else if (fieldSpec.name == "type" && cls.type) {
      // Only an absent type is filled in. A given text is kept as it is and is not compared with
      // the class.
      values_.emplace_back(std::string(to_string(*cls.type)));
    } else if (fieldSpec.make_default) {
      values_.push_back(fieldSpec.make_default());
    } else {
      // An absent optional field still takes a slot, as None, to keep the indexes aligned.
      values_.emplace_back();
    }
  }
}

// An unknown type text yields a bare message holding just the head fields. A missing or non-text
// type also selects the bare class, whose required text field then throws ValueError.
Message Message::from_dict(const Map& data) {
  const MessageClass* cls = nullptr;
  if (const Value* type = data.find("type"); type && type->isText()) cls = MESSAGE_TYPE_TO_CLASS(type->asText());
  return Message(cls ? *cls : bare_message_class(), data);
}

Message Message::from_dict(const Map& data, const MessageClass& cls) { return Message(cls, data); }

namespace {
// MessagePack can carry a scalar or list at the top level, so the shape is checked before the map
// is moved out of the local value.
Map decodeMap(std::string_view data) {
  Value v = msgpack_decode(data);
  if (!v.isMap()) throw ValueError(fmt::format("Message data must be a map, not {}", v.kindName()));
  return std::move(v.asMap());
}
}  // namespace

Message Message::from_msgpack(std::string_view data) { return from_dict(decodeMap(data)); }

Message Message::from_msgpack(std::string_view data, const MessageClass& cls) {
  return from_dict(decodeMap(data), cls);
}

// With none_values false, unset fields are left out, and reading the result back restores them as
// None. Fields appear in class order, whatever order the input had.
Map Message::to_dict(bool none_values) const {
  Map out;
  out.reserve(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (values_[i].isNone() && !none_values) continue;
    out.append(std::string(cls_->fields[i].name), values_[i]);
  }
  return out;
}

std::string Message::to_msgpack(bool none_values) const { return msgpack_encode(Value(to_dict(none_values))); }

// The reference points into the message and is good until that field is set again or the message
// goes away. An unset optional field returns None, while an undeclared name throws KeyError.
const Value& Message::get(std::string_view field) const {
  const int i = cls_->field_index(field);
  if (i < 0) throw KeyError(fmt::format("{} has no field {}", cls_->name, quoteText(field)));
  return values_[static_cast<std::size_t>(i)];
}

// The check runs before the assignment, so a rejected value leaves the old one in place. Setting
// "type" changes the text only; the message keeps its class and field list.
void Message::set(std::string_view field, Value value) {
  const int i = cls_->field_index(field);
  if (i < 0) throw KeyError(fmt::format("{} has no field {}", cls_->name, quoteText(field)));
  const auto& fieldSpec = cls_->fields[static_cast<std::size_t>(i)];
  if (value.isNone() && fieldSpec.presence == P::required) invalid(*cls_, fieldSpec.name, "is required");
  values_[static_cast<std::size_t>(i)] = checkField(*cls_, fieldSpec, value);
}

std::optional<std::string> Message::back_channel() const {
  const Value& v = get("back_channel");
  return v.isNone() ? std::nullopt : std::optional<std::string>(v.asText());
}

std::optional<std::string> Message::ref_id() const {
  const Value& v = get("ref_id");
  return v.isNone() ? std::nullopt : std::optional<std::string>(v.asText());
}

// An empty back channel counts as none: with sender "a" and back_channel "" the reply goes to "a".
std::string Message::response_channel() const {
  auto back = back_channel();
  return back && !back->empty() ? *back : sender();
}

std::string Message::display() const {
  return fmt::format("Message(type={}, channel={}, sender={})", type(), channel(), sender());
}

std::string Message::short_display() const { return fmt::format("({}, {}, {})", type(), channel(), sender()); }

// Leaves id and rpc_id to their defaults, which are two separate UUIDs; a response has to repeat
// rpc_id, not id, in its own rpc_id field.
Message make_jsonrpc_request(std::string sender, std::string channel, std::string method, List params) {
  Map fields;
  fields.append("sender", Value(std::move(sender)));
  fields.append("channel", Value(std::move(channel)));
  fields.append("method", Value(std::move(method)));
  fields.append("params", Value(std::move(params)));
  return Message(MessageType::JSONRPC_REQUEST, fields);
}

// Takes the names by value and moves each into the list, so a caller that passes a temporary pays
// for no copies.
Message make_channel_subscription_request(std::string sender, std::string channel, std::vector<std::string> channels,
                                          ChannelSubscriptionOperation operation) {
  List list;
  for (auto& c : channels) list.emplace_back(std::move(c));
  Map fields;
  fields.append("sender", Value(std::move(sender)));
  fields.append("channel", Value(std::move(channel)));
  fields.append("channels", Value(std::move(list)));
  fields.append("operation", Value(std::string(to_string(operation))));
  return Message(MessageType::CHANNEL_SUBSCRIPTION_REQUEST, fields);
}

// Needs a class that declares the field, otherwise get throws KeyError. The field check has
// already ensured a list of text, so asText fits each element.
std::vector<std::string> subscribed_channels(const Message& message) {
  std::vector<std::string> out;
  for (const auto& c : message.get("subscribed_channels").asList()) out.push_back(c.asText());
  return out;
}

std::string event_name(const Message& message) { return message.get("event").asText(); }

// Returns a reference into the message, so the message must outlive its use; event_name above
// returns a copy instead.
const Map& event_data(const Message& message) { return message.get("data").asMap(); }

}  // namespace zuvo::common::messagebus
