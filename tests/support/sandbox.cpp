#include "support/sandbox.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace zuvo::test {

namespace fs = std::filesystem;

namespace {
// Mounts the overlays, then runs "$@". Paths come in as positional
// parameters so that nothing is interpolated into the script.
const char* kScript =
    "set -e\n"
    "r=$1; shift\n"
    "mount -t overlay overlay -o lowerdir=/etc,upperdir=$r/etc-up,workdir=$r/etc-work /etc\n"
    "mount -t overlay overlay -o lowerdir=/var,upperdir=$r/var-up,workdir=$r/var-work /var\n"
    "exec \"$@\"\n";

std::string upperFor(const std::string& root, const std::string& path) {
  for (const char* top : {"/etc/", "/var/"}) {
    std::string t(top);
    if (path.rfind(t, 0) == 0) return root + "/" + t.substr(1, 3) + "-up/" + path.substr(t.size());
  }
  throw std::invalid_argument("sandbox paths must lie under /etc or /var: " + path);
}
}  // namespace

Sandbox::Sandbox() {
  for (const char* d : {"etc-up", "etc-work", "var-up", "var-work", "home", "bin"}) fs::create_directories(dir_ / d);
}

bool Sandbox::available() {
  static const bool ok = [] {
    if (geteuid() != 0) return false;
    try {
      Sandbox probe;
      ProcessResult r = runProcess({"unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c", kScript, "sh",
                                    probe.dir_.path(), "/bin/true"});
      return r.exitCode == 0;
    } catch (...) {
      return false;
    }
  }();
  return ok;
}

void Sandbox::writeSystemFile(const std::string& path, const std::string& content) {
  writeFile(upperFor(dir_.path(), path), content);
}

std::string Sandbox::readSystemFile(const std::string& path) const { return readFile(upperFor(dir_.path(), path)); }

std::string Sandbox::hostPath(const std::string& path) const { return upperFor(dir_.path(), path); }

void Sandbox::makeSystemDirs(const std::vector<std::string>& paths) {
  for (const auto& p : paths) fs::create_directories(upperFor(dir_.path(), p + "/"));
}

ProcessResult Sandbox::run(const std::string& tool, const std::vector<std::string>& args, const std::string& input,
                           std::map<std::string, std::string> env) const {
  std::string link = dir_ / ("bin/" + tool);
  if (!fs::is_symlink(link)) fs::create_symlink(zuvoBinary(), link);
  env.emplace("HOME", home());
  std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c", kScript,
                                   "sh",      dir_.path(), link};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, input, env);
}

}  // namespace zuvo::test
