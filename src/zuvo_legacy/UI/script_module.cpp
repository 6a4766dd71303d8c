// What scripts reach as ZUVO.UI: the dummy interface UI, SnackUI on a text
// terminal, UIFactory, and the message and progress boxes the factories of
// either make. A box keeps the interface that made it alive.
#include "zuvo_legacy/UI/snack_ui.hpp"
#include "zuvo_legacy/UI/ui.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

// Each UI method reaches its interface through here. SnackUI objects pass too, since holdUi stores
// both classes as Held<UI>. Any other instance, such as a box given as self, gets a TypeError
// instead of a bad cast. The shared pointer it returns lets a new box share ownership of the
// interface.
std::shared_ptr<UI> uiOf(Instance& self) {
  auto* held = dynamic_cast<Held<UI>*>(&self);
  if (!held) throw TypeError("Not a UI object");
  return held->object();
}

// The script class follows the object's real type and not the pointer's, so a SnackUI that arrives
// as a plain UI pointer, as from UIFactory, still appears as "SnackUI". The holder stays Held<UI>
// in both cases, which is what uiOf casts to.
Value holdUi(std::shared_ptr<UI> ui) {
  const char* name = dynamic_cast<SnackUI*>(ui.get()) ? "SnackUI" : "UI";
  return hold<UI>(name, std::move(ui));
}

/// A box as the script's object of its class, holding the interface too.
Value holdBox(std::shared_ptr<UI> ui, std::shared_ptr<MessageBox> box) {
  // Taken before the box is moved into the pair below; the casts and the final pointer need the
  // address after `box` itself is empty.
  MessageBox* b = box.get();
  const bool snack = dynamic_cast<SnackMessageBox*>(b) != nullptr;
  // A dynamic_cast also succeeds for a base class, so the specific kinds are tested before the
  // general ones. Put ProgressBox first and a box derived from it would lose its own name and
  // methods.
  std::string name = dynamic_cast<CopyDualProgressBox*>(b) ? "CopyDualProgressBox"
                     : dynamic_cast<DualProgressBox*>(b)   ? "DualProgressBox"
                     : dynamic_cast<CopyProgressBox*>(b)   ? "CopyProgressBox"
                     : dynamic_cast<ProgressBox*>(b)       ? "ProgressBox"
                                                           : "MessageBox";
  // Gives the names that boxClasses registers: a newt copy progress box is first
  // "CopyProgressBox", then "SnackCopyProgressBox".
  if (snack) name = "Snack" + name;
  // One allocation owns both pointers. A pair's members are destroyed in reverse order, so the box
  // is let go before the interface it may still use.
  auto both = std::make_shared<std::pair<std::shared_ptr<UI>, std::shared_ptr<MessageBox>>>(std::move(ui), std::move(box));
  // The aliasing constructor points at the box but counts references on the pair, so the interface
  // lives as long as any script object or copy of this pointer does.
  return hold<MessageBox>(name, std::shared_ptr<MessageBox>(both, b));
}

// For sizes, positions and seconds, which the interface takes as int. Totals and states go through
// the plain a.integer instead, because they are 64-bit.
int number(const Call& a, const char* name) { return a.integer<int>(name); }

// Turns a function on the interface into a script method: the signature holds names and defaults,
// and the closure resolves self through uiOf before `run` sees the call. `run` gets the shared
// pointer, not a reference, so that factories can hand it on to holdBox.
Method uiMethod(std::string name, const std::vector<Param>& params,
                std::function<Value(const std::shared_ptr<UI>&, const Call&)> run) {
  return Method{signature(std::move(name), params),
                [run = std::move(run)](Instance& self, const Call& a) { return run(uiOf(self), a); }};
}

/// A box factory of the interface: width, height, total, title and text.
template <class Box>
Method boxFactory(std::string name, const char* title,
                  std::shared_ptr<Box> (UI::*create)(int, int, std::int64_t, const OptText&, const std::string&)) {
  // The four progress factories differ only in box type, default title and member function, so
  // they share this parameter list. A size of -1 is passed on as it is; nothing here replaces it
  // by a real width or height.
  return uiMethod(std::move(name), {{"width", -1}, {"height", -1}, {"total", 100}, {"title", title}, {"text", ""}},
                  [create](const std::shared_ptr<UI>& ui, const Call& a) {
                    // A call through a member pointer keeps virtual dispatch, so a factory that
                    // SnackUI overrides is the one that runs, although the table names UI's.
                    std::shared_ptr<Box> box = ((*ui).*create)(number(a, "width"), number(a, "height"),
                                                              a.integer("total"), a.optionalText("title"),
                                                              a.text("text"));
                    // Shares ownership with the typed pointer but views the box as a MessageBox;
                    // holdBox finds the real kind again by its casts.
                    return holdBox(ui, std::shared_ptr<MessageBox>(box, box.get()));
                  });
}

// The method table for both interface classes: SnackUI names "UI" as its base and adds no methods
// of its own in uiModule. A method added here therefore reaches scripts on either class.
Class uiClass() {
  Class c("UI");
  c.constructor = function("UI", {}, [](const Call&) { return holdUi(std::make_shared<UI>()); });
  c.methods = {
      uiMethod("setConfidentialStrings", {"strings"},
               [](const std::shared_ptr<UI>& ui, const Call& a) {
                 return none([&] { ui->setConfidentialStrings(a.texts("strings")); });
               }),
      uiMethod("addConfidentialString", {"string"},
               [](const std::shared_ptr<UI>& ui, const Call& a) {
                 return none([&] {
                   try {
                     ui->addConfidentialString(a.text("string"));
                   } catch (const std::invalid_argument& e) {
                     // Translated so that the script sees a ValueError with the same text rather
                     // than a C++ exception type.
                     throw ValueError(e.what());
                   }
                 });
               }),
      // The dummy has no screen; SnackUI's is left out (see uiModule).
      uiMethod("getScreen", {}, [](const std::shared_ptr<UI>&, const Call&) { return Value(); }),
      uiMethod("refresh", {}, [](const std::shared_ptr<UI>& ui, const Call&) { return none([&] { ui->refresh(); }); }),
      uiMethod("getWidth", {}, [](const std::shared_ptr<UI>& ui, const Call&) { return Value(ui->getWidth()); }),
      uiMethod("getHeight", {}, [](const std::shared_ptr<UI>& ui, const Call&) { return Value(ui->getHeight()); }),
      uiMethod("exit", {}, [](const std::shared_ptr<UI>& ui, const Call&) { return none([&] { ui->exit(); }); }),
      uiMethod("drawRootText", {{"x", 1}, {"y", 1}, {"text", ""}},
               [](const std::shared_ptr<UI>& ui, const Call& a) {
                 return none([&] { ui->drawRootText(number(a, "x"), number(a, "y"), a.text("text")); });
               }),
      uiMethod("showError",
               {"text", {"title", "An error occurred"}, {"okLabel", "OK"}, {"width", -1}, {"height", -1}, {"seconds", 0}},
               [](const std::shared_ptr<UI>& ui, const Call& a) {
                 return none([&] {
                   ui->showError(a.text("text"), a.optionalText("title"), a.optionalText("okLabel"), number(a, "width"),
                                 number(a, "height"), number(a, "seconds"));
                 });
               }),
      uiMethod("showMessage",
               {"text", {"title", "Message"}, {"okLabel", "OK"}, {"width", -1}, {"height", -1}, {"seconds", 0}},
               [](const std::shared_ptr<UI>& ui, const Call& a) {
                 return none([&] {
                   ui->showMessage(a.text("text"), a.optionalText("title"), a.optionalText("okLabel"),
                                   number(a, "width"), number(a, "height"), number(a, "seconds"));
                 });
               }),
      boxFactory<ProgressBox>("createProgressBox", "Progress", &UI::createProgressBox),
      boxFactory<CopyProgressBox>("createCopyProgressBox", "Copy progress", &UI::createCopyProgressBox),
      boxFactory<DualProgressBox>("createDualProgressBox", "Progress", &UI::createDualProgressBox),
      boxFactory<CopyDualProgressBox>("createCopyDualProgressBox", "Copy progress", &UI::createCopyDualProgressBox),
      uiMethod("createMessageBox", {{"width", -1}, {"height", -1}, {"title", "Text"}, {"text", ""}},
               [](const std::shared_ptr<UI>& ui, const Call& a) {
                 // Not made by boxFactory, because a message box has no total, but it is wrapped
                 // by the same holdBox and so keeps its interface alive too.
                 return holdBox(ui, ui->createMessageBox(number(a, "width"), number(a, "height"),
                                                         a.optionalText("title"), a.text("text")));
               }),
      uiMethod("getMessageBox", {}, [](const std::shared_ptr<UI>& ui, const Call&) { return holdBox(ui, ui->getMessageBox()); }),
      uiMethod("getValue",
               {{"width", -1}, {"height", -1}, {"title", "Please type text"}, {"default", ""}, {"password", false},
                {"text", ""}, {"okLabel", "OK"}, {"cancelLabel", "Cancel"}},
               [](const std::shared_ptr<UI>& ui, const Call& a) {
                 // Sizes come first here, while yesno and the show methods take them last. Title,
                 // text and labels have matching types, so two swapped arguments could compile
                 // unnoticed; keep the order of the C++ method.
                 return orNone(ui->getValue(number(a, "width"), number(a, "height"), a.optionalText("title"),
                                            a.text("default"), common::forceBool(a["password"]), a.text("text"),
                                            a.optionalText("okLabel"), a.optionalText("cancelLabel")));
               }),
      uiMethod("getSelection",
               {"entries", {"radio", false}, {"width", -1}, {"height", -1}, {"title", "Please select"}, {"text", ""},
                {"okLabel", "OK"}, {"cancelLabel", "Cancel"}},
               [](const std::shared_ptr<UI>& ui, const Call& a) {
                 auto selected = ui->getSelection(common::forceList(a["entries"]), common::forceBool(a["radio"]),
                                                  number(a, "width"), number(a, "height"), a.optionalText("title"),
                                                  a.text("text"), a.optionalText("okLabel"),
                                                  a.optionalText("cancelLabel"));
                 // The test is for a result being there, not for its length: an empty selection is
                 // still a list, and only a missing one becomes an empty Value.
                 return selected ? texts(*selected) : Value();
               }),
      uiMethod("getValues",
               {"entries", {"width", -1}, {"height", -1}, {"title", "Please fill in"}, {"text", ""}, {"okLabel", "OK"},
                {"cancelLabel", "Cancel"}},
               [](const std::shared_ptr<UI>& ui, const Call& a) {
                 auto values = ui->getValues(common::forceList(a["entries"]), number(a, "width"), number(a, "height"),
                                             a.optionalText("title"), a.text("text"), a.optionalText("okLabel"),
                                             a.optionalText("cancelLabel"));
                 // As in getSelection, a missing result becomes an empty Value. The values are
                 // moved out, since the local result is not used again.
                 return values ? Value(std::move(*values)) : Value();
               }),
      uiMethod("yesno",
               {"text", {"title", "Question"}, {"okLabel", "OK"}, {"cancelLabel", "Cancel"}, {"width", -1},
                {"height", -1}},
               [](const std::shared_ptr<UI>& ui, const Call& a) {
                 return Value(ui->yesno(a.text("text"), a.optionalText("title"), a.optionalText("okLabel"),
                                        a.optionalText("cancelLabel"), number(a, "width"), number(a, "height")));
               }),
  };
  return c;
}

// Every box is held as a MessageBox, so the methods of the derived script classes receive that
// base and must cast down. The check matters when a script calls a method through its class with
// another box, for example ProgressBox.setState on a plain MessageBox: that raises a TypeError.
template <class Box>
Box& boxOf(MessageBox& box) {
  auto* b = dynamic_cast<Box*>(&box);
  if (!b) throw TypeError("Not a box of that kind");
  return *b;
}

using M = MessageBox;

/// The do-nothing box of an interface class, built by a script.
Function boxConstructor(const std::string& name, bool withTotal) {
  // The order fixes what positional arguments mean: ui, width, height, then total if the kind has
  // one, then title and text. Total must therefore be added between the sizes and the title, not
  // at the end.
  std::vector<Param> params = {"ui", {"width", 0}, {"height", 0}};
  if (withTotal) params.emplace_back("total", 100);
  params.emplace_back("title", "Title");
  params.emplace_back("text", "");
  // The arguments are declared so that calls with them are accepted, but the body does not read
  // them. The name is captured by copy because the function outlives the reference parameter.
  return function(name, params, [name](const Call&) {
    std::shared_ptr<MessageBox> box;
    // The last branch takes every name not matched before it, so a new kind of box needs its own
    // branch or it is built as a CopyDualProgressBox.
    if (name == "MessageBox") box = std::make_shared<MessageBox>();
    else if (name == "ProgressBox") box = std::make_shared<ProgressBox>();
    else if (name == "CopyProgressBox") box = std::make_shared<CopyProgressBox>();
    else if (name == "DualProgressBox") box = std::make_shared<DualProgressBox>();
    else box = std::make_shared<CopyDualProgressBox>();
    // Held directly and not through holdBox, as no interface is kept with a box built this way.
    return hold<MessageBox>(name, box);
  });
}

// Builds the script classes as a hierarchy in which each class follows the one it names as base.
// Show, hide and the text methods are declared once on MessageBox, and the copy kinds add only a
// constructor.
std::vector<Class> boxClasses() {
  Class message("MessageBox");
  message.constructor = boxConstructor("MessageBox", false);
  message.methods = {
      method<M>("show", {{"seconds", 0}}, [](M& b, const Call& a) { return none([&] { b.show(number(a, "seconds")); }); }),
      method<M>("hide", {}, [](M& b, const Call&) { return none([&] { b.hide(); }); }),
      method<M>("setText", {"text"}, [](M& b, const Call& a) { return none([&] { b.setText(a.text("text")); }); }),
      method<M>("addText", {"text"}, [](M& b, const Call& a) { return none([&] { b.addText(a.text("text")); }); }),
  };
  Class progress("ProgressBox", "MessageBox");
  progress.constructor = boxConstructor("ProgressBox", true);
  progress.methods = {
      method<M>("setState", {"state"},
                [](M& b, const Call& a) {
                  return none([&] { boxOf<ProgressBox>(b).setState(a.integer("state")); });
                }),
      method<M>("getState", {}, [](M& b, const Call&) { return Value(boxOf<ProgressBox>(b).getState()); }),
  };
  Class copy("CopyProgressBox", "ProgressBox");
  copy.constructor = boxConstructor("CopyProgressBox", true);
  // Based on MessageBox, not ProgressBox: it has an overall and a current state in place of one,
  // hence no setState and a getState of its own that casts to DualProgressBox.
  Class dual("DualProgressBox", "MessageBox");
  dual.constructor = boxConstructor("DualProgressBox", true);
  dual.methods = {
      method<M>("setOverallProgressSubject", {"subject"},
                [](M& b, const Call& a) {
                  return none([&] { boxOf<DualProgressBox>(b).setOverallProgressSubject(
                                       keptProgressSubjectOf(a["subject"], "argument 'subject'")); });
                }),
      method<M>("setCurrentProgressSubject", {"subject"},
                [](M& b, const Call& a) {
                  return none([&] { boxOf<DualProgressBox>(b).setCurrentProgressSubject(
                                       keptProgressSubjectOf(a["subject"], "argument 'subject'")); });
                }),
      method<M>("setOverallState", {"state"},
                [](M& b, const Call& a) {
                  return none([&] { boxOf<DualProgressBox>(b).setOverallState(a.integer("state")); });
                }),
      method<M>("setCurrentState", {"state"},
                [](M& b, const Call& a) {
                  return none([&] { boxOf<DualProgressBox>(b).setCurrentState(a.integer("state")); });
                }),
      method<M>("getState", {}, [](M& b, const Call&) { return Value(boxOf<DualProgressBox>(b).getState()); }),
  };
  Class copyDual("CopyDualProgressBox", "DualProgressBox");
  copyDual.constructor = boxConstructor("CopyDualProgressBox", true);
  // The plain classes go in first because the loop below names them as bases; for
  // "DualProgressBox" it adds SnackDualProgressBox on top of DualProgressBox.
  std::vector<Class> out = {message, progress, copy, dual, copyDual};
  // The newt boxes: made by SnackUI's factories only.
  for (const char* base : {"MessageBox", "ProgressBox", "CopyProgressBox", "DualProgressBox", "CopyDualProgressBox"})
    out.emplace_back(std::string("Snack") + base, base);
  return out;
}

}  // namespace

// Puts the module together: the classes with one base each, the UIFactory function, and Python
// text that afterwards gives four of the newt boxes their second base. SnackProgressBox, declared
// on ProgressBox alone, so becomes a SnackMessageBox as well.
Module uiModule() {
  Module m;
  Class snack("SnackUI", "UI");
  snack.constructor = function("SnackUI", {}, [](const Call&) { return holdUi(std::make_shared<SnackUI>()); });
  // Needed because SnackUI would otherwise inherit UI's getScreen, which answers an empty Value as
  // if there were no screen.
  snack.pythonSource =
      leftOutNames("SnackUI", {{"getScreen",
                                "the newt screen is a structure of the C library, which scripts have no binding for; "
                                "the UI's own methods draw on it"}});
  m.classes = {uiClass(), snack};
  // The temporary vector lives until the loop ends, so its classes can be moved out one by one.
  for (Class& box : boxClasses()) m.classes.push_back(std::move(box));
  m.functions = {function("UIFactory", {{"type", ""}}, [](const Call& a) {
    // The shared pointer takes over the interface that the C++ UIFactory returns, and holdUi then
    // picks the script class from its real type.
    return holdUi(std::shared_ptr<UI>(UIFactory(a.text("type"))));
  })};
  // The newt boxes are newt message boxes as well as boxes of their kind.
  m.pythonSource = R"PY(
SnackProgressBox.__bases__ = (SnackMessageBox, ProgressBox)
SnackCopyProgressBox.__bases__ = (SnackProgressBox, CopyProgressBox)
SnackDualProgressBox.__bases__ = (SnackMessageBox, DualProgressBox)
SnackCopyDualProgressBox.__bases__ = (SnackDualProgressBox, CopyDualProgressBox)
)PY";
  return m;
}

}  // namespace zuvo::legacy::scripts
