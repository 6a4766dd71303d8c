/*
 * Keeps a package index: an ordered list of products with their records keyed by version, built
 * from package files or read from a metafile. scan_packages passes the files it finds to
 * add_package, which reads a record and hands it to add_package_meta; there it is merged into the
 * entry of the same version or appended, and limit_versions may then drop old versions.
 * read_metafile checks and loads a file, and read_metafile_data replaces the collection with its
 * contents. write_metafile stores what toMap gives. merge relies on the equality of the nested
 * records to skip duplicates.
 */
#include "zuvocommon/package/repo_meta.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <zstd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvocommon/system/file_lock.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/unique_fd.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/file_hash.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/msgpack.hpp"
#include "zuvocommon/utils/regex.hpp"
#include "zuvocommon/utils/versions.hpp"

namespace zuvo::common::package {

namespace fs = std::filesystem;

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.package"); }

// Shared default for Map::get; being static it outlives the calls that use it, so a reference to
// it can be kept in a local.
const Value kNone;

Value optionalValue(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

std::optional<std::string> optionalText(const Map& data, std::string_view key) {
  // A missing key and a null give the same result, but an empty text stays a present, empty value.
  const Value& v = data.get(key, kNone);
  if (v.isNone()) return std::nullopt;
  return forceString(v);
}

std::string requiredText(const Map& data, std::string_view key, std::string_view record) {
  const Value* v = data.find(key);
  if (!v || v->isNone()) throw ValueError(fmt::format("{}: missing required field '{}'", record, key));
  return forceString(*v);
}

// Nested records refuse keys that are none of their fields.
void checkKeys(const Map& data, std::initializer_list<std::string_view> fields, std::string_view record) {
  // Strictness is up to the caller: RepoMetaPackage::from_dict does not use this check and passes
  // over keys it does not know. The message is worded like Python's for an unexpected keyword
  // argument.
  for (const auto& [key, value] : data) {
    if (std::find(fields.begin(), fields.end(), key) == fields.end())
      throw TypeError(fmt::format("{}.__init__() got an unexpected keyword argument '{}'", record, key));
  }
}

const Map& asMapOf(const Value& data, std::string_view record) {
  if (!data.isMap()) throw TypeError(fmt::format("{} needs a map, not {}", record, data.repr()));
  return data.asMap();
}

DateTime dateTimeOf(std::chrono::sys_time<std::chrono::microseconds> t) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: one
  // microsecond before the epoch is 1969-12-31 23:59:59.999999.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const hh_mm_ss<microseconds> tod{t - days};
  return DateTime{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(tod.hours().count()),
                  int(tod.minutes().count()), int(tod.seconds().count()), int(tod.subseconds().count())};
}

// ISO 8601 date and time, with fractions and an offset (converted to UTC).
DateTime parseIsoDateTime(const std::string& text) {
  // Groups 1 to 3 are the date, 4 to 6 the time, 7 the fraction and 8 the offset. The time is
  // optional as a whole, and so are seconds, fraction and offset within the text, hence a plain
  // date means midnight UTC.
  static const Regex iso(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)?\s*(Z|[+-]\d{2}(?::?\d{2})?)?$)");
  auto m = iso.match(text);
  if (!m) throw ValueError("Invalid isoformat string: " + quoteText(text));
  auto num = [&](std::size_t i) { return m->matched(i) && !m->group(i).empty() ? std::stoi(m->group(i)) : 0; };
  using namespace std::chrono;
  const year_month_day date{year{num(1)}, month{static_cast<unsigned>(num(2))}, day{static_cast<unsigned>(num(3))}};
  // The pattern admits dates such as 2023-02-30; the calendar check refuses them.
  if (!date.ok()) throw ValueError("Invalid isoformat string: " + quoteText(text));
  std::string fraction = m->matched(7) ? m->group(7) : std::string();
  // Padding and cutting to six digits turns the fraction into microseconds: "5" becomes 500000,
  // and digits after the sixth are dropped without rounding.
  fraction = (fraction + "000000").substr(0, 6);
  sys_time<microseconds> t = sys_days(date) + hours(num(4)) + minutes(num(5)) + seconds(num(6)) +
                             microseconds(std::stoi(fraction));
  if (m->matched(8) && m->group(8) != "Z") {
    const std::string offset = m->group(8);
    const int sign = offset[0] == '-' ? -1 : 1;
    const int hh = std::stoi(offset.substr(1, 2));
    const std::string rest = offset.substr(3);
    const int mm = rest.empty() ? 0 : std::stoi(rest.substr(rest[0] == ':' ? 1 : 0, 2));
    // Local time minus offset is UTC: 01:00+02:00 becomes 23:00 of the day before, while -0530 has
    // sign -1 and so adds 5 hours 30 minutes. Text without an offset is taken as UTC.
    t -= sign * (hours(hh) + minutes(mm));
  }
  return dateTimeOf(t);
}

DateTime nowUtc() {
  using namespace std::chrono;
  return dateTimeOf(time_point_cast<microseconds>(system_clock::now()));
}

List asList(const Value& v) {
  // Fields such as url may hold one value or a list. Null gives an empty list and a single value a
  // list of one, so callers need just one loop.
  if (v.isNone()) return List();
  if (v.isList()) return v.asList();
  return List{v};
}

std::string decompressIndex(std::string_view data, std::size_t maxSize) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) throw RuntimeError("Cannot create a Zstandard decoder");
  std::string out;
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // ZSTD_decompressStream returns 0 once a frame is complete and written out. Starting from 1
  // makes input that does not complete a frame end in the truncation error below.
  std::size_t last = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) throw ValueError(std::string("Invalid Zstandard data: ") + ZSTD_getErrorName(last));
    // Checked before the append, so out never grows past maxSize, however strongly the data is
    // packed.
    if (out.size() + o.pos > maxSize)
      throw ValueError(fmt::format("Repository index is larger than {} bytes when decompressed", maxSize));
    out.append(buffer.data(), o.pos);
    if (o.pos == 0 && last != 0 && in.pos == in.size) break;
  }
  if (last != 0) throw ValueError("Invalid Zstandard data: truncated stream");
  return out;
}

std::vector<std::string> suffixesOf(const fs::path& path) {
  std::vector<std::string> suffixes;
  const std::string name = path.filename().string();
  // The search skips a leading dot, so ".index.json" has only ".json", while
  // "packages.msgpack.zstd" gives ".msgpack" and ".zstd".
  std::size_t pos = name.find('.', name.starts_with('.') ? 1 : 0);
  while (pos != std::string::npos) {
    const std::size_t next = name.find('.', pos + 1);
    suffixes.push_back(name.substr(pos, next == std::string::npos ? next : next - pos));
    pos = next;
  }
  return suffixes;
}

}  // namespace

// ---- RepoMetaPackageCompatibility ----

bool RepoMetaPackageCompatibility::operator==(const RepoMetaPackageCompatibility& other) const {
  return os.value() == other.os.value() && arch.value() == other.arch.value();
}

RepoMetaPackageCompatibility RepoMetaPackageCompatibility::from_dict(const Value& data) {
  const Map& map = asMapOf(data, "RepoMetaPackageCompatibility");
  return {OperatingSystem(map.get("os", kNone)), Architecture(map.get("arch", kNone))};
}

RepoMetaPackageCompatibility RepoMetaPackageCompatibility::from_string(std::string_view data) {
  // The last dash separates, so only the part before it can hold further dashes: "linux-x64"
  // splits into "linux" and "x64".
  const std::size_t dash = data.rfind('-');
  if (dash == std::string_view::npos)
    throw ValueError("Invalid compatibility string: " + quoteText(data) + " (<os>-<arch> needed)");
  return {OperatingSystem(Value(data.substr(0, dash))), Architecture(Value(data.substr(dash + 1)))};
}

std::string RepoMetaPackageCompatibility::str() const {
  return std::string(os.value()) + "-" + std::string(arch.value());
}

Map RepoMetaPackageCompatibility::toMap() const {
  return Map{{"os", Value(os.value())}, {"arch", Value(arch.value())}};
}

// ---- dependencies ----

RepoMetaProductDependency RepoMetaProductDependency::from_product_dependency(const BaseObject& dependency) {
  const Map hash = dependency.toHash();
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Value& v = hash.get(key, kNone);
    // Falsy values count as absent. The first two fields of the record are not optional and become
    // empty strings instead.
    return v.truthy() ? std::optional<std::string>(v.str()) : std::nullopt;
  };
  return {text("productAction").value_or(""),  text("requiredProductId").value_or(""),
          text("requiredProductVersion"),      text("requiredPackageVersion"),
          text("requiredAction"),              text("requiredInstallationStatus"),
          text("requirementType")};
}

RepoMetaProductDependency RepoMetaProductDependency::from_dict(const Value& data) {
  const Map& map = asMapOf(data, "RepoMetaProductDependency");
  checkKeys(map,
            {"productAction", "requiredProductId", "requiredProductVersion", "requiredPackageVersion", "requiredAction",
             "requiredInstallationStatus", "requirementType"},
            "RepoMetaProductDependency");
  return {requiredText(map, "productAction", "RepoMetaProductDependency"),
          requiredText(map, "requiredProductId", "RepoMetaProductDependency"),
          optionalText(map, "requiredProductVersion"),
          optionalText(map, "requiredPackageVersion"),
          optionalText(map, "requiredAction"),
          optionalText(map, "requiredInstallationStatus"),
          optionalText(map, "requirementType")};
}

Map RepoMetaProductDependency::toMap() const {
  return Map{{"productAction", Value(productAction)},
             {"requiredProductId", Value(requiredProductId)},
             {"requiredProductVersion", optionalValue(requiredProductVersion)},
             {"requiredPackageVersion", optionalValue(requiredPackageVersion)},
             {"requiredAction", optionalValue(requiredAction)},
             {"requiredInstallationStatus", optionalValue(requiredInstallationStatus)},
             {"requirementType", optionalValue(requirementType)}};
}

RepoMetaPackageDependency RepoMetaPackageDependency::from_package_dependency(const PackageDependency& dependency) {
  // An empty text would otherwise appear as "" instead of null in the map form.
  auto nonEmpty = [](const std::optional<std::string>& v) { return v && !v->empty() ? v : std::nullopt; };
  return {dependency.package, nonEmpty(dependency.version), nonEmpty(dependency.condition)};
}

RepoMetaPackageDependency RepoMetaPackageDependency::from_dict(const Value& data) {
  const Map& map = asMapOf(data, "RepoMetaPackageDependency");
  checkKeys(map, {"package", "version", "condition"}, "RepoMetaPackageDependency");
  return {requiredText(map, "package", "RepoMetaPackageDependency"), optionalText(map, "version"),
          optionalText(map, "condition")};
}

Map RepoMetaPackageDependency::toMap() const {
  return Map{{"package", Value(package)}, {"version", optionalValue(version)}, {"condition", optionalValue(condition)}};
}

// ---- RepoMetaPackage ----

std::string RepoMetaPackage::version() const { return product_version + "-" + package_version; }

// Describes the file as it lies on disk: size and digests come from its bytes, the names, versions
// and dependencies from the product that ZuvoPackage reads out of it. sha256_hash is not set here,
// and add_package later replaces package_version with the one in the file name.
RepoMetaPackage RepoMetaPackage::from_package_file(const fs::path& package_file, const Value& url) {
  logger().notice(fmt::format("Reading package file {}", package_file.string()));
  RepoMetaPackage record;
  record.url = url;
  record.size = static_cast<std::int64_t>(fs::file_size(package_file));
  const FileDigests digests = compute_md5_and_blake3(package_file.string());
  record.md5_hash = digests.md5;
  record.blake3_hash = digests.blake3;
  if (fs::exists(package_file.string() + ".zsync")) {
    if (url.isList()) {
      List zsync;
      // One .zsync address per url in the same order, because merge pairs the two lists by index.
      for (const Value& u : url.asList()) zsync.emplace_back(u.str() + ".zsync");
      record.zsync_url = Value(std::move(zsync));
    } else {
      record.zsync_url = Value(url.str() + ".zsync");
    }
  }
  ZuvoPackage package(package_file);
  const BaseObject& product = *package.product;
  record.product_id = product.getId().str();
  record.product_version = product.getProductVersion().str();
  record.package_version = product.getPackageVersion().str();
  if (!product.getName().isNone()) record.name = product.getName().str();
  record.priority = product.getPriority().truthy() ? product.getPriority().asInt() : 0;
  if (!product.getDescription().isNone()) record.description = product.getDescription().str();
  for (const auto& dependency : package.product_dependencies)
    record.product_dependencies.push_back(RepoMetaProductDependency::from_product_dependency(*dependency));
  for (const auto& dependency : package.package_dependencies)
    record.package_dependencies.push_back(RepoMetaPackageDependency::from_package_dependency(dependency));
  // The date is the moment of reading, not one taken from the package, so reading the same file
  // again gives a later date.
  record.release_date = nowUtc();
  return record;
}

RepoMetaPackage RepoMetaPackage::from_dict(const Map& data) {
  RepoMetaPackage record;
  const Value* url = data.find("url");
  if (!url || url->isNone()) throw ValueError("RepoMetaPackage: missing required field 'url'");
  record.url = *url;
  const Value* size = data.find("size");
  if (!size || size->isNone()) throw ValueError("RepoMetaPackage: missing required field 'size'");
  record.size = forceInt(*size);
  record.md5_hash = optionalText(data, "md5_hash").value_or("");
  record.sha256_hash = optionalText(data, "sha256_hash").value_or("");
  record.blake3_hash = optionalText(data, "blake3_hash").value_or("");
  record.product_id = requiredText(data, "product_id", "RepoMetaPackage");
  record.product_version = requiredText(data, "product_version", "RepoMetaPackage");
  record.package_version = requiredText(data, "package_version", "RepoMetaPackage");
  record.name = optionalText(data, "name");
  if (const Value& p = data.get("priority", kNone); !p.isNone()) record.priority = forceInt(p);
  for (const Value& d : asList(data.get("product_dependencies", kNone)))
    record.product_dependencies.push_back(RepoMetaProductDependency::from_dict(d));
  for (const Value& d : asList(data.get("package_dependencies", kNone)))
    record.package_dependencies.push_back(RepoMetaPackageDependency::from_dict(d));
  record.description = optionalText(data, "description");
  const List compatibility = asList(data.get("compatibility", kNone));
  // An empty list is stored as absent, so toMap writes it back as null.
  if (!compatibility.empty()) {
    record.compatibility.emplace();
    for (const Value& c : compatibility) record.compatibility->push_back(RepoMetaPackageCompatibility::from_dict(c));
  }
  record.changelog_url = optionalText(data, "changelog_url");
  record.release_notes_url = optionalText(data, "release_notes_url");
  record.icon_url = optionalText(data, "icon_url");
  record.zsync_url = data.get("zsync_url", kNone);
  const Value& date = data.get("release_date", kNone);
  // The date may arrive as a decoded date or as ISO text; values of other types are passed over.
  if (date.isDateTime()) record.release_date = date.asDateTime();
  else if (date.isText()) record.release_date = parseIsoDateTime(date.asText());
  return record;
}

void RepoMetaPackage::merge(const RepoMetaPackage& other) {
  // Both checks come before the first change, so a refused merge leaves this record as it was.
  if (product_id != other.product_id || version() != other.version())
    throw ValueError("Cannot merge RepoMetaPackages for different products or versions");
  if (md5_hash != other.md5_hash || sha256_hash != other.sha256_hash)
    throw ValueError("Cannot merge RepoMetaPackages if hashes differ");

  // url and zsync_url stay parallel lists: an entry without .zsync file is null.
  List urls = asList(url);
  List zsyncs = asList(zsync_url);
  // Filling up with nulls gives each url its partner. Merging "b" with "b.zsync" into "a" without
  // one gives the lists [a, b] and [null, b.zsync].
  zsyncs.resize(urls.size());
  const List otherUrls = asList(other.url);
  List otherZsyncs = asList(other.zsync_url);
  otherZsyncs.resize(otherUrls.size());
  for (std::size_t i = 0; i < otherUrls.size(); ++i) {
    if (std::find(urls.begin(), urls.end(), otherUrls[i]) != urls.end()) continue;
    urls.push_back(otherUrls[i]);
    zsyncs.push_back(otherZsyncs[i]);
  }
  url = Value(std::move(urls));
  // If no entry has a .zsync file, a single null is stored instead of a list of nulls.
  const bool anyZsync = std::any_of(zsyncs.begin(), zsyncs.end(), [](const Value& v) { return !v.isNone(); });
  zsync_url = anyZsync ? Value(std::move(zsyncs)) : Value();

  // The search also sees entries appended a moment ago, so a duplicate within theirs is added only
  // once.
  auto appendNew = [](auto& mine, const auto& theirs) {
    for (const auto& entry : theirs)
      if (std::find(mine.begin(), mine.end(), entry) == mine.end()) mine.push_back(entry);
  };
  appendNew(product_dependencies, other.product_dependencies);
  appendNew(package_dependencies, other.package_dependencies);
  if (other.compatibility) {
    if (!compatibility) compatibility.emplace();
    appendNew(*compatibility, *other.compatibility);
  }

  // From here the other record wins: size, digest and priority are replaced outright, even by 0,
  // while the optional fields change just where the other has a value.
  size = other.size;
  blake3_hash = other.blake3_hash;
  package_version = other.package_version;
  priority = other.priority;
  for (auto [mine, theirs] : {std::pair{&name, &other.name}, std::pair{&description, &other.description},
                              std::pair{&changelog_url, &other.changelog_url},
                              std::pair{&release_notes_url, &other.release_notes_url},
                              std::pair{&icon_url, &other.icon_url}})
    if (*theirs) *mine = *theirs;
  if (other.release_date) release_date = other.release_date;
}

Map RepoMetaPackage::toMap() const {
  List productDeps, packageDeps;
  for (const auto& d : product_dependencies) productDeps.emplace_back(d.toMap());
  for (const auto& d : package_dependencies) packageDeps.emplace_back(d.toMap());
  Value compat;
  if (compatibility) {
    List list;
    for (const auto& c : *compatibility) list.emplace_back(c.toMap());
    compat = Value(std::move(list));
  }
  return Map{{"url", url},
             {"size", Value(size)},
             {"md5_hash", Value(md5_hash)},
             {"sha256_hash", Value(sha256_hash)},
             {"blake3_hash", Value(blake3_hash)},
             {"product_id", Value(product_id)},
             {"product_version", Value(product_version)},
             {"package_version", Value(package_version)},
             {"name", optionalValue(name)},
             {"priority", Value(priority)},
             {"product_dependencies", Value(std::move(productDeps))},
             {"package_dependencies", Value(std::move(packageDeps))},
             {"description", optionalValue(description)},
             {"compatibility", compat},
             {"changelog_url", optionalValue(changelog_url)},
             {"release_notes_url", optionalValue(release_notes_url)},
             {"icon_url", optionalValue(icon_url)},
             {"zsync_url", zsync_url},
             {"release_date", release_date ? Value(*release_date) : Value()}};
}

// ---- RepoMetaPackageCollection ----

RepoMetaPackageCollection::Versions* RepoMetaPackageCollection::versionsOf(std::string_view product_id) {
  // Products are found by linear search, which leaves them in the order they were added or read.
  // The pointer leads into packages, so look it up again once an entry of that list has been added
  // or removed.
  for (auto& [id, versions] : packages)
    if (id == product_id) return &versions;
  return nullptr;
}

void RepoMetaPackageCollection::scan_packages(const fs::path& directory, const std::optional<AddCallback>& add_callback) {
  // An optional can hold a callback that is itself empty. Calling that would throw in the middle
  // of the work, so it is refused up front.
  if (add_callback && !*add_callback) throw ValueError("add_callback must be callable");
  logger().notice(fmt::format("Scanning ZUVO packages in {}", directory.string()));
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file() && ::fnmatch("*.zuvo", entry.path().filename().c_str(), 0) == 0)
      files.push_back(entry.path());
  }
  // The iterator's order is unspecified. Sorting makes runs repeatable, which matters because
  // merge lets fields of the later file win.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    AddPackageOptions options;
    // 0 switches the limit off in add_package_meta, so a scan keeps all versions it finds.
    options.num_allowed_versions = 0;
    options.add_callback = add_callback;
    add_package(directory, file, options);
  }
  logger().info("Finished scanning ZUVO packages");
}

RepoMetaPackage RepoMetaPackageCollection::add_package(const fs::path& directory, const fs::path& package_file,
                                                       const AddPackageOptions& options) {
  if (options.add_callback && !*options.add_callback) throw ValueError("add_callback must be callable");
  auto slashes = [](std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  };
  Value url;
  // Without a url the path relative to directory is used, for example "sub/demo_1.0-2.zuvo" for a
  // file in its folder "sub".
  if (options.url.isNone()) {
    url = Value(slashes(fs::relative(package_file, directory).generic_string()));
  } else if (options.url.isList()) {
    List urls;
    for (const Value& u : options.url.asList()) urls.emplace_back(slashes(u.str()));
    url = Value(std::move(urls));
  } else {
    url = Value(slashes(options.url.str()));
  }
  RepoMetaPackage record = RepoMetaPackage::from_package_file(package_file, url);
  const std::string stem = package_file.filename().string().substr(0, package_file.filename().string().rfind(".zuvo"));
  // The file name decides the package version, overriding the one read from the package:
  // "demo_1.0-2~custom.zuvo" gives "2~custom". The part from "~" on thus reaches the version key,
  // where limit_versions looks for it. A name without a dash gives its whole stem.
  record.package_version = stem.substr(stem.rfind('-') + 1);
  if (!options.compatibility.empty()) record.compatibility = options.compatibility;
  add_package_meta(record, options.add_callback, options.num_allowed_versions);
  return record;
}

void RepoMetaPackageCollection::add_package_meta(RepoMetaPackage package, const std::optional<AddCallback>& add_callback,
                                                 std::optional<std::int64_t> num_allowed_versions) {
  if (add_callback && !*add_callback) throw ValueError("add_callback must be callable");
  const std::int64_t limit = num_allowed_versions.value_or(repository.num_allowed_versions);
  // Runs before the key is taken, so the id and version read next are those the callback leaves
  // behind.
  if (add_callback) (*add_callback)(package);
  const std::string version = package.version();
  // Copied because package may be moved from before limit_versions needs the id.
  const std::string productId = package.product_id;
  // With a limit of 1 a different version empties the list first, so the package added last stays
  // even if its version is lower: adding 1.0-1 to 2.0-1 leaves 1.0-1. Higher limits go through
  // limit_versions, which keeps the highest versions.
  Versions* versions = versionsOf(package.product_id);
  if (!versions) versions = &packages.emplace_back(package.product_id, Versions{}).second;
  else if (limit == 1 && std::any_of(versions->begin(), versions->end(),
                                     [&](const auto& entry) { return entry.first != version; }))
    versions->clear();
  auto existing = std::find_if(versions->begin(), versions->end(), [&](const auto& e) { return e.first == version; });
  if (existing != versions->end()) {
    logger().debug(fmt::format("Merging {} / {}: {}", package.product_id, version, json_encode(Value(package.toMap()))));
    // merge throws if the hashes differ; the stored record then stays unchanged.
    existing->second.merge(package);
  } else {
    logger().debug(fmt::format("Adding {} / {}: {}", package.product_id, version, json_encode(Value(package.toMap()))));
    versions->emplace_back(version, std::move(package));
  }
  // The size counts "~" variants one by one, but limit_versions counts them as one version, so the
  // call may remove nothing.
  if (limit != 0 && static_cast<std::int64_t>(versions->size()) > limit)
    limit_versions(productId, limit);
}

void RepoMetaPackageCollection::limit_versions(std::string_view product_id, std::optional<std::int64_t> num_allowed_versions) {
  const std::int64_t limit = num_allowed_versions.value_or(repository.num_allowed_versions);
  Versions* versions = versionsOf(product_id);
  if (!versions) return;
  // Variants such as 1.0-2 and 1.0-2~custom share the real version 1.0-2 and are kept or removed
  // together.
  auto realVersion = [](const std::string& key) { return key.substr(0, key.find('~')); };
  std::vector<LegacyVersion> real;
  for (const auto& [key, record] : *versions) {
    LegacyVersion v(realVersion(key));
    if (std::find(real.begin(), real.end(), v) == real.end()) real.push_back(v);
  }
  std::stable_sort(real.begin(), real.end(), [](const LegacyVersion& a, const LegacyVersion& b) { return b < a; });
  // With limit 2 and the keys 1.0-1, 1.0-2, 1.0-2~a and 1.0-3, real is 1.0-3, 1.0-2, 1.0-1 and
  // loses 1.0-1, so three entries remain. A limit of 0 keeps nothing here, unlike in
  // add_package_meta; negative ones count as 0 to keep the iterator in range.
  if (static_cast<std::int64_t>(real.size()) > limit)
    real.erase(real.begin() + static_cast<std::ptrdiff_t>(std::max<std::int64_t>(limit, 0)), real.end());
  std::erase_if(*versions, [&](const auto& entry) {
    if (std::find(real.begin(), real.end(), LegacyVersion(realVersion(entry.first))) != real.end()) return false;
    logger().debug(fmt::format("Removing {} {} as limit is {}", product_id, entry.first, limit));
    return true;
  });
}

void RepoMetaPackageCollection::remove_package(std::string_view product_id, std::string_view version) {
  Versions* versions = versionsOf(product_id);
  if (!versions) return;
  std::erase_if(*versions, [&](const auto& entry) { return entry.first == version; });
  // The product goes with its last version, so this removal leaves no product without records.
  // versions must not be used after this line.
  if (versions->empty()) std::erase_if(packages, [&](const auto& entry) { return entry.first == product_id; });
}

std::vector<RepoMetaPackage> RepoMetaPackageCollection::get_packages() const {
  // Returns copies, so changes to them do not reach the collection.
  std::vector<RepoMetaPackage> out;
  for (const auto& [id, versions] : packages)
    for (const auto& [version, record] : versions) out.push_back(record);
  return out;
}

void RepoMetaPackageCollection::read_metafile_data(std::string_view data, std::size_t max_size) {
  // Declared outside the branch because data becomes a view into it and is read until decoding is
  // done.
  std::string decompressed;
  // The content and not a file name decides the form: these leading bytes mark a Zstandard frame.
  if (data.size() >= 4 && data.substr(0, 4) == std::string_view("\x28\xb5\x2f\xfd", 4)) {
    decompressed = decompressIndex(data, max_size);
    data = decompressed;
  }
  // JSON is recognised by "{" as the very first byte, which in MessagePack is a small integer and
  // thus cannot begin a map.
  const Value decoded = !data.empty() && data[0] == '{' ? json_decode(data) : msgpack_decode(data);
  const Map& top = asMapOf(decoded, "RepoMetaPackageCollection");
  if (const Value& v = top.get("schema_version", kNone); !v.isNone()) schema_version = forceString(v);
  // Built apart with default values, so a missing field falls back to its default and not to what
  // the collection held before.
  RepoMetaRepository repo;
  if (const Value& r = top.get("repository", kNone); !r.isNone()) {
    const Map& map = asMapOf(r, "RepoMetaRepository");
    checkKeys(map, {"name", "num_allowed_versions"}, "RepoMetaRepository");
    if (const Value& n = map.get("name", kNone); !n.isNone()) repo.name = forceString(n);
    if (const Value& n = map.get("num_allowed_versions", kNone); !n.isNone()) repo.num_allowed_versions = forceInt(n);
  }
  repository = repo;
  std::vector<RepoMetaMetadataFile> files;
  for (const Value& f : asList(top.get("metadata_files", kNone))) {
    const Map& map = asMapOf(f, "RepoMetaMetadataFile");
    files.push_back({forceString(map.get("type", kNone)), asList(map.get("urls", kNone))});
  }
  metadata_files = std::move(files);
  // Reading replaces the packages rather than adding to them.
  packages.clear();
  if (const Value& p = top.get("packages", kNone); !p.isNone()) {
    for (const auto& [productId, versions] : asMapOf(p, "packages")) {
      Versions records;
      for (const auto& [version, record] : asMapOf(versions, "versions"))
        records.emplace_back(version, RepoMetaPackage::from_dict(asMapOf(record, "RepoMetaPackage")));
      packages.emplace_back(productId, std::move(records));
    }
  }
}

void RepoMetaPackageCollection::read_metafile(const fs::path& path) {
  // The metafile lies in a depot others may write: a link there is not
  // followed, a FIFO not waited on.
  const UniqueFd fd = UniqueFd::open(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) OSError::raiseFromErrno(errno, path.string());
  // Type and size are checked on the open descriptor, so they belong to the file that is read,
  // even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) throw OSError(fmt::format("'{}' is not a regular file", path.string()));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIndexSize)
    throw OSError(fmt::format("'{}' holds {} bytes, more than the {} a package index may hold", path.string(),
                              st.st_size, kMaxIndexSize));
  // The lock object lives to the end of the function, so its scope covers both reading and
  // decoding.
  auto lock = lock_file(fd.get(), false, 5.0);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, path.string());
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // An empty file holds no index and leaves the collection as it was.
  if (!data.empty()) read_metafile_data(data);
}

Map RepoMetaPackageCollection::toMap() const {
  Map products;
  for (const auto& [id, versions] : packages) {
    Map byVersion;
    for (const auto& [version, record] : versions) byVersion.append(version, Value(record.toMap()));
    products.append(id, Value(std::move(byVersion)));
  }
  List files;
  for (const auto& f : metadata_files) files.emplace_back(Map{{"type", Value(f.type)}, {"urls", Value(f.urls)}});
  return Map{{"schema_version", Value(schema_version)},
             {"repository", Value(Map{{"name", Value(repository.name)},
                                      {"num_allowed_versions", Value(repository.num_allowed_versions)}})},
             {"metadata_files", Value(std::move(files))},
             {"packages", Value(std::move(products))}};
}

void RepoMetaPackageCollection::write_metafile(const fs::path& path) const {
  const auto suffixes = suffixesOf(path);
  // Suffixes are looked for anywhere in the name and set encoding and compression independently:
  // "packages.json.zstd" is compressed JSON, "packages.msgpack" plain MessagePack.
  // read_metafile_data needs neither, as it goes by content.
  const bool msgpack = std::find(suffixes.begin(), suffixes.end(), ".msgpack") != suffixes.end();
  const bool zstd = std::find(suffixes.begin(), suffixes.end(), ".zstd") != suffixes.end();
  logger().notice(fmt::format("Writing package metafile to {} (encoding={}, compression={})", path.string(),
                              msgpack ? "msgpack" : "json", zstd ? "zstd" : "None"));
  const Value collection(toMap());
  std::string data = msgpack ? msgpack_encode(collection) : json_encode(collection);
  if (zstd) {
    // ZSTD_compressBound gives the largest size the result can take, so the call cannot run out of
    // room; the unused end is cut off afterwards.
    std::string compressed(ZSTD_compressBound(data.size()), '\0');
    const std::size_t n = ZSTD_compress(compressed.data(), compressed.size(), data.data(), data.size(), ZSTD_CLEVEL_DEFAULT);
    if (ZSTD_isError(n)) throw RuntimeError(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(n));
    compressed.resize(n);
    data = std::move(compressed);
  }
  // A new file moved over the old one under the old one's lock: readers
  // get either whole.
  writeFileWholeLocked(path.string(), data, 5.0);
}

}  // namespace zuvo::common::package
