// Test-only program: shows the package manager's progress screen on the real
// terminal with two depots and an upload, keeps it up for the given seconds,
// leaves it and prints "LEFT" with the TERM the screen ended up using.
//
//   progress_screen_driver SECONDS
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "zuvocommon/utils/environment.hpp"
#include "zuvoutils/package_manager/user_interface.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using namespace zuvo::utils::package_manager;

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 2;
  MessageSubject info("info");
  MessageSubject transfers("transfers");
  MessageSubject a("a.example", "depot");
  MessageSubject b("bb.example", "depot");
  SubjectOptions options;
  options.clock = [] { return 1000.0; };
  options.timeStarted = 1000.0;
  ProgressSubject upload("a.example", "upload", "", options);
  try {
    UserInterface ui(Map{{"consoleLogLevel", 4}}, {&info, &transfers});
    info.setMessage("Installing product");
    transfers.setMessage("1 transfer");
    ui.addSubject(&a);
    ui.addSubject(&b);
    ui.addSubject(&upload);
    b.setMessage("waiting", 3);
    upload.setEnd(1000);
    upload.setMessage("uploading pkg");
    upload.setState(500);
    for (int i = 0; i < seconds * 10; ++i) {
      ui.handlePendingResize();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ui.exit();
  } catch (const std::exception& e) {
    std::cout << "ERROR: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "LEFT TERM=" << common::ProcessEnvironment::instance().get("TERM").value_or("") << std::endl;
  return 0;
}
