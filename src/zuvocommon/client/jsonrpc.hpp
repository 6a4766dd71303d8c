// Types of the service client's JSON-RPC calls (the calls themselves are
// members of ServiceClient, implemented in jsonrpc.cpp).
//
// Wire encodings by server version ("0" before the first connect):
//   >= MIN_VERSION_MSGPACK "4.2.0.171": MessagePack in an LZ4 frame (level 0,
//                                       linked blocks), "application/msgpack", "lz4"
//   >= MIN_VERSION_GZIP "4.2.0.0":      JSON, gzip level 9, "application/json", "gzip"
//   below:                              plain JSON; Accept-Encoding "deflate, gzip, lz4"
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zuvocommon/rpc/binder.hpp"
#include "zuvocommon/rpc/method_table.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::client {

inline constexpr const char* MIN_VERSION_MSGPACK = "4.2.0.171";
inline constexpr const char* MIN_VERSION_LZ4 = "4.2.0.171";
inline constexpr const char* MIN_VERSION_GZIP = "4.2.0.0";
inline constexpr double RPC_TIMEOUTS_DEFAULT = 300;
/// The largest answer decoded (after gzip, deflate or LZ4): 2 GiB, about 20
/// times the largest answer of the benchmarks (106 MB of JSON). A larger
/// one, such as a small compressed bomb, fails with a clear error.
inline constexpr std::size_t JSONRPC_MAX_ANSWER_SIZE = std::size_t{1} << 31;

/// Keyword arguments of `jsonrpc`.
struct JsonRpcOptions {
  std::optional<double> connect_timeout;
  /// Absent or 0: the method's time-out from get_rpc_timeout.
  std::optional<double> read_timeout;
  /// False: the whole decoded answer, whatever its status or error.
  bool return_result_only = true;
  /// Absent: objects when the client creates objects and the method name
  /// does not end in "_hash", "_listOfHashes" or "_getHashes".
  std::optional<bool> create_objects;
  bool assert_connected = true;
};

/// The read time-out of a method in seconds (remembered per name).
double get_rpc_timeout(std::string_view method);

/// A generated method: runs with arguments bound to its signature.
using JsonRpcMethodHandler = std::function<Value(rpc::BoundArguments&)>;
using JsonRpcMethodTable = rpc::MethodTable<JsonRpcMethodHandler>;
/// What an instance that receives generated methods holds (the client
/// itself, a JSON-RPC backend).
using JsonRpcMethodSlot = rpc::MethodTableSlot<JsonRpcMethodHandler>;

/// Calls a generated method of the table by name: binds the arguments to its
/// signature and runs it. ValueError "Method '<name>' does not exist" for
/// an unknown name; binding failures throw TypeError before anything is sent.
Value call_jsonrpc_method(const JsonRpcMethodSlot& instance, std::string_view method, List args = {}, Map kwargs = {});

/// A request map encoded for a server version.
struct EncodedRequest {
  std::string body;
  std::string content_type;
  /// Empty for plain JSON.
  std::string content_encoding;
};
EncodedRequest jsonrpc_encode_request(const Value& request, std::string_view server_version);

/// Decodes an answer body by its headers: a Content-Encoding containing
/// "lz4" is undone as an LZ4 frame (gzip and deflate are undone by the HTTP
/// layer while reading); a Content-Type of exactly "application/msgpack" is
/// MessagePack, anything else JSON. Throws the codec's ValueError or the
/// decompressor's RuntimeError.
Value jsonrpc_decode_answer(std::string body, std::string_view content_type, std::string_view content_encoding);

}  // namespace zuvo::common::client
