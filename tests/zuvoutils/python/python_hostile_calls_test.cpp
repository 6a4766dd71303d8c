// The generated test of the script boundary: hostile_calls.py walks every
// module under "ZUVO" and calls every function, class and method with a
// table of hostile values and the library's own objects, methods of one
// object from two threads at once with arguments, and ends while threads
// and pool jobs are inside library calls, in zuvo-python in the sandbox.
// Every call must end in a result or a Python exception: never a signal, a
// hang past the script's bound, or a sanitizer report; every module offered
// here must import, and each must make at least as many calls as it has
// callables (the script counts them and prints the counts).
//
// The seeds differ from day to day (two per run, one under the sanitizers;
// printed); ZUVO_HOSTILE_SEED
// runs one seed again, ZUVO_HOSTILE_SKIP leaves values out (labels, see the
// script). A failure names the seed and the call.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zuvo_legacy/script_table.hpp"
#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

namespace fs = std::filesystem;

std::vector<long long> seeds() {
  if (const char* one = std::getenv("ZUVO_HOSTILE_SEED"); one && *one) return {std::stoll(one)};
  const auto days = std::chrono::duration_cast<std::chrono::hours>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count() /
                    24;
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers a run takes several times as long: one seed.
  return {days * 10 + 1};
#else
  return {days * 10 + 1, days * 10 + 2};
#endif
}

std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const auto at = t.rfind('\n');
  return at == std::string::npos ? t : t.substr(at + 1);
}

// The modules of the tables offered on this system (the others refuse their
// import, naming why) and the library's own Python modules.
std::string moduleList() {
  std::string out = "Exceptions,Types,Object,Logger";
  for (const auto& name : legacy::scripts::moduleNames()) {
    const legacy::scripts::Module* table = legacy::scripts::findModule(name);
    if (table && table->unavailable.empty()) out += "," + name;
  }
  return out;
}

class PythonHostileCallsTest : public LibraryScriptTest {};

TEST_F(PythonHostileCallsTest, EveryCallEndsInAResultOrAnError) {
  box_->makeSystemDirs({"/var/lock"});
  const std::string script = std::string(ZUVO_TEST_SOURCE_DIR) + "/zuvoutils/python/hostile_calls.py";
  for (long long seed : seeds()) {
    std::cout << "hostile calls: seed " << seed << " (ZUVO_HOSTILE_SEED=" << seed << " runs it again)" << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string scratch = dir_ / ("scratch-" + std::to_string(seed));
    const std::string log = dir_ / ("calls-" + std::to_string(seed) + ".log");
    fs::create_directories(scratch);
    std::map<std::string, std::string> env;
    if (const char* skip = std::getenv("ZUVO_HOSTILE_SKIP")) env["ZUVO_HOSTILE_SKIP"] = skip;
    test::ProcessResult r =
        box_->run("zuvo-python", {script, std::to_string(seed), moduleList(), log, scratch}, {}, env);
    const std::string calls = fs::exists(log) ? test::readFile(log) : std::string();
    const bool sanitizerReport = r.err.find("Sanitizer") != std::string::npos ||
                                 r.err.find("runtime error:") != std::string::npos;
    // The counts per module come before "done".
    std::cout << r.out.substr(r.out.size() > 6000 ? r.out.size() - 6000 : 0);
    EXPECT_TRUE(r.exitCode == 0 && lastLine(r.out) == "done" && !sanitizerReport)
        << "seed " << seed << ", exit code " << r.exitCode << ", last call: " << lastLine(calls) << "\n"
        << r.out << r.err.substr(r.err.size() > 20000 ? r.err.size() - 20000 : 0);
  }
}

}  // namespace
}  // namespace zuvo::utils
