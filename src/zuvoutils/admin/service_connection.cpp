#include "zuvoutils/admin/service_connection.hpp"

#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::utils {

namespace {

bool keepsPlainMaps(std::string_view name) {
  return name.ends_with("_hash") || name.ends_with("_listOfHashes") || name.ends_with("_getHashes");
}

std::string textOf(const Value& v) { return v.isText() ? v.asText() : std::string(); }

}  // namespace

List bindCallParameters(const Map& entry, const List& args, const Map& kwargs) {
  const std::string method = textOf(entry.get("name", Value()));
  std::vector<std::string> names;
  if (const Value& a = entry.get("args", Value()); a.isList())
    for (const auto& n : a.asList()) names.push_back(n.str());
  if (!names.empty()) names.erase(names.begin());  // the instance's own name
  const bool varargs = !textOf(entry.get("varargs", Value())).empty();
  const bool keywords = !textOf(entry.get("keywords", Value())).empty();
  List defaults;
  if (const Value& d = entry.get("defaults", Value()); d.isList()) defaults = d.asList();

  if (args.size() > names.size() && !varargs)
    throw TypeError(method + "() takes " + std::to_string(names.size()) + " positional arguments but " +
                    std::to_string(args.size()) + " were given");
  std::vector<std::optional<Value>> slots(names.size());
  for (std::size_t i = 0; i < args.size() && i < names.size(); ++i) slots[i] = args[i];
  Map extraKeywords;
  for (const auto& [key, value] : kwargs) {
    auto it = std::find(names.begin(), names.end(), key);
    if (it != names.end()) {
      auto index = static_cast<std::size_t>(it - names.begin());
      if (slots[index]) throw TypeError(method + "() got multiple values for argument '" + key + "'");
      slots[index] = value;
    } else if (keywords) {
      extraKeywords.append(key, value);
    } else {
      throw TypeError(method + "() got an unexpected keyword argument '" + key + "'");
    }
  }
  const std::size_t firstDefault = names.size() - std::min(names.size(), defaults.size());
  List params;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!slots[i] && i >= firstDefault) slots[i] = defaults[i - firstDefault];
    if (!slots[i]) throw TypeError(method + "() missing required argument: '" + names[i] + "'");
    params.push_back(std::move(*slots[i]));
  }
  for (std::size_t i = names.size(); i < args.size(); ++i) params.push_back(args[i]);
  if (keywords) params.emplace_back(std::move(extraKeywords));
  return params;
}

ServiceConnection::ServiceConnection(const ConnectionSettings& settings) {
  common::client::ServiceClientOptions options;
  options.username = settings.username;
  options.password = settings.password;
  options.verify = {settings.acceptAll ? "accept_all" : "strict_check"};
  options.session_cookie = settings.sessionCookie;
  options.session_lifetime = settings.sessionLifetime;
  options.user_agent = settings.userAgent;
  client_ = std::make_unique<common::client::ServiceClient>(settings.address, std::move(options));
  client_->connect();
  Value description = jsonrpc("backend_getInterface", {});
  if (description.isList()) interface_ = std::move(description.asList());
}

ServiceConnection::~ServiceConnection() { stop(); }

std::optional<std::string> ServiceConnection::sessionCookie() const { return client_->session_cookie(); }

void ServiceConnection::stop() {
  try {
    client_->stop();
  } catch (...) {
  }
}

Value ServiceConnection::jsonrpc(const std::string& name, const List& params) {
  Map request{{"jsonrpc", "2.0"}, {"id", Value(nextId_++)}, {"method", name}, {"params", Value(params)}};
  common::client::RequestOptions options;
  options.headers.set("Content-Type", "application/json");
  options.headers.set("Accept", "application/json");
  auto response = client_->post(client_->rpc_path(), json_encode(Value(std::move(request))), std::move(options));
  Value answer = json_decode(response.content);
  if (!answer.isMap()) throw ZuvoRpcError("Invalid response");
  const Value& error = answer.asMap().get("error", Value());
  if (!error.isNone()) {
    std::string message = error.isMap() ? error.asMap().get("message", Value()).str() : error.str();
    throw ZuvoRpcError(message, answer);
  }
  Value result = answer.asMap().get("result", Value());
  return keepsPlainMaps(name) ? result : common::deserialize(std::move(result));
}

Value ServiceConnection::callMethod(const std::string& name, const List& args, const Map& kwargs) {
  const Map* entry = findInterfaceEntry(interface_, name);
  if (!entry) throw ZuvoRpcError("Method '" + name + "' is not valid");
  return jsonrpc(name, bindCallParameters(*entry, args, kwargs));
}

}  // namespace zuvo::utils
