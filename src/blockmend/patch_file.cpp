#include "blockmend/patch_file.hpp"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <openssl/evp.h>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"

namespace blockmend {

namespace fs = std::filesystem;

namespace {

const zuvo::common::logging::Logger& logger() { return zuvo::common::logging::get_logger("blockmend"); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string fileDigest(const fs::path& path, const std::string& algorithm) {
  const EVP_MD* md = algorithm == "sha1" ? EVP_sha1() : algorithm == "sha256" ? EVP_sha256() : nullptr;
  if (!md) throw zuvo::ValueError(fmt::format("Invalid hash '{}', supported are 'sha1' and 'sha256'", algorithm));
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) zuvo::OSError::raiseFromErrno(errno, path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  std::string block(Patcher::chunk_size, '\0');
  while (true) {
    ssize_t n = ::read(in.fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) zuvo::OSError::raiseFromErrno(errno, path.string());
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::string patch_file(std::vector<fs::path> files, const std::vector<PatchInstruction>& instructions,
                       const PatcherFactory& patcher_factory, const PatchFileOptions& options) {
  if (!options.return_hash.empty() && options.return_hash != "sha1" && options.return_hash != "sha256")
    throw zuvo::ValueError(fmt::format("Invalid hash '{}', supported are 'sha1' and 'sha256'", options.return_hash));
  if (files.empty() && !options.output_file) throw zuvo::ValueError("No local file and no output file given");
  fs::path output = fs::absolute(options.output_file ? *options.output_file : files.front());
  auto ms = static_cast<long long>(std::floor(zuvo::common::clock()->wallClock() * 1000));
  fs::path temp = output.parent_path() / (output.filename().string() + ".zsync-tmp-" + std::to_string(ms));
  for (auto& f : files) {
    f = fs::absolute(f);
    if (f == temp) throw zuvo::ValueError(fmt::format("Invalid filename {}", f.string()));
  }

  std::map<int, std::vector<PatchInstruction>> bySource;
  for (const auto& i : instructions) {
    if (i.source != SOURCE_REMOTE && (i.source < 0 || static_cast<std::size_t>(i.source) >= files.size()))
      throw zuvo::ValueError(fmt::format("Instruction {} names no given local file", describe(i)));
    bySource[i.source].push_back(i);
  }

  {
    Fd target{::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (target.fd < 0) zuvo::OSError::raiseFromErrno(errno, temp.string());
    for (auto& [source, group] : bySource) {
      logger().debug(fmt::format("Processing {} instructions for source {}", group.size(), source));
      std::unique_ptr<Patcher> patcher;
      if (source == SOURCE_REMOTE)
        patcher = patcher_factory(group, target.fd);
      else
        patcher = std::make_unique<FilePatcher>(group, target.fd, files[static_cast<std::size_t>(source)].string());
      patcher->run();
    }
    if (::close(target.fd) != 0) {
      target.fd = -1;
      zuvo::OSError::raiseFromErrno(errno, temp.string());
    }
    target.fd = -1;
  }
  // One step: at no moment is there neither the old nor the new output.
  fs::rename(temp, output);

  if (options.delete_files) {
    for (const auto& f : files) {
      std::error_code ec;
      if (!fs::exists(f, ec)) continue;
      if (fs::equivalent(f, output, ec)) continue;
      fs::remove(f);
    }
  }
  if (options.return_hash.empty()) return {};
  return fileDigest(output, options.return_hash);
}

}  // namespace blockmend
