// JSON-RPC calls of ServiceClient: request encoding by server version,
// answer decoding by its headers, errors, objects, and the methods generated
// from the service's interface description at each connect.

#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/redaction.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/utils/compression.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/msgpack.hpp"

namespace zuvo::common::client {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (auto suffix : suffixes)
    if (s.ends_with(suffix)) return true;
  return false;
}

// The positional list of named parameters, from the method's parameter map.
List namedParams(const Map& parameters, const std::string& method, const Map& named) {
  // Unnamed parameters before the last named one keep their defaults, and those after it are left
  // out of the request. With a map of a: None, b: 5, c: None and the call {b: 7}, `out` starts as
  // [None, 5, None], b sits at position 1, `highest` becomes 2 and the result is [None, 7].
  const Value* pmap = parameters.find(method);
  if (!pmap) throw ValueError(fmt::format("Method {} not found in interface description", quoteText(method)));
  const Map& defaults = pmap->asMap();
  List out;
  out.reserve(defaults.size());
  for (const auto& [name, value] : defaults) out.push_back(value);
  std::size_t highest = 0;
  for (const auto& [name, value] : named) {
    std::size_t pos = 0;
    for (; pos < defaults.size(); ++pos)
      if (defaults.entries()[pos].first == name) break;
    if (pos == defaults.size())
      throw ValueError(fmt::format("Invalid param {} for method {}", quoteText(name), quoteText(method)));
    // Writing by position makes the order of the caller's map irrelevant; the order comes from the
    // description alone.
    out[pos] = value;
    highest = std::max(highest, pos + 1);
  }
  out.resize(highest);
  return out;
}

// The parameter map of one description entry: name (stars removed) ->
// default or None. The n-th starred text takes the n-th default.
Map parameterMap(const Map& entry) {
  Map out;
  const Value& params = entry.at("params");
  const Value* defaults = entry.find("defaults");
  // Stays null for an absent, non-list or empty "defaults", so starred parameters then get None
  // like the others.
  const List* defaultList = defaults && defaults->isList() && !defaults->asList().empty() ? &defaults->asList() : nullptr;
  std::size_t starred = 0;
  for (const auto& p : params.asList()) {
    std::string name = p.asText();
    Value value;
    if (name.starts_with('*')) {
      // Strips the whole run of leading stars, since callers name parameters without them; a text
      // made of nothing but stars becomes an empty name.
      auto first = name.find_first_not_of('*');
      name.erase(0, first == std::string::npos ? name.size() : first);
      // Counts starred texts and not positions: for ["a", "*b", "*c"] with defaults [1], b takes 1
      // and c, for which no default is left, stays None.
      if (defaultList && starred < defaultList->size()) value = (*defaultList)[starred];
      ++starred;
    }
    out.set(name, std::move(value));
  }
  return out;
}

std::string orEmpty(const std::optional<std::string>& s) { return s.value_or(""); }

}  // namespace

double get_rpc_timeout(std::string_view method) {
  static std::mutex mutex;
  static std::map<std::string, double, std::less<>> memo;
  // Held for the whole lookup, because concurrent calls share the memo and may insert into it.
  std::lock_guard lock(mutex);
  if (auto it = memo.find(method); it != memo.end()) return it->second;
  static const std::map<std::string_view, double> table = {
      {"depot_installPackage", 14400}, {"depot_librsyncPatchFile", 86400}, {"depot_getMD5Sum", 3600},
      {"depot_createMd5SumFile", 3600}, {"depot_createZsyncFile", 3600},
  };
  // An exact name in the table wins over the prefix rule. "depot_getMD5Sum" gives 3600, a name
  // starting with "hostControl" gives 60, and other names keep the default of 300.
  double timeout = RPC_TIMEOUTS_DEFAULT;
  if (auto it = table.find(method); it != table.end())
    timeout = it->second;
  else if (method.starts_with("hostControl"))
    timeout = 60;
  memo.emplace(std::string(method), timeout);
  return timeout;
}

namespace {
// The request for a log line: positional parameters whose names (from the
// interface) say they hold secrets, and secret members at any depth, are
// redacted.
Value redactedRequest(const Value& request, const Value* parameterNames) {
  Value out = redactSecrets(request, &isSecretName);
  if (!parameterNames || !parameterNames->isMap()) return out;
  // Refers into the copy `out`, so the request that is really sent keeps its values.
  List& params = out["params"].asList();
  std::size_t i = 0;
  for (const auto& [name, unused] : parameterNames->asMap()) {
    // A call may pass fewer parameters than the interface names, because trailing ones can be
    // omitted; the names left over have nothing to redact.
    if (i >= params.size()) break;
    std::string_view bare = name;
    while (!bare.empty() && bare.front() == '*') bare.remove_prefix(1);
    if (isSecretName(bare)) params[i] = Value(std::string(kRedactedText));
    ++i;
  }
  return out;
}
}  // namespace

EncodedRequest jsonrpc_encode_request(const Value& request, std::string_view server_version) {
  if (compare_release_versions(server_version, MIN_VERSION_MSGPACK) >= 0)
    return {compress_data(msgpack_encode(request), "lz4", 0, true), "application/msgpack", "lz4"};
  if (compare_release_versions(server_version, MIN_VERSION_GZIP) >= 0)
    return {compress_data(json_encode(request), "gzip"), "application/json", "gzip"};
  return {json_encode(request), "application/json", ""};
}

Value jsonrpc_decode_answer(std::string body, std::string_view content_type, std::string_view content_encoding) {
  if (content_encoding.find("lz4") != std::string_view::npos)
    body = decompress_data(body, "lz4", JSONRPC_MAX_ANSWER_SIZE);
  // The body is given away: its memory takes the answer's values as it is read.
  return content_type == "application/msgpack" ? msgpack_decode_consuming(std::move(body))
                                               : json_decode_consuming(std::move(body));
}

Value ServiceClient::jsonrpc(const std::string& method, const Value& params, const JsonRpcOptions& options) {
  // 1. Parameters.
  List paramList;
  if (params.isList()) {
    // Copies the caller's list and marks the copy as a plain list, whatever kind was passed in.
    paramList = params.asList();
    paramList.kind = ListKind::list;
  } else if (params.isMap()) {
    // An empty map needs no lookup, so it also works for a method the interface description does
    // not hold.
    if (!params.asMap().empty()) {
      std::shared_ptr<const JsonRpcInterface> iface;
      {
        // The lock covers just the copy of the pointer. A reconnect publishes a new object instead
        // of changing this one, so the snapshot can be read afterwards without the lock.
        std::lock_guard lock(interface_mutex_);
        iface = jsonrpc_interface_;
      }
      paramList = namedParams(iface->parameters, method, params.asMap());
    }
  } else if (!params.isNone()) {
    throw TypeError(fmt::format("Parameters of method {} must be a list or a map, not {}", quoteText(method),
                                params.kindName()));
  }

  // 2. The request.
  const std::string id = new_uuid4();
  Map request;
  request.append("jsonrpc", "2.0");
  request.append("id", id);
  request.append("method", method);
  request.append("params", std::move(paramList));
  const Value requestValue(std::move(request));
  // Redacting copies the whole request, so that work is done just when trace lines are written.
  if (logger().isEnabledFor(logging::TRACE)) {
    std::shared_ptr<const JsonRpcInterface> iface;
    {
      std::lock_guard lock(interface_mutex_);
      iface = jsonrpc_interface_;
    }
    logger().trace(fmt::format("RPC: {}", redactedRequest(requestValue, iface->parameters.find(method)).str()));
  }

  // 3. Body and headers by the server version of this moment.
  auto [body, contentType, contentEncoding] = jsonrpc_encode_request(requestValue, server_version());
  RequestOptions ro;
  ro.headers.set("Content-Type", contentType);
  ro.headers.set("Accept", contentType);
  // A plain request leaves the server free to choose among three encodings. A compressed one asks
  // for its own encoding back, which this server version is known to handle.
  if (contentEncoding.empty()) {
    ro.headers.set("Accept-Encoding", "deflate, gzip, lz4");
  } else {
    ro.headers.set("Content-Encoding", contentEncoding);
    ro.headers.set("Accept-Encoding", contentEncoding);
  }

  // 4./5. Time-out and the request line.
  const double readTimeout =
      options.read_timeout && *options.read_timeout != 0 ? *options.read_timeout : get_rpc_timeout(method);
  // Used for the log line below; it stays empty when no address is set.
  std::string baseUrl;  // a client without address fails in the post, not here
  try {
    baseUrl = base_url();
  } catch (const ValueError&) {
  }
  logger().info(fmt::format(
      "JSON-RPC request to {}: id={}, method={}, Content-Type={}, Content-Encoding={}, timeout={}", baseUrl,
      quoteText(id), method, contentType, contentEncoding, readTimeout));
  const auto started = std::chrono::steady_clock::now();

  // 6. The post.
  ro.connect_timeout = options.connect_timeout;
  ro.read_timeout = readTimeout;
  ro.assert_connected = options.assert_connected;
  // Status 500 is let through when a result is wanted, because its body can carry the JSON-RPC
  // error whose message is more useful than the status line.
  ro.allow_status_codes = options.return_result_only ? std::vector<int>{200, 500} : std::vector<int>{};
  ro.max_content_size = JSONRPC_MAX_ANSWER_SIZE;
  ServiceResponse response = post(rpc_path(), std::move(body), std::move(ro));

  // 7. The answer line.
  const std::string answerType = orEmpty(response.headers.get("Content-Type"));
  const std::string answerEncoding = orEmpty(response.headers.get("Content-Encoding"));
  logger().info(fmt::format(
      "Got response status={}, id={}, method={}, Content-Type={}, Content-Encoding={}, duration={:0.3f}s",
      response.status_code, quoteText(id), method, answerType, answerEncoding,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()));

  // 8.-10. Decode; a failing status wins over an undecodable body.
  std::optional<ZuvoRpcError> pending;
  // Prepared now but thrown later, so that an error member in the body takes precedence. A 500
  // with the error message "x" throws "x"; a 500 whose body has no error member throws "500 - "
  // and the reason.
  if (response.status_code != 200)
    pending.emplace(fmt::format("{} - {}", response.status_code, response.reason));
  Value answer;
  try {
    answer = jsonrpc_decode_answer(std::move(response.content), answerType, answerEncoding);
  } catch (const Exception&) {
    if (pending) throw *pending;
    throw;
  }

  // 11. The whole answer.
  if (!options.return_result_only) return answer;

  // 12. An error member.
  if (answer.isMap()) {
    // An error that is null or otherwise not truthy counts as success, since answers may carry the
    // member beside a result.
    if (const Value* error = answer.asMap().find("error"); error && error->truthy()) {
      if (error->isMap()) {
        const Value* message = error->asMap().find("message");
        if (message && message->truthy()) throw ZuvoRpcError(message->str());
      }
      // Reached when the error is no map or has no usable message; its whole text is then the
      // exception's message.
      throw ZuvoRpcError(error->str());
    }
  }
  // 13. The failing status.
  if (pending) throw *pending;

  // 14. The result, as objects where asked.
  Value result;
  // The result is moved out because `answer` is not used again. An answer that is no map, or has
  // no "result", yields None.
  if (answer.isMap())
    if (Value* r = answer.asMap().find("result")) result = std::move(*r);
  // An explicit option wins over both the client's setting and the name rule; it is how the
  // interface call below gets plain maps.
  const bool createObjects = options.create_objects.value_or(
      jsonrpc_create_objects_ && !endsWithAny(method, {"_hash", "_listOfHashes", "_getHashes"}));
  if (createObjects) result = deserialize(std::move(result));
  return result;
}

// Returns copies in stored order, so the caller can keep the list across a reconnect.
List ServiceClient::jsonrpc_interface() const {
  std::lock_guard lock(interface_mutex_);
  List out;
  out.reserve(jsonrpc_interface_->entries.size());
  for (const auto& [name, entry] : jsonrpc_interface_->entries) out.push_back(entry);
  return out;
}

// The entry is copied while the lock is held, so the returned value does not depend on the stored
// interface.
Value ServiceClient::get_jsonrpc_method(std::string_view method) const {
  std::lock_guard lock(interface_mutex_);
  if (const Value* entry = jsonrpc_interface_->entries.find(method)) return *entry;
  throw ValueError(fmt::format("Method {} not found in JSON-RPC interface", quoteText(method)));
}

void ServiceClient::fetch_jsonrpc_interface() {
  // Filled privately and shown to other threads through publish(), which stores a separate
  // constant copy; later changes to `iface` cannot reach readers.
  auto iface = std::make_shared<JsonRpcInterface>();
  auto publish = [&] {
    std::lock_guard lock(interface_mutex_);
    jsonrpc_interface_ = std::make_shared<const JsonRpcInterface>(*iface);
  };
  publish();  // emptied first
  if (jsonrpc_create_methods_) {
    try {
      // The call is part of connecting, so it must not require a client that is already connected,
      // and it needs the description as plain maps.
      JsonRpcOptions opts;
      opts.assert_connected = false;
      opts.create_objects = false;
      Value description = jsonrpc("backend_getInterface", Value(), opts);
      if (!description.isList()) throw TypeError("Interface description is no list");
      for (const Value& entry : description.asList()) {
        const Map& m = entry.asMap();
        const std::string& name = m.at("name").asText();
        // Worked out before either map is changed: an entry that fails here is in neither, and
        // `entries` and `parameters` keep the same names.
        Map parameters = parameterMap(m);
        // What was stored before a failure stays.
        iface->entries.set(name, entry);
        iface->parameters.set(name, std::move(parameters));
      }
    } catch (const Exception& e) {
      logger().error(fmt::format("Failed to get interface description: {}", e.text()), e);
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to get interface description: {}", e.what()));
    }
    // Runs after a failure too, which makes the entries read up to that point usable.
    publish();
  }
  // Also run when no description was fetched, so that methods of an earlier connect do not remain
  // in the table.
  create_jsonrpc_methods(jsonrpc_methods_);
}

void ServiceClient::create_jsonrpc_methods(JsonRpcMethodSlot& instance) {
  std::shared_ptr<const JsonRpcInterface> iface;
  {
    std::lock_guard lock(interface_mutex_);
    iface = jsonrpc_interface_;
  }
  std::vector<JsonRpcMethodTable::Entry> entries;
  for (const auto& [name, entry] : iface->entries) {
    rpc::Signature sig;
    sig.name = name;
    if (name == "backend_getInterface") {
      // Answered from the stored interface without a request to the server.
      entries.push_back({sig, [this](rpc::BoundArguments&) { return Value(jsonrpc_interface()); }});
      continue;
    }
    if (name == "backend_exit") {
      // Ends the client's own connection through disconnect() instead of posting the method like
      // an ordinary call.
      entries.push_back({sig, [this](rpc::BoundArguments&) {
                           disconnect();
                           return Value();
                         }});
      continue;
    }
    logger().debug(fmt::format("Creating instance method: {}", name));
    try {
      // A description that cannot be turned into a signature costs just its own method; the loop
      // goes on with the next entry.
      sig = rpc::Signature::fromInterfaceEntry(entry);
    } catch (const Exception& e) {
      logger().error(fmt::format("Failed to create instance method '{}': {}", entry.str(), e.text()));
      continue;
    }
    // The handler owns a copy of the signature, as `sig` ends with this pass of the loop. It also
    // holds `this`, so the client must outlive the table's use.
    entries.push_back({sig, [this, sig](rpc::BoundArguments& bound) {
                         return jsonrpc(sig.name, Value(rpc::wireParams(sig, std::move(bound))));
                       }});
  }
  // The finished table is stored in one step, so a caller does not meet a half-built one.
  instance.store(std::make_shared<const JsonRpcMethodTable>(std::move(entries)));
}

Value call_jsonrpc_method(const JsonRpcMethodSlot& instance, std::string_view method, List args, Map kwargs) {
  // Loaded once, so that the lookup, the signature and the handler come from the same table even
  // if a reconnect stores a new one meanwhile.
  auto table = instance.load();
  const auto* entry = table->find(method);
  if (!entry) throw ValueError(fmt::format("Method {} does not exist", quoteText(method)));
  // Binding comes before the handler, so wrong arguments fail without a request.
  rpc::BoundArguments bound = rpc::bindArguments(entry->signature, std::move(args), std::move(kwargs));
  return entry->handler(bound);
}

Value ServiceClient::call_jsonrpc_method(std::string_view method, List args, Map kwargs) {
  return client::call_jsonrpc_method(jsonrpc_methods_, method, std::move(args), std::move(kwargs));
}

// Connects the general client code to the calls in this file. The logout hook posts "backend_exit"
// itself, with one time-out for both connecting and reading, whereas the generated method of that
// name calls disconnect().
void ServiceClient::install_jsonrpc_hooks() {
  interface_hook = [](ServiceClient& client) { client.fetch_jsonrpc_interface(); };
  legacy_logout_hook = [](ServiceClient& client, double timeout) {
    JsonRpcOptions opts;
    opts.connect_timeout = timeout;
    opts.read_timeout = timeout;
    opts.assert_connected = false;
    opts.create_objects = false;
    client.jsonrpc("backend_exit", Value(), opts);
  };
}

}  // namespace zuvo::common::client
