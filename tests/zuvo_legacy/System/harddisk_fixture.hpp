// The arrangement of every disk test: bodies run in a private mount
// namespace in which recording stand-ins are bound over sfdisk, blkid,
// partprobe and modprobe, so no test touches a real disk, loads a module or
// re-reads a kernel table. Where a real disk tool is wanted, a guard takes
// its place: it hands the call to a copy of the real program only when every
// path argument lies in the test's temporary directory.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/System/harddisk.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::disk_test {

/// The sleeps recorded from the `from`-th on, as "2 5 ".
inline std::string sleepsText(const test::FakeClock& clock, std::size_t from = 0) {
  std::string out;
  const auto sleeps = clock.sleeps();
  for (std::size_t i = from; i < sleeps.size(); ++i) out += std::to_string(static_cast<int>(sleeps[i])) + " ";
  return out;
}

inline void makeFile(const std::string& path, std::uintmax_t size) {
  std::ofstream(path).close();
  std::filesystem::resize_file(path, size);
}

inline std::string partitionsText(Harddisk& disk) {
  std::string out;
  for (const Map& p : disk.partitions) out += Value(p).str() + "\n";
  return out;
}

/// A sfdisk 2.38 listing of `device` with the given partition lines.
inline std::string listing(const std::string& device, std::int64_t sectors, std::int64_t sectorBytes,
                           const std::string& partitionLines) {
  std::string out = "Disk " + device + ": 20 GiB, " + std::to_string(sectors * sectorBytes) + " bytes, " +
                    std::to_string(sectors) + " sectors\n";
  out += "Units: sectors of 1 * " + std::to_string(sectorBytes) + " = " + std::to_string(sectorBytes) + " bytes\n";
  out += "\nDevice     Boot   Start      End  Sectors  Size Id Type\n" + partitionLines;
  return out;
}

/// sfdisk answers from fixed texts kept in `dir`: disk size in KiB, listing,
/// geometry. A listing kept beside the device as "<device>.list" answers
/// for that device in place of `list`.
inline void stubSfdisk(test::StandIns& standIns, const std::string& dir, std::int64_t sizeKiB,
                       const std::string& list,
                       const std::string& geometry = " 2610 cylinders, 255 heads, 63 sectors/track\n") {
  test::writeFile(dir + "/size", std::to_string(sizeKiB) + "\n");
  test::writeFile(dir + "/list", list);
  test::writeFile(dir + "/geometry", "/dev/x:" + geometry);
  standIns.behaveBy("sfdisk", "for last; do :; done\n"
                              "list='" + dir + "/list'\n"
                              "[ -e \"$last.list\" ] && list=$last.list\n"
                              "case \"$*\" in\n"
                              "  '--no-reread -s '*) cat '" + dir + "/size'; exit 0 ;;\n"
                              "  '--no-reread -l '*|'--no-reread -uS -l '*) cat \"$list\"; exit 0 ;;\n"
                              "  '-g '*) cat '" + dir + "/geometry'; exit 0 ;;\n"
                              "esac\n");
}

/// Every recorded call of `program` as "arg arg ...".
inline std::vector<std::string> argvOf(const test::StandIns& standIns, const std::string& program) {
  std::vector<std::string> out;
  for (const auto& c : standIns.calls(program)) {
    std::string line;
    for (const auto& a : c.argv) line += (line.empty() ? "" : " ") + a;
    out.push_back(line);
  }
  return out;
}

class DiskSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_STAND_INS();
    for (const char* p : {"sfdisk", "blkid", "partprobe", "modprobe", "hwinfo", "lshw"}) standIns.add(p);
    standIns.passThrough("cat");
  }

  /// sfdisk answers from fixed texts: disk size in KiB, listing, geometry.
  void stubDisk(std::int64_t sizeKiB, const std::string& list,
                const std::string& geometry = " 2610 cylinders, 255 heads, 63 sectors/track\n") {
    stubSfdisk(standIns, dir.path(), sizeKiB, list, geometry);
  }

  /// True when every program is installed (else the test skips).
  static bool installed(const std::vector<std::string>& programs) {
    for (const auto& program : programs) {
      try {
        which(program);
      } catch (const Exception&) {
        return false;
      }
    }
    return true;
  }

  /// The programs run for real, on paths inside the temporary directory
  /// only, with `extra` appended to their arguments (unrecorded). Standard
  /// input reaches them through the stand-in's recording. Every argument that
  /// may name a path (the value after an option's "=", an option's glued
  /// value from its first "/", any argument holding a "/" or naming an
  /// existing file) is resolved against the working directory through links;
  /// one that lies outside the temporary directory is refused with exit code 99.
  void guardRealTools(const std::vector<std::string>& programs = {"sfdisk", "blkid"}, const std::string& extra = {}) {
    for (const auto& program : programs) {
      // The copy keeps the name: some programs (mke2fs) act by it.
      const std::string real = dir / ("real-bin/" + program);
      std::filesystem::create_directories(dir / "real-bin");
      std::filesystem::copy_file(which(program), real, std::filesystem::copy_options::overwrite_existing);
      standIns.add(program);
      standIns.behaveBy(program, guardScript(real, extra));
    }
  }

  /// The stand-in's shell text that checks the arguments and runs `real`.
  std::string guardScript(const std::string& real, const std::string& extra) const {
    return "root=$(realpath -e -- '" + dir.path() + "') || exit 99\n"
           "for a in \"$@\"; do\n"
           "  case $a in\n"
           "    -*=*) p=${a#*=} ;;\n"
           "    -*/*) p=/${a#*/} ;;\n"
           "    -*) continue ;;\n"
           "    *) p=$a ;;\n"
           "  esac\n"
           "  case $p in\n"
           "    */*) ;;\n"
           "    *) [ -e \"$p\" ] || [ -L \"$p\" ] || continue ;;\n"
           "  esac\n"
           "  r=$(realpath -m -- \"$p\") || { echo \"refused: $a\" >&2; exit 99; }\n"
           "  case $r in \"$root\"|\"$root\"/*) ;; *) echo \"refused: $a\" >&2; exit 99 ;; esac\n"
           "done\n"
           "exec '" + real + "' \"$@\" " + extra + " < \"$d/stdin\"\n";
  }

  test::NamespaceResult run(const std::function<std::string()>& body) {
    return test::runWithStandIns(standIns, [&] {
      clearWhichCacheForTests();
      return body();
    });
  }

  std::vector<test::StandInCall> tableWrites() {
    std::vector<test::StandInCall> out;
    for (auto& c : standIns.calls("sfdisk")) {
      if (!c.argv.empty() && c.argv[0] == "-L") out.push_back(std::move(c));
    }
    return out;
  }

  test::TempDir dir;
  test::StandIns standIns;
};

}  // namespace zuvo::legacy::disk_test
