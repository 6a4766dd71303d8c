/*
 * Gives the interface classes bodies that draw nothing and return at once, so callers can run the
 * same code with or without a terminal. The UI base also keeps the list of confidential strings,
 * which mask() applies through ui::maskText. UIFactory chooses between this base and SnackUI, and
 * decides whether a failure to open the screen reaches the caller or is replaced by the silent
 * base.
 */
#include "zuvo_legacy/UI/ui.hpp"

#include <algorithm>
#include <stdexcept>

#include "zuvo_legacy/UI/snack_ui.hpp"
#include "zuvo_legacy/UI/ui_layout.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/utils/i18n.hpp"

namespace zuvo::legacy {

void MessageBox::show(int) {}
void MessageBox::hide() {}
void MessageBox::setText(const std::string&) {}
void MessageBox::addText(const std::string&) {}
void ProgressBox::setState(std::int64_t) {}
std::int64_t ProgressBox::getState() const { return 0; }
void DualProgressBox::setOverallProgressSubject(std::shared_ptr<ProgressSubject>) {}
void DualProgressBox::setCurrentProgressSubject(std::shared_ptr<ProgressSubject>) {}
void DualProgressBox::setOverallState(std::int64_t) {}
void DualProgressBox::setCurrentState(std::int64_t) {}
std::int64_t DualProgressBox::getState() const { return 0; }

// Only an unset text takes the translated fallback; a set but empty one is returned as it is, so a
// caller can ask for a blank title.
std::string textOrDefault(const OptText& text, std::string_view fallback) {
  return text ? *text : common::i18n::translate(common::i18n::LEGACY_DOMAIN, fallback);
}

// The old list goes first, so when an empty text makes addConfidentialString throw, the list holds
// just the texts that came before it.
void UI::setConfidentialStrings(const std::vector<std::string>& texts) {
  _confidential.clear();
  for (const std::string& text : texts) addConfidentialString(text);
}

void UI::addConfidentialString(const std::string& text) {
  // An empty string is found at every position of a text and so names nothing to mask.
  if (text.empty()) throw std::invalid_argument("Cannot use empty string as confidential string");
  if (std::find(_confidential.begin(), _confidential.end(), text) == _confidential.end())
    _confidential.push_back(text);
}

std::string UI::mask(const std::string& text) const { return ui::maskText(text, _confidential); }

void UI::drawRootText(int, int, const std::string&) {}
void UI::showError(const std::string&, const OptText&, const OptText&, int, int, int) {}
void UI::showMessage(const std::string&, const OptText&, const OptText&, int, int, int) {}

// The base factories return a real box, not null, so callers can use it unchecked; each call makes
// a new one.
std::shared_ptr<ProgressBox> UI::createProgressBox(int, int, std::int64_t, const OptText&, const std::string&) {
  return std::make_shared<ProgressBox>();
}
std::shared_ptr<CopyProgressBox> UI::createCopyProgressBox(int, int, std::int64_t, const OptText&,
                                                           const std::string&) {
  return std::make_shared<CopyProgressBox>();
}
std::shared_ptr<DualProgressBox> UI::createDualProgressBox(int, int, std::int64_t, const OptText&,
                                                           const std::string&) {
  return std::make_shared<DualProgressBox>();
}
std::shared_ptr<CopyDualProgressBox> UI::createCopyDualProgressBox(int, int, std::int64_t, const OptText&,
                                                                   const std::string&) {
  return std::make_shared<CopyDualProgressBox>();
}
std::shared_ptr<MessageBox> UI::createMessageBox(int, int, const OptText&, const std::string&) {
  return std::make_shared<MessageBox>();
}
std::shared_ptr<MessageBox> UI::getMessageBox() { return std::make_shared<MessageBox>(); }

std::optional<std::string> UI::getValue(int, int, const OptText&, const std::string&, bool, const std::string&,
                                        const OptText&, const OptText&) {
  return std::nullopt;
}

// An empty list still counts as an answer with nothing selected, unlike the nullopt of getValue,
// which reads as cancelled.
std::optional<std::vector<std::string>> UI::getSelection(const List&, bool, int, int, const OptText&,
                                                         const std::string&, const OptText&, const OptText&) {
  return std::vector<std::string>{};
}

std::optional<List> UI::getValues(const List& entries, int, int, const OptText&, const std::string&,
                                  const OptText&, const OptText&) {
  return entries;
}

bool UI::yesno(const std::string&, const OptText&, const OptText&, const OptText&, int, int) { return true; }

std::unique_ptr<UI> UIFactory(std::string_view type) {
  // An explicit request lets the constructor's exception through. The match is exact, so "Snack"
  // falls to the last branch.
  if (type == "snack" || type == "SnackUI") return std::make_unique<SnackUI>();
  if (type == "dummy" || type == "UI") return std::make_unique<UI>();
  // The empty default type and unknown names end here. Only exceptions derived from std::exception
  // lead to the dummy; others pass to the caller.
  try {
    return std::make_unique<SnackUI>();
  } catch (const std::exception& e) {
    common::logging::get_logger("zuvo.general").warning(std::string("Failed to create SnackUI: ") + e.what());
    return std::make_unique<UI>();
  }
}

}  // namespace zuvo::legacy
