// What scripts reach as ZUVO.Util.WIM: the image information of a Windows
// image file and writing it into a product's properties through a backend
// the script passes: any backend of the library (a store, a layer, the
// extender an extension file's method gets) or any object of the script
// with the three data methods (the service client's BackendManager).
#include "zuvo_legacy/Backend/Base/backend.hpp"
#include "zuvo_legacy/Util/WIM/wim.hpp"
#include "zuvo_legacy/script_table.hpp"

namespace zuvo::legacy::scripts {

namespace {

/// The backend a script passed, with what must stay alive while it is used.
struct ScriptBackend {
  std::vector<std::shared_ptr<backend::Backend>> held;
  std::unique_ptr<ImageInformationBackend> adapter;
};

std::shared_ptr<backend::Backend> libraryBackend(const Value& v) {
  if (v.isObject())
    if (auto held = std::dynamic_pointer_cast<Held<backend::Backend>>(v.asObject())) return held->object();
  return nullptr;
}

ScriptBackend imageBackendOf(const Value& v) {
  ScriptBackend out;
  if (auto library = libraryBackend(v)) {
    out.adapter = imageInformationBackend(*library);
    out.held.push_back(std::move(library));
    return out;
  }
  std::shared_ptr<Foreign> target;
  if (v.isObject()) target = std::dynamic_pointer_cast<Foreign>(v.asObject());
  if (!target) throw TypeError("Not a backend: " + v.repr());
  // A dispatcher the script's object names takes its place.
  std::unique_ptr<ImageInformationBackend> dispatcher;
  if (target->hasMethod("_get_backend_dispatcher")) {
    Value found;
    try {
      found = target->callMethod("_get_backend_dispatcher", {});
    } catch (const BackendError& e) {
      // An object that answers every name (an extension method's extender)
      // but has no such method.
      if (e.message().rfind("Method '_get_backend_dispatcher' not found", 0) != 0) throw;
    }
    if (auto library = libraryBackend(found)) {
      dispatcher = imageInformationBackend(*library);
      out.held.push_back(std::move(library));
    } else if (found.isObject() && std::dynamic_pointer_cast<Foreign>(found.asObject())) {
      auto other = std::dynamic_pointer_cast<Foreign>(found.asObject());
      dispatcher = std::make_unique<CallingImageInformationBackend>(
          [other](std::string_view method, List args, Map kwargs) {
            return other->callMethod(method, std::move(args), std::move(kwargs));
          });
    }
  }
  out.adapter = std::make_unique<CallingImageInformationBackend>(
      [target](std::string_view method, List args, Map kwargs) {
        return target->callMethod(method, std::move(args), std::move(kwargs));
      },
      std::move(dispatcher));
  return out;
}

/// The languages as the script gives them (a list, a set, a tuple), in
/// their order; none for None.
std::vector<std::string> languagesOf(const Value& v) {
  if (v.isNone()) return {};
  return textList(v, "argument 'languages'");
}

}  // namespace

Module utilWimModule() {
  Module m;
  m.functions = {
      function("getImageInformation", {"imagePath"},
               [](const Call& a) {
                 List out;
                 for (auto& image : getImageInformation(a.text("imagePath"))) out.emplace_back(std::move(image));
                 return Value(std::move(out));
               }),
      function("_parseWIM", {"wimPath"},
               [](const Call& a) {
                 // Each becomes an Image record in the module's Python part.
                 List out;
                 for (const Image& image : parseWIM(a.text("wimPath"))) {
                   List languages;
                   for (const auto& l : image.languages) languages.emplace_back(l);
                   languages.kind = ListKind::set;
                   out.push_back(Value::tuple({image.name, Value(std::move(languages)), orNone(image.default_language)}));
                 }
                 return Value(std::move(out));
               }),
      function("writeImageInformation", {"backend", "productId", "imagenames", {"languages", Value()},
                                         {"defaultLanguage", Value()}},
               [](const Call& a) {
                 ScriptBackend backend = imageBackendOf(a["backend"]);
                 writeImageInformation(*backend.adapter, a.text("productId"), a.texts("imagenames"),
                                       languagesOf(a["languages"]), a.optionalText("defaultLanguage"));
                 return Value();
               }),
  };
  m.pythonSource = R"PY(
from collections import namedtuple as _namedtuple

Image = _namedtuple("Image", ["name", "languages", "default_language"])


def parseWIM(wimPath):
    return [Image(*image) for image in _parseWIM(wimPath)]
)PY";
  return m;
}

}  // namespace zuvo::legacy::scripts
