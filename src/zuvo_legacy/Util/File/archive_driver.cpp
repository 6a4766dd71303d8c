// The drivers of the older archive commands: listing, the member check and
// selection, extraction and creation pipelines with line-count progress.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "zuvo_legacy/Util/File/archive.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvo_legacy/Util/File/codec.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/package/archive_member.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace sp = zuvo::common::subprocess;
namespace pkg = zuvo::common::package;

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// The text a pattern or a member name is matched as: UTF-8 characters as
/// they are, each byte that is no part of one as the private-use character
/// U+10FF00 + byte. So a name that is not UTF-8 is matched byte for byte
/// (as a script's surrogate escapes are), and a pattern holding such bytes
/// compiles.
std::string selectionText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = codec::utf8At(text, pos, cp);
    if (len == 0) {
      codec::appendUtf8(out, 0x10ff00u + static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

std::int64_t lineFeeds(std::string_view chunk) { return std::count(chunk.begin(), chunk.end(), '\n'); }

/// The exit code of the pipeline: the last program's, or, when that one
/// succeeded, the first failing one's (a decompressor that stopped early
/// must not pass as success).
int pipelineExitCode(const std::vector<int>& codes) {
  if (!codes.empty() && codes.back() != 0) return codes.back();
  for (int code : codes)
    if (code != 0) return code;
  return 0;
}

/// A link in the target that an extraction may not go through: any link,
/// unless `followSystemLinks`; then one that someone other than root placed
/// (writing through it could land anywhere that someone chose) or that
/// this installation made. Links of the system itself (such as "/lib"
/// pointing to "usr/lib") belong to root and are followed.
bool isForeignSymlink(const std::filesystem::path& path, bool followSystemLinks, const pkg::PlantedLinks* planted) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return !followSystemLinks || st.st_uid != 0 || (planted && planted->contains(st.st_dev, st.st_ino));
}

/// Refuses a member that would be written through a link that is already
/// in the target (a directory of its path, or the member itself when it is
/// a directory) and may not be followed.
void checkNoLinkOnTheWay(const std::filesystem::path& target, const std::string& relative, bool directory,
                         bool followSystemLinks, const pkg::PlantedLinks* planted) {
  std::string prefix;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t slash = relative.find('/', start);
    bool last = slash == std::string::npos;
    prefix = relative.substr(0, last ? relative.size() : slash);
    if ((!last || directory) && isForeignSymlink(target / prefix, followSystemLinks, planted))
      throw ValueError(fmt::format("Archive member '{}' lies below the link '{}' in '{}'", pkg::escaped_utf8(relative),
                                   pkg::escaped_utf8(prefix), pkg::escaped_utf8(target.string())));
    if (last) break;
    start = slash + 1;
  }
}

}  // namespace

std::vector<std::string> BaseArchive::listMembers(const Pipeline& command, const std::string& setting) {
  sp::PipelineOptions options(sp::Timeout::none());
  if (const auto equals = setting.find('='); equals != std::string::npos) {
    options.env = sp::defaultEnvironment();
    (*options.env)[setting.substr(0, equals)] = setting.substr(equals + 1);
  }
  sp::PipelineResult result = sp::runPipeline(command, options);
  int code = pipelineExitCode(result.exitCodes);
  if (code != 0) {
    std::string output = result.out;
    for (const auto& err : result.err) output += err;
    throw RuntimeError(fmt::format("Command '{}' failed ({}):\n{}", sp::pipelineText(command), code, output));
  }
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < result.out.size()) {
    std::size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    if (end > start) names.push_back(result.out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

void BaseArchive::makeTarget(const std::string& targetPath) {
  std::error_code ec;
  if (!std::filesystem::is_directory(targetPath)) {
    if (!std::filesystem::create_directory(targetPath, ec) && ec)
      throw RuntimeError(fmt::format("Failed to create target dir '{}': {}", targetPath, ec.message()));
  }
}

std::unique_ptr<pkg::StagingArea> BaseArchive::stagingIn(const std::string& targetPath) {
  return std::make_unique<pkg::StagingArea>(
      targetPath, pkg::StagingOptions{pkg::MemberRules::no_absolute, _followSystemLinks, _planted});
}

void BaseArchive::requireContent(const std::string& type) const {
  const std::string found = pkg::archive_content_type(_filename);
  if (found != type)
    throw ValueError(fmt::format("Refusing archive '{}': it holds a {} archive, not {}", pkg::escaped_utf8(_filename),
                                 found, type));
}

void BaseArchive::extract(const std::string& targetPath, const std::vector<std::string>& patterns) {
  std::vector<common::Regex> regexes;
  for (const std::string& pattern : patterns) {
    std::string expression;
    for (char c : pattern) {
      if (c == '*') expression += ".*";
      else expression += c;
    }
    try {
      regexes.emplace_back(selectionText(expression));
    } catch (const std::exception& e) {
      throw RuntimeError(fmt::format("Failed to extract archive '{}': Bad pattern '{}': {}", _filename, expression,
                                     e.what()));
    }
  }
  Selector select;
  if (!regexes.empty())
    select = [&regexes](const std::string& name) {
      const std::string matched = selectionText(name);
      return std::any_of(regexes.begin(), regexes.end(), [&](const common::Regex& r) { return r.matches(matched); });
    };
  extractSelected(targetPath, select);
}

void BaseArchive::extractMembers(const std::string& targetPath, const std::vector<std::string>& names) {
  const std::set<std::string> wanted(names.begin(), names.end());
  extractSelected(targetPath, [&wanted](const std::string& name) { return wanted.count(name) > 0; });
}

void BaseArchive::runCounted(const Pipeline& command, sp::PipelineOptions& options) {
  const std::string text = sp::pipelineText(command);
  std::string errors;
  options.onOutput = [&](std::size_t, sp::Stream stream, std::string_view chunk) {
    if (stream == sp::Stream::err) errors.append(chunk);
    if (_progressSubject) _progressSubject->addToState(lineFeeds(chunk));
  };
  sp::PipelineResult result = sp::runPipeline(command, options);
  int code = pipelineExitCode(result.exitCodes);
  logger().info(fmt::format("Exit code: {}", code));
  if (code != 0) {
    logger().error(errors);
    throw RuntimeError(fmt::format("Command '{}' failed with code {}: {}", text, code, sp::decodeOutput(errors)));
  }
}

void BaseArchive::extractOnce(const std::vector<std::string>& program, bool tar, const Selector& select,
                              pkg::StagingArea& staging, const std::string& targetPath,
                              const sp::ChildSetup* confinement) {
  const bool internal = extractsInternally(confinement, select);
  if (internal)
    logger().debug(fmt::format("Extracting '{}' the internal way: {}", pkg::escaped_utf8(_filename),
                               select ? "a selection is taken by name from libarchive's reading"
                                      : "the kernel cannot confine the external programs"));
  pkg::ExternalRun run;
  // The decompressor every layer runs for these bytes, so that the older
  // flows and the newer package code accept and refuse alike.
  run.decompressor = pkg::extraction_decompressor(_filename, [] { return is_pigz_available(); });
  run.extractor = program;
  run.tar = tar;
  run.rules = pkg::MemberRules::no_absolute;
  run.confinement = confinement;
  run.internal = internal;
  if (internal) {
    run.select = select;
    run.shown = targetPath;
  }
  run.check_member = [&](const pkg::ArchiveMember& member, const std::string& relative) {
    if (_oneNamePerLine && relative.find_first_of("\n\r") != std::string::npos) {
      std::string shown;
      for (const char c : pkg::escaped_utf8(member.name)) shown += c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
      throw ValueError(fmt::format("Refusing archive member '{}': its name holds a line break", shown));
    }
    checkNoLinkOnTheWay(targetPath, relative, member.type == pkg::MemberType::directory, _followSystemLinks, _planted);
  };
  // The number of members is known at the end; the lines of a confined
  // program count them as they come.
  if (_progressSubject) {
    _progressSubject->setEnd(0);
    _progressSubject->setState(0);
    if (!internal) run.on_output = [this](std::string_view chunk) { _progressSubject->addToState(lineFeeds(chunk)); };
  }
  run.failed = [](const std::string& command, int code, const std::string& said) {
    logger().info(fmt::format("Exit code: {}", code));
    logger().error(said);
    throw RuntimeError(fmt::format("Command '{}' failed with code {}: {}", command, code, sp::decodeOutput(said)));
  };
  logger().info(fmt::format("Executing: {}", sp::pipelineText(run.decompressor.empty()
                                                                     ? Pipeline{program}
                                                                     : Pipeline{run.decompressor, program})));
  try {
    std::int64_t taken = 0;
    run.listed = [&](const pkg::ArchiveMember& m) { taken += !select || select(m.name) ? 1 : 0; };
    pkg::external_extraction(_filename, staging, run);
    staging.commit();
    if (_progressSubject) {
      _progressSubject->setEnd(taken);
      _progressSubject->setState(taken);
    }
  } catch (const std::exception& e) {
    logger().error(e.what(), e);
    throw;
  }
}

void BaseArchive::creationDriver(const std::vector<std::string>& fileList, const std::string& baseDirIn,
                                 const Pipeline& command) {
  const std::string baseDir = std::filesystem::absolute(baseDirIn).string();
  if (!std::filesystem::exists(baseDir)) throw OSError(fmt::format("Base dir '{}' not found", baseDir));
  logger().info(fmt::format("Executing: {}", sp::pipelineText(command)));
  const auto total = static_cast<std::int64_t>(fileList.size());
  if (_progressSubject) {
    _progressSubject->setEnd(total);
    _progressSubject->setState(0);
  }
  std::size_t next = 0;
  sp::PipelineOptions options(sp::Timeout::none());
  options.cwd.assign(command.size(), baseDir);
  options.outputFile = _filename;
  options.feed = [&](std::string& chunk) {
    while (next < fileList.size()) {
      std::string entry = fileList[next++];
      if (entry.empty()) continue;
      struct stat st {};
      const std::string full = entry.front() == '/' ? entry : baseDir + "/" + entry;
      if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0)
        throw OSError(fmt::format("File '{}' not found", entry));
      if (entry.starts_with(baseDir)) {
        entry.erase(0, baseDir.size());
        while (!entry.empty() && entry.front() == '/') entry.erase(0, 1);
      }
      logger().info(fmt::format("Adding file '{}'", entry));
      chunk = entry + "\n";
      return true;
    }
    return false;
  };
  runCounted(command, options);
  if (_progressSubject) _progressSubject->setState(total);
}

}  // namespace zuvo::legacy
