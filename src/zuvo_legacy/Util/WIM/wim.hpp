// Windows Imaging Format (WIM) files: the description of each image as
// wimlib-imagex reports it, and writing the images' names and languages
// into a product's properties, so that the images of an install medium
// become selectable property values.
//
// wimlib-imagex runs as "wimlib-imagex info <path>" (an argument vector, no
// shell). Its output is read block by block, blocks ended by an empty line;
// of each block the lines "Key: value" are kept, keys trimmed and
// lower-cased, values trimmed after the first ":" (so "12:00:00" stays
// whole). Blocks without a "Name" (the header) are dropped, and so is a last
// block that no empty line ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// One image of a WIM file.
struct Image {
  std::string name;
  std::set<std::string> languages;  // empty when the image names none
  std::optional<std::string> default_language;
  bool operator==(const Image&) const = default;
};

/// The image records of the file, in the order of the output: maps from
/// key to text; "languages" holds a set (a list of kind set, sorted) of the
/// tags split at blanks, else at commas. Every record has "name".
/// Throws OSError "File '<path>' not found!", RuntimeError "Unable to find
/// 'wimlib-imagex': <error>" when the tool is missing, and execute's
/// RuntimeError for an exit code but 0.
std::vector<Map> getImageInformation(const std::string& path);

/// The images of the file (names logged as notices). Throws ValueError
/// "Could not find any images" when there is none.
std::vector<Image> parseWIM(const std::string& path);

/// What writeImageInformation needs of a backend: the three data methods
/// and, when the backend stands on a backend dispatcher, that dispatcher.
class ImageInformationBackend {
 public:
  virtual ~ImageInformationBackend() = default;
  /// The product properties matching the filter (objects of the object model).
  virtual List productProperty_getObjects(const Map& filter) = 0;
  /// Writes the property over the stored one of the same ident.
  virtual void productProperty_updateObject(const Value& productProperty) = 0;
  virtual List productOnDepot_getObjects(const Map& filter) = 0;
  /// The dispatcher that takes this backend's place, or nullptr.
  virtual ImageInformationBackend* dispatcher() { return nullptr; }
};

/// The adapter over any backend whose methods are called by name through
/// the call model: `call(method, positional, keyword)`. Results given as
/// maps become objects of the object model.
class CallingImageInformationBackend : public ImageInformationBackend {
 public:
  using Caller = std::function<Value(std::string_view method, List args, Map kwargs)>;
  explicit CallingImageInformationBackend(Caller call, std::unique_ptr<ImageInformationBackend> dispatcher = nullptr);
  List productProperty_getObjects(const Map& filter) override;
  void productProperty_updateObject(const Value& productProperty) override;
  List productOnDepot_getObjects(const Map& filter) override;
  ImageInformationBackend* dispatcher() override { return _dispatcher.get(); }

 private:
  Caller _call;
  std::unique_ptr<ImageInformationBackend> _dispatcher;
};

}  // namespace zuvo::legacy

namespace zuvo::common::client {
class ServiceClient;
}

namespace zuvo::legacy::backend {
class Backend;
}

namespace zuvo::legacy {

/// The service client (also the compatibility BackendManager) through its
/// generated methods; it has no dispatcher. The client must outlive the result.
std::unique_ptr<ImageInformationBackend> imageInformationBackend(common::client::ServiceClient& client);
/// A local backend stack; its backend dispatcher (found through
/// _get_backend_dispatcher) takes its place. The backend must outlive the result.
std::unique_ptr<ImageInformationBackend> imageInformationBackend(backend::Backend& backend);

/// The one property `propertyId` of the product. When the product exists in
/// several versions, the version on this host's depot (getfqdn) decides.
/// Throws RuntimeError for no property, no or several products on the depot,
/// and no or several properties of that version.
Value _getProductProperty(ImageInformationBackend& backend, const std::string& productId,
                          const std::string& propertyId);

/// Writes the image names into the product's property "imagename" and,
/// when languages are given, the languages into "system_language",
/// "winpe_uilanguage" and "winpe_uilanguage_fallback"; the lists are stored
/// as they are given (order and repeats kept), without the setters'
/// normalisation.
/// Throws ValueError "Not a valid productId: ''", forceProductId's error,
/// and ValueError "No image names given" before anything is written.
void writeImageInformation(ImageInformationBackend& backend, const std::string& productId,
                           const std::vector<std::string>& imagenames, const std::vector<std::string>& languages = {},
                           const std::optional<std::string>& defaultLanguage = std::nullopt);

}  // namespace zuvo::legacy
