// Test-only program: opens the text user interface, runs the dialog named on
// the command line and prints its result after the screen has ended, as
// "RESULT: <json>". Warnings of the interface are printed as "WARNING: ...".
//
//   snack_ui_driver value | values | radio | yesno | confidential | copybox | factory [type]
#include <clocale>
#include <iostream>
#include <string>

#include "support/backend/log_capture.hpp"
#include "zuvo_legacy/UI/snack_ui.hpp"
#include "zuvocommon/utils/json.hpp"

using namespace zuvo;
using namespace zuvo::legacy;

namespace {

Value toValue(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value toValue(const std::optional<std::vector<std::string>>& v) {
  if (!v) return Value();
  List l;
  for (const auto& s : *v) l.emplace_back(s);
  return Value(std::move(l));
}

Value run(UI& ui, const std::string& dialog) {
  if (dialog == "value") return toValue(ui.getValue(-1, -1, OptText("Name"), "default", false, "Type a name"));
  if (dialog == "values") {
    const List entries{Value::map({{"name", "Servers"}, {"value", ""}, {"multivalue", true}}),
                       Value::map({{"name", "Secret"}, {"value", "pw"}, {"password", true}})};
    auto answer = ui.getValues(entries, -1, -1, OptText("Properties"));
    return answer ? Value(*answer) : Value();
  }
  if (dialog == "radio") {
    const List entries{Value::map({{"name", "alpha"}}), Value::map({{"name", "beta"}, {"selected", true}}),
                       Value::map({{"name", "gamma"}, {"selected", true}})};
    return toValue(ui.getSelection(entries, true, -1, -1, OptText("Pick one")));
  }
  if (dialog == "yesno") return Value(ui.yesno("Go on with it?"));
  if (dialog == "confidential") {
    ui.addConfidentialString("s3cr3t");
    ui.showMessage("The password is s3cr3t.", OptText("Title s3cr3t"));
    return Value("shown");
  }
  if (dialog == "copybox") {
    // A copy progress box observing a subject with 5 seconds left.
    auto box = ui.createCopyProgressBox(50, 10, 100, OptText("Copy"));
    SubjectOptions options;
    options.clock = [] { return 1000.0; };
    options.timeStarted = 1000.0;
    options.timeLeft = 5;
    ProgressSubject subject("copy", "", "", options);
    auto* observer = dynamic_cast<MessageObserver*>(box.get());
    subject.attachObserver(observer);
    subject.setEnd(400);
    subject.setState(200);
    for (int i = 1; i <= 8; ++i) subject.setMessage("file " + std::to_string(i));
    box->addText("10%\r20%\r\nend");
    box->show(2);
    subject.detachObserver(observer);
    return Value::map({{"text", dynamic_cast<SnackMessageBox&>(*box).text()}, {"state", box->getState()},
                       {"factor", dynamic_cast<SnackProgressBox&>(*box).factor()}});
  }
  throw std::invalid_argument("unknown dialog: " + dialog);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: snack_ui_driver DIALOG [TYPE]\n";
    return 2;
  }
  std::setlocale(LC_ALL, "");
  const std::string dialog = argv[1];
  legacy::backend::testing::LogCapture log("zuvo.general", common::logging::WARNING);
  Value result;
  try {
    if (dialog == "factory") {
      std::unique_ptr<UI> ui = UIFactory(argc > 2 ? argv[2] : "");
      const bool dummy = typeid(*ui) == typeid(UI);
      ui->exit();
      result = Value(std::string(dummy ? "dummy" : "snack") + " yesno=" + (ui->yesno("?") ? "true" : "false") +
                     " getValue=" + (ui->getValue() ? "text" : "absent"));
    } else {
      SnackUI ui;
      result = run(ui, dialog);
      ui.exit();
    }
  } catch (const std::exception& e) {
    result = Value(std::string("error: ") + e.what());
  }
  for (const auto& [level, message] : log.records()) {
    if (level == common::logging::WARNING) std::cout << "WARNING: " << message << "\n";
  }
  std::cout << "RESULT: " << json_encode(result) << std::endl;
  return 0;
}
