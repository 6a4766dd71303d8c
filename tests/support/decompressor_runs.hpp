// Stand-ins for the Zstandard and gzip decompressors that report each
// decompressing run, so that a test sees how often an archive was
// decompressed.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/run_process.hpp"

namespace zuvo::test {

/// In `dir`: a directory "bin" with stand-ins for "zstd", "zstdcat", "gzip"
/// (which "zcat" runs) and "pigz" (where it is installed), the real
/// programs behind them, each decompressing run reported as a datagram on a socket of the test, which the kernel's
/// confinement of the programs (Landlock) does not keep from them.
class DecompressorRuns {
 public:
  explicit DecompressorRuns(const std::filesystem::path& dir) : bin_(dir / "bin") {
    const std::string socketPath = dir / "runs.sock";
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_ < 0 || socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("no report socket");
    std::strcpy(address.sun_path, socketPath.c_str());
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    const std::string report =
        "python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).sendto(b\"run\", "
        "sys.argv[1])' '" + socketPath + "'";
    // While the file "decompressed" is there, a decompressing run reads
    // its input all the same but gives that file's bytes.
    const std::string substitute = (dir / "decompressed").string();
    const std::string decompress = report + "; if [ -e '" + substitute + "' ]; then cat >/dev/null; exec cat '" +
                                   substitute + "'; fi";
    for (const char* program : {"zstd", "zstdcat", "gzip", "pigz"}) {
      const auto real = runProcess({"/bin/sh", "-c", std::string("command -v ") + program});
      if (real.exitCode != 0 && std::string(program) == "pigz") continue;
      if (real.exitCode != 0) throw std::runtime_error(std::string("no ") + program);
      // "zstdcat" decompresses unless asked its version, the others when
      // told to.
      const std::string reported = std::string(program) != "zstdcat"
                                       ? "case \" $* \" in *\" --decompress \"*|*\" -d \"*|*\" -dc \"*|*\" -cd \"*) " +
                                             decompress + " ;; esac\n"
                                       : "case \" $* \" in *\" --version \"*|*\" -V \"*) ;; *) " + decompress + " ;; esac\n";
      writeFile(bin_ / program,
                "#!/bin/sh\n" + reported + "exec '" + real.out.substr(0, real.out.find('\n')) + "' \"$@\"\n");
      ::chmod((bin_ / program).c_str(), 0755);
    }
  }
  ~DecompressorRuns() { ::close(socket_); }
  DecompressorRuns(const DecompressorRuns&) = delete;
  DecompressorRuns& operator=(const DecompressorRuns&) = delete;

  /// From now on every decompressing run gives the bytes of `uncompressed`
  /// (an archive of the same kind) in place of its input's: what is read
  /// from the stream it gives is told from what a reader decompressing the
  /// file itself would read.
  void decompressedAs(const std::filesystem::path& uncompressed) {
    std::filesystem::copy_file(uncompressed, bin_.parent_path() / "decompressed",
                               std::filesystem::copy_options::overwrite_existing);
  }
  /// The directory to put first on PATH.
  std::string binDir() const { return bin_.string(); }
  /// The decompressing runs reported since the last call.
  int taken() {
    int count = 0;
    char datagram[16];
    while (::recv(socket_, datagram, sizeof datagram, 0) > 0) ++count;
    return count;
  }

 private:
  std::filesystem::path bin_;
  int socket_ = -1;
};

}  // namespace zuvo::test
