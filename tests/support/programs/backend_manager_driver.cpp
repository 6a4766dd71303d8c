// Test-only program: builds backend managers through the public API and runs
// the steps given as one JSON list on standard input, printing one JSON line
// per step: {"ok": <result>} or {"error": "<kind>: <message>"}. Bytes of an
// error text that are not UTF-8 (a name read from disk, say) are written as
// U+FFFD, whatever raised it.
//
// Steps (one key each):
//   {"build": {<manager options>}}        a BackendManager; replaces the current one
//   {"factory": {"user", "password", "postpath", "aclFile", "depotId"}}
//                                         a manager from backendManagerFactory
//   {"call": <method>, "args": [...], "kwargs": {...}}   a call of the current manager
//   {"layers": null}                      the class names of its layers
//   {"exit": null}                        backend_exit, then the manager is dropped
//   {"write": {"path": <file>, "text": <text>}}   replaces a file's content
//
// Kinds: the library's own and the test kinds ("Memory" with "snapshotFile").
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "support/backend/memory_backend_kind.hpp"
#include "zuvo_legacy/Backend/Manager/backend_manager.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/json.hpp"

using namespace zuvo;
using namespace zuvo::legacy::backend;

namespace {

std::unique_ptr<BackendManager> manager;

BackendManager& current() {
  if (!manager) throw std::runtime_error("no manager built");
  return *manager;
}

Value run(const Map& step) {
  if (const Value* options = step.find("build")) {
    manager.reset();
    manager = std::make_unique<BackendManager>(options->asMap());
    return Value();
  }
  if (const Value* given = step.find("factory")) {
    const Map& g = given->asMap();
    BackendManagerRequest request;
    request.user = g.get("user", Value());
    request.password = g.get("password", Value());
    if (const Value* v = g.find("aclFile")) request.aclFile = std::string(v->asText());
    if (const Value* v = g.find("depotId")) request.depotId = std::string(v->asText());
    if (const Value* v = g.find("postpath"))
      for (const Value& part : v->asList()) request.postpath.emplace_back(part.asText());
    manager.reset();
    manager = backendManagerFactory(request);
    return Value();
  }
  if (const Value* method = step.find("call")) {
    List args = step.contains("args") ? step.get("args", Value()).asList() : List{};
    Map kwargs = step.contains("kwargs") ? step.get("kwargs", Value()).asMap() : Map{};
    return current().call(method->asText(), std::move(args), std::move(kwargs));
  }
  if (step.contains("layers")) {
    List names;
    for (const auto& name : current().layerNames()) names.emplace_back(name);
    return Value(std::move(names));
  }
  if (step.contains("exit")) {
    current().backend_exit();
    manager.reset();
    return Value();
  }
  if (const Value* file = step.find("write")) {
    std::ofstream out(std::string(file->asMap().get("path", Value()).asText()), std::ios::trunc);
    out << file->asMap().get("text", Value()).asText();
    if (!out) throw std::runtime_error("cannot write file");
    return Value();
  }
  throw std::runtime_error("unknown step " + json_encode(Value(step)));
}

}  // namespace

int main() {
  registerStandardBackendKinds();
  testing::registerTestBackendKinds();
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Value steps = json_decode(input);
  for (const Value& step : steps.asList()) {
    Map line;
    std::string error;
    try {
      line.set("ok", common::serialize(run(step.asMap()), true));
    } catch (const Exception& e) {
      error = std::string(e.kindName()) + ": " + e.message();
    } catch (const std::exception& e) {
      error = std::string("Error: ") + e.what();
    }
    if (!line.contains("ok")) line.set("error", common::subprocess::decodeOutput(error));
    std::cout << json_encode(Value(std::move(line))) << std::endl;
  }
  manager.reset();
  return 0;
}
