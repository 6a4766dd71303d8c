// The newt layer: lays out what ui_layout computes. newt keeps one screen
// per process and is not thread-safe; see snack_ui.hpp.
#include "zuvo_legacy/UI/snack_ui.hpp"

#include <fcntl.h>
#include <newt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "zuvo_legacy/UI/ui_layout.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// newt keeps one screen per process; boxes may outlive it (a failure or the
// user ends it) and must not draw then.
bool screenUp = false;

// Window-size changes. The handler only notes the change and wakes the
// running form through a pipe; the code that runs the dialog lays it out
// again in the new size (newt itself keeps the old size and place).
int resizePipe[2] = {-1, -1};
// The key Ctrl-C on a terminal in raw mode.
constexpr int kCtrlC = 3;
// Counts changes, but the reader only tests it against 0: five signals while the user drags the
// window edge lead to a single new layout. It is atomic because the signal handler adds to it
// while normal code may be reading it.
std::atomic<unsigned> resizesNoted{0};
// What handled SIGWINCH before the dialogs' handler went in; removeWindowSizeHandler puts it back.
struct sigaction previousWindowSizeAction {};

// Runs in signal context, so it keeps to an atomic add and write(), and takes no lock, allocates
// nothing and makes no newt call.
void onDialogWindowSizeChange(int) {
  // write() may change errno, and the interrupted code may be about to read its own value, so
  // errno is saved here and put back at the end.
  const int saved = errno;
  // Counted before the wake byte is written, so that whoever the byte wakes finds the change
  // already noted.
  resizesNoted.fetch_add(1, std::memory_order_relaxed);
  if (resizePipe[1] >= 0) {
    // The byte's value has no meaning. A failed write on a full pipe can be ignored: the bytes
    // already waiting there wake the form just as well.
    const char wake = 0;
    (void)!::write(resizePipe[1], &wake, 1);
  }
  errno = saved;
}

// Makes the pipe before the handler goes in, so that the handler finds a valid descriptor from its
// first signal on. Without a pipe no handler is installed, and resizePipe stays at -1, which the
// other functions read as "no resize support".
void installWindowSizeHandler() {
  // O_NONBLOCK serves both ends: the handler must not hang on a full pipe, and the draining loop
  // in takeWindowSizeChange ends when the pipe is empty instead of waiting. O_CLOEXEC keeps the
  // pipe out of programs the process starts.
  if (::pipe2(resizePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    resizePipe[0] = resizePipe[1] = -1;
    logger().debug("No pipe for window-size changes: dialogs keep their place");
    return;
  }
  struct sigaction action {};
  action.sa_handler = onDialogWindowSizeChange;
  sigemptyset(&action.sa_mask);
  // With SA_RESTART, system calls that can be restarted go on after a window-size change instead
  // of failing with EINTR in code that knows nothing of dialogs.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGWINCH, &action, &previousWindowSizeAction);
}

// The old action comes back before the pipe is closed; the other way round, a signal in between
// would write to a closed descriptor, or to one reused for something else. A second call returns
// at once, since the descriptors are -1 by then.
void removeWindowSizeHandler() {
  if (resizePipe[0] < 0) return;
  ::sigaction(SIGWINCH, &previousWindowSizeAction, nullptr);
  ::close(resizePipe[0]);
  ::close(resizePipe[1]);
  resizePipe[0] = resizePipe[1] = -1;
  // A change noted for this screen must not count as one for a screen opened later in the same
  // process.
  resizesNoted.store(0);
}

// Takes the noted changes: true when the size changed since the last call;
// newt then knows the new size and the root is drawn again in it.
bool takeWindowSizeChange() {
  // Empties the pipe before taking the count. A signal that lands between the two leaves its byte
  // behind, which at worst builds the dialog once more. In the opposite order the byte could be
  // drained with the count still set, and nothing would wake the form for that change.
  char drained[64];
  while (resizePipe[0] >= 0 && ::read(resizePipe[0], drained, sizeof drained) > 0) {
  }
  if (resizesNoted.exchange(0) == 0) return false;
  // newtCls wipes the help line along with the rest of the screen, so the line is drawn after it,
  // and both come after newt has learned the new size.
  newtResizeScreen(0);
  newtCls();
  newtRedrawHelpLine();
  return true;
}

// newt hands back a list entry's data pointer and uses null for "no entry". The index is shifted
// by one so that entry 0 is not null: index 0 becomes 1, index 4 becomes 5, and untag takes the
// one off again. The pointer is just a number and must not be dereferenced.
void* tag(std::size_t index) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(index + 1)); }
// Must not be given null: 0 - 1 wraps round to the largest std::size_t. Callers test the pointer
// first.
std::size_t untag(const void* data) { return static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(data)) - 1; }

// A question dialog under construction: the rows of its one-column grid,
// the form, and the two buttons.
class Dialog {
 public:
  explicit Dialog(std::string title) : _title(std::move(title)) {}
  // Frees the grid with its sub-grids, then the form, which destroys the components added to it.
  // The destructor does not take the window off the screen, so close() has to run before the
  // dialog goes out of scope.
  ~Dialog() {
    if (_grid) newtGridFree(_grid, 1);
    if (_form) newtFormDestroy(_form);
  }
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // A row holding a component or a sub-grid, with `padBottom` empty rows below.
  void addRow(newtComponent component, int padBottom = 1) { _rows.push_back({NEWT_GRID_COMPONENT, component, padBottom}); }
  void addGridRow(newtGrid grid, int padBottom = 1) { _rows.push_back({NEWT_GRID_SUBGRID, grid, padBottom}); }
  // The button row: Cancel on the left, OK on the right, `padding` columns apart on each side.
  void addButtons(const std::string& cancelLabel, const std::string& okLabel, int padding) {
    // Both buttons are kept as members because run() tells OK from Cancel by comparing the
    // component that ended the form with these pointers.
    _cancel = newtButton(-1, -1, cancelLabel.c_str());
    _ok = newtButton(-1, -1, okLabel.c_str());
    newtGrid buttons = newtCreateGrid(2, 1);
    // The padding is applied to the right of Cancel and again to the left of OK, so a padding of
    // 10 leaves 20 columns between the buttons, and 5 leaves 10.
    newtGridSetField(buttons, 0, 0, NEWT_GRID_COMPONENT, _cancel, 0, 0, padding, 0, 0, 0);
    newtGridSetField(buttons, 1, 0, NEWT_GRID_COMPONENT, _ok, padding, 0, 0, 0, 0, 0);
    addGridRow(buttons, 0);
  }
  // Opens the window; the form holds every component and watches for
  // window-size changes.
  void open() {
    // The grid is made only now because newt needs the number of rows up front; that is why the
    // rows are collected in _rows first. Rows added after open() would not appear.
    _grid = newtCreateGrid(1, static_cast<int>(_rows.size()));
    for (std::size_t i = 0; i < _rows.size(); ++i) {
      newtGridSetField(_grid, 0, static_cast<int>(i), _rows[i].type, _rows[i].what, 0, 0, 0, _rows[i].padBottom, 0,
                       0);
    }
    // Computes the places of the components and opens a window around them. newt takes the title
    // as a non-const char pointer, hence data() instead of c_str().
    newtGridWrappedWindow(_grid, _title.data());
    _form = newtForm(nullptr, nullptr, 0);
    // The last argument makes newt go into sub-grids too; without it the two buttons, which sit in
    // a grid of their own, would not be part of the form. Components are added in grid order,
    // which also sets the order of the Tab key.
    newtGridAddComponentsToForm(_grid, _form, 1);
    // Makes newtFormRun return with NEWT_EXIT_FDREADY when the signal handler writes its byte. A
    // change noted while no form was running is still in the pipe, so the next form returns at
    // once and is built again in the right size.
    if (resizePipe[0] >= 0) newtFormWatchFd(_form, resizePipe[0], NEWT_FD_READ);
    // An interrupt signal (SIGTERM, a closed terminal) ends a dialog too.
    if (const int wake = common::subprocess::interruptWakeFd(); wake >= 0) newtFormWatchFd(_form, wake, NEWT_FD_READ);
    _windowOpen = true;
  }
  // Runs the form once; an interrupt that arrived ends the tool's work
  // (zuvo::Interrupted) instead of the dialog's.
  void runOnce(newtExitStruct& es) {
    newtFormRun(_form, &es);
    // Two descriptors can end the form this way, and es.u.watch says which. One that is not the
    // resize pipe is the interrupt's, so it goes to interruptionPoint() and is not taken for a
    // window-size change.
    if (es.reason == newtExitStruct::NEWT_EXIT_FDREADY && es.u.watch != resizePipe[0]) interruptionPoint();
  }
  // Runs the form until OK, F12, Cancel or ESC ends it; nothing when the
  // window size changed: the caller builds the dialog again for the new
  // size (its components' widths come from the size) with what was typed.
  std::optional<ui::DialogEnd> run() {
    // Only ESC and Ctrl-C need adding: newt already treats F12 as a hot key in forms made without
    // NEWT_FLAG_NOF12.
    newtFormAddHotKey(_form, NEWT_KEY_ESCAPE);
    // The terminal is in raw mode: Ctrl-C arrives as its character and
    // cancels the dialog as ESC does.
    newtFormAddHotKey(_form, kCtrlC);
    // An ending that none of the branches knows, such as a component other than the two buttons,
    // runs the form again; what the user typed stays in the components.
    for (;;) {
      newtExitStruct es{};
      runOnce(es);
      if (es.reason == newtExitStruct::NEWT_EXIT_HOTKEY) {
        if (es.u.key == NEWT_KEY_ESCAPE || es.u.key == kCtrlC) return ui::DialogEnd::escape;
        if (es.u.key == NEWT_KEY_F12) return ui::DialogEnd::f12;
      } else if (es.reason == newtExitStruct::NEWT_EXIT_COMPONENT) {
        if (es.u.co == _ok) return ui::DialogEnd::ok;
        if (es.u.co == _cancel) return ui::DialogEnd::cancel;
      } else if (es.reason == newtExitStruct::NEWT_EXIT_FDREADY) {
        return std::nullopt;
      } else if (es.reason == newtExitStruct::NEWT_EXIT_ERROR) {
        // Without this throw a terminal that can no longer be read would make the loop spin, since
        // each run of the form would fail at once.
        throw std::runtime_error("Failed to read from the terminal");
      }
    }
  }
  // Runs the form until a button ends it; false when the window size changed.
  bool runUntilPressed() {
    newtExitStruct es{};
    runOnce(es);
    return es.reason != newtExitStruct::NEWT_EXIT_FDREADY;
  }
  // After a window-size change: the window and its help line go and the
  // screen takes the new size; the caller builds the dialog again.
  void closeForNewSize() {
    // The order matters: the window is popped while newt still has the size it was drawn in, and
    // only then is the screen resized and cleared. The help line is popped because the next round
    // pushes its own; otherwise each change would leave one more on newt's stack.
    close();
    newtPopHelpLine();
    takeWindowSizeChange();
  }
  // Puts the cursor on `component` (after open): where the user types or presses.
  void focus(newtComponent component) { newtFormSetCurrent(_form, component); }
  // The components the user moves through with Tab, in their order: the
  // given ones, then Cancel and OK.
  std::vector<newtComponent> tabOrder(std::vector<newtComponent> components) const {
    // Needs addButtons() to have run, or null pointers end up in the list. For a value dialog the
    // result is {entry, Cancel, OK}, so a remembered focus of 2 means OK. An index stays valid
    // when the dialog is built again, while the component pointers do not.
    components.push_back(_cancel);
    components.push_back(_ok);
    return components;
  }
  // The index in `order` of the component that has the focus (0 when none
  // of them has it), so that the dialog built for a new size gives it back.
  std::size_t focused(const std::vector<newtComponent>& order) const {
    // Has to be asked while the form still exists, so callers do it before they start the next
    // round. Falling back to 0 puts the focus on the first input when, for example, the
    // explanatory text had it.
    const newtComponent current = newtFormGetCurrent(_form);
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i] == current) return i;
    return 0;
  }
  // Can be called more than once: the flag makes sure that one open() is matched by one
  // newtPopWindow, which would otherwise take away a window that belongs to someone else.
  void close() {
    if (_windowOpen) newtPopWindow();
    _windowOpen = false;
  }
  newtComponent form() const { return _form; }

 private:
  struct Row {
    newtGridElement type;
    void* what;
    int padBottom;
  };
  std::string _title;
  std::vector<Row> _rows;
  newtGrid _grid = nullptr;
  newtComponent _form = nullptr;
  newtComponent _ok = nullptr;
  newtComponent _cancel = nullptr;
  bool _windowOpen = false;
};

newtComponent textBox(const std::string& text, int width, int height, int flags) {
  // Layouts may yield a height of 0 for an empty text; the box still gets one row.
  newtComponent box = newtTextbox(-1, -1, width, std::max(height, 1), flags);
  newtTextboxSetText(box, text.c_str());
  return box;
}

}  // namespace

// ------------------------------------------------------------------- boxes

struct SnackMessageBox::Widgets {
  std::string title;
  newtGrid grid = nullptr;
  newtComponent form = nullptr;
  newtComponent textBox = nullptr;
  // A slot stays null when the box has fewer scales; setScale relies on that to skip it.
  newtComponent scales[2] = {nullptr, nullptr};
  ~Widgets() {
    if (form) newtFormDestroy(form);
    if (grid) newtGridFree(grid, 1);
  }
};

// A box without scales: with a count of 0 the total is not used.
SnackMessageBox::SnackMessageBox(SnackUI& ui, int width, int height, const OptText& title, const std::string& text)
    : SnackMessageBox(ui, width, height, title, text, 0, 0) {}

// Builds the widgets but opens no window; that is left to the first show(). The text is masked
// before it reaches newt or _text, so later additions start from masked text.
SnackMessageBox::SnackMessageBox(SnackUI& ui, int width, int height, const OptText& title, const std::string& text,
                                 std::int64_t total, int scales)
    : _ui(ui), _w(std::make_unique<Widgets>()) {
  _ui.guarded("creating a box", [&] {
    const ui::DialogLayout l =
        ui::boxLayout(width, height, scales == 0 ? 0 : 4, _ui.getWidth(), _ui.getHeight());
    // Kept for setText, which cuts the text to this number of lines.
    _textHeight = std::max(l.textHeight, 1);
    _w->title = textOrDefault(title, "Title");
    _w->textBox = textBox(_ui.mask(text), l.width, _textHeight, NEWT_FLAG_WRAP);
    _w->grid = newtCreateGrid(1, 1 + scales);
    newtGridSetField(_w->grid, 0, 0, NEWT_GRID_COMPONENT, _w->textBox, 0, 0, 0, 0, 0, 0);
    for (int i = 0; i < scales; ++i) {
      // With two scales, index 0 is the current item on a range of 100 and index 1 the overall
      // progress on the caller's total. A box with one scale uses the total for index 0.
      // SnackDualProgressBox relies on this numbering.
      const std::int64_t end = (scales == 2 && i == 0) ? 100 : total;
      _w->scales[i] = newtScale(-1, -1, l.width, end);
      newtGridSetField(_w->grid, 0, 1 + i, NEWT_GRID_COMPONENT, _w->scales[i], 0, 1, 0, 0, 0, 0);
    }
    _w->form = newtForm(nullptr, nullptr, 0);
    newtGridAddComponentsToForm(_w->grid, _w->form, 1);
    newtPushHelpLine("");
    _text = _ui.mask(text);
  });
}

SnackMessageBox::~SnackMessageBox() {
  try {
    // The members are destroyed after this body, so the window goes while its form still exists.
    // Once the screen has ended there is no window left to pop.
    if (_visible && screenUp) newtPopWindow();
  } catch (...) {
  }
}

// The first call opens the window; later calls only draw the form again in it. With seconds above
// 0 the call blocks for that time and then hides the box.
void SnackMessageBox::show(int seconds) {
  _ui.guarded("showing a box", [&] {
    if (!screenUp) return;
    // Opening a window on each call would stack a new one per update, while hide() pops just one.
    if (!_visible) newtGridWrappedWindow(_w->grid, _w->title.data());
    newtDrawForm(_w->form);
    newtRefresh();
    _visible = true;
  });
  if (seconds > 0) {
    common::clock_sleep(std::chrono::seconds(seconds));
    hide();
  }
}

// newtPopWindow removes the topmost window, whichever that is, so boxes and dialogs have to be
// closed in the reverse order of their opening.
void SnackMessageBox::hide() {
  _ui.guarded("hiding a box", [&] {
    if (_visible && screenUp) newtPopWindow();
    _visible = false;
  });
}

void SnackMessageBox::setText(const std::string& text) {
  _ui.guarded("setting a box text", [&] {
    // Masked first and cut afterwards, so that masking sees the text whole. What is left is stored
    // in _text, which keeps a box that receives messages for hours from growing.
    _text = ui::keepLastLines(_ui.mask(text), _textHeight);
    if (screenUp) newtTextboxSetText(_w->textBox, _text.c_str());
  });
  // Setting a text also brings up a box that was hidden or not yet shown.
  show();
}

// Goes through setText with the joined text, so the part already shown is masked a second time,
// and a phrase that arrives in two pieces is masked as a whole.
void SnackMessageBox::addText(const std::string& text) { setText(_text + text); }

void SnackMessageBox::messageChanged(Subject&, const std::string& message) { addText(message + "\n"); }

void SnackMessageBox::setScale(int index, std::int64_t value) {
  _ui.guarded("setting a scale", [&] {
    // `index` must be 0 or 1. Negative values are raised to 0 before the cast, because -1 as an
    // unsigned number would be 2^64 - 1 and show a full scale.
    if (_w->scales[index] && screenUp) newtScaleSet(_w->scales[index], static_cast<unsigned long long>(std::max<std::int64_t>(value, 0)));
  });
}

SnackProgressBox::SnackProgressBox(SnackUI& ui, int width, int height, std::int64_t total, const OptText& title,
                                   const std::string& text)
    : SnackMessageBox(ui, width, height, title, text, total, 1), _total(total) {}

// _state keeps the value as reported and only the drawn value is scaled, so endChanged can draw
// the same state again with another factor.
void SnackProgressBox::setState(std::int64_t state) {
  _state = state;
  setScale(0, ui::scaleValue(state, _factor));
  show();
}

// The scale's range was fixed at _total when the widget was made, so a new end changes the factor
// between the two, not the widget. When scaleFactor gives none, the state goes back to 0 and the
// old factor stays.
void SnackProgressBox::endChanged(Subject&, std::int64_t end) {
  const std::optional<double> factor = ui::scaleFactor(_total, end);
  if (!factor) {
    setState(0);
    return;
  }
  _factor = *factor;
  setState(_state);
}

void SnackProgressBox::progressChanged(Subject&, std::int64_t state, double, double, std::int64_t, std::int64_t) {
  setState(state);
}

namespace {
// The observer interface passes a plain Subject; one that is not a ProgressSubject knows no
// remaining time and counts as 0.
std::int64_t timeLeftOf(Subject& subject) {
  auto* progress = dynamic_cast<ProgressSubject*>(&subject);
  return progress ? progress->getTimeLeft() : 0;
}
}  // namespace

void SnackCopyProgressBox::messageChanged(Subject& subject, const std::string& message) {
  addText(ui::etaPrefix(timeLeftOf(subject)) + message + "\n");
}

SnackDualProgressBox::SnackDualProgressBox(SnackUI& ui, int width, int height, std::int64_t total,
                                           const OptText& title, const std::string& text)
    : SnackMessageBox(ui, width, height, title, text, total, 2), _overall{total} {}

// The subjects are shared and may live longer than the box, and they were given a bare `this`;
// without detaching they would notify a destroyed object.
SnackDualProgressBox::~SnackDualProgressBox() {
  if (_current.subject) _current.subject->detachObserver(this);
  if (_overall.subject) _overall.subject->detachObserver(this);
}

// Makes a scale listen to another subject; null makes it follow nothing. If both scales follow A
// and the current one moves to B, A stays attached for the overall scale and B is attached as
// well. The old subject is compared and detached before the move overwrites it.
void SnackDualProgressBox::follow(Scale& scale, std::shared_ptr<ProgressSubject> subject) {
  if (scale.subject == subject) return;
  // The box stays attached to a subject that the other scale follows.
  Scale& other = &scale == &_current ? _overall : _current;
  if (scale.subject && scale.subject != other.subject) scale.subject->detachObserver(this);
  scale.subject = std::move(subject);
  if (scale.subject) scale.subject->attachObserver(this);
}

void SnackDualProgressBox::setOverallProgressSubject(std::shared_ptr<ProgressSubject> subject) {
  follow(_overall, std::move(subject));
}

void SnackDualProgressBox::setCurrentProgressSubject(std::shared_ptr<ProgressSubject> subject) {
  follow(_current, std::move(subject));
}

void SnackDualProgressBox::setScaleState(Scale& scale, int index, std::int64_t state) {
  scale.state = state;
  setScale(index, ui::scaleValue(state, scale.factor));
  show();
}

void SnackDualProgressBox::setOverallState(std::int64_t state) { setScaleState(_overall, 1, state); }
void SnackDualProgressBox::setCurrentState(std::int64_t state) { setScaleState(_current, 0, state); }

// Works as SnackProgressBox::endChanged does, but with the factor, state and total of the given
// scale; `index` has to be the widget that belongs to it, 0 for _current and 1 for _overall.
void SnackDualProgressBox::endChangedOn(Scale& scale, int index, std::int64_t end) {
  const std::optional<double> factor = ui::scaleFactor(scale.total, end);
  if (!factor) {
    setScaleState(scale, index, 0);
    return;
  }
  scale.factor = *factor;
  setScaleState(scale, index, scale.state);
}

// The subject's address decides which scale is meant. _current is tested first, so a subject that
// both scales follow moves only the current one, and a subject that neither follows is ignored.
void SnackDualProgressBox::endChanged(Subject& subject, std::int64_t end) {
  if (&subject == _current.subject.get()) endChangedOn(_current, 0, end);
  else if (&subject == _overall.subject.get()) endChangedOn(_overall, 1, end);
}

void SnackDualProgressBox::progressChanged(Subject& subject, std::int64_t state, double, double, std::int64_t,
                                           std::int64_t) {
  if (&subject == _current.subject.get()) setCurrentState(state);
  else if (&subject == _overall.subject.get()) setOverallState(state);
}

void SnackCopyDualProgressBox::messageChanged(Subject& subject, const std::string& message) {
  addText(ui::etaPrefix(timeLeftOf(subject)) + message + "\n");
}

// ------------------------------------------------------------------ SnackUI

SnackUI::SnackUI() {
  // Tests the flag of the process, not of this object: newt's state is global, and a second
  // newtInit would interfere with the open screen.
  if (screenUp) throw std::runtime_error("The text user interface is already open");
  newtInit();
  newtCls();
  // Comes after newtInit so that this handler is the one in force while the screen is up; exit()
  // takes it out again before newtFinished.
  installWindowSizeHandler();
  // Set before the size check, because exit() does nothing while _active is false and the terminal
  // would stay in raw mode.
  _active = true;
  screenUp = true;
  int columns = 0;
  int rows = 0;
  newtGetScreenSize(&columns, &rows);
  if (columns < 40 || rows < 24) {
    // The destructor does not run for an object whose constructor throws, so the screen has to be
    // ended here. 40 by 24 is accepted, 39 by 24 is not.
    exit();
    throw std::runtime_error("Display to small (at least 24 lines by 40 columns needed)");
  }
  newtPushHelpLine("");
}

SnackUI::~SnackUI() {
  try {
    // Released while the screen is still up, so that a visible box can pop its window.
    _messageBox.reset();
    exit();
  } catch (...) {
  }
}

// Ends the screen before logging, so the terminal is back in its normal mode when the message is
// written. After that screenUp is false, and boxes that still exist draw nothing more.
void SnackUI::failed(const char* what, const std::exception& e) {
  exit();
  logger().error(std::string("Failure while ") + what + ": " + e.what());
}

void SnackUI::refresh() {
  if (_active) newtRefresh();
}

// Gives 0 once the screen has ended, as getHeight does; the layout functions may therefore be
// handed a size of 0.
int SnackUI::getWidth() const {
  int columns = 0;
  int rows = 0;
  if (_active) newtGetScreenSize(&columns, &rows);
  return columns;
}

int SnackUI::getHeight() const {
  int columns = 0;
  int rows = 0;
  if (_active) newtGetScreenSize(&columns, &rows);
  return rows;
}

// Callable any number of times; the destructor, failed() and the constructor all use it. The flags
// drop first, so boxes stop drawing before newt shuts down.
void SnackUI::exit() {
  if (!_active) return;
  _active = false;
  screenUp = false;
  removeWindowSizeHandler();
  newtFinished();
}

void SnackUI::drawRootText(int x, int y, const std::string& text) {
  guarded("drawing the root text", [&] {
    // newt counts negative coordinates from the right and bottom edges, so -1 is the last column
    // or row.
    newtDrawRootText(x, y, mask(text).c_str());
    newtRefresh();
  });
}

void SnackUI::messageDialog(const std::string& text, const std::string& title, const std::string& okLabel, int width,
                            int height, int seconds) {
  guarded("showing a message", [&] {
    const std::string masked = mask(text);
    // Built again in the new size after each window-size change.
    for (;;) {
      const ui::DialogLayout l = ui::messageDialogLayout(width, height, masked, getWidth());
      Dialog dialog(title);
      dialog.addRow(textBox(masked, l.width, l.textHeight, NEWT_FLAG_SCROLL | NEWT_FLAG_WRAP), 0);
      // A timed message has no button and does not run its form: it is drawn once, stays for the
      // given seconds whatever the user presses, and keeps its place if the window size changes.
      if (seconds > 0) {
        dialog.open();
        newtDrawForm(dialog.form());
        newtRefresh();
        common::clock_sleep(std::chrono::seconds(seconds));
        dialog.close();
        return;
      }
      newtComponent ok = newtButton(-1, -1, okLabel.c_str());
      dialog.addRow(ok, 0);
      newtPushHelpLine(ui::messageHelpLine(okLabel).c_str());
      dialog.open();
      // The text box comes first in the form and can take the focus for scrolling; setting it on
      // the button lets Enter close the message right away.
      dialog.focus(ok);
      if (!dialog.runUntilPressed()) {
        dialog.closeForNewSize();
        continue;
      }
      dialog.close();
      return;
    }
  });
}

void SnackUI::showError(const std::string& text, const OptText& title, const OptText& okLabel, int width, int height,
                        int seconds) {
  messageDialog(text, textOrDefault(title, "An error occurred"), textOrDefault(okLabel, "OK"), width, height, seconds);
}

void SnackUI::showMessage(const std::string& text, const OptText& title, const OptText& okLabel, int width, int height,
                          int seconds) {
  messageDialog(text, textOrDefault(title, "Message"), textOrDefault(okLabel, "OK"), width, height, seconds);
}

std::shared_ptr<ProgressBox> SnackUI::createProgressBox(int width, int height, std::int64_t total, const OptText& title,
                                                        const std::string& text) {
  return std::make_shared<SnackProgressBox>(*this, width, height, total, OptText(textOrDefault(title, "Progress")),
                                            text);
}

std::shared_ptr<CopyProgressBox> SnackUI::createCopyProgressBox(int width, int height, std::int64_t total,
                                                                const OptText& title, const std::string& text) {
  return std::make_shared<SnackCopyProgressBox>(*this, width, height, total,
                                                OptText(textOrDefault(title, "Copy progress")), text);
}

std::shared_ptr<DualProgressBox> SnackUI::createDualProgressBox(int width, int height, std::int64_t total,
                                                                const OptText& title, const std::string& text) {
  return std::make_shared<SnackDualProgressBox>(*this, width, height, total, OptText(textOrDefault(title, "Progress")),
                                                text);
}

std::shared_ptr<CopyDualProgressBox> SnackUI::createCopyDualProgressBox(int width, int height, std::int64_t total,
                                                                        const OptText& title, const std::string& text) {
  return std::make_shared<SnackCopyDualProgressBox>(*this, width, height, total,
                                                    OptText(textOrDefault(title, "Copy progress")), text);
}

std::shared_ptr<MessageBox> SnackUI::createMessageBox(int width, int height, const OptText& title,
                                                      const std::string& text) {
  // The interface keeps this box so that getMessageBox can return it again, whereas the progress
  // boxes belong to the caller alone. The new box is complete before the old one is released;
  // building it opens no window, so the old box's pop does not hit it.
  _messageBox = std::make_shared<SnackMessageBox>(*this, width, height, OptText(textOrDefault(title, "Text")), text);
  return _messageBox;
}

std::shared_ptr<MessageBox> SnackUI::getMessageBox() {
  if (!_messageBox) createMessageBox();
  return _messageBox;
}

// Returns nothing when the user cancels, which differs from an empty string accepted with OK.
std::optional<std::string> SnackUI::getValue(int width, int height, const OptText& title,
                                             const std::string& defaultValue, bool password, const std::string& text,
                                             const OptText& okLabel, const OptText& cancelLabel) {
  return guarded("asking for a value", [&]() -> std::optional<std::string> {
    const std::string masked = mask(text);
    const std::string ok = textOrDefault(okLabel, "OK");
    const std::string cancel = textOrDefault(cancelLabel, "Cancel");
    // Holds the text between rounds: the default at first, then whatever stood in the field when
    // the window size changed.
    std::string typed = defaultValue;
    // Built again in the new size after each window-size change, with what
    // was typed, the cursor where it was in the text and the focus where
    // the user left it.
    std::optional<int> cursor;
    std::size_t focused = 0;
    for (;;) {
      const ui::DialogLayout l = ui::valueDialogLayout(width, height, masked, getWidth(), getHeight());
      Dialog dialog(textOrDefault(title, "Please type text"));
      if (!masked.empty()) dialog.addRow(textBox(masked, l.width, l.textHeight, NEWT_FLAG_SCROLL | NEWT_FLAG_WRAP));
      // NEWT_FLAG_PASSWORD only affects the display, with stars for the characters; the value read
      // back is the text as typed.
      newtComponent entry =
          newtEntry(-1, -1, typed.c_str(), l.width, nullptr, NEWT_FLAG_SCROLL | (password ? NEWT_FLAG_PASSWORD : 0));
      if (cursor) newtEntrySetCursorPosition(entry, *cursor);
      dialog.addRow(entry);
      dialog.addButtons(cancel, ok, 10);
      newtPushHelpLine(ui::questionHelpLine(cancel, ok, !masked.empty()).c_str());
      dialog.open();
      const std::vector<newtComponent> order = dialog.tabOrder({entry});
      dialog.focus(order.at(focused));
      const std::optional<ui::DialogEnd> end = dialog.run();
      if (!end) {
        // Copied into a std::string because newt returns a pointer into the entry's own buffer,
        // which is gone once the dialog is destroyed at the end of this round.
        typed = newtEntryGetValue(entry);
        cursor = newtEntryGetCursorPosition(entry);
        focused = dialog.focused(order);
        dialog.closeForNewSize();
        continue;
      }
      std::optional<std::string> answer;
      // Read before the dialog is destroyed, for the same reason; on Cancel or ESC `answer` stays
      // empty.
      if (ui::accepts(*end)) answer = std::string(newtEntryGetValue(entry));
      dialog.close();
      return answer;
    }
  });
}

// With `radio` the user picks one entry from a list box, otherwise any number from a tree of check
// boxes. Cancelling returns nothing, while OK with no entry chosen returns an empty vector.
std::optional<std::vector<std::string>> SnackUI::getSelection(const List& entries, bool radio, int width, int height,
                                                              const OptText& title, const std::string& text,
                                                              const OptText& okLabel, const OptText& cancelLabel) {
  return guarded("asking for a selection", [&]() -> std::optional<std::vector<std::string>> {
    const std::string masked = mask(text);
    const std::string ok = textOrDefault(okLabel, "OK");
    const std::string cancel = textOrDefault(cancelLabel, "Cancel");
    // Entries are told apart by their index, carried as the tag, and not by name, so two entries
    // with the same name keep separate choices.
    std::vector<std::string> names;
    for (const Value& entry : entries) names.push_back(ui::entryName(entry));
    // What is chosen: at first the entries' own choice, after a window-size
    // change what the user chose so far.
    std::optional<std::size_t> current = ui::firstSelected(entries);
    std::vector<bool> checked;
    for (const Value& entry : entries) checked.push_back(ui::entryFlag(entry, "selected"));
    // The check-box tree's current entry and the focus, kept across a
    // window-size change.
    std::optional<std::size_t> currentBox;
    std::size_t focused = 0;
    for (;;) {
      const ui::DialogLayout l =
          ui::selectionDialogLayout(width, height, entries.size(), masked, getWidth(), getHeight());

      Dialog dialog(textOrDefault(title, "Please select"));
      if (!masked.empty()) dialog.addRow(textBox(masked, l.width, l.textHeight, NEWT_FLAG_SCROLL | NEWT_FLAG_WRAP));
      newtComponent list = nullptr;
      if (radio) {
        list = newtListbox(-1, -1, std::max(l.listHeight, 1), NEWT_FLAG_SCROLL);
        for (std::size_t i = 0; i < names.size(); ++i) newtListboxAppendEntry(list, names[i].c_str(), tag(i));
        // The list box takes a position here, while the check-box tree below takes the entry's
        // data pointer, hence tag() there.
        if (current) newtListboxSetCurrent(list, static_cast<int>(*current));
      } else {
        list = newtCheckboxTree(-1, -1, std::max(l.listHeight, 1), NEWT_FLAG_SCROLL);
        for (std::size_t i = 0; i < names.size(); ++i) {
          // The arguments after the flag form a path in the tree that NEWT_ARG_LAST has to end;
          // NEWT_ARG_APPEND alone adds the entry at the end of the top level.
          newtCheckboxTreeAddItem(list, names[i].c_str(), tag(i), checked[i] ? NEWT_FLAG_SELECTED : 0, NEWT_ARG_APPEND,
                                  NEWT_ARG_LAST);
        }
        if (currentBox) newtCheckboxTreeSetCurrent(list, tag(*currentBox));
      }
      dialog.addRow(list);
      dialog.addButtons(cancel, ok, 10);
      newtPushHelpLine(ui::questionHelpLine(cancel, ok, !masked.empty()).c_str());
      dialog.open();
      const std::vector<newtComponent> order = dialog.tabOrder({list});
      dialog.focus(order.at(focused));
      const std::optional<ui::DialogEnd> end = dialog.run();
      if (!end) {
        if (radio) {
          // Null means an empty list; `current` then keeps what it had, and untag is not called on
          // null.
          if (void* chosen = newtListboxGetCurrent(list)) current = untag(chosen);
        } else {
          for (std::size_t i = 0; i < names.size(); ++i)
            checked[i] = newtCheckboxTreeGetEntryValue(list, tag(i)) == NEWT_CHECKBOXTREE_SELECTED;
          if (const void* at = newtCheckboxTreeGetCurrent(list)) currentBox = untag(at);
        }
        focused = dialog.focused(order);
        dialog.closeForNewSize();
        continue;
      }
      std::optional<std::vector<std::string>> answer;
      if (ui::accepts(*end)) {
        answer.emplace();
        if (radio) {
          // This `current` is the pointer from newt and hides the index of the same name declared
          // above the loop.
          if (void* current = newtListboxGetCurrent(list)) answer->push_back(names.at(untag(current)));
        } else {
          for (std::size_t i = 0; i < names.size(); ++i) {
            if (newtCheckboxTreeGetEntryValue(list, tag(i)) == NEWT_CHECKBOXTREE_SELECTED) answer->push_back(names[i]);
          }
        }
      }
      dialog.close();
      return answer;
    }
  });
}

// Returns a copy of the entries with each "value" filled in, in the same order, or nothing when
// the user cancels.
std::optional<List> SnackUI::getValues(const List& entries, int width, int height, const OptText& title,
                                       const std::string& text, const OptText& okLabel, const OptText& cancelLabel) {
  return guarded("asking for values", [&]() -> std::optional<List> {
    const std::string masked = mask(text);
    const std::string ok = textOrDefault(okLabel, "OK");
    const std::string cancel = textOrDefault(cancelLabel, "Cancel");
    std::vector<std::string> names;
    std::vector<std::string> typed;
    for (const Value& entry : entries) {
      names.push_back(ui::entryName(entry));
      typed.push_back(ui::entryValueText(entry));
    }
    // Built again in the new size after each window-size change, with what
    // was typed, each field's cursor and the focus where the user left them.
    std::vector<std::optional<int>> cursors(entries.size());
    std::size_t focused = 0;
    for (;;) {
      const ui::DialogLayout l = ui::valuesDialogLayout(width, height, entries.size(), masked, getWidth(), getHeight());
      const ui::ValuesGrid g = ui::valuesGrid(l.width, names);

      Dialog dialog(textOrDefault(title, "Please fill in"));
      if (!masked.empty() && l.textHeight > 0)
        dialog.addRow(textBox(masked, l.width, l.textHeight, NEWT_FLAG_SCROLL | NEWT_FLAG_WRAP));
      // At least one row, so that an empty list of entries still gives a grid that can be placed
      // in the dialog.
      newtGrid fields = newtCreateGrid(2, static_cast<int>(std::max<std::size_t>(entries.size(), 1)));
      std::vector<newtComponent> entryFields;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const int row = static_cast<int>(i);
        newtComponent label = newtLabel(-1, -1, names[i].c_str());
        // A hidden field shows nothing of what is typed, a password field shows stars; both still
        // return the real text.
        const int flags = NEWT_FLAG_SCROLL | (ui::entryFlag(entries[i], "hidden") ? NEWT_FLAG_HIDDEN : 0) |
                          (ui::entryFlag(entries[i], "password") ? NEWT_FLAG_PASSWORD : 0);
        newtComponent field = newtEntry(-1, -1, typed[i].c_str(), g.fieldWidth, nullptr, flags);
        if (cursors[i]) newtEntrySetCursorPosition(field, *cursors[i]);
        // The paddings of a row add up to 2 + 1 + 1 + 2 = 6 columns besides the label and the
        // field. Labels are set to the left and fields to the right, so the fields line up
        // whatever the length of the names.
        newtGridSetField(fields, 0, row, NEWT_GRID_COMPONENT, label, 2, 0, 1, 0, NEWT_ANCHOR_LEFT, 0);
        newtGridSetField(fields, 1, row, NEWT_GRID_COMPONENT, field, 1, 0, 2, 0, NEWT_ANCHOR_RIGHT, 0);
        entryFields.push_back(field);
      }
      dialog.addGridRow(fields);
      dialog.addButtons(cancel, ok, 10);
      newtPushHelpLine(ui::questionHelpLine(cancel, ok, !masked.empty()).c_str());
      dialog.open();
      const std::vector<newtComponent> order = dialog.tabOrder(entryFields);
      dialog.focus(order.at(focused));
      const std::optional<ui::DialogEnd> end = dialog.run();
      if (!end) {
        // Every field is saved, not just the one with the focus, since all of them are created
        // anew in the next round.
        for (std::size_t i = 0; i < entryFields.size(); ++i) {
          typed[i] = newtEntryGetValue(entryFields[i]);
          cursors[i] = newtEntryGetCursorPosition(entryFields[i]);
        }
        focused = dialog.focused(order);
        dialog.closeForNewSize();
        continue;
      }
      std::optional<List> answer;
      if (ui::accepts(*end)) {
        // Starting from a copy keeps the entries' other keys, such as their flags, in the answer
        // and leaves the caller's list as it was.
        answer = entries;
        for (std::size_t i = 0; i < entryFields.size(); ++i) {
          Value& entry = (*answer)[i];
          // An entry that was a plain value becomes a map with just "value" in it, so its name is
          // not in the answer and the caller has to match it by position.
          if (!entry.isMap()) entry = Value(Map{});
          entry.asMap().set(
              "value", ui::multivalueAnswer(newtEntryGetValue(entryFields[i]), ui::entryFlag(entry, "multivalue")));
        }
      }
      dialog.close();
      return answer;
    }
  });
}

// True only for the endings that ui::accepts takes as a yes; cancelling and answering no are the
// same to the caller.
bool SnackUI::yesno(const std::string& text, const OptText& title, const OptText& okLabel, const OptText& cancelLabel,
                    int width, int height) {
  return guarded("asking a question", [&] {
    const std::string masked = mask(text);
    const std::string ok = textOrDefault(okLabel, "OK");
    const std::string cancel = textOrDefault(cancelLabel, "Cancel");
    // Built again in the new size after each window-size change, with the
    // focus where the user left it.
    std::size_t focused = 0;
    for (;;) {
      const ui::DialogLayout l = ui::yesnoLayout(width, height, masked, getWidth());
      Dialog dialog(textOrDefault(title, "Question"));
      // Hides the parameter `text` from here on; the masked copy was made from the parameter
      // before the loop.
      newtComponent text = textBox(masked, l.width, l.textHeight, NEWT_FLAG_SCROLL | NEWT_FLAG_WRAP);
      dialog.addRow(text, 0);
      dialog.addButtons(cancel, ok, 5);
      newtPushHelpLine(ui::questionHelpLine(cancel, ok, !masked.empty()).c_str());
      dialog.open();
      const std::vector<newtComponent> order = dialog.tabOrder({text});
      // The order here is text, Cancel, OK. With 0, in the first round or when the text had the
      // focus, the form keeps the component newt starts on; 1 and 2 put the focus back on the
      // button the user had reached.
      if (focused != 0) dialog.focus(order.at(focused));
      const std::optional<ui::DialogEnd> end = dialog.run();
      if (!end) {
        focused = dialog.focused(order);
        dialog.closeForNewSize();
        continue;
      }
      dialog.close();
      return ui::accepts(*end);
    }
  });
}

}  // namespace zuvo::legacy
