// The older library's package handling on a depot: ProductPackageFile takes
// a package file apart for installation (metadata, package scripts, server
// and client data, owners and modes, content listing); ProductPackageSource
// builds a package file from a product source directory.
//
// Package file: an uncompressed tar or cpio archive (the outer archive)
// "<productId>_<productVersion>-<packageVersion>[~<custom>].zuvo" whose
// members are inner archives, one per source directory: "ZUVO" (control
// file, package scripts), "CLIENT_DATA", "SERVER_DATA" and their custom
// variants "<dir>.<custom>", each named "<dir>.<format>" plus ".gz" for
// gzip or ".bz2" for bzip2 (zstd adds nothing).
//
// Work directories ("<temp>/.zuvo.unpack.XXXXX", "<temp>/.zuvo.pack.XXXXX")
// are created exclusively (mode 0700) under a fresh random name. Every
// failing step removes its work directory before it raises. Nothing of a
// package is written outside its destination: archives pass the shared
// member validator, server data goes to "/" of the system root only through
// relative members, and owner and mode changes never follow links.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zuvo::legacy {

class PackageControlFile;  // Util/File/Zuvo/package_control_file.hpp
class ProgressSubject;     // Util/message.hpp

inline constexpr std::string_view DEFAULT_TMP_DIR = "/tmp";
inline constexpr int PACKAGE_SCRIPT_TIMEOUT = 600;
inline constexpr std::string_view EXCLUDE_DIRS_ON_PACK_REGEX = R"((^\.svn$)|(^\.git$))";
inline constexpr std::string_view EXCLUDE_FILES_ON_PACK_REGEX = R"((~$)|(^[Tt]humbs\.db$)|(^\.[Dd][Ss]_[Ss]tore$))";

class ProductPackageFile {
 public:
  using Environment = std::map<std::string, std::string>;

  /// Throws OSError "Package file '<packageFile>' not found" / "Temporary
  /// directory '<tempDir>' not found".
  explicit ProductPackageFile(const std::string& packageFile, const std::string& tempDir = std::string(DEFAULT_TMP_DIR));
  ~ProductPackageFile();
  ProductPackageFile(const ProductPackageFile&) = delete;
  ProductPackageFile& operator=(const ProductPackageFile&) = delete;

  const std::string& getPackageFile() const { return _packageFile; }
  /// The unpack directory's path (empty until it is created).
  const std::string& getUnpackDir() const { return _unpackDir; }

  void setClientDataDir(const std::string& clientDataDir);
  /// The client-data directory joined with the product id. Throws
  /// ValueError "Client data dir not set" / "Metadata not present".
  std::string getProductClientDataDir();

  /// Unpacks the metadata archives and parses the control file, or, with
  /// `outputDir`, extracts the metadata archives there (and returns
  /// nothing). Returns nothing when the metadata was read before. Throws
  /// RuntimeError "Failed to get metadata from package '<file>': <err>".
  std::shared_ptr<PackageControlFile> getMetaData(const std::optional<std::string>& outputDir = std::nullopt);
  /// Removes every entry of the client-data directory named like the
  /// product id, ignoring case.
  void deleteProductClientDataDir();
  /// Server data to "/", client data into the product directory (02770),
  /// each base archive before its custom variant.
  void extractData();
  /// The directories and files below the product directory (relative);
  /// links leading out of it are left out and never followed.
  std::vector<std::string> getClientDataFiles();
  void setAccessRights();
  void createPackageContentFile();
  /// Run "preinst" / "postinst" of the package; the output lines, or none
  /// when the package has no such script.
  std::vector<std::string> runPreinst(const Environment& env = {});
  std::vector<std::string> runPostinst(const Environment& env = {});

  void install(const std::string& clientDataDir, bool suppressPackageContentFileGeneration = false);
  void uninstall();
  /// Extracts every inner archive into `destinationDir`/<its directory>;
  /// with a new product id renames the scripts and writes the control file.
  void unpackSource(const std::string& destinationDir = ".", const std::optional<std::string>& newProductId = std::nullopt,
                    ProgressSubject* progressSubject = nullptr);
  /// Removes the unpack directory with everything in it.
  void cleanup();

  /// The control file once the metadata was read.
  std::shared_ptr<PackageControlFile> packageControlFile;

 private:
  void ensureUnpackDir();
  void requireMetadata() const;
  void requireClientDataDir() const;
  std::string productId() const;
  std::vector<std::string> runPackageScript(const std::string& scriptName, const Environment& env);

  std::string _packageFile;
  std::string _tmpDir;
  std::optional<std::string> _clientDataDir;
  std::string _unpackDir;
  int _unpackLock = -1;  // held on the unpack directory while it is in use
  std::optional<std::vector<std::string>> _clientDataFiles;
};

class ProductPackageSource {
 public:
  struct Options {
    std::string tempDir = std::string(DEFAULT_TMP_DIR);
    std::optional<std::string> customName;
    bool customOnly = false;
    std::optional<std::string> packageFileDestDir;  // absent: the source directory
    std::string format = "cpio";
    std::string compression = "gzip";
    bool dereference = false;
  };

  /// Checks the directories, format and compression and parses the control
  /// file. Throws OSError / ValueError with the messages of the checks.
  explicit ProductPackageSource(const std::string& packageSourceDir, Options options);
  explicit ProductPackageSource(const std::string& packageSourceDir) : ProductPackageSource(packageSourceDir, Options()) {}
  ~ProductPackageSource();
  ProductPackageSource(const ProductPackageSource&) = delete;
  ProductPackageSource& operator=(const ProductPackageSource&) = delete;

  const std::string& getPackageFile() const { return _packageFile; }
  const std::string& getFormat() const { return _options.format; }
  std::shared_ptr<PackageControlFile> packageControlFile;

  /// Builds the package file and returns its path. Throws RuntimeError
  /// "Failed to create package '<packageFile>': <err>".
  std::string pack(ProgressSubject* progressSubject = nullptr);
  /// Removes the pack directory (also done when the object goes).
  void cleanup();

  /// Archives of sources this large or larger are written as tar.
  static constexpr std::int64_t CPIO_SIZE_LIMIT = 2147483648;
  /// Replaces how the size of one source entry is measured (tests only; an
  /// empty function restores the real measure).
  static void setEntrySizeForTests(std::function<std::int64_t(const std::string& path)> entrySize);

 private:
  std::string _packageSourceDir;
  Options _options;
  std::string _packageFile;
  std::string _packDir;
};

}  // namespace zuvo::legacy
