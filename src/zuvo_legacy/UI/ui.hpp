// The text user interface: one interface, `UI`, which is also the dummy
// implementation (it shows nothing and answers every question at once), the
// message and progress box interfaces (doing nothing), and `UIFactory`.
// `SnackUI` (snack_ui.hpp) draws on a text terminal.
//
// Titles and labels left unset take their default through the message
// catalog of the domain "zuvo-legacy".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class ProgressSubject;

using OptText = std::optional<std::string>;

class MessageBox {
 public:
  virtual ~MessageBox() = default;
  virtual void show(int seconds = 0);
  virtual void hide();
  virtual void setText(const std::string& text);
  virtual void addText(const std::string& text);
};

class ProgressBox : public virtual MessageBox {
 public:
  virtual void setState(std::int64_t state);
  virtual std::int64_t getState() const;
};

class CopyProgressBox : public virtual ProgressBox {};

class DualProgressBox : public virtual MessageBox {
 public:
  /// The subjects whose progress the overall and the current scale follow
  /// (nullptr: none); the box shares each while it follows it.
  virtual void setOverallProgressSubject(std::shared_ptr<ProgressSubject> subject);
  virtual void setCurrentProgressSubject(std::shared_ptr<ProgressSubject> subject);
  virtual void setOverallState(std::int64_t state);
  virtual void setCurrentState(std::int64_t state);
  /// The overall state.
  virtual std::int64_t getState() const;
};

class CopyDualProgressBox : public virtual DualProgressBox {};

/// The dummy interface, and the base of every other.
class UI {
 public:
  UI() = default;
  virtual ~UI() = default;
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  /// Empties the list, then adds each text as addConfidentialString does.
  void setConfidentialStrings(const std::vector<std::string>& texts);
  /// Appends a text to be masked in dialog bodies; a listed text is ignored.
  /// Throws std::invalid_argument for the empty text.
  void addConfidentialString(const std::string& text);
  const std::vector<std::string>& getConfidentialStrings() const { return _confidential; }
  /// `text` with the confidential strings masked.
  std::string mask(const std::string& text) const;

  /// The screen that draws the dialogs (nothing for the dummy).
  virtual const void* getScreen() const { return nullptr; }
  virtual void refresh() {}
  virtual int getWidth() const { return 0; }
  virtual int getHeight() const { return 0; }
  /// Ends the screen; may be called more than once.
  virtual void exit() {}
  virtual void drawRootText(int x = 1, int y = 1, const std::string& text = {});

  virtual void showError(const std::string& text, const OptText& title = {}, const OptText& okLabel = {},
                         int width = -1, int height = -1, int seconds = 0);
  virtual void showMessage(const std::string& text, const OptText& title = {}, const OptText& okLabel = {},
                           int width = -1, int height = -1, int seconds = 0);

  virtual std::shared_ptr<ProgressBox> createProgressBox(int width = -1, int height = -1, std::int64_t total = 100,
                                                         const OptText& title = {}, const std::string& text = {});
  virtual std::shared_ptr<CopyProgressBox> createCopyProgressBox(int width = -1, int height = -1,
                                                                 std::int64_t total = 100, const OptText& title = {},
                                                                 const std::string& text = {});
  virtual std::shared_ptr<DualProgressBox> createDualProgressBox(int width = -1, int height = -1,
                                                                 std::int64_t total = 100, const OptText& title = {},
                                                                 const std::string& text = {});
  virtual std::shared_ptr<CopyDualProgressBox> createCopyDualProgressBox(int width = -1, int height = -1,
                                                                         std::int64_t total = 100,
                                                                         const OptText& title = {},
                                                                         const std::string& text = {});
  virtual std::shared_ptr<MessageBox> createMessageBox(int width = -1, int height = -1, const OptText& title = {},
                                                       const std::string& text = {});
  virtual std::shared_ptr<MessageBox> getMessageBox();

  /// The entered text; nothing when cancelled (the dummy: nothing).
  virtual std::optional<std::string> getValue(int width = -1, int height = -1, const OptText& title = {},
                                              const std::string& defaultValue = {}, bool password = false,
                                              const std::string& text = {}, const OptText& okLabel = {},
                                              const OptText& cancelLabel = {});
  /// The selected names; nothing when cancelled (the dummy: an empty list).
  /// Entries are maps with "name" and "selected".
  virtual std::optional<std::vector<std::string>> getSelection(const List& entries, bool radio = false,
                                                               int width = -1, int height = -1,
                                                               const OptText& title = {}, const std::string& text = {},
                                                               const OptText& okLabel = {},
                                                               const OptText& cancelLabel = {});
  /// The entries with their "value" set; nothing when cancelled (the dummy:
  /// the entries unchanged). Entries are maps with "name", "value",
  /// "hidden", "password" and "multivalue".
  virtual std::optional<List> getValues(const List& entries, int width = -1, int height = -1,
                                        const OptText& title = {}, const std::string& text = {},
                                        const OptText& okLabel = {}, const OptText& cancelLabel = {});
  /// True for OK, false for Cancel (the dummy: true).
  virtual bool yesno(const std::string& text, const OptText& title = {}, const OptText& okLabel = {},
                     const OptText& cancelLabel = {}, int width = -1, int height = -1);

 private:
  std::vector<std::string> _confidential;
};

/// The given text, or `fallback` translated through "zuvo-legacy".
std::string textOrDefault(const OptText& text, std::string_view fallback);

/// "snack"/"SnackUI": a SnackUI (a failure propagates); "dummy"/"UI": the
/// dummy; anything else: a SnackUI, or the dummy after the warning
/// "Failed to create SnackUI: %s".
std::unique_ptr<UI> UIFactory(std::string_view type = {});

}  // namespace zuvo::legacy
