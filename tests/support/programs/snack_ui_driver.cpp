// Test-only program: opens the text user interface, runs the dialog named on
// the command line and prints its result after the screen has ended, as
// "RESULT: <json>". Warnings of the interface are printed as "WARNING: ...".
//
//   snack_ui_driver value | values | form65 | list65 | radio | checkbox | yesno | confidential | timed | copybox | progressbox |
//                   dualbox | factory [type]
#include <clocale>
#include <iostream>
#include <string>

#include "support/backend/log_capture.hpp"
#include "zuvo_legacy/UI/snack_ui.hpp"
#include "zuvocommon/utils/json.hpp"

using namespace zuvo;
using namespace zuvo::legacy;

namespace {

// An absent answer becomes an empty Value() rather than an empty string, so the RESULT line tells
// a dialog left without an answer from one answered with no text.
Value toValue(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value toValue(const std::optional<std::vector<std::string>>& v) {
  if (!v) return Value();
  List l;
  for (const auto& s : *v) l.emplace_back(s);
  return Value(std::move(l));
}

// Runs one dialog on an interface that is already open and returns its answer for main to print
// later. Sizes of -1 stand where form65 and list65 pass a fixed width of 65.
Value run(UI& ui, const std::string& dialog) {
  if (dialog == "value") return toValue(ui.getValue(-1, -1, OptText("Name"), "default", false, "Type a name"));
  // One multi-value field and one password field, so a single form covers both kinds of entry.
  if (dialog == "values") {
    const List entries{Value::map({{"name", "Servers"}, {"value", ""}, {"multivalue", true}}),
                       Value::map({{"name", "Secret"}, {"value", "pw"}, {"password", true}})};
    auto answer = ui.getValues(entries, -1, -1, OptText("Properties"));
    return answer ? Value(*answer) : Value();
  }
  if (dialog == "form65") {
    // Two fields in a dialog of the fixed width the new-product wizard uses.
    const List entries{Value::map({{"name", "Product id"}, {"value", "p"}}),
                       Value::map({{"name", "Product name"}, {"value", "Name"}})};
    auto answer = ui.getValues(entries, 65, -1, OptText("Product"));
    return answer ? Value(*answer) : Value();
  }
  if (dialog == "list65") {
    // Check boxes in a dialog of the package manager's fixed width.
    const List entries{Value::map({{"name", "de"}, {"selected", true}}), Value::map({{"name", "en"}, {"selected", true}}),
                       Value::map({{"name", "fr"}}), Value::map({{"name", "it"}})};
    return toValue(ui.getSelection(entries, false, 65, 10, OptText("Languages")));
  }
  // Two entries come in selected although the second argument is true here and false for the check
  // boxes; the result shows which choice the dialog settles on.
  if (dialog == "radio") {
    const List entries{Value::map({{"name", "alpha"}}), Value::map({{"name", "beta"}, {"selected", true}}),
                       Value::map({{"name", "gamma"}, {"selected", true}})};
    return toValue(ui.getSelection(entries, true, -1, -1, OptText("Pick one")));
  }
  if (dialog == "checkbox") {
    const List entries{Value::map({{"name", "alpha"}, {"selected", true}}), Value::map({{"name", "beta"}}),
                       Value::map({{"name", "gamma"}})};
    return toValue(ui.getSelection(entries, false, -1, -1, OptText("Pick some")));
  }
  if (dialog == "yesno") return Value(ui.yesno("Go on with it?"));
  if (dialog == "timed") {
    // Shown for one second, then gone without a key.
    ui.showMessage("Gone in a second", OptText("Timed"), {}, -1, -1, 1);
    return Value("shown");
  }
  if (dialog == "progressbox") {
    auto box = ui.createProgressBox(50, 10, 200, OptText("Progress"), "Working");
    box->setState(50);
    box->show(2);
    // factor() is reached by casting to the concrete class. The cast is to a reference, so a box
    // of another type throws std::bad_cast, which main reports as an error result.
    return Value::map({{"state", box->getState()}, {"factor", dynamic_cast<SnackProgressBox&>(*box).factor()}});
  }
  if (dialog == "dualbox") {
    // A copy box following an overall subject (1 of 4) and a current one
    // (150 of 200 bytes) with 65 seconds left.
    SubjectOptions options;
    // The clock stands still at the start time, so no time passes for the subjects and the text
    // shown does not depend on the speed of the machine.
    options.clock = [] { return 1000.0; };
    options.timeStarted = 1000.0;
    options.timeLeft = 65;
    auto overallSubject = std::make_shared<ProgressSubject>("overall", "", "", options);
    auto currentSubject = std::make_shared<ProgressSubject>("current", "", "", options);
    ProgressSubject& overall = *overallSubject;
    ProgressSubject& current = *currentSubject;
    auto box = ui.createCopyDualProgressBox(60, 12, 100, OptText("Dual"));
    auto* observer = dynamic_cast<MessageObserver*>(box.get());
    box->setOverallProgressSubject(overallSubject);
    box->setCurrentProgressSubject(currentSubject);
    // Attached before the values are set, so that the box is told of each change to the current
    // subject. The overall subject is only handed to the box, not attached here.
    current.attachObserver(observer);
    overall.setEnd(4);
    // 1 of 4 is a quarter and 150 of 200 three quarters; as they differ, swapped bars would show
    // in the result.
    overall.setState(1);
    current.setEnd(200);
    current.setState(150);
    current.setMessage("copying a");
    box->show(2);
    current.detachObserver(observer);
    auto& dual = dynamic_cast<SnackDualProgressBox&>(*box);
    // Read before the subjects are cleared below, so that clearing them cannot change what is
    // reported.
    Value result = Value::map({{"overall", dual.getState()}, {"current", dual.getCurrentState()}, {"text", dual.text()}});
    box->setOverallProgressSubject(nullptr);
    box->setCurrentProgressSubject(nullptr);
    return result;
  }
  // The string is registered first and then occurs in both the text and the title, so the screen
  // shows how each place treats it. The returned word only says that the dialog ended.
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
    // The subject keeps a plain pointer to the box, so it is attached before the first change and
    // detached again before either of them goes.
    subject.attachObserver(observer);
    subject.setEnd(400);
    // 200 of 400 puts the subject at one half, while the box itself was created with a total of
    // 100.
    subject.setState(200);
    for (int i = 1; i <= 8; ++i) subject.setMessage("file " + std::to_string(i));
    // A lone carriage return follows "10%" and a carriage return with line feed follows "20%", as
    // a command that redraws its progress line writes them; text() in the result shows what the
    // box makes of both.
    box->addText("10%\r20%\r\nend");
    box->show(2);
    subject.detachObserver(observer);
    return Value::map({{"text", dynamic_cast<SnackMessageBox&>(*box).text()}, {"state", box->getState()},
                       {"factor", dynamic_cast<SnackProgressBox&>(*box).factor()}});
  }
  throw std::invalid_argument("unknown dialog: " + dialog);
}

}  // namespace

// Exit code 2 means a missing argument. A failing dialog still ends with 0 and carries its error
// in the RESULT line, so callers have to read that line.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: snack_ui_driver DIALOG [TYPE]\n";
    return 2;
  }
  // Takes the locale from the environment before the screen opens; a program otherwise starts in
  // the "C" locale.
  std::setlocale(LC_ALL, "");
  const std::string dialog = argv[1];
  // Set up before the interface, so that warnings given while it opens are caught too. They are
  // printed only after the screen has ended, where they cannot disturb it.
  legacy::backend::testing::LogCapture log("zuvo.general", common::logging::WARNING);
  Value result;
  try {
    if (dialog == "factory") {
      std::unique_ptr<UI> ui = UIFactory(argc > 2 ? argv[2] : "");
      // typeid looks at the object's real type: exactly UI means that the factory returned the
      // base class itself and not a class derived from it.
      const bool dummy = typeid(*ui) == typeid(UI);
      // Ended before the two questions below, so their answers are those of an interface that is
      // no longer on the screen.
      ui->exit();
      result = Value(std::string(dummy ? "dummy" : "snack") + " yesno=" + (ui->yesno("?") ? "true" : "false") +
                     " getValue=" + (ui->getValue() ? "text" : "absent"));
    } else {
      SnackUI ui;
      // When this throws, exit() is skipped and the destructor of ui runs before the handler
      // stores the error.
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
