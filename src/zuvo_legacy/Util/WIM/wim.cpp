/*
 * Reads the image descriptions out of a Windows image file with wimlib-imagex and stores image
 * names and languages as the selectable values of product properties. The reading half runs the
 * tool, cuts its output into one map per image and lets parseWIM turn those maps into Image
 * records. The writing half sees a backend only through the ImageInformationBackend adapter, which
 * forwards calls by method name and turns the answers into objects. A write fetches a property,
 * changes the fetched object in place and sends that same object back. The halves share no state;
 * the caller carries names and languages from one to the other.
 */
#include "zuvo_legacy/Util/WIM/wim.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/extended_backend.hpp"
#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// The language tags of a "Languages" value: split at blanks when it holds
// one, else at commas when it holds one, else the whole value.
Value languageSet(const std::string& value) {
  // Blanks win over commas, so "en-US de-DE" gives two tags and "en-US,de-DE" gives two as well,
  // while "en-US" alone is taken whole.
  std::vector<std::string> pieces;
  if (value.find_first_of(" \t") != std::string::npos) {
    std::size_t pos = 0;
    while (pos < value.size()) {
      // Without a further blank the search yields npos; min turns that into the end of the text,
      // and pos then passes the size and ends the loop.
      const std::size_t end = std::min(value.find_first_of(" \t", pos), value.size());
      pieces.push_back(value.substr(pos, end - pos));
      pos = end + 1;
    }
  } else if (value.find(',') != std::string::npos) {
    pieces = text::split(value, ",");
  } else {
    pieces.push_back(value);
  }
  std::set<std::string> tags;
  for (const std::string& piece : pieces) {
    std::string tag = text::strip(piece);
    // Two blanks in a row produce an empty piece, which is dropped here. The std::set also removes
    // repeated tags and sorts the rest.
    if (!tag.empty()) tags.insert(std::move(tag));
  }
  List set(tags.begin(), tags.end());
  set.kind = ListKind::set;
  return Value(std::move(set));
}

// Collects "Key: value" lines into current until an empty line closes the block. A closed block
// becomes a record only if it has a "name", which parseWIM relies on.
std::vector<Map> readImageBlocks(const std::vector<std::string>& lines) {
  std::vector<Map> records;
  Map current;
  for (const std::string& line : lines) {
    if (line.empty()) {
      // Several empty lines in a row close nothing, because current is already empty after the
      // first.
      if (!current.empty()) {
        if (current.contains("name")) {
          logger().debug(fmt::format("Collected information: {}", Value(current).str()));
          records.push_back(current);
        }
        // The reset also happens for a block without a name, so that its keys do not leak into the
        // next image.
        current = Map();
      }
      continue;
    }
    // The first colon divides the line: "Default Language: en-US" is stored under "default
    // language" with the value "en-US". Lines without a colon are skipped and do not end the
    // block.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = text::lower(text::strip(line.substr(0, colon)));
    const std::string value = text::strip(line.substr(colon + 1));
    current.set(key, key == "languages" ? languageSet(value) : Value(value));
  }
  return records;  // a block without an empty line after it is not complete
}

const common::ObjectClass& productPropertyClass() { return common::get_object_type("ProductProperty"); }
const common::ObjectClass& productOnDepotClass() { return common::get_object_type("ProductOnDepot"); }

// A None answer counts as no objects, so callers need only test for an empty list. Anything else
// is coerced to a list of the given class.
List asObjects(const Value& result, const common::ObjectClass& cls) {
  if (result.isNone()) return {};
  return common::forceObjectClassList(result, cls);
}

bool contains(const List& list, const Value& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::vector<Map> getImageInformation(const std::string& path) {
  // Checked before the tool is looked up, so a wrong path is reported as such even on a host
  // without wimlib-imagex.
  if (!std::filesystem::exists(path)) throw OSError(fmt::format("File '{}' not found!", path));
  std::string imagex;
  try {
    imagex = which("wimlib-imagex");
  } catch (const CommandNotFoundException& e) {
    logger().debug(e.text(), e);
    logger().error(fmt::format("Unable to find 'wimlib-imagex', please install 'wimtools': {}", e.text()));
    throw RuntimeError(fmt::format("Unable to find 'wimlib-imagex': {}", e.text()));
  }
  ExecuteOptions options;
  // Without a shell the path reaches the tool as one argument, even when it holds blanks or shell
  // characters.
  options.shell = false;
  return readImageBlocks(execute(Value(List{Value(imagex), Value("info"), Value(path)}), options));
}

std::vector<Image> parseWIM(const std::string& path) {
  logger().notice("Detected the following images:");
  std::vector<Image> images;
  for (const Map& record : getImageInformation(path)) {
    Image image;
    // find is dereferenced without a test because readImageBlocks returns only records that have a
    // "name". The other two keys are optional and are tested.
    image.name = std::string(record.find("name")->asText());
    logger().notice(image.name);
    if (const Value* languages = record.find("languages")) {
      for (const Value& tag : languages->asList()) image.languages.insert(std::string(tag.asText()));
    }
    if (const Value* language = record.find("default language")) image.default_language = std::string(language->asText());
    images.push_back(std::move(image));
  }
  if (images.empty()) throw ValueError("Could not find any images");
  return images;
}

// ------------------------------------------------------------ backends

CallingImageInformationBackend::CallingImageInformationBackend(Caller call,
                                                               std::unique_ptr<ImageInformationBackend> dispatcher)
    : _call(std::move(call)), _dispatcher(std::move(dispatcher)) {}

// The filter travels as keyword arguments, with no positional ones, so its keys become the
// argument names of the called method.
List CallingImageInformationBackend::productProperty_getObjects(const Map& filter) {
  return asObjects(_call("productProperty_getObjects", List{}, filter), productPropertyClass());
}

// The property goes as the single positional argument, and the call's result is dropped.
void CallingImageInformationBackend::productProperty_updateObject(const Value& productProperty) {
  _call("productProperty_updateObject", List{productProperty}, Map());
}

List CallingImageInformationBackend::productOnDepot_getObjects(const Map& filter) {
  return asObjects(_call("productOnDepot_getObjects", List{}, filter), productOnDepotClass());
}

std::unique_ptr<ImageInformationBackend> imageInformationBackend(common::client::ServiceClient& client) {
  return std::make_unique<CallingImageInformationBackend>(
      [&client](std::string_view method, List args, Map kwargs) {
        // The client is captured by reference and not owned, so the adapter must not be used after
        // the client is gone.
        return client.call_jsonrpc_method(method, std::move(args), std::move(kwargs));
      });
}

std::unique_ptr<ImageInformationBackend> imageInformationBackend(backend::Backend& backend) {
  std::unique_ptr<ImageInformationBackend> dispatcher;
  if (auto* extended = dynamic_cast<backend::ExtendedBackend*>(&backend)) {
    // A backend that names itself as its dispatcher is treated as having none; without the second
    // test this function would call itself without end.
    if (backend::Backend* found = extended->_get_backend_dispatcher(); found && found != &backend)
      dispatcher = imageInformationBackend(*found);
  }
  return std::make_unique<CallingImageInformationBackend>(
      [&backend](std::string_view method, List args, Map kwargs) {
        return backend.call(method, std::move(args), std::move(kwargs));
      },
      std::move(dispatcher));
}

// ------------------------------------------------------------ properties

Value _getProductProperty(ImageInformationBackend& backend, const std::string& productId,
                          const std::string& propertyId) {
  // First asks by product and property alone. If that matches several versions, the version on
  // this host's depot is added to the filter and the question is put again.
  Map filter{{"productId", Value(productId)}, {"propertyId", Value(propertyId)}};
  List properties = backend.productProperty_getObjects(filter);
  logger().debug(fmt::format("Properties: {}", Value(properties).str()));
  if (properties.empty())
    throw RuntimeError(fmt::format("No property '{}' for product '{}'' found!", propertyId, productId));
  if (properties.size() > 1) {
    logger().debug("Found more than one property... trying to be more specific");
    // The host's own full name serves as the depot id, so the outcome for a product in several
    // versions depends on the machine this runs on.
    const std::string depotId = getfqdn();
    const List onDepot = backend.productOnDepot_getObjects(
        Map{{"depotId", Value(depotId)}, {"productId", Value(productId)}});
    if (onDepot.empty())
      throw RuntimeError(fmt::format("Did not find product '{}' on depot '{}'", productId, depotId));
    if (onDepot.size() > 1)
      throw RuntimeError(fmt::format("Too many products '{}' on depot {}", productId, depotId));
    const common::BaseObject& product = *common::asBaseObject(onDepot.front());
    // The filter keeps its first two keys and gains both version parts, which narrows the second
    // query to the one product version the depot holds.
    filter.set("packageVersion", product.get("packageVersion"));
    filter.set("productVersion", product.get("productVersion"));
    logger().debug(fmt::format("New filter: {}", Value(filter).str()));
    properties = backend.productProperty_getObjects(filter);
    if (properties.empty())
      throw RuntimeError(fmt::format("Unable to find property '{}' for product '{}'!", propertyId, productId));
    if (properties.size() > 1) throw RuntimeError("Too many product properties found - aborting.");
  }
  return properties.front();
}

void writeImageInformation(ImageInformationBackend& backend, const std::string& productId,
                           const std::vector<std::string>& imagenames, const std::vector<std::string>& languages,
                           const std::optional<std::string>& defaultLanguage) {
  // From here on only target is used, so reads and writes go to the same backend, the dispatcher
  // if there is one.
  ImageInformationBackend& target = backend.dispatcher() ? *backend.dispatcher() : backend;
  // The empty id gets its own message before forceProductId checks the form of the id.
  if (productId.empty()) throw ValueError(fmt::format("Not a valid productId: '{}'", productId));
  const std::string product = common::forceProductId(productId);
  if (imagenames.empty()) throw ValueError("No image names given");

  const List names(imagenames.begin(), imagenames.end());
  const Value imageProperty = _getProductProperty(target, product, "imagename");
  // image refers to the object held by imageProperty, so the values stored below are what the
  // update further down sends.
  common::BaseObject& image = *common::asBaseObject(imageProperty);
  image.store("possibleValues", Value(names));
  const Value& defaults = image.get("defaultValues");
  if (defaults.isList() && !defaults.asList().empty()) {
    // Only the first default is compared. With the names "A" and "B" a default "B" stays, while a
    // default "C" is replaced by "A".
    if (!contains(names, defaults.asList().front())) {
      logger().info("Mismatching default value. Setting first imagename as default.");
      image.store("defaultValues", Value(List{names.front()}));
    }
  } else {
    logger().info("No default values found. Setting first imagename as default.");
    image.store("defaultValues", Value(List{names.front()}));
  }
  target.productProperty_updateObject(imageProperty);
  logger().notice(fmt::format("Wrote imagenames to property 'imagename' product on '{}'.", product));

  // The image names are already written at this point; a call without languages leaves the three
  // language properties untouched.
  if (languages.empty()) return;
  logger().debug("Writing detected languages...");
  // All three properties are fetched before the first is changed, so if one is missing the error
  // comes before any language is written.
  std::vector<Value> properties;
  for (const char* propertyId : {"system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"})
    properties.push_back(_getProductProperty(target, product, propertyId));
  const List languageList(languages.begin(), languages.end());
  for (const Value& value : properties) {
    common::BaseObject& property = *common::asBaseObject(value);
    property.store("possibleValues", Value(languageList));
    // A default language that is missing from the list is not stored, and the property then keeps
    // the default values it had.
    if (defaultLanguage && contains(languageList, Value(*defaultLanguage))) {
      logger().debug(fmt::format("Setting language default to '{}'", *defaultLanguage));
      property.store("defaultValues", Value(List{Value(*defaultLanguage)}));
    }
    logger().debug(fmt::format("Property: {}", value.str()));
    target.productProperty_updateObject(value);
    logger().notice(fmt::format("Wrote languages to property '{}' product on {}.",
                                std::string(property.get("propertyId").asText()), product));
  }
}

}  // namespace zuvo::legacy
