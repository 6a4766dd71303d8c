/*
 * Mounts and unmounts by running external programs, looks up what is mounted and measures disk
 * space. A mount first frees the mountpoint, then chooses by the form of the address: CIFS and
 * WebDAV credentials are checked and handed over in temporary files or on standard input, so that
 * passwords stay off the command line. WebDAV goes to rclone when that is found and returns from
 * there; everything else ends in one loop around the mount program. The temporary files belong to
 * the mount call and vanish when it returns or throws.
 */
#include "zuvo_legacy/System/linux_mounts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iconv.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/linux_layer.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;
using common::text_parts::lowerAscii;
using system_log::errorText;
using system_log::logger;

namespace {

// Temporary files and directories of one mount call, removed on every way
// out.
class Scratch {
 public:
  Scratch() = default;
  // Not copyable, since two objects would each remove the same paths.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    for (const auto& p : paths_) {
      // Errors are swallowed here because an exception leaving a destructor would end the process.
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  }
  /// A new file (mkstemp) holding `content`, with permission bits `mode`.
  std::string file(const std::string& content, mode_t mode) {
    std::string path = (fs::temp_directory_path() / "zuvo-mount-XXXXXX").string();
    int fd = ::mkstemp(path.data());
    if (fd < 0) OSError::raiseFromErrno(errno, path);
    // Recorded before the first write, so that a file whose writing fails is removed too.
    paths_.push_back(path);
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    for (std::size_t done = 0; done < content.size();) {
      ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved because close may overwrite errno.
        int err = errno;
        ::close(fd);
        OSError::raiseFromErrno(err, path);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) OSError::raiseFromErrno(errno, path);
    return path;
  }
  /// A new directory (mkdtemp) readable by the owner only.
  std::string directory() {
    std::string path = (fs::temp_directory_path() / "zuvo-mount-XXXXXX").string();
    if (!::mkdtemp(path.data())) OSError::raiseFromErrno(errno, path);
    paths_.push_back(path);
    return path;
  }

 private:
  std::vector<std::string> paths_;
};

// UTF-8 to ISO-8859-15; throws ValueError for a character it cannot hold.
std::string toLatin9(const std::string& text) {
  iconv_t cd = ::iconv_open("ISO-8859-15", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) OSError::raiseFromErrno(errno);
  // ISO-8859-15 uses one byte per character and UTF-8 at least one, so the result never outgrows
  // the input. The extra byte keeps the buffer non-empty for empty text.
  std::string out(text.size() + 1, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  char* o = out.data();
  std::size_t outLeft = out.size();
  std::size_t rc = ::iconv(cd, &in, &inLeft, &o, &outLeft);
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1)) {
    // The message leaves the text out, because it holds the password.
    throw ValueError("'iso-8859-15' codec can't encode the text of the credentials file");
  }
  // The unused rest is cut off: "aü" is 3 bytes, so the buffer has 4, 2 are written, 2 are left
  // over and the result has length 2.
  out.resize(out.size() - outLeft);
  return out;
}

// Outside input must not add options, lines or answers.
void refuseLineBreaks(const char* what, const std::string& value) {
  // The explicit length 3 is needed, since without it the string would end before the NUL. A break
  // inside a password would otherwise start a new line in the credentials file or shift the
  // answers on standard input.
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw ValueError(fmt::format("Invalid {}: it must not hold a line break or NUL", what));
  }
}

std::string optionText(const Value& v) { return v.isText() ? v.asText() : v.str(); }

// Options for which this holds are passed by name alone. A number 0 is a value, so a uid of 0
// still becomes "uid=0".
bool optionIsEmptyOrFalse(const Value& v) {
  return v.isNone() || (v.isText() && v.asText().empty()) || (v.isBool() && !v.asBool());
}

// mount splits its option text at commas, so a value such as "x,suid" would add an option of its
// own. User name and password may hold commas because the CIFS and WebDAV branches take them out
// of the options.
void refuseCommas(const Map& options) {
  for (const auto& [key, value] : options) {
    if (key == "username" || key == "password") continue;
    if (key.find(',') != std::string::npos || (!optionIsEmptyOrFalse(value) && optionText(value).find(',') != std::string::npos)) {
      throw ValueError(fmt::format("Invalid mount option {}: names and values must not hold ','", quoteText(key)));
    }
  }
}

// The fallback serves a missing or None option only; an empty text counts as given.
std::string textOption(const Map& options, const char* key, const char* fallback) {
  const Value* v = options.find(key);
  return v && !v->isNone() ? optionText(*v) : std::string(fallback);
}

ExecuteOptions argvOptions() {
  ExecuteOptions o;
  o.shell = false;
  return o;
}

Value argvValue(const std::vector<std::string>& argv) {
  List l;
  for (const auto& a : argv) l.emplace_back(a);
  return Value(std::move(l));
}

// The password is obscured by rclone itself, read from standard input, and then written to a
// config file. Of the options only `ca_cert_file` is used. With "--daemon" the mount lives on in
// the background after the command returns.
void mountWithRclone(const std::string& rclone, const std::string& url, const std::string& mountpoint,
                     const std::string& username, const std::string& password, const Map& options,
                     Scratch& scratch) {
  ExecuteOptions obscure = argvOptions();
  obscure.stdin_data = password + "\n";
  obscure.quiet = true;  // the obscured password is a secret
  auto lines = execute(argvValue({rclone, "obscure", "-"}), obscure);
  const std::string obscured = lines.empty() ? std::string() : lines.front();
  // The directory is closed to other users, which covers the config file whatever mode the stream
  // creates it with.
  const std::string dir = scratch.directory();
  const std::string conf = dir + "/rclone.conf";
  {
    std::ofstream out(conf, std::ios::binary);
    out << "[zuvo_depot]\ntype = webdav\nurl = " << url << "\nvendor = other\nuser = " << username
        << "\npass = " << obscured << "\n";
    // A failed write may show only at the flush, and a stream need not set errno, hence EIO as the
    // substitute. The enclosing block closes the file before rclone reads it.
    if (!out.flush()) OSError::raiseFromErrno(errno ? errno : EIO, conf);
  }
  std::vector<std::string> argv{rclone, "mount", "--config", fs::absolute(conf).string(), "--daemon",
                                "--vfs-cache-mode", "writes", "--use-cookies"};
  const std::string ca = textOption(options, "ca_cert_file", "");
  if (!ca.empty()) {
    argv.emplace_back("--ca-cert");
    argv.push_back(ca);
  }
  // Must match the section name written to the config file above.
  argv.emplace_back("zuvo_depot:");
  argv.push_back(mountpoint);
  execute(argvValue(argv), argvOptions());
}

}  // namespace

// Compares text exactly, so a trailing slash or a symbolic link to the mountpoint does not match.
// Splitting at blanks works because the kernel writes a blank inside a field as "\040", which is
// decoded only afterwards. An unreadable table gives false.
bool linuxIsMounted(const std::string& devOrMountpoint) {
  std::ifstream in(common::systemPath("/proc/mounts"));
  for (std::string line; std::getline(in, line);) {
    auto fields = common::text_parts::split(line, ' ');
    if (fields.size() < 2) continue;
    if (decodeMountField(fields[0]) == devOrMountpoint || decodeMountField(fields[1]) == devOrMountpoint) return true;
  }
  return false;
}

void linuxMount(const std::string& dev, const std::string& mountpointArg, const Map& optionsArg) {
  const std::string mountpoint = common::forceFilename(Value(mountpointArg));
  struct stat st {};
  if (::stat(mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::create_directories(mountpoint, ec);
    if (ec) OSError::raiseFromErrno(ec.value(), mountpoint);
  }
  // Without this a second mount would be stacked on the first. If the umount fails for good, its
  // exception ends the call before anything is mounted.
  if (Posix::is_mounted(mountpoint)) {
    logger().debug(fmt::format("Mountpoint '{}' already mounted, umounting before mount", mountpoint));
    umount(mountpoint);
  }

  Map options = optionsArg;
  // Runs on the caller's options, before the branches below add their own.
  refuseCommas(options);
  // Must outlive the mount loop at the end, because the mount program reads these files while it
  // runs.
  Scratch scratch;
  std::optional<std::string> fsType;
  std::string device = dev;
  std::string answers;
  // Used for the scheme tests only; the patterns run on `dev`, so the share name and path keep
  // their case.
  const std::string lower = lowerAscii(dev);

  if (lower.starts_with("smb://") || lower.starts_with("cifs://")) {
    static const common::Regex cifs(R"(^(?:smb|cifs)://([^/]+)/([^/]+)(?:/.*)?$)", common::Regex::caseless | common::Regex::dotall);
    auto m = cifs.match(dev);
    if (!m) throw ValueError(fmt::format("Bad smb/cifs uri '{}'", dev));
    fsType = "cifs";
    device = "//" + (*m)[1] + "/" + (*m)[2];
    std::string username = textOption(options, "username", "guest");
    const std::string password = textOption(options, "password", "");
    if (username.find('\\') != std::string::npos) {
      std::string squeezed;
      for (char c : username) {
        if (!(c == '\\' && !squeezed.empty() && squeezed.back() == '\\')) squeezed += c;
      }
      auto slash = squeezed.find('\\');
      options.set("domain", Value(squeezed.substr(0, slash)));
      username = squeezed.substr(slash + 1);
    }
    refuseLineBreaks("user name", username);
    refuseLineBreaks("password", password);
    refuseLineBreaks("share address", dev);
    refuseLineBreaks("domain", textOption(options, "domain", ""));
    // Checked again because a domain cut from the user name was not yet among the options when
    // refuseCommas ran.
    if (options.contains("domain") && optionText(options.at("domain")).find(',') != std::string::npos) {
      throw ValueError("Invalid mount option 'domain': names and values must not hold ','");
    }
    const std::string credentials =
        scratch.file(toLatin9("username=" + username + "\npassword=" + password + "\n"), 0600);
    options.set("credentials", Value(credentials));
    if (const Value* domain = options.find("domain"); domain && optionIsEmptyOrFalse(*domain)) options.erase("domain");
    options.erase("username");
    options.erase("password");
  } else if (lower.starts_with("webdav://") || lower.starts_with("webdavs://") || lower.starts_with("http://") ||
             lower.starts_with("https://")) {
    static const common::Regex webdav(R"(^(?:http|webdav)(s?)(://[^/]+/.+)$)", common::Regex::caseless | common::Regex::dotall);
    auto m = webdav.match(dev);
    if (!m) throw ValueError(fmt::format("Bad webdav url '{}'", dev));
    fsType = "davfs";
    device = "http" + (*m)[1] + (*m)[2];
    const std::string username = textOption(options, "username", "");
    const std::string password = textOption(options, "password", "");
    refuseLineBreaks("user name", username);
    refuseLineBreaks("password", password);
    refuseLineBreaks("url", dev);
    refuseLineBreaks("ca_cert_file", textOption(options, "ca_cert_file", ""));
    std::optional<std::string> rclone;
    // A missing rclone is no failure; the variable stays empty and the davfs route below is taken.
    try {
      rclone = which("zuvo-rclone");
    } catch (const CommandNotFoundException&) {
    }
    if (rclone) {
      mountWithRclone(*rclone, device, mountpoint, username, password, options, scratch);
      return;
    }
    logger().debug("zuvo-rclone not found, using fallback behaviour with davfs2");
    std::string config = "n_cookies 1\ncache_size 0\ntable_size 16384\nuse_locks 0\n";
    if (const Value* ca = options.find("ca_cert_file"); ca && !ca->isNone()) {
      const std::string caPath = fs::absolute(optionText(*ca)).lexically_normal().string();
      std::ifstream in(caPath, std::ios::binary);
      if (!in) throw RuntimeError(fmt::format("ca_cert_file {} not found", caPath));
      std::string caText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The config names the temporary copy, so the caller's path never enters the file.
      config += "trust_ca_cert " + scratch.file(caText, 0644) + "\n";
    }
    options.set("conf", Value(scratch.file(config, 0644)));
    const Value* verify = options.find("verify_server_cert");
    // Only an explicit false accepts an unverified certificate; a missing or None option answers
    // "n".
    const bool acceptUntrusted = verify && !verify->isNone() && !common::forceBool(*verify);
    answers = username + "\n" + password + "\n" + (acceptUntrusted ? "y" : "n") + "\n";
    options.erase("username");
    options.erase("password");
  } else if (dev.starts_with("/")) {
    // a local device or path
  } else if (lower.starts_with("file://")) {
    device = dev.substr(7);
  } else {
    throw ValueError(fmt::format("Cannot mount unknown fs type '{}'", dev));
  }

  std::vector<std::string> optionList;
  for (const auto& [key, value] : options) {
    // These steer the WebDAV branch and are no options of the mount program.
    if (key == "trust_ca_cert" || key == "ca_cert_file" || key == "verify_server_cert") continue;
    const std::string& name = key;
    optionList.push_back(optionIsEmptyOrFalse(value) ? name : name + "=" + optionText(value));
  }

  const std::string program = which("mount");
  // Runs at most twice: the retry adds "vers=2.0" to the list, and its presence there rules out
  // another.
  for (;;) {
    std::vector<std::string> argv{program};
    if (fsType) {
      argv.emplace_back("-t");
      argv.push_back(*fsType);
    }
    if (!optionList.empty()) {
      std::string joined;
      for (const auto& o : optionList) joined += (joined.empty() ? "" : ",") + o;
      argv.emplace_back("-o");
      argv.push_back(joined);
    }
    argv.push_back(device);
    argv.push_back(mountpoint);
    ExecuteOptions run = argvOptions();
    // Keeps the error text that is searched and logged below independent of the system language.
    run.env = {{"LC_ALL", "C"}};
    run.stdin_data = answers;
    try {
      execute(argvValue(argv), run);
      return;
    } catch (const std::exception& e) {
      const std::string error = errorText(e);
      if (fsType == "cifs" && std::find(optionList.begin(), optionList.end(), "vers=2.0") == optionList.end() &&
          error.find("error(95)") != std::string::npos) {
        logger().warning(fmt::format("Failed to mount '{}': {}, retrying with option vers=2.0", dev, error));
        optionList.emplace_back("vers=2.0");
        continue;
      }
      logger().error(fmt::format("Failed to mount '{}': {}", dev, error));
      throw RuntimeError(fmt::format("Failed to mount '{}': {}", dev, error));
    }
  }
}

void umount(const std::string& devOrMountpoint, int max_attempts) {
  if (!Posix::is_mounted(devOrMountpoint)) {
    logger().info(fmt::format("'{}' not mounted, no need to umount", devOrMountpoint));
    return;
  }
  // Zero and negative counts still give one attempt. With 3 attempts there are two pauses of 3
  // seconds and none after the last failure, which throws.
  const int attempts = max_attempts < 1 ? 1 : max_attempts;
  for (int attempt = 1;; ++attempt) {
    try {
      execute(argvValue({which("umount"), devOrMountpoint}), argvOptions());
      logger().info(fmt::format("'{}' umounted", devOrMountpoint));
      return;
    } catch (const std::exception& e) {
      const std::string error = errorText(e);
      if (attempt >= attempts) {
        logger().error(fmt::format("Failed to umount '{}': {}", devOrMountpoint, error));
        throw RuntimeError(fmt::format("Failed to umount '{}': {}", devOrMountpoint, error));
      }
      logger().warning(fmt::format("Failed to umount '{}' (attempt #{}): {}", devOrMountpoint, attempt, error));
      common::clock()->sleep(3.0);
    }
  }
}

Map getDiskSpaceUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) OSError::raiseFromErrno(errno, path);
  // Block counts are in units of the fragment size, not the preferred size.
  const auto unit = static_cast<std::int64_t>(st.f_frsize);
  const auto blocks = static_cast<std::int64_t>(st.f_blocks);
  // f_bavail leaves out the blocks reserved for the superuser, so these count as used. With
  // 4096-byte units, 1000 blocks and 250 available, the capacity is 4096000, used is 3072000 and
  // usage is 0.75.
  const auto available = static_cast<std::int64_t>(st.f_bavail);
  // A file system that reports no blocks gets usage 0.0 instead of a division by zero.
  Map usage{{"capacity", Value(unit * blocks)},
            {"available", Value(unit * available)},
            {"used", Value(unit * (blocks - available))},
            {"usage", Value(blocks ? static_cast<double>(blocks - available) / static_cast<double>(blocks) : 0.0)}};
  logger().info(fmt::format("Disk space usage for path '{}': {}", path, Value(usage).repr()));
  return usage;
}

}  // namespace zuvo::legacy
