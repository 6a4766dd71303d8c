// Reading the packages a repository offers: its index (one of four index
// files) or, without one, the HTML listings of its directories; and the
// selection over all active repositories.
//
// Names taken from a repository never leave the package directory: index
// paths are normalised (a path above the repository root is skipped) and a
// listing link gives only the file name of its last path component.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"
#include "zuvo_legacy/Util/File/codec.hpp"
#include "zuvocommon/client/http.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/repo_meta.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/versions.hpp"
#include "zuvoutils/update_packages/updater.hpp"

namespace zuvo::utils::update_packages {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.package_updater"); }

// These names are tried in this order and the first one answered with status 200 ends the search,
// so the order decides which index is used when a repository offers several.
const char* const kIndexNames[] = {"packages.msgpack.zstd", "packages.json", "packages.msgpack",
                                   "packages.json.zstd"};

/// The path's components without empty and "." ones, ".." taking one back;
/// absent when ".." would leave the root.
std::optional<std::vector<std::string>> normalisedComponents(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound is inclusive so that the last component is handled too: once no further slash is
  // found, end becomes path.size() and start moves to one past it, which ends the loop. A trailing
  // slash only adds an empty component, which is dropped. For example, "a/./b//../c" gives "a" and
  // "c".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // The test is made at each step and not on the final result, so "a/../../b" is refused
      // although it ends in a plain name.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

std::string joinPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

/// The directory filter of a `dirs` entry: leading "/" then "." and
/// trailing "/" removed (empty: the root).
std::string directoryFilter(std::string_view dir) {
  while (dir.starts_with('/')) dir.remove_prefix(1);
  while (dir.starts_with('.')) dir.remove_prefix(1);
  while (dir.ends_with('/')) dir.remove_suffix(1);
  // Normalising again is needed because the loops above can expose a new leading slash: "/./a/"
  // becomes "/a" there and "a" here. An entry that climbs above the root is kept as text, and
  // since the compared index paths never contain "..", it matches none of them.
  const auto parts = normalisedComponents(dir);
  return parts ? joinPath(*parts) : std::string(dir);
}

bool below(const std::string& path, const std::string& filter) {
  // The slash added to the filter keeps the match on whole components: "stable" accepts
  // "stable/x.zuvo" but not "stable-old/x.zuvo". An empty filter stands for the root and accepts
  // every path.
  return filter.empty() || path == filter || path.starts_with(filter + "/");
}

/// A URL's UTF-8 bytes percent-encoded, the URL's own punctuation kept.
std::string quoteUrl(std::string_view url) {
  // The percent sign is in this set so that a URL that is already encoded is not encoded twice:
  // "%20" stays as it is, while a plain space becomes "%20".
  static constexpr std::string_view kSafe = "_.-~/#%[]=:;$&()+,!?*@'";
  std::string out;
  // The unsigned type matters twice: std::isalnum is undefined for negative values, and the hex
  // format needs the byte as 0 to 255. A two-byte character such as C3 A4 comes out as "%C3%A4".
  for (const unsigned char c : url) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (kSafe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A link that ends in a slash gives an empty string, so a caller with unnormalised input has to
// check for that.
std::string lastComponent(std::string_view link) {
  const auto slash = link.rfind('/');
  return std::string(slash == std::string_view::npos ? link : link.substr(slash + 1));
}

/// The first run of 32 characters out of lower-case letters and digits.
std::optional<std::string> md5Run(std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // At the 32nd matching character i is the last index of the run, so the run starts at i -
      // 31. A longer run gives its first 32 characters, and an upper-case letter or any other
      // character starts the count again.
      if (++run == 32) return std::string(text.substr(i - 31, 32));
    } else {
      run = 0;
    }
  }
  return std::nullopt;
}

std::vector<std::string> textList(const Value& value) {
  std::vector<std::string> out;
  if (value.isList()) {
    // An absent item becomes an empty string instead of being dropped, because the URL and zsync
    // URL lists are paired by index and a dropped item would shift all later pairs.
    for (const auto& item : value.asList()) out.push_back(item.isNone() ? std::string() : item.str());
  } else if (!value.isNone()) {
    out.push_back(value.str());
  }
  return out;
}

std::string getText(common::http::HttpSession& session, const std::string& url) {
  common::http::Request request;
  request.url = url;
  return session.fetch(request).second;
}

}  // namespace

// Looks in metafile_cache first and asks the server only for a URL that has no entry yet. Any
// status other than 200 gives an absent result, which tells the caller to try the next index name.
std::optional<std::string> ZuvoPackageUpdater::fetch_repository_metafile(common::http::HttpSession& session,
                                                                          const std::string& url) {
  if (const auto cached = metafile_cache.find(url); cached != metafile_cache.end()) return cached->second;
  common::http::Request request;
  request.url = url;
  auto [answer, body] = session.fetch(request);
  std::optional<std::string> result;
  if (answer.status_code == 200) {
    result = std::move(body);
    logger().notice(fmt::format("Repository metafile successfully fetched: {}", url));
  }
  // The absent result is stored as well, so a missing index is not requested again, and
  // getDownloadablePackagesFromRepository later reads these entries to see whether an index was
  // found. An exception from fetch leaves no entry.
  metafile_cache[url] = result;
  return result;
}

// Turns each version in the index into at most one package. The package gets the first URL that
// stays inside the repository root and lies below one of the repository's directories. With no
// directories configured there is no filter to match, and the result is empty.
PackageList ZuvoPackageUpdater::read_repository_metafile(const RepositoryPtr& repository, std::string_view data) {
  std::vector<std::string> filters;
  for (const auto& dir : repository->dirs) filters.push_back(directoryFilter(dir));

  common::package::RepoMetaPackageCollection index;
  index.read_metafile_data(data);
  PackageList result;
  for (const auto& [productId, versions] : index.packages) {
    for (const auto& [key, meta] : versions) {
      const auto urls = textList(meta.url);
      // A single absent zsync URL pairs with the first URL only.
      const auto zsyncUrls = meta.zsync_url.isNone() ? std::vector<std::string>{std::string()} : textList(meta.zsync_url);
      const std::size_t pairs = std::min(urls.size(), zsyncUrls.size());
      std::optional<std::pair<std::string, std::string>> chosen;
      // The URL and its zsync URL are chosen together, and only indexes present in both lists are
      // looked at. With the directory "stable" and the URLs "testing/a.zuvo" and "stable/a.zuvo",
      // the second pair is taken, provided there are two zsync URLs as well.
      for (std::size_t i = 0; i < pairs && !chosen; ++i) {
        const auto parts = normalisedComponents(urls[i]);
        if (!parts || parts->empty()) continue;
        const std::string path = joinPath(*parts);
        if (std::any_of(filters.begin(), filters.end(), [&](const auto& f) { return below(path, f); }))
          chosen.emplace(path, i < zsyncUrls.size() ? zsyncUrls[i] : std::string());
      }
      if (!chosen) {
        logger().debug(fmt::format("Skipping package: {}", meta.version().empty() ? productId : productId + "_" + meta.version()));
        continue;
      }
      RepositoryPackageInfo package;
      package.repository = repository;
      package.package_file = repository->baseUrl + "/" + chosen->first;
      package.filename = lastComponent(chosen->first);
      package.product_id = meta.product_id;
      package.version = meta.version();
      // Empty hashes leave the optional fields unset, so later code such as is_download_needed can
      // tell an unknown digest from a real one.
      if (!meta.md5_hash.empty()) package.md5_hash = meta.md5_hash;
      if (!meta.blake3_hash.empty()) package.blake3_hash = meta.blake3_hash;
      if (!chosen->second.empty()) {
        // An unusable zsync path does not reject the package; it is only listed without a zsync
        // file.
        if (const auto zsync = normalisedComponents(chosen->second); zsync && !zsync->empty())
          package.zsync_file = repository->baseUrl + "/" + joinPath(*zsync);
      }
      logger().info(fmt::format("Found zuvo package: {}", package.package_file));
      result.push_back(std::move(package));
    }
  }
  return result;
}

// Tries the index files first and reads the directory listings only if no index with content is
// found. One session serves both steps.
PackageList ZuvoPackageUpdater::getDownloadablePackagesFromRepository(const RepositoryPtr& repository) {
  auto session = makeSession(repository);
  for (const char* name : kIndexNames) {
    const std::string url = repository->baseUrl + "/" + name;
    const auto data = fetch_repository_metafile(session->http(), url);
    if (!data) continue;
    // An index that exists but is empty ends the search without trying the other names, and the
    // listings are read instead.
    if (data->empty()) break;
    try {
      return read_repository_metafile(repository, *data);
    } catch (const std::exception& e) {
      // An index that was fetched but cannot be read is an error and does not lead to the
      // listings. getDownloadablePackages does not catch it, so one broken index ends the whole
      // collection.
      throw ValueError(fmt::format("Failed to read repository index '{}': {}", url, e.what()));
    }
  }
  // The loop above also ends on an empty index, so the cache is asked whether any of the four
  // names gave a body. The lookup depends on building the URL exactly as the loop does.
  if (std::none_of(std::begin(kIndexNames), std::end(kIndexNames), [&](const char* name) {
        const auto it = metafile_cache.find(repository->baseUrl + "/" + name);
        return it != metafile_cache.end() && it->second;
      }))
    logger().info(fmt::format("No repository metafile found in repository: {}", repository->baseUrl));
  return readDirectoryListings(*session, repository);
}

// Reads each directory in two passes over the same links: the first creates the packages, the
// second adds checksums and zsync files to them. Failures are contained per link and per
// directory, so packages already found are kept.
PackageList ZuvoPackageUpdater::readDirectoryListings(RepositorySession& session, const RepositoryPtr& repository) {
  PackageList packages;
  std::vector<std::string> problems;
  for (const auto& directory : repository->getDownloadUrls()) {
    try {
      const std::string url = quoteUrl(directory);
      LinksExtractor extractor;
      extractor.feed(legacy::codec::decode(getText(session.http(), url), "utf-8", "strict"));
      std::string dirUrl = url;
      while (dirUrl.ends_with('/')) dirUrl.pop_back();
      // The directory's path: "/" and everything after the third "/".
      std::string dirPath = "/";
      std::size_t slashes = 0, pos = 0;
      // The first two slashes belong to "://" and the third ends the host name, so pos stops just
      // behind it. A URL whose path is "repo/stable" gives the dirPath "/repo/stable"; a URL
      // without a path keeps "/".
      for (; pos < url.size() && slashes < 3; ++pos)
        if (url[pos] == '/') ++slashes;
      if (slashes == 3) dirPath += url.substr(pos);

      for (std::string link : extractor.getLinks()) {
        if (!link.ends_with(".zuvo")) continue;
        try {
          if (link.starts_with("/")) {
            const std::string absolute = link;
            // The limit keeps substr from throwing when the link is shorter than the directory
            // path; the remainder is then empty and is refused below for having no file name.
            link = link.substr(std::min(link.size(), dirPath.size()));
            while (link.starts_with('/')) link.erase(0, 1);
            logger().info(fmt::format("Absolute link: '{}', relative link: '{}'", absolute, link));
          }
          const std::string filename = lastComponent(link);
          const auto parts = normalisedComponents(link);
          // This check comes before the link is appended to dirUrl. Links into subdirectories
          // pass, while any link that steps up with ".." at its start or in its middle is refused.
          if (filename.empty() || filename == "." || filename == ".." || !parts || link.find("/../") != std::string::npos || link.starts_with("../"))
            throw ValueError(fmt::format("Refusing link outside the directory or without a file name: '{}'", link));
          const auto info = legacy::zuvo_file::parseFilename(filename);
          if (!info) throw ValueError(fmt::format("Bad package file name '{}'", filename));
          RepositoryPackageInfo package;
          package.repository = repository;
          package.product_id = common::forceProductId(Value(info->productId));
          package.version = info->version;
          package.package_file = dirUrl + "/" + link;
          package.filename = filename;
          logger().info(fmt::format("Found zuvo package: {}", package.package_file));
          packages.push_back(std::move(package));
        } catch (const std::exception& e) {
          logger().error(fmt::format("Failed to process link '{}': {}", link, e.what()));
        }
      }

      // A second pass is needed because a listing may name a checksum file before its package, and
      // the package must already be in the list to be found.
      for (const std::string& link : extractor.getLinks()) {
        const bool md5 = link.ends_with(".zuvo.md5");
        const bool zsync = link.ends_with(".zuvo.zsync");
        if (!md5 && !zsync) continue;
        try {
          const std::string component = lastComponent(link);
          // Cuts ".md5" (4 characters) or ".zsync" (6), so "a_1.0-1.zuvo.md5" leads to the package
          // "a_1.0-1.zuvo".
          const std::string filename = component.substr(0, component.size() - (md5 ? 4 : 6));
          const auto it = std::find_if(packages.begin(), packages.end(), [&](const auto& p) {
            return p.repository == repository && p.filename == filename;
          });
          if (it == packages.end()) continue;
          if (md5) {
            // If the file holds no run that looks like a digest, md5_hash stays unset and the
            // package itself is kept.
            if (const auto digest = md5Run(getText(session.http(), dirUrl + "/" + component))) it->md5_hash = digest;
          } else {
            it->zsync_file = dirUrl + "/" + component;
          }
        } catch (const std::exception& e) {
          logger().error(fmt::format("Failed to process link '{}': {}", link, e.what()));
        }
      }
    } catch (const std::exception& e) {
      logger().debug(fmt::format("Failed to read directory '{}'", directory), e);
      errors.push_back(e.what());
      // Each distinct message is kept once here, so several directories failing for the same
      // reason give one entry in the warning below, while errors receives every occurrence.
      if (std::find(problems.begin(), problems.end(), e.what()) == problems.end()) problems.push_back(e.what());
    }
  }
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    logger().warning(fmt::format("Problems processing repository {}: {}", repository->name, joined));
  }
  return packages;
}

PackageList ZuvoPackageUpdater::getDownloadablePackages() {
  PackageList result;
  for (const auto& repository : getActiveRepositories(config)) {
    auto packages = getDownloadablePackagesFromRepository(repository);
    result.insert(result.end(), std::make_move_iterator(packages.begin()), std::make_move_iterator(packages.end()));
  }
  return result;
}

PackageList ZuvoPackageUpdater::_filterProducts(const PackageList& packages) const {
  // An absent setting means no restriction, whereas an empty list selects nothing. A single value
  // is treated as a list of one.
  const Value ids = config.values.get("processProductIds", Value());
  if (ids.isNone()) return filterProducts(packages, std::nullopt);
  return filterProducts(packages, textList(ids));
}

PackagesPerRepository ZuvoPackageUpdater::get_new_packages_per_repository() {
  // The order of the steps matters: includes and excludes are applied first, so that an excluded
  // package cannot win as the newest version and push out an allowed one.
  const PackageList selected = _filterProducts(onlyNewestPackages(filterPackages(getDownloadablePackages())));
  PackagesPerRepository result;
  for (const auto& package : selected) {
    // Repositories are compared by pointer, and a new group is added at the end, so groups keep
    // the order in which their repositories first appear in the selection.
    auto it = std::find_if(result.begin(), result.end(), [&](const auto& e) { return e.first == package.repository; });
    if (it == result.end()) {
      result.emplace_back(package.repository, PackageList{});
      it = std::prev(result.end());
    }
    it->second.push_back(package);
  }
  return result;
}

// Reports installed products for which the selection has a newer version, keyed by product ID.
// Products that are not installed are left out, and an empty selection gives an empty map.
Map getUpdatablePackages(ZuvoPackageUpdater& updater) {
  if (getActiveRepositories(updater.config).empty()) throw NoActiveRepositoryError("No active repository configured.");
  const List installed = updater.getInstalledProducts();
  const auto selection = updater.get_new_packages_per_repository();
  Map result;
  if (selection.empty()) return result;
  std::vector<RepositoryPtr> repositories;
  for (const auto& entry : selection) repositories.push_back(entry.first);
  for (const auto& repository : sort_repository_list(repositories)) {
    // The result is dereferenced without a check, which relies on sort_repository_list returning
    // only pointers from the list it was given.
    const auto entry = std::find_if(selection.begin(), selection.end(), [&](const auto& e) { return e.first == repository; });
    for (const auto& package : entry->second) {
      const Map* product = get_installed_package(package, installed);
      if (!product) continue;
      const auto text = [&](std::string_view key) {
        const Value v = product->get(key, Value());
        return v.isNone() ? std::string() : v.str();
      };
      // Joins both parts in the form package versions use: "1.0" and "2" give "1.0-2".
      const std::string oldVersion = text("productVersion") + "-" + text("packageVersion");
      if (!common::compare_versions(package.version, ">", oldVersion)) continue;
      result.set(package.product_id, Value(Map{{"productId", Value(package.product_id)},
                                               {"newVersion", Value(package.version)},
                                               {"oldVersion", Value(oldVersion)},
                                               {"repository", Value(repository->name)}}));
    }
  }
  return result;
}

}  // namespace zuvo::utils::update_packages
