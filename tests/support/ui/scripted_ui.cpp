/*
 * Answers user interface calls from a queue the test filled and keeps a log of them. Every method
 * builds its entry with record(); the questions then add their own fields and pass it to next(),
 * which logs it and hands out the front answer. The show methods log directly and leave the queue
 * untouched, so a test queues answers for questions only, in the order they will be asked.
 */
#include "support/ui/scripted_ui.hpp"

#include <stdexcept>

namespace zuvo::test {

// Builds the entry without logging it. The defaults given here stand in for a missing title or
// label, so a yesno without a title is logged as "Question".
ScriptedUI::Call ScriptedUI::record(std::string kind, const legacy::OptText& title, std::string_view defaultTitle,
                                    const std::string& text, int width, int height,
                                    const legacy::OptText& okLabel, const legacy::OptText& cancelLabel) {
  Call call;
  call.kind = std::move(kind);
  call.title = legacy::textOrDefault(title, defaultTitle);
  call.text = mask(text);
  call.width = width;
  call.height = height;
  call.okLabel = legacy::textOrDefault(okLabel, "OK");
  call.cancelLabel = legacy::textOrDefault(cancelLabel, "Cancel");
  return call;
}

Value ScriptedUI::next(const Call& call) {
  // Logged before the queue is looked at, so a question that fails for want of an answer still
  // appears in calls().
  _calls.push_back(call);
  if (_answers.empty()) throw std::logic_error("ScriptedUI: no answer queued for " + call.kind + " '" + call.title + "'");
  // Moved out first, because pop_front destroys the element.
  Value answer = std::move(_answers.front());
  _answers.pop_front();
  return answer;
}

void ScriptedUI::showError(const std::string& text, const legacy::OptText& title, const legacy::OptText& okLabel,
                           int width, int height, int) {
  // The empty cancel label is logged as the default "Cancel", although this call has no such
  // button; the seconds are not logged.
  _calls.push_back(record("showError", title, "An error occurred", text, width, height, okLabel, {}));
}

void ScriptedUI::showMessage(const std::string& text, const legacy::OptText& title, const legacy::OptText& okLabel,
                             int width, int height, int) {
  _calls.push_back(record("showMessage", title, "Message", text, width, height, okLabel, {}));
}

std::optional<std::string> ScriptedUI::getValue(int width, int height, const legacy::OptText& title,
                                                const std::string& defaultValue, bool password,
                                                const std::string& text, const legacy::OptText& okLabel,
                                                const legacy::OptText& cancelLabel) {
  Call call = record("getValue", title, "Please type text", text, width, height, okLabel, cancelLabel);
  // Fields of one kind have to be set before next(), which copies the call into the log.
  call.defaultValue = defaultValue;
  call.password = password;
  const Value answer = next(call);
  // Only a none value means cancel; an empty text is returned as an answer.
  if (answer.isNone()) return std::nullopt;
  return std::string(answer.asText());
}

std::optional<std::vector<std::string>> ScriptedUI::getSelection(const List& entries, bool radio, int width,
                                                                 int height, const legacy::OptText& title,
                                                                 const std::string& text,
                                                                 const legacy::OptText& okLabel,
                                                                 const legacy::OptText& cancelLabel) {
  Call call = record("getSelection", title, "Please select", text, width, height, okLabel, cancelLabel);
  call.entries = entries;
  call.radio = radio;
  const Value answer = next(call);
  if (answer.isNone()) return std::nullopt;
  std::vector<std::string> names;
  // The names are not checked against the entries offered, so a test can also answer with a name
  // that was not listed.
  for (const Value& name : answer.asList()) names.emplace_back(name.asText());
  return names;
}

std::optional<List> ScriptedUI::getValues(const List& entries, int width, int height, const legacy::OptText& title,
                                          const std::string& text, const legacy::OptText& okLabel,
                                          const legacy::OptText& cancelLabel) {
  Call call = record("getValues", title, "Please fill in", text, width, height, okLabel, cancelLabel);
  call.entries = entries;
  const Value answer = next(call);
  if (answer.isNone()) return std::nullopt;
  return answer.asList();
}

bool ScriptedUI::yesno(const std::string& text, const legacy::OptText& title, const legacy::OptText& okLabel,
                       const legacy::OptText& cancelLabel, int width, int height) {
  // There is no cancel result here: the queued answer is read as a boolean.
  return next(record("yesno", title, "Question", text, width, height, okLabel, cancelLabel)).asBool();
}

}  // namespace zuvo::test
