// The messages of the message bus: the vocabulary of the bus, bus time,
// message ids, the error record, and the 32 message types with their map and
// MessagePack forms.
//
// The message family is one descriptor table, not a class per type: each
// `MessageClass` lists the class name, its group head and every field in
// field order (head fields, the group field, the class's own fields), each
// with its kind, whether it is required, defaulted or may be absent, and the
// keys it is also read from. A `Message` holds its class and one value per
// field, validated on construction: kinds are exact (text, bytes, integer and
// boolean never stand in for each other) and a failure is a ValueError that
// names the class and the field.
//
// Wire form: a MessagePack map in field order; bytes as bin, text as str; an
// error record as the nested map "message", "code", "details".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common::messagebus {

/// The channel of the connection's user.
inline constexpr std::string_view CONNECTION_USER_CHANNEL = "@";
/// The channel of the connection's session.
inline constexpr std::string_view CONNECTION_SESSION_CHANNEL = "$";
/// Milliseconds a new message stays valid.
inline constexpr std::int64_t DEFAULT_MESSAGE_VALIDITY_PERIOD = 60000;
/// The event names, in their published order.
inline constexpr std::array<std::string_view, 19> EVENT_TYPES = {
    "app_state_changed",       "config_created",          "config_deleted",      "config_updated",
    "configState_created",     "configState_deleted",     "configState_updated", "host_connected",
    "host_created",            "host_deleted",            "host_disconnected",   "host_updated",
    "log_updated",             "productOnClient_created", "productOnClient_deleted",
    "productOnClient_updated", "test",                    "user_connected",      "user_disconnected"};

/// Bus time: milliseconds since the Unix epoch (UTC) of now plus
/// `add_seconds`, the fraction of a millisecond cut toward zero. Reads the
/// clock seam.
std::int64_t timestamp(double add_seconds = 0.0);

/// Whether the text is a message id (`UUID4Str`): the canonical lower-case
/// form of a version-4 UUID.
bool is_uuid4_str(std::string_view text);

/// The 32 message types, in their published order.
enum class MessageType : std::uint8_t {
  GENERAL_ERROR,
  EVENT,
  CHANNEL_SUBSCRIPTION_REQUEST,
  CHANNEL_SUBSCRIPTION_EVENT,
  TRACE_REQUEST,
  TRACE_RESPONSE,
  JSONRPC_REQUEST,
  JSONRPC_RESPONSE,
  TERMINAL_ERROR,
  TERMINAL_OPEN_REQUEST,
  TERMINAL_OPEN_EVENT,
  TERMINAL_RESIZE_REQUEST,
  TERMINAL_RESIZE_EVENT,
  TERMINAL_DATA_READ,
  TERMINAL_DATA_WRITE,
  TERMINAL_CLOSE_REQUEST,
  TERMINAL_CLOSE_EVENT,
  PROCESS_ERROR,
  PROCESS_START_REQUEST,
  PROCESS_START_EVENT,
  PROCESS_STOP_REQUEST,
  PROCESS_STOP_EVENT,
  PROCESS_DATA_READ,
  PROCESS_DATA_WRITE,
  FILE_TRANSFER_ERROR,
  FILE_UPLOAD_REQUEST,
  FILE_UPLOAD_RESPONSE,
  FILE_UPLOAD_RESULT,
  FILE_DOWNLOAD_REQUEST,
  FILE_DOWNLOAD_ABORT_REQUEST,
  FILE_DOWNLOAD_INFORMATION,
  FILE_CHUNK,
};
inline constexpr std::size_t MESSAGE_TYPE_COUNT = 32;

/// All message types in enumeration order.
const std::array<MessageType, MESSAGE_TYPE_COUNT>& all_message_types();
/// The type's value text ("general_error", ...).
std::string_view to_string(MessageType type);
/// The member whose value is exactly `text`; nullopt for any other text
/// ("file_error" is no member).
std::optional<MessageType> message_type_from(std::string_view text);
/// As message_type_from, but throws ValueError "'<text>' is not a valid MessageType".
MessageType to_message_type(std::string_view text);

/// Codes of an error record.
enum class ErrorCode : std::uint8_t { FILE_NOT_FOUND, TIMEOUT_REACHED, PERMISSION_ERROR };
using MessageErrorEnum = ErrorCode;
std::string_view to_string(ErrorCode code);
std::optional<ErrorCode> error_code_from(std::string_view text);

/// Operations of a subscription request (the field itself is plain text).
enum class ChannelSubscriptionOperation : std::uint8_t { SET, ADD, REMOVE };
std::string_view to_string(ChannelSubscriptionOperation operation);

/// The error record carried by the error messages.
struct Error {
  std::string message;
  std::optional<ErrorCode> code;
  Value details;  // any value; absent when none

  /// The nested map "message", "code", "details" (absent ones as nil).
  Value to_dict() const;
};

/// Kinds of message fields.
enum class FieldKind : std::uint8_t {
  text,           // str
  nonempty_text,  // str of at least one character
  bytes,          // bin
  integer,        // int (never a boolean)
  boolean,        // bool
  id,             // UUID4Str
  text_or_integer,
  any,
  map_any,        // map of text to any value
  map_text,       // map of text to text
  list_text,      // list of text
  list_any,       // list of any values
  error,          // the error record
};

/// Whether a field must be given, takes a default, or may be absent.
enum class FieldPresence : std::uint8_t { required, defaulted, optional };

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  FieldPresence presence;
  /// Makes the default of a defaulted field (null for the others).
  Value (*make_default)() = nullptr;
  /// Key the field is read from when its own key is missing ("" for none).
  std::string_view read_alias = {};
};

/// One message class: the bare head "Message" or one of the 32 concrete
/// classes.
struct MessageClass {
  std::string_view name;                 // "EventMessage"
  std::optional<MessageType> type;       // absent for the bare head
  std::string_view group;                // "TerminalMessage", ... or "" (head only)
  std::vector<FieldSpec> fields;         // all fields in field order

  /// Index of the field, or -1.
  int field_index(std::string_view field) const;
};

/// The class of a message type.
const MessageClass& message_class(MessageType type);
/// The abstract head "Message" (its fields only; "type" required).
const MessageClass& bare_message_class();
/// MESSAGE_TYPE_TO_CLASS: the class of each of the 32 type values, and of
/// "file_error" (FileTransferErrorMessage); null for any other text.
const MessageClass* MESSAGE_TYPE_TO_CLASS(std::string_view type);

/// One validated message: its class and one value per field (absent values
/// as none).
class Message {
 public:
  /// Builds a message of the class from named field values; fields not
  /// given take their defaults (each default reads the clock or the random
  /// source when the message is built). Keys that are no field are ignored.
  /// Throws ValueError naming the class and the field on a missing required
  /// field or a value of the wrong kind.
  Message(const MessageClass& cls, const Map& fields);
  /// The concrete class of the type.
  Message(MessageType type, const Map& fields) : Message(messagebus::message_class(type), fields) {}

  /// from_dict of the abstract head: the class by the map's "type" through
  /// MESSAGE_TYPE_TO_CLASS; an unknown or empty type gives a bare head, a
  /// missing one a bare head that fails validation.
  static Message from_dict(const Map& data);
  /// from_dict of a concrete class: that class whatever "type" says; a
  /// given type value is kept.
  static Message from_dict(const Map& data, const MessageClass& cls);
  /// Decodes MessagePack and calls from_dict. Throws ValueError for
  /// undecodable data or a top level that is no map.
  static Message from_msgpack(std::string_view data);
  static Message from_msgpack(std::string_view data, const MessageClass& cls);

  /// All fields in field order; top-level absent values left out unless
  /// none_values.
  Map to_dict(bool none_values = false) const;
  /// MessagePack of to_dict(none_values).
  std::string to_msgpack(bool none_values = false) const;

  const MessageClass& message_class() const { return *cls_; }
  /// The class's type member; nullopt for a bare head.
  std::optional<MessageType> message_type() const { return cls_->type; }

  /// The value of a field (none when absent). Throws KeyError for a name
  /// that is no field of the class.
  const Value& get(std::string_view field) const;
  /// Whether the class has the field.
  bool has(std::string_view field) const { return cls_->field_index(field) >= 0; }
  /// Sets a field after validating the value. Throws as the constructor.
  void set(std::string_view field, Value value);

  // The head.
  std::string type() const { return get("type").asText(); }
  std::string sender() const { return get("sender").asText(); }
  std::string channel() const { return get("channel").asText(); }
  std::optional<std::string> back_channel() const;
  std::string id() const { return get("id").asText(); }
  std::int64_t created() const { return get("created").asInt(); }
  std::int64_t expires() const { return get("expires").asInt(); }
  std::optional<std::string> ref_id() const;
  /// back_channel when non-empty, else sender.
  std::string response_channel() const;

  /// "Message(type=<type>, channel=<channel>, sender=<sender>)".
  std::string display() const;
  /// "(<type>, <channel>, <sender>)".
  std::string short_display() const;

 private:
  Message() = default;
  void fill(const MessageClass& cls, const Map& fields);

  const MessageClass* cls_ = nullptr;
  std::vector<Value> values_;
};

// Typed access for the messages the system's own code builds or reads.

/// A JSONRPCRequestMessage to the channel; rpc_id a new message id.
Message make_jsonrpc_request(std::string sender, std::string channel, std::string method, List params);
/// A ChannelSubscriptionRequestMessage.
Message make_channel_subscription_request(std::string sender, std::string channel, std::vector<std::string> channels,
                                          ChannelSubscriptionOperation operation);
/// The `subscribed_channels` of a ChannelSubscriptionEventMessage.
std::vector<std::string> subscribed_channels(const Message& message);
/// The `event` and `data` of an EventMessage.
std::string event_name(const Message& message);
const Map& event_data(const Message& message);

}  // namespace zuvo::common::messagebus
