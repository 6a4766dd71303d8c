// A scripted double of the text user interface for tests of the tools that
// ask questions through it: each question takes the next answer from a
// queue, and every call is recorded with its kind, title, text, entries,
// sizes and labels.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "zuvo_legacy/UI/ui.hpp"

namespace zuvo::test {

class ScriptedUI : public legacy::UI {
 public:
  struct Call {
    std::string kind;  // "showError", "showMessage", "getValue", "getSelection", "getValues", "yesno"
    std::string title;
    std::string text;  // the body as the interface would show it (masked)
    List entries;
    int width = -1;
    int height = -1;
    std::string okLabel;
    std::string cancelLabel;
    std::string defaultValue;  // getValue
    bool password = false;     // getValue
    bool radio = false;        // getSelection
  };

  /// Queues the answer to the next question: absent (cancel), a text
  /// (getValue), a list of names (getSelection), a list of entries (getValues)
  /// or a boolean (yesno). A question without a queued answer fails the call.
  void answer(Value value) { _answers.push_back(std::move(value)); }
  const std::vector<Call>& calls() const { return _calls; }
  std::size_t pendingAnswers() const { return _answers.size(); }

  void showError(const std::string& text, const legacy::OptText& title = {}, const legacy::OptText& okLabel = {},
                 int width = -1, int height = -1, int seconds = 0) override;
  void showMessage(const std::string& text, const legacy::OptText& title = {}, const legacy::OptText& okLabel = {},
                   int width = -1, int height = -1, int seconds = 0) override;
  std::optional<std::string> getValue(int width = -1, int height = -1, const legacy::OptText& title = {},
                                      const std::string& defaultValue = {}, bool password = false,
                                      const std::string& text = {}, const legacy::OptText& okLabel = {},
                                      const legacy::OptText& cancelLabel = {}) override;
  std::optional<std::vector<std::string>> getSelection(const List& entries, bool radio = false, int width = -1,
                                                       int height = -1, const legacy::OptText& title = {},
                                                       const std::string& text = {},
                                                       const legacy::OptText& okLabel = {},
                                                       const legacy::OptText& cancelLabel = {}) override;
  std::optional<List> getValues(const List& entries, int width = -1, int height = -1,
                                const legacy::OptText& title = {}, const std::string& text = {},
                                const legacy::OptText& okLabel = {}, const legacy::OptText& cancelLabel = {}) override;
  bool yesno(const std::string& text, const legacy::OptText& title = {}, const legacy::OptText& okLabel = {},
             const legacy::OptText& cancelLabel = {}, int width = -1, int height = -1) override;

 private:
  Value next(const Call& call);
  Call record(std::string kind, const legacy::OptText& title, std::string_view defaultTitle, const std::string& text,
              int width, int height, const legacy::OptText& okLabel, const legacy::OptText& cancelLabel);

  std::deque<Value> _answers;
  std::vector<Call> _calls;
};

}  // namespace zuvo::test
