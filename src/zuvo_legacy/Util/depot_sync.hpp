// Mirrors the product directories of a depot's file repository into a local
// directory, product by product, driven by each product's content listing
// "<productId>/<productId>.files" (File/Zuvo/package_content_file.hpp):
// local entries the listing does not hold are removed, files whose size or
// MD5 digest differ are downloaded (a shorter local file is completed by a
// range download where that gives the right digest), every downloaded file
// is checked against the listing and the listed links are recreated.
//
// The listing comes from the depot, so it is checked before anything is
// written: a path that is absolute or holds an empty, "." or ".." component
// and a link whose target leads out of the product directory refuse the
// whole product. Local files are never followed through links.
//
// Links are made as symbolic links; there is no copying fallback for
// systems without them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"

namespace zuvo::legacy {

class Repository;        // Util/repository.hpp
class ProgressSubject;   // Util/message.hpp
class ProgressObserver;  // Util/message.hpp

class DepotToLocalDirectorySychronizer {
 public:
  /// Creates the destination directory when missing (one level) and sets
  /// the depot's bandwidth. The depot must outlive the object.
  DepotToLocalDirectorySychronizer(Repository& sourceDepot, std::string destinationDirectory,
                                   std::vector<std::string> productIds = {}, std::int64_t maxBandwidth = 0,
                                   bool dynamicBandwidth = false);

  /// Mirrors every product (all of the depot's top level when no product
  /// ids were given). The first error ends the run and is raised; the
  /// failing product's content listing is removed.
  void synchronize(ProgressObserver* productProgressObserver = nullptr,
                   ProgressObserver* overallProgressObserver = nullptr);

  /// Mirrors one directory of the current product, recursively.
  void _synchronizeDirectories(const std::string& source, const std::string& destination,
                               ProgressSubject* progressSubject = nullptr);

 private:
  void synchronizeFile(const std::string& source, const std::string& destination, const std::string& name,
                       const PackageContentEntry& entry, ProgressSubject* progressSubject);
  void createLinks(const std::string& productDirectory);

  Repository& _sourceDepot;
  std::string _destinationDirectory;
  std::vector<std::string> _productIds;
  std::string _productId;
  std::map<std::string, std::string> _linkFiles;
  PackageContent _fileInfo;
};

}  // namespace zuvo::legacy
