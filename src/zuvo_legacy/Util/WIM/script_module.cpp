// What scripts reach as ZUVO.Util.WIM: the image information of a Windows
// image file and writing it into a product's properties through a backend
// the script passes (a service client or a backend manager: any object with
// the three data methods).
#include "zuvo_legacy/Util/WIM/wim.hpp"
#include "zuvo_legacy/script_table.hpp"

namespace zuvo::legacy::scripts {

namespace {

std::unique_ptr<ImageInformationBackend> backendOf(const Value& v) {
  std::shared_ptr<Foreign> target;
  if (v.isObject()) target = std::dynamic_pointer_cast<Foreign>(v.asObject());
  if (!target) throw TypeError("Not a backend: " + v.repr());
  return std::make_unique<CallingImageInformationBackend>([target](std::string_view method, List args, Map kwargs) {
    return target->callMethod(method, std::move(args), std::move(kwargs));
  });
}

std::set<std::string> textSet(const Value& v) {
  std::set<std::string> out;
  if (v.isNone()) return out;
  for (auto& text : textList(v)) out.insert(std::move(text));
  return out;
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
      function("parseWIM", {"wimPath"},
               [](const Call& a) {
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
                 auto backend = backendOf(a["backend"]);
                 writeImageInformation(*backend, a.text("productId"), a.texts("imagenames"),
                                       textSet(a["languages"]), a.optionalText("defaultLanguage"));
                 return Value();
               }),
  };
  return m;
}

}  // namespace zuvo::legacy::scripts
