// Subjects that report what a long operation is doing, and their observers.
//
// A subject holds an identity and a message with a severity; a progress
// subject also an end value and a state, from which percent, time spent,
// estimated time left and speed are derived. Observers attached to a subject
// are called synchronously, in attachment order, on the thread that changed
// the subject, before the changing operation returns. An error raised by an
// observer leaves the change made, skips the remaining observers and reaches
// the caller.
//
// A subject refers to an observer attached by plain pointer, which whoever
// attached it keeps alive while it is attached; an observer attached by
// shared pointer is kept by the subject itself while attached (so it goes
// when the subject goes). A notification calls only the observers still
// attached when their turn comes: an observer detached meanwhile (by
// another observer) is not called. Subjects may be owned by shared pointers
// (scripts share them); `weak_from_this` tells whether one is.
//
// Thread safety: worker threads change subjects while a screen reads them on
// other threads. Each subject guards its values (title, message, severity,
// choices, progress figures) and its observer list with a lock of its own;
// getters return copies, and observers are called outside that lock, so an
// observer may read or change any subject. A `SubjectsObserver` guards its
// subject list with its own lock.
#pragma once

#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class Subject;
class ChoiceSubject;

/// Seconds since the epoch, with fractions. Injectable so that the progress
/// arithmetic can be driven by tests.
using Clock = std::function<double()>;
/// The system clock as a Clock.
double systemClockNow();

/// A callback of one choice: called with the subject when the choice is
/// selected. `name` is its text form in log lines.
struct ChoiceCallback {
  std::string name;
  std::function<void(ChoiceSubject&)> call;
};

/// Construction options of every subject kind; a kind ignores the options it
/// does not know.
struct SubjectOptions {
  // MessageSubject
  std::string message;
  std::int64_t severity = 0;
  // ChoiceSubject
  bool multiValue = true;
  std::vector<std::string> choices;
  std::vector<std::int64_t> selectedIndexes;
  std::vector<ChoiceCallback> callbacks;
  // ProgressSubject (stored unchanged, without clamping)
  std::int64_t end = 0;
  std::optional<double> percent;
  std::optional<std::int64_t> state;
  std::optional<double> timeStarted;
  std::optional<double> timeSpend;
  std::optional<std::int64_t> timeLeft;
  std::optional<std::int64_t> timeFired;
  std::optional<std::int64_t> speed;
  bool fireAlways = true;
  /// Time source of progress subjects (default: the system clock).
  Clock clock;
};

// ---------------------------------------------------------------- observers

class MessageObserver {
 public:
  virtual ~MessageObserver() = default;
  virtual void messageChanged(Subject& subject, const std::string& message);
};

class ChoiceObserver : public virtual MessageObserver {
 public:
  virtual void selectedIndexesChanged(Subject& subject, const std::vector<std::int64_t>& selectedIndexes);
  virtual void choicesChanged(Subject& subject, const std::vector<std::string>& choices);
};

class ProgressObserver : public virtual MessageObserver {
 public:
  virtual void progressChanged(Subject& subject, std::int64_t state, double percent, double timeSpend,
                               std::int64_t timeLeft, std::int64_t speed);
  virtual void endChanged(Subject& subject, std::int64_t end);
};

/// Observes a changing set of subjects.
class SubjectsObserver : public ChoiceObserver, public ProgressObserver {
 public:
  void setSubjects(std::vector<Subject*> subjects);
  void addSubject(Subject* subject);
  void removeSubject(Subject* subject);
  /// A copy of the subject list.
  std::vector<Subject*> getSubjects() const;
  virtual void subjectsChanged(const std::vector<Subject*>& subjects);

 protected:
  mutable std::mutex _subjectsLock;
  std::vector<Subject*> _subjects;  // guarded by _subjectsLock
};

// ----------------------------------------------------------------- subjects

class Subject : public std::enable_shared_from_this<Subject> {
 public:
  explicit Subject(std::string id, std::string type = {}, std::string title = {},
                   const SubjectOptions& options = {});
  virtual ~Subject() = default;
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  virtual void reset() {}
  /// The class name ("Subject", "ProgressSubject", ...).
  virtual std::string getClass() const { return "Subject"; }
  const std::string& getId() const { return _id; }
  const std::string& getType() const { return _type; }
  std::string getTitle() const;
  void setTitle(std::string title);
  /// Appends the observer unless that very observer is attached already.
  void attachObserver(MessageObserver* observer);
  /// The same, the subject keeping the observer alive while it is attached.
  void attachObserver(std::shared_ptr<MessageObserver> observer);
  void detachObserver(MessageObserver* observer);
  /// The observers the subject keeps (attached by shared pointer).
  std::vector<std::shared_ptr<MessageObserver>> keptObservers() const;
  /// Calls `visit` with each observer the subject keeps, under the
  /// subject's lock (`visit` must not call the subject); the pointers are
  /// not copied, so their use counts tell who else shares them.
  void visitKeptObservers(const std::function<void(const std::shared_ptr<MessageObserver>&)>& visit) const;
  virtual Map serializable() const;
  /// "<Class type: <type>, id: <id>>".
  std::string str() const;

 protected:
  /// Calls fn on every attached observer of interface T, in attachment order.
  template <class T, class F>
  void notify(F&& fn) {
    std::vector<Attached> observers;  // a copy: an observer may attach or detach observers
    Publishing mark(this);
    {
      std::lock_guard lock(_mutex);
      observers = _observers;
    }
    for (const Attached& o : observers) {
      {
        std::lock_guard lock(_mutex);
        if (std::find_if(_observers.begin(), _observers.end(),
                         [&](const Attached& a) { return a.observer == o.observer; }) == _observers.end())
          continue;  // detached meanwhile
      }
      if (auto* t = dynamic_cast<T*>(o.observer)) fn(*t);
    }
  }

  /// Marks the subject's own notification under way on this thread.
  class Publishing {
   public:
    explicit Publishing(const Subject* subject);
    ~Publishing();
    Publishing(const Publishing&) = delete;
    Publishing& operator=(const Publishing&) = delete;
  };
  /// Whether the subject is notifying its observers on this thread: a
  /// change it publishes that comes back to it (relays that observe each
  /// other, or themselves) is the same change.
  bool publishing() const;

  struct Attached {
    MessageObserver* observer;
    std::shared_ptr<MessageObserver> kept;  // set when the subject keeps it
  };

  /// Map of the fields of this class; the caller holds _mutex.
  Map serializableLocked() const;

  const std::string _id;
  const std::string _type;
  /// Guards every changing field of the subject and of its subclasses.
  mutable std::mutex _mutex;
  std::string _title;
  std::vector<Attached> _observers;
};

class MessageSubject : public Subject {
 public:
  explicit MessageSubject(std::string id, std::string type = {}, std::string title = {},
                          const SubjectOptions& options = {});

  void reset() override;
  std::string getClass() const override { return "MessageSubject"; }
  /// Stores message and severity (a call without severity sets it back to 0)
  /// and notifies messageChanged.
  void setMessage(std::string message, std::int64_t severity = 0);
  std::string getMessage() const;
  std::int64_t getSeverity() const;
  Map serializable() const override;

 protected:
  void _notifyMessageChanged(const std::string& message);
  /// The caller holds _mutex.
  void resetMessage();
  Map serializableLocked() const;

  std::string _message;
  std::int64_t _severity = 0;
};

class ChoiceSubject : public virtual MessageSubject {
 public:
  explicit ChoiceSubject(std::string id, std::string type = {}, std::string title = {},
                         const SubjectOptions& options = {});

  void reset() override;
  std::string getClass() const override { return "ChoiceSubject"; }
  bool getMultiValue() const;
  void setSelectedIndexes(const std::vector<std::int64_t>& indexes);
  std::vector<std::int64_t> getSelectedIndexes() const;
  void setChoices(std::vector<std::string> choices);
  std::vector<std::string> getChoices() const;
  /// Runs the callback of each selected choice, in selection order.
  void selectChoice();
  void setCallbacks(std::vector<ChoiceCallback> callbacks);
  Map serializable() const override;

 protected:
  void _notifySelectedIndexesChanged(const std::vector<std::int64_t>& indexes);
  void _notifyChoicesChanged(const std::vector<std::string>& choices);

  std::vector<std::string> _choices;
  std::vector<std::int64_t> _selectedIndexes;
  bool _multiValue = true;
  std::vector<ChoiceCallback> _callbacks;
};

class ProgressSubject : public virtual MessageSubject {
 public:
  explicit ProgressSubject(std::string id, std::string type = {}, std::string title = {},
                           const SubjectOptions& options = {});

  /// Back to the start (start time now) and notifies endChanged(0), then
  /// progressChanged with zeros.
  void reset() override;
  std::string getClass() const override { return "ProgressSubject"; }
  /// The figures of one moment, read together.
  struct Values {
    std::int64_t end = 0;
    std::int64_t state = 0;
    double percent = 0;
    double timeSpend = 0;
    std::int64_t timeLeft = 0;
    std::int64_t speed = 0;
  };

  void setEndChangable(bool endChangable);
  void setEnd(std::int64_t end);
  void setState(std::int64_t state);
  /// Adds to the state in one step (no update of another thread is lost).
  void addToState(std::int64_t amount);
  std::int64_t getEnd() const;
  std::int64_t getState() const;
  double getPercent() const;
  double getTimeSpend() const;
  std::int64_t getTimeLeft() const;
  std::int64_t getSpeed() const;
  Values getValues() const;
  Map serializable() const override;

 protected:
  /// Stores the state and recomputes the figures; the caller holds _mutex.
  /// Returns the figures to announce, or nothing when the change is not fired.
  std::optional<Values> setStateLocked(std::int64_t state);

  void _notifyProgressChanged(std::int64_t state, double percent, double timeSpend, std::int64_t timeLeft,
                              std::int64_t speed);
  void _notifyEndChanged(std::int64_t end);

  std::int64_t _end = 0;
  bool _endChangable = true;
  double _percent = 0;
  std::int64_t _state = 0;
  double _timeStarted = 0;
  double _timeSpend = 0;
  std::int64_t _timeLeft = 0;
  std::int64_t _timeFired = 0;
  std::int64_t _speed = 0;
  bool _fireAlways = true;
  Clock _clock;
};

/// A subject of both kinds that re-publishes what it observes on other
/// subjects. Where the two kinds differ, the progress subject's operation
/// applies (reset, serializable). A change that comes back to the relay
/// while it publishes it (relays observing each other) is not published
/// again: each relay tells its observers once per change.
class MessageSubjectProxy : public ProgressSubject, public ProgressObserver, public ChoiceSubject,
                            public ChoiceObserver {
 public:
  explicit MessageSubjectProxy(std::string id, std::string type = {}, std::string title = {},
                               const SubjectOptions& options = {});

  void reset() override { ProgressSubject::reset(); }
  std::string getClass() const override { return "MessageSubjectProxy"; }
  Map serializable() const override { return ProgressSubject::serializable(); }

  void messageChanged(Subject& subject, const std::string& message) override;
  void selectedIndexesChanged(Subject& subject, const std::vector<std::int64_t>& selectedIndexes) override;
  void choicesChanged(Subject& subject, const std::vector<std::string>& choices) override;
  void progressChanged(Subject& subject, std::int64_t state, double percent, double timeSpend,
                       std::int64_t timeLeft, std::int64_t speed) override;
  void endChanged(Subject& subject, std::int64_t end) override;
};

class ChoiceSubjectProxy : public MessageSubjectProxy {
 public:
  explicit ChoiceSubjectProxy(std::string id, std::string type = {}, std::string title = {},
                  const SubjectOptions& options = {})
      : MessageSubject(id, type, title, options), MessageSubjectProxy(id, type, title, options) {}
  std::string getClass() const override { return "ChoiceSubjectProxy"; }
};

class ProgressSubjectProxy : public MessageSubjectProxy {
 public:
  explicit ProgressSubjectProxy(std::string id, std::string type = {}, std::string title = {},
                  const SubjectOptions& options = {})
      : MessageSubject(id, type, title, options), MessageSubjectProxy(id, type, title, options) {}
  std::string getClass() const override { return "ProgressSubjectProxy"; }
};

/// `subject` for an object that the caller makes and drops within its own
/// call (an archive it packs with): shared with its owner when a shared
/// pointer owns it, else a pointer that owns nothing (the caller's frame
/// keeps the subject for the call).
std::shared_ptr<ProgressSubject> subjectForCall(ProgressSubject* subject);

}  // namespace zuvo::legacy
