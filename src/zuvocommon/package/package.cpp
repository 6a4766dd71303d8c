/*
 * Reads, extracts and builds package files, whose members are themselves archives, one for each
 * packed directory. Reading and extracting both start with package_parts, which checks the member
 * names and orders base parts before custom ones; the chosen parts are then unpacked and
 * find_and_parse_control_file fills the product fields. Building goes the other way: get_dirs
 * selects the source directories, the control file found there supplies the product for the file
 * name, and the inner archives are written into a partial file that is renamed at the end. Methods
 * that use the product's version, id or changelog need a control file parsed first, or a product
 * set by the caller.
 */
#include "zuvocommon/package/package.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/package/control_file_toml.hpp"
#include "zuvocommon/package/legacy_control_file.hpp"
#include "zuvocommon/package/package_file.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/versions.hpp"

namespace zuvo::common::package {

namespace fs = std::filesystem;

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.package"); }

// Counts the dots plus one, so "ZUVO.tar.zstd" has 3 pieces and "ZUVO.acme.tar.zstd" has 4; this
// difference is what puts a base part before its custom part when both use the same kind of
// suffix.
std::size_t dotPieces(const std::string& name) { return static_cast<std::size_t>(std::count(name.begin(), name.end(), '.')) + 1; }

// Members ordered by their number of "."-separated pieces, fewest first,
// keeping the archive order among equals (base parts before custom parts).
std::vector<std::string> byPieces(std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return dotPieces(a) < dotPieces(b); });
  return names;
}

// The outer members' names. A package file holds plain files with plain
// names only, each once (one reader would take the first, another the
// last) and none linked to another (GNU cpio would link it by inode);
// anything else is refused before a byte is extracted.
std::vector<std::string> outerMembers(const fs::path& packageArchive) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const ArchiveMember& member : list_archive_members(packageArchive)) {
    const std::string& name = member.name;
    const char* reason = nullptr;
    // The empty test has to stand before name[0] is looked at. The leading dot test also catches
    // "." and "..", which contain no slash.
    if (member.type != MemberType::file || name.empty() || name.find('/') != std::string::npos || name[0] == '.' ||
        member.links > 1)
      reason = "is no plain inner archive";
    else if (!seen.insert(name).second)
      reason = "is given twice";
    if (reason)
      throw ValueError(fmt::format("Refusing package archive '{}': member '{}' {}", escaped_utf8(packageArchive.string()),
                                   escaped_utf8(name), reason));
    names.push_back(name);
  }
  return names;
}

// The name without its inner archive suffix; nothing for a name without one.
std::optional<std::string> withoutInnerSuffix(const std::string& name) {
  // The strict size comparison keeps the result from being empty: a name consisting of nothing but
  // a suffix counts as having none. "CLIENT_DATA.acme.tar.gz" gives "CLIENT_DATA.acme".
  for (const std::string& suffix : INNER_ARCHIVE_SUFFIXES)
    if (name.size() > suffix.size() && name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
  return std::nullopt;
}

// A member of no directory type and without an inner archive suffix: the
// name with every trailing ".zstd", ".gz", ".bz2", ".cpio" and ".tar" removed.
std::string strippedRepeatedly(std::string folder) {
  // Passes repeat until one strips nothing, because the suffixes may come in another order than
  // the list: "x.tar.gz" is reduced to "x" in one pass, while "x.gz.tar" loses ".tar" in the first
  // and ".gz" in the second.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view suffix : {".zstd", ".gz", ".bz2", ".cpio", ".tar"}) {
      if (folder.size() > suffix.size() && folder.ends_with(suffix)) {
        folder.resize(folder.size() - suffix.size());
        stripped = true;
      }
    }
  }
  return folder;
}

// The folder an inner archive goes to: its type's (the name up to its
// first "."), or, custom-separated, the part's own folder.
std::string folderOf(const PackagePart& part, bool customSeparated, const fs::path& packageArchive) {
  // "CLIENT_DATA.acme.tar.gz" goes to "CLIENT_DATA.acme" when custom-separated and to
  // "CLIENT_DATA" otherwise. In the second case it shares the folder with the base part.
  std::string folder = customSeparated ? part.folder : part.member.substr(0, part.member.find('.'));
  // The result is appended to the destination path, so it has to be a single real path component;
  // "..", for one, would lead out of the destination.
  if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos)
    throw ValueError(fmt::format("Refusing package archive '{}': member '{}' maps to folder '{}'",
                                 escaped_utf8(packageArchive.string()), escaped_utf8(part.member), escaped_utf8(folder)));
  return folder;
}

// Extracts the inner archive `member` of a package file, read in place,
// into `folder` (shown as `shown` in messages), whose files it replaces.
void extractInner(const fs::path& packageArchive, const std::string& member, const fs::path& folder,
                  const fs::path& shown, const ExtractOptions& options) {
  // The files go to the staging area first and reach the folder with the commit. When extraction
  // throws, the commit is not reached.
  StagingArea staging(folder, {options.rules});
  extract_archive_member(packageArchive, member, staging, shown, options);
  staging.commit();
}

// UTF-8 text with undecodable bytes dropped.
std::string utf8Dropping(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t i = 0;
  const auto length = static_cast<int32_t>(bytes.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence it reads and sets c negative for an ill-formed one. The
    // bytes 41 FF 42 therefore come out as "AB", and the loop advances even on bad input.
    U8_NEXT(s, i, length, c);
    if (c >= 0) out.append(bytes, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

// Borrows the text form of a list Value, so that directory names in error messages look like other
// lists of the object model.
std::string listNotation(const std::vector<std::string>& names) {
  List list;
  for (const auto& n : names) list.emplace_back(n);
  return Value(std::move(list)).str();
}

/// Combines the progress of the single archive operations of one package
/// build into one overall progress for the caller's listener.
class PackageProgress : public ArchiveProgressListener {
 public:
  explicit PackageProgress(ArchiveProgressListener* listener) : listener_(listener) {}

  // Operations are told apart by address, so one that reports many times is collected once. Both
  // sums are taken afresh from the collected objects on each change, which means those objects
  // must stay alive as long as changes are still reported.
  void progress_changed(ArchiveProgress& progress) override {
    if (std::find(collected_.begin(), collected_.end(), &progress) == collected_.end()) collected_.push_back(&progress);
    std::int64_t total = 0, completed = 0;
    for (const ArchiveProgress* p : collected_) {
      total += p->total();
      completed += p->completed();
    }
    // A fixed total hides the sum of the operations' totals, which grows as further archives join
    // and would make the overall percentage jump back.
    overall_.set_total(fixedTotal_.value_or(total));
    overall_.set_completed(completed);
    listener_->progress_changed(overall_);
  }

  /// Sets the fixed total and tells the listener at once.
  void setFixedTotal(std::int64_t total) {
    // The completed count is left alone; only the total changes here, and the listener hears of it
    // before any operation has reported.
    fixedTotal_ = total;
    overall_.set_total(total);
    listener_->progress_changed(overall_);
  }
  /// From now on the total is the sum of the operations' totals.
  void clearFixedTotal() { fixedTotal_.reset(); }

 private:
  ArchiveProgressListener* listener_;
  // Borrowed pointers, in the order in which the operations first reported.
  std::vector<const ArchiveProgress*> collected_;
  // While absent, the total is the sum over the collected operations.
  std::optional<std::int64_t> fixedTotal_;
  ArchiveProgress overall_{0};
};

}  // namespace

// Relies on the folder starting with the type and a dot, as package_parts ensures. For folder
// "CLIENT_DATA.acme" the type has 11 characters, so the name starts at index 12 and is "acme"; a
// folder equal to its type is too short and yields nothing.
std::optional<std::string> custom_name_of(const PackagePart& part) {
  if (part.type.empty() || part.folder.size() <= part.type.size() + 1) return std::nullopt;
  return part.folder.substr(part.type.size() + 1);
}

// Works in three steps: classify each member by its type and folder, refuse two members with one
// folder, then refuse a second custom name. The later steps compare the folders set by the first,
// so their order matters.
std::vector<PackagePart> package_parts(const fs::path& package_archive) {
  const std::string shown = escaped_utf8(package_archive.string());
  std::vector<PackagePart> parts;
  for (const std::string& name : byPieces(outerMembers(package_archive))) {
    PackagePart part{name, "", ""};
    const std::optional<std::string> folder = withoutInnerSuffix(name);
    // None of the types is a prefix of another, so at most one of them matches a name, and a name
    // matching none keeps the empty type.
    for (const std::string& type : PACKAGE_DIR_TYPES) {
      if (!name.starts_with(type)) continue;
      // The older flows took a part by the beginning of its name, the
      // newer by "<type>.": a name that only one of the rules takes would
      // be the control part (or data) for one reader and not for another.
      const bool custom = folder && folder->size() > type.size() + 1 && folder->starts_with(type + ".");
      // "ZUVO.tar.gz" passes because its folder equals the type, and "ZUVO.a.tar.gz" because its
      // folder is longer than "ZUVO.". "ZUVO..tar.gz" leaves the folder "ZUVO.", whose custom name
      // would be empty, and is refused.
      if (!folder || (*folder != type && !custom))
        throw ValueError(fmt::format(
            "Refusing package archive '{}': member '{}' begins with '{}' but is no such part (\"{}\" or \"{}.<custom "
            "name>\" and an archive suffix such as \".tar.zstd\")",
            shown, escaped_utf8(name), type, type, type));
      part.type = type;
    }
    // The fallback concerns untyped members alone, since a typed one without an inner suffix has
    // been refused above.
    part.folder = folder ? *folder : strippedRepeatedly(name);
    parts.push_back(std::move(part));
  }
  // Member names are already unique, but different names can still give one folder: "data.tar.gz"
  // and "data.gz" both become "data".
  for (std::size_t i = 0; i < parts.size(); ++i) {
    for (std::size_t j = i + 1; j < parts.size(); ++j) {
      if (parts[i].folder == parts[j].folder)
        throw ValueError(fmt::format("Refusing package archive '{}': members '{}' and '{}' are both the part '{}'",
                                     shown, escaped_utf8(parts[i].member), escaped_utf8(parts[j].member),
                                     escaped_utf8(parts[i].folder)));
    }
  }
  // A package carries one custom name (its file name holds one): custom
  // parts of two names would be merged into one folder by one layer and
  // shown side by side by another, the control file read from one and the
  // scripts run from the other.
  const PackagePart* firstCustom = nullptr;
  for (const PackagePart& part : parts) {
    const std::optional<std::string> custom = custom_name_of(part);
    if (!custom) continue;
    if (!firstCustom) {
      firstCustom = &part;
      continue;
    }
    // Dereferencing is sound here because firstCustom is set just for a part that has a custom
    // name.
    const std::string first = *custom_name_of(*firstCustom);
    if (*custom != first)
      throw ValueError(fmt::format(
          "Refusing package archive '{}': members '{}' and '{}' carry two custom names ('{}' and '{}'); a package carries one",
          shown, escaped_utf8(firstCustom->member), escaped_utf8(part.member), escaped_utf8(first),
          escaped_utf8(*custom)));
  }
  return parts;
}

// The temporary directory is stored before the body runs, because from_package_archive reads that
// member to decide where to unpack.
ZuvoPackage::ZuvoPackage(const std::optional<fs::path>& package_archive, std::optional<fs::path> temp_dir)
    : temp_dir(std::move(temp_dir)) {
  if (package_archive) from_package_archive(*package_archive);
}

std::string ZuvoPackage::tempBase() const { return temp_dir ? temp_dir->string() : std::string(); }

// Unpacks the control parts alone, all into one folder and base first, so that files of a custom
// part replace those of the same name while the other base files stay. A changelog found by
// parsing takes precedence over a changelog file.
void ZuvoPackage::from_package_archive(const fs::path& package_archive) {
  std::vector<std::string> control;
  for (const PackagePart& part : package_parts(package_archive))
    if (part.type == "ZUVO") control.push_back(part.member);
  if (control.empty()) throw RuntimeError("No ZUVO archive '" + package_archive.string() + "'");

  TempDirectory tmp = make_temp_dir(temp_dir ? std::optional<std::string>(tempBase()) : std::nullopt);
  const fs::path controlDir = fs::path(tmp.path()) / "control";
  for (const auto& name : control) extractInner(package_archive, name, controlDir, controlDir, {});

  find_and_parse_control_file(controlDir);
  if (!changelog.empty()) return;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(controlDir)) entries.push_back(entry.path());
  // Directory iteration has no defined order; sorting makes the choice repeatable when several
  // names contain "changelog".
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    if (toLower(entry.filename().string()).find("changelog") == std::string::npos) continue;
    if (fs::is_regular_file(entry)) changelog = utf8Dropping(read_text_file(entry));
    // The first matching name ends the search, even if it is not a regular file and nothing was
    // read.
    break;
  }
}

// Unpacks the parts in the order package_parts gives them, so that without custom_separated the
// custom files land over the base files in the same folder. Folder names are worked out for all
// parts before the staging area is created, so a bad one stops the extraction early.
void ZuvoPackage::extract_package_archive(const fs::path& package_archive, const fs::path& destination,
                                          const ExtractPackageOptions& options) {
  const std::vector<PackagePart> parts = package_parts(package_archive);
  std::vector<std::string> members, folders;
  for (const PackagePart& part : parts) {
    members.push_back(part.member);
    folders.push_back(folderOf(part, options.custom_separated, package_archive));
  }

  {
    // Every inner archive lands in one staging area: a refused member or a
    // failed write in any of them leaves the destination as it was.
    StagingArea staging(destination);
    for (std::size_t i = 0; i < members.size(); ++i) {
      ExtractOptions extract;
      extract.progress_listener = options.progress_listener;
      // The files go below the staging path, but messages show the final destination, which is the
      // path the caller knows.
      extractInner(package_archive, members[i], staging.path() / folders[i], destination / folders[i], extract);
    }
    // Each inner archive was walked when it was moved into this area.
    staging.commit_walked();
  }
  // Has to follow the commit, since it looks in the destination itself. It also sets the product
  // whose id may be replaced next.
  const fs::path controlFile = find_and_parse_control_file(destination);
  if (options.new_product_id) {
    product->setId(Value(forceProductId(*options.new_product_id)));
    // Rewrites the file that was parsed, in the same syntax, because the syntax is chosen by the
    // file's extension.
    generate_control_file(controlFile);
  }
}

// Looks in the directory itself first and then in its ZUVO subdirectories. The search runs twice
// over these candidates, for control.toml and then for the older file, so a control.toml in a
// later candidate wins over an older file in an earlier one.
fs::path ZuvoPackage::find_and_parse_control_file(const fs::path& search_dir) {
  std::vector<fs::path> candidates{search_dir};
  std::vector<fs::path> subdirs;
  if (fs::is_directory(search_dir)) {
    for (const auto& entry : fs::directory_iterator(search_dir)) {
      const std::string name = entry.path().filename().string();
      if ((name == "ZUVO" || name.starts_with("ZUVO.")) && entry.is_directory()) subdirs.push_back(entry.path());
    }
  }
  // Descending order puts "ZUVO.b" before "ZUVO.a" and both before plain "ZUVO", because a longer
  // name sorts after its own prefix. Custom directories are thus searched before the base one.
  std::sort(subdirs.begin(), subdirs.end(), std::greater<>());
  candidates.insert(candidates.end(), subdirs.begin(), subdirs.end());
  for (const auto& dir : candidates) {
    const fs::path toml = dir / "control.toml";
    if (!fs::is_regular_file(toml)) continue;
    parse_control_file(toml);
    // The comparison uses this object's product, so control.toml must have been parsed already.
    // With 1.0-2 in the older file and 1.0-1 in control.toml it throws; equal versions pass.
    if (fs::is_regular_file(dir / "control") && compare_version_with_control_file(dir / "control", ">"))
      throw RuntimeError("Control file is newer. Please update the control.toml file.");
    return toml;
  }
  for (const auto& dir : candidates) {
    const fs::path control = dir / "control";
    if (!fs::is_regular_file(control)) continue;
    parse_control_file(control);
    return control;
  }
  throw RuntimeError("No control file found.");
}

// The extension picks the syntax, and a file named plain "control" has none. The product and the
// three lists are replaced as a whole.
void ZuvoPackage::parse_control_file(const fs::path& control_file) {
  if (control_file.extension() != ".toml") {
    parse_control_file_legacy(control_file);
    return;
  }
  ControlFileData data = read_control_toml(control_file);
  product = std::move(data.product);
  product_properties = std::move(data.productProperties);
  product_dependencies = std::move(data.productDependencies);
  package_dependencies = std::move(data.packageDependencies);
  // Without a changelog in the file the present one is kept, so it may come from an earlier parse.
  if (data.changelog) changelog = *data.changelog;
}

void ZuvoPackage::parse_control_file_legacy(const fs::path& control_file) {
  LegacyControlFile file(control_file);
  product = file.product;
  product_properties = file.productProperties;
  product_dependencies = file.productDependencies;
  package_dependencies = file.packageDependencies;
  const Value& productChangelog = product->getChangelog();
  // In this syntax the changelog arrives as a value of the product; an empty one does not
  // overwrite the member.
  if (productChangelog.truthy()) changelog = productChangelog.str();
}

// The counterpart of parse_control_file, with the same choice by extension. The fields are handed
// to the writer as they are, so changes made after parsing end up in the file.
void ZuvoPackage::generate_control_file(const fs::path& control_file) const {
  if (control_file.extension() != ".toml") {
    generate_control_file_legacy(control_file);
    return;
  }
  if (!product) throw ValueError("Product information is missing. Cannot generate control file.");
  write_control_toml(control_file,
                     ControlFileData{product, product_dependencies, product_properties, package_dependencies, changelog});
}

void ZuvoPackage::generate_control_file_legacy(const fs::path& control_file) const {
  if (!product) throw ValueError("Product information is missing. Cannot generate control file.");
  LegacyControlFile file;
  file.product = product;
  file.productDependencies = product_dependencies;
  file.productProperties = product_properties;
  file.packageDependencies = package_dependencies;
  file.generate_control_file(control_file);
}

bool ZuvoPackage::compare_version_with_control_file(const fs::path& control_file, const std::string& condition) const {
  // Parses into a separate object, because parsing into this one would overwrite the product it is
  // to be compared with.
  ZuvoPackage other;
  other.parse_control_file(control_file);
  return compare_versions(other.product->version(), condition, product->version());
}

// Needs a product. Id "app", version "1.0-2" and custom name "acme" give "app_1.0-2~acme.zuvo".
std::string ZuvoPackage::package_archive_name(const std::optional<std::string>& custom_name) const {
  std::string name = product->getId().str() + "_" + product->version();
  if (custom_name) name += "~" + *custom_name;
  return name + ".zuvo";
}

PackageDirs ZuvoPackage::get_dirs(const fs::path& base_dir, const std::optional<std::string>& custom_name,
                                  bool custom_only) const {
  if (custom_only && !custom_name) throw ValueError("custom_only requires custom_name to be set.");
  std::vector<std::string> passes;
  if (custom_name) passes.push_back("." + *custom_name);
  passes.push_back("");
  PackageDirs dirs;
  std::vector<std::string> found;
  int customFound = 0;
  // The pointer leads into an element of dirs, which a later emplace_back may move. It is
  // therefore looked up anew for each directory and not kept.
  auto listOf = [&](const std::string& type) -> std::vector<fs::path>* {
    for (auto& [t, list] : dirs)
      if (t == type) return &list;
    return nullptr;
  };
  for (const auto& extension : passes) {
    for (const auto& type : PACKAGE_DIR_TYPES) {
      const std::string name = type + extension;
      if (!fs::is_directory(base_dir / name)) continue;
      // Recorded before the custom_only filter, so the error messages also name directories that
      // were found but not selected.
      found.push_back(name);
      const bool custom = !extension.empty();
      if (custom) ++customFound;
      std::vector<fs::path>* list = listOf(type);
      // With custom_only a base directory is left out, except for ZUVO when no custom ZUVO was
      // found: a package cannot do without a control part.
      if (!custom && custom_only && ((list && !list->empty()) || type != "ZUVO")) continue;
      if (!list) list = &dirs.emplace_back(type, std::vector<fs::path>{}).second;
      list->push_back(base_dir / name);
    }
  }
  if (custom_name && customFound == 0)
    throw RuntimeError(fmt::format("No directories matching custom name '{}' found in '{}', available directories: {}",
                                   *custom_name, base_dir.string(), listNotation(found)));
  if (!listOf("ZUVO")) {
    const std::string customDirText = custom_name ? "ZUVO." + *custom_name + " and ZUVO" : "ZUVO";
    throw RuntimeError(fmt::format("{} directory not found in '{}', available directories: {}", customDirText,
                                   base_dir.string(), listNotation(found)));
  }
  return dirs;
}

// The steps build on each other: the selected ZUVO directory leads to the control file, its
// product gives the package name, and the second control file must be written before the
// directories are listed, or it would be missing from the package.
fs::path ZuvoPackage::create_package_archive(const fs::path& base_dir, const CreatePackageOptions& options) {
  const PackageDirs dirs = get_dirs(base_dir, options.custom_name, options.custom_only);
  fs::path zuvoDir;
  // The front entry is the custom ZUVO directory if one was selected, and get_dirs has already
  // thrown if there is none at all.
  for (const auto& [type, list] : dirs)
    if (type == "ZUVO") zuvoDir = list.front();
  const fs::path primary = find_and_parse_control_file(zuvoDir);

  const fs::path destination = fs::absolute(options.destination.value_or(fs::current_path()));
  const fs::path packageArchive = destination / package_archive_name(options.custom_name);
  // Checked before a control file is generated, so that a refused build has not changed the source
  // directory.
  if (!options.overwrite && fs::exists(packageArchive))
    throw FileExistsError("Package archive '" + packageArchive.string() + "' already exists.");

  const bool primaryIsToml = primary.filename() == "control.toml";
  const fs::path secondary = primary.parent_path() / (primaryIsToml ? "control" : "control.toml");
  // A second control file that exists is regenerated in any case, to keep both in step with the
  // parsed one; the two options matter only when it is missing.
  if (fs::exists(secondary) || (primaryIsToml && options.create_missing_legacy_control_file) ||
      (!primaryIsToml && options.create_missing_toml_control_file)) {
    logger().info(fmt::format("Creating '{}'", secondary.string()));
    generate_control_file(secondary);
  }

  struct Listed {
    fs::path dir;
    std::vector<ArchiveFile> files;
  };
  std::vector<Listed> listed;
  std::int64_t totalSize = 0;
  WalkOptions walk;
  walk.follow_symlinks = !options.dereference;
  for (const auto& [type, list] : dirs) {
    for (const auto& dir : list) {
      std::vector<ArchiveFile> files = get_archive_files(dir, walk);
      // Empty data directories get no member, but an empty ZUVO directory is still packed.
      if (files.empty() && type != "ZUVO") {
        logger().debug(fmt::format("Skipping empty dir '{}'", dir.string()));
        continue;
      }
      for (const auto& f : files) totalSize += f.size;
      listed.push_back({dir, std::move(files)});
    }
  }

  // Declared ahead of the writer and of packageBytes because both report to it, and locals are
  // destroyed in reverse order.
  std::optional<PackageProgress> progress;
  if (options.progress_listener) progress.emplace(options.progress_listener);
  TempDirectory tmp = make_temp_dir(temp_dir ? std::optional<std::string>(tempBase()) : std::nullopt);
  // Twice the files' sizes: the inner archives count them once, and the
  // package's own bytes (read for its digests) stand for the second half.
  if (progress) progress->setFixedTotal(totalSize * 2);

  // Written under a new name beside its destination and renamed over an
  // older file only when complete; each inner archive is compressed
  // straight into its place in it.
  fs::create_directories(destination);
  PartialPackage partial = open_partial_package(packageArchive);
  try {
    logger().info(fmt::format("Creating archive '{}'", packageArchive.string()));
    PackageFileWriter writer(partial.fd, packageArchive.string(), tmp.path());
    std::int64_t membersSize = 0;
    for (const auto& [dir, files] : listed) {
      // Directory "CLIENT_DATA.acme" with "zstd" becomes "CLIENT_DATA.acme.tar.zstd", from which
      // package_parts recovers the same folder and custom name.
      const std::string member = dir.filename().string() + ".tar." + options.compression;
      logger().info(fmt::format("Creating archive '{}' in '{}'", member, packageArchive.string()));
      CreateOptions create;
      create.compression = options.compression;
      create.dereference = options.dereference;
      create.progress_listener = progress ? &*progress : nullptr;
      membersSize += static_cast<std::int64_t>(writer.add_archive(member, files, create));
    }
    writer.finish();
    std::optional<ArchiveProgress> packageBytes;
    if (progress) {
      // The compressed size is known by now, so the estimate gives way to real sums. If the inner
      // archives counted 100 bytes and came out as 40, the estimated total of 200 becomes 140, and
      // the last 40 are the package's own bytes.
      progress->clearFixedTotal();
      packageBytes.emplace(membersSize);
      packageBytes->register_progress_listener(&*progress);
    }
    if (options.output_observer) writer.feed(*options.output_observer);
    // Brings the second half to its end even when there is no observer and nothing was fed.
    if (packageBytes) packageBytes->set_completed(membersSize);
    // The stored descriptor is set to -1 before closing, so that the handler below does not close
    // it a second time if close fails. A failed close also keeps the file from being renamed into
    // place.
    const int fd = std::exchange(partial.fd, -1);
    if (::close(fd) != 0) OSError::raiseFromErrno(errno, partial.path.string());
    fs::rename(partial.path, packageArchive);
  } catch (...) {
    if (partial.fd >= 0) ::close(partial.fd);
    // A failure to remove the partial file is swallowed, so the caller gets the exception that
    // stopped the build.
    std::error_code ignored;
    fs::remove(partial.path, ignored);
    throw;
  }
  return packageArchive;
}

void ZuvoPackage::set_package_dependencies_from_json(std::string_view json) {
  const Value list = json_decode(json);
  // Collected in a local list first: if an entry is refused, the present dependencies remain
  // unchanged.
  std::vector<PackageDependency> deps;
  for (const Value& entry : forceList(list)) deps.push_back(PackageDependency::fromMap(entry));
  package_dependencies = std::move(deps);
}

std::string ZuvoPackage::get_package_dependencies_as_json() const {
  List list;
  for (const auto& dep : package_dependencies) list.emplace_back(dep.toMap());
  JsonOptions options;
  // Sets the spacing of the text, with a space after each comma and colon.
  options.item_separator = ", ";
  options.key_separator = ": ";
  return json_encode(Value(std::move(list)), options);
}

Map ZuvoPackage::package_data_from_archive(const fs::path& package_archive) {
  const std::string stem = package_archive.stem().string();
  // Searches from the end, so the id may itself contain underscores: "my_app_1.0-2.zuvo" gives id
  // "my_app", product version "1.0" and package version "2".
  const std::size_t underscore = stem.rfind('_');
  const std::string versions = underscore == std::string::npos ? std::string() : stem.substr(underscore + 1);
  const std::size_t dash = versions.find('-');
  if (underscore == std::string::npos || dash == std::string::npos)
    throw ValueError("Invalid package file name '" + package_archive.filename().string() + "'");
  // A further dash ends the package version. For "1.0-2-3" the dashes are at 3 and 5, so one
  // character is taken and the version is "2".
  const std::size_t nextDash = versions.find('-', dash + 1);
  return Map{{"id", Value(stem.substr(0, underscore))},
             {"productVersion", Value(versions.substr(0, dash))},
             {"packageVersion", Value(versions.substr(dash + 1, nextDash == std::string::npos ? nextDash : nextDash - dash - 1))}};
}

}  // namespace zuvo::common::package
