// `SnackUI`: the text user interface drawn with the newt library, and its
// message and progress boxes, which observe message and progress subjects.
//
// One newt screen per process: a SnackUI owns it from construction until
// `exit`. Dialogs run on the caller's thread and block it until the user
// ends them; boxes are drawn on the thread that changes the subject they
// observe. A failure inside a dialog, a box factory or a box ends the screen,
// is logged at error level and is raised again. A window-size change is
// handled by newt inside its form loop.
#pragma once

#include <memory>

#include "zuvo_legacy/UI/ui.hpp"
#include "zuvo_legacy/Util/message.hpp"

namespace zuvo::legacy {

class SnackUI;

class SnackMessageBox : public virtual MessageBox, public virtual MessageObserver {
 public:
  SnackMessageBox(SnackUI& ui, int width = 0, int height = 0, const OptText& title = {},
                  const std::string& text = {});
  ~SnackMessageBox() override;

  void show(int seconds = 0) override;
  void hide() override;
  void setText(const std::string& text) override;
  void addText(const std::string& text) override;
  void messageChanged(Subject& subject, const std::string& message) override;

  /// The text as stored (masked, trimmed to the box height).
  const std::string& text() const { return _text; }
  int textHeight() const { return _textHeight; }

 protected:
  struct Widgets;
  /// Builds a box whose form has `scales` scales below the text box.
  SnackMessageBox(SnackUI& ui, int width, int height, const OptText& title, const std::string& text,
                  std::int64_t total, int scales);
  /// Sets scale `index` (0: below the text, 1: the next) to `value`.
  void setScale(int index, std::int64_t value);

  SnackUI& _ui;
  std::unique_ptr<Widgets> _w;
  std::string _text;
  int _textHeight = 0;
  bool _visible = false;
};

class SnackProgressBox : public SnackMessageBox, public virtual ProgressBox, public virtual ProgressObserver {
 public:
  SnackProgressBox(SnackUI& ui, int width = 0, int height = 0, std::int64_t total = 100,
                   const OptText& title = {}, const std::string& text = {});

  void setState(std::int64_t state) override;
  std::int64_t getState() const override { return _state; }
  void endChanged(Subject& subject, std::int64_t end) override;
  void progressChanged(Subject& subject, std::int64_t state, double percent, double timeSpend,
                       std::int64_t timeLeft, std::int64_t speed) override;
  double factor() const { return _factor; }

 private:
  std::int64_t _total;
  std::int64_t _state = -1;
  double _factor = 1;
};

class SnackCopyProgressBox : public SnackProgressBox, public virtual CopyProgressBox {
 public:
  using SnackProgressBox::SnackProgressBox;
  /// Adds "[MM:SS ETA] " (the subject's time left), the message and a line feed.
  void messageChanged(Subject& subject, const std::string& message) override;
};

class SnackDualProgressBox : public SnackMessageBox, public virtual DualProgressBox,
                             public virtual ProgressObserver {
 public:
  SnackDualProgressBox(SnackUI& ui, int width = 0, int height = 0, std::int64_t total = 100,
                       const OptText& title = {}, const std::string& text = {});
  ~SnackDualProgressBox() override;

  void setOverallProgressSubject(std::shared_ptr<ProgressSubject> subject) override;
  void setCurrentProgressSubject(std::shared_ptr<ProgressSubject> subject) override;
  void setOverallState(std::int64_t state) override;
  void setCurrentState(std::int64_t state) override;
  std::int64_t getState() const override { return _overall.state; }
  std::int64_t getCurrentState() const { return _current.state; }
  void endChanged(Subject& subject, std::int64_t end) override;
  void progressChanged(Subject& subject, std::int64_t state, double percent, double timeSpend,
                       std::int64_t timeLeft, std::int64_t speed) override;

 private:
  struct Scale {
    std::int64_t total;
    std::int64_t state = -1;
    double factor = 1;
    /// Shared while the scale follows it; it refers to the box by plain
    /// pointer until the box detaches (when it follows another, or ends).
    std::shared_ptr<ProgressSubject> subject = nullptr;
  };
  void follow(Scale& scale, std::shared_ptr<ProgressSubject> subject);
  void setScaleState(Scale& scale, int index, std::int64_t state);
  void endChangedOn(Scale& scale, int index, std::int64_t end);

  Scale _current{100};
  Scale _overall;
};

class SnackCopyDualProgressBox : public SnackDualProgressBox, public virtual CopyDualProgressBox {
 public:
  using SnackDualProgressBox::SnackDualProgressBox;
  void messageChanged(Subject& subject, const std::string& message) override;
};

class SnackUI : public UI {
 public:
  /// Opens the newt screen. Throws std::runtime_error "Display to small (at
  /// least 24 lines by 40 columns needed)" (with the screen ended) on a
  /// terminal under 40 columns or 24 rows, and when another SnackUI still
  /// holds the screen (newt has one per process).
  SnackUI();
  ~SnackUI() override;

  const void* getScreen() const override { return _active ? this : nullptr; }
  void refresh() override;
  int getWidth() const override;
  int getHeight() const override;
  void exit() override;
  void drawRootText(int x = 1, int y = 1, const std::string& text = {}) override;

  void showError(const std::string& text, const OptText& title = {}, const OptText& okLabel = {}, int width = -1,
                 int height = -1, int seconds = 0) override;
  void showMessage(const std::string& text, const OptText& title = {}, const OptText& okLabel = {}, int width = -1,
                   int height = -1, int seconds = 0) override;

  std::shared_ptr<ProgressBox> createProgressBox(int width = -1, int height = -1, std::int64_t total = 100,
                                                 const OptText& title = {}, const std::string& text = {}) override;
  std::shared_ptr<CopyProgressBox> createCopyProgressBox(int width = -1, int height = -1, std::int64_t total = 100,
                                                         const OptText& title = {},
                                                         const std::string& text = {}) override;
  std::shared_ptr<DualProgressBox> createDualProgressBox(int width = -1, int height = -1, std::int64_t total = 100,
                                                         const OptText& title = {},
                                                         const std::string& text = {}) override;
  std::shared_ptr<CopyDualProgressBox> createCopyDualProgressBox(int width = -1, int height = -1,
                                                                 std::int64_t total = 100, const OptText& title = {},
                                                                 const std::string& text = {}) override;
  std::shared_ptr<MessageBox> createMessageBox(int width = -1, int height = -1, const OptText& title = {},
                                               const std::string& text = {}) override;
  std::shared_ptr<MessageBox> getMessageBox() override;

  std::optional<std::string> getValue(int width = -1, int height = -1, const OptText& title = {},
                                      const std::string& defaultValue = {}, bool password = false,
                                      const std::string& text = {}, const OptText& okLabel = {},
                                      const OptText& cancelLabel = {}) override;
  std::optional<std::vector<std::string>> getSelection(const List& entries, bool radio = false, int width = -1,
                                                       int height = -1, const OptText& title = {},
                                                       const std::string& text = {}, const OptText& okLabel = {},
                                                       const OptText& cancelLabel = {}) override;
  std::optional<List> getValues(const List& entries, int width = -1, int height = -1, const OptText& title = {},
                                const std::string& text = {}, const OptText& okLabel = {},
                                const OptText& cancelLabel = {}) override;
  bool yesno(const std::string& text, const OptText& title = {}, const OptText& okLabel = {},
             const OptText& cancelLabel = {}, int width = -1, int height = -1) override;

  /// Runs `step`; on a failure ends the screen, logs the error and raises it again.
  template <class F>
  auto guarded(const char* what, F&& step) -> decltype(step()) {
    try {
      return step();
    } catch (const std::exception& e) {
      failed(what, e);
      throw;
    }
  }

 private:
  void failed(const char* what, const std::exception& e);
  void messageDialog(const std::string& text, const std::string& title, const std::string& okLabel, int width,
                     int height, int seconds);

  bool _active = false;
  std::shared_ptr<SnackMessageBox> _messageBox;
};

}  // namespace zuvo::legacy
