/*
 * Drives message, progress and choice subjects through their setters and compares what attached
 * observers receive with expected event strings. A setter changes the subject first and then calls
 * its observers in the order of attachment, so an observer that throws cannot undo the change.
 * Time comes from a clock set by hand where the numbers depend on it. Later tests chain subjects
 * through a proxy that is observer and subject at once, change one subject from several threads,
 * and check how long a subject keeps observers handed to it as shared pointers.
 */
#include "zuvo_legacy/Util/message.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace zuvo::legacy {
namespace {

// A clock that tests set by hand.
struct FakeClock {
  double now = 1000.0;
  // The function returned holds a pointer to this object and reads `now` at each call. The
  // FakeClock must therefore outlive the subject that uses it, which is why the tests declare it
  // first.
  Clock clock() {
    return [this] { return now; };
  }
};

// Turns each notification into one line of text, so that order, number and values can be compared
// together. std::to_string writes doubles with six decimals, hence "0.000000" in the expected
// lines.
struct Recorder : SubjectsObserver {
  std::vector<std::string> events;
  void messageChanged(Subject& s, const std::string& m) override { events.push_back(s.getId() + " message " + m); }
  void progressChanged(Subject& s, std::int64_t state, double percent, double timeSpend, std::int64_t timeLeft,
                       std::int64_t speed) override {
    events.push_back(s.getId() + " progress " + std::to_string(state) + " " + std::to_string(percent) + " " +
                     std::to_string(timeSpend) + " " + std::to_string(timeLeft) + " " + std::to_string(speed));
  }
  void endChanged(Subject& s, std::int64_t end) override {
    events.push_back(s.getId() + " end " + std::to_string(end));
  }
  void selectedIndexesChanged(Subject& s, const std::vector<std::int64_t>& idx) override {
    std::string t = s.getId() + " selected";
    for (auto i : idx) t += " " + std::to_string(i);
    events.push_back(t);
  }
  void choicesChanged(Subject& s, const std::vector<std::string>& c) override {
    events.push_back(s.getId() + " choices " + std::to_string(c.size()));
  }
  // Counted apart from `events`, so changes to the list of subjects do not mix with what the
  // subjects themselves report.
  int subjectsChangedCalls = 0;
  void subjectsChanged(const std::vector<Subject*>&) override { ++subjectsChangedCalls; }
};

TEST(ProgressSubject, ArithmeticTable) {
  // The subject starts at t=1000.5 with end 1000; rows apply one after another.
  struct Row {
    // Time spent is the clock's whole second minus the start: 1002.7 gives 1002 - 1000.5 = 1.5.
    // Speed is state divided by that, cut to an integer: 500 / 9.5 gives 52. Time left takes two
    // parts of the previous value and one of the new estimate, so (2*2 + 500/52)/3, about 4.5, is
    // expected as 4. A row therefore depends on the rows before it.
    double now;
    std::int64_t state;
    std::int64_t expState;
    double expPercent, expSpend;
    std::int64_t expLeft, expSpeed;
  };
  const Row rows[] = {
      {1000.9, 10, 10, 1.0, -0.5, 0, 0},        // first second: spend below 0, speed cut to 0
      {1002.7, 150, 150, 15.0, 1.5, 2, 100},    // left (2*0 + 850/100)/3
      {1010.0, 500, 500, 50.0, 9.5, 4, 52},     // left (2*2 + 500/52)/3
      {1000.2, 600, 600, 60.0, -0.5, 4, 0},     // clock before start: speed 0, left kept
      {1020.0, 2000, 1000, 100.0, 19.5, 2, 51}, // clamped to the end; left (2*4 + 0)/3
      {1020.5, -3, 0, 0.0, 19.5, 2, 0},         // below 0: state and speed 0, left kept
  };
  FakeClock clock;
  // Set before the subject is built, because the subject takes its start time then.
  clock.now = 1000.5;
  SubjectOptions o;
  o.clock = clock.clock();
  ProgressSubject p("p", "", "", o);
  // The end has to come before the states: with an end of 0 each of them would be clamped to 0.
  p.setEnd(1000);
  int line = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(++line);
    clock.now = row.now;
    p.setState(row.state);
    EXPECT_EQ(p.getState(), row.expState);
    EXPECT_DOUBLE_EQ(p.getPercent(), row.expPercent);
    EXPECT_DOUBLE_EQ(p.getTimeSpend(), row.expSpend);
    EXPECT_EQ(p.getTimeLeft(), row.expLeft);
    EXPECT_EQ(p.getSpeed(), row.expSpeed);
  }
}

TEST(ProgressSubject, ClampingAndEnd) {
  SubjectOptions o;
  ProgressSubject zero("z", "", "", o);
  Recorder r;
  zero.attachObserver(&r);
  zero.setState(5);  // end 0: state 0, percent 0, notified
  EXPECT_EQ(zero.getState(), 0);
  EXPECT_EQ(zero.getPercent(), 0);
  ASSERT_EQ(r.events.size(), 1u);

  ProgressSubject p("p");
  p.setEnd(100);
  p.setState(150);
  EXPECT_EQ(p.getState(), 100);
  EXPECT_EQ(p.getPercent(), 100);
  // 100 - 200 = -100 is raised to 0, so a relative change obeys the same limits as setState.
  p.addToState(-200);
  EXPECT_EQ(p.getState(), 0);
  EXPECT_EQ(p.getPercent(), 0);

  p.setEnd(-5);
  EXPECT_EQ(p.getEnd(), 0);

  p.setEnd(50);
  p.setEndChangable(false);
  p.attachObserver(&r);
  // The recorder still holds the event from `zero`; clearing it leaves the list to whatever the
  // locked setEnd might send.
  r.events.clear();
  p.setEnd(80);
  EXPECT_EQ(p.getEnd(), 50);
  EXPECT_TRUE(r.events.empty());
}

// With fireAlways false, a change within the same whole second as the last notification is stored
// but not reported.
TEST(ProgressSubject, FireAlwaysFalseNotifiesOncePerSecond) {
  FakeClock clock;
  SubjectOptions o;
  o.clock = clock.clock();
  o.fireAlways = false;
  ProgressSubject p("p", "", "", o);
  p.setEnd(100);
  Recorder r;
  p.attachObserver(&r);
  clock.now = 1003.1;
  p.setState(10);
  clock.now = 1003.8;
  p.setState(20);
  EXPECT_EQ(r.events.size(), 1u);
  EXPECT_EQ(p.getState(), 20);
  // The percentage still belongs to the reported state 10, although the state is already 20: the
  // silent change did not recompute it.
  EXPECT_DOUBLE_EQ(p.getPercent(), 10.0);
  p.setState(100);  // the end always fires
  EXPECT_EQ(r.events.size(), 2u);
  clock.now = 1004.0;
  // 1004.0 is less than a second after both earlier notifications and fires nevertheless, so whole
  // seconds are compared and not the time elapsed.
  p.setState(30);
  EXPECT_EQ(r.events.size(), 3u);
}

TEST(ProgressSubject, NotificationOrder) {
  FakeClock clock;
  SubjectOptions o;
  o.clock = clock.clock();
  ProgressSubject p("p", "", "", o);
  Recorder r;
  p.attachObserver(&r);
  p.attachObserver(&r);  // the same observer once only
  p.reset();
  p.setEnd(10);
  // Each event appears once despite the double attachment, and setEnd reports the new end after
  // the progress. The clock stands still at the start time, so time spent is 0 and the speed is
  // given as 0 without a division.
  EXPECT_EQ(r.events, (std::vector<std::string>{"p end 0", "p progress 0 0.000000 0.000000 0 0",
                                                "p progress 0 0.000000 0.000000 0 0", "p end 10"}));
}

TEST(ProgressSubject, ObserverErrorKeepsChangeAndSkipsTheRest) {
  struct Thrower : ProgressObserver {
    void progressChanged(Subject&, std::int64_t, double, double, std::int64_t, std::int64_t) override {
      throw std::runtime_error("boom");
    }
  } thrower;
  Recorder r;
  ProgressSubject p("p");
  // Called before the observers are attached, so that setState(5) is the one change they can see.
  p.setEnd(10);
  p.attachObserver(&thrower);
  p.attachObserver(&r);
  // The exception reaches the caller of the setter, and the recorder attached behind the thrower
  // is not called.
  EXPECT_THROW(p.setState(5), std::runtime_error);
  EXPECT_EQ(p.getState(), 5);
  EXPECT_TRUE(r.events.empty());
}

TEST(MessageSubject, SetMessageResetsSeverityAndSerializes) {
  SubjectOptions o;
  o.message = "start";
  o.severity = 3;
  MessageSubject m("m", "t", "title", o);
  EXPECT_EQ(m.getMessage(), "start");
  Recorder r;
  m.attachObserver(&r);
  m.setMessage("hello", 4);
  // Without a severity argument the value falls back to 0; the 4 of the previous message does not
  // stay.
  m.setMessage("again");
  EXPECT_EQ(m.getSeverity(), 0);
  EXPECT_EQ(r.events, (std::vector<std::string>{"m message hello", "m message again"}));
  EXPECT_EQ(m.str(), "<MessageSubject type: t, id: m>");
  Map s = m.serializable();
  // The order of the keys is part of the expectation, since keys() is compared as a list.
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"id", "type", "title", "class", "message", "severity"}));
  EXPECT_EQ(s.at("class"), Value("MessageSubject"));

  ProgressSubject p("p", "", "", o);  // the message part is reset after the options
  EXPECT_EQ(p.getMessage(), "");
  EXPECT_EQ(p.getSeverity(), 0);
}

TEST(ChoiceSubject, SelectionRules) {
  ChoiceSubject c("c");
  c.setChoices({"a", "b", "c"});
  // setChoices selects the first choice by itself. An empty list of choices, as further below,
  // leaves the selection empty.
  EXPECT_EQ(c.getSelectedIndexes(), (std::vector<std::int64_t>{0}));
  c.setSelectedIndexes({2, 0, 7, 0});
  EXPECT_EQ(c.getSelectedIndexes(), (std::vector<std::int64_t>{0}));

  SubjectOptions o;
  o.multiValue = false;
  ChoiceSubject d("d", "", "", o);
  d.setChoices({"a", "b", "c"});
  d.setSelectedIndexes({2, 0, 7, 0, -1});
  // 7 and -1 are outside the three choices and the second 0 is a duplicate. What remains keeps the
  // given order, 2 before 0, and is not sorted.
  EXPECT_EQ(d.getSelectedIndexes(), (std::vector<std::int64_t>{2, 0}));

  ChoiceSubject e("e");
  e.setChoices({});
  EXPECT_TRUE(e.getSelectedIndexes().empty());
  Recorder r;
  e.attachObserver(&r);
  e.setSelectedIndexes({});  // notifies also when nothing changed
  EXPECT_EQ(r.events, (std::vector<std::string>{"e selected"}));
}

TEST(ChoiceSubject, SelectChoiceRunsCallbacksOfSelection) {
  std::vector<std::string> ran;
  SubjectOptions o;
  o.multiValue = false;
  ChoiceSubject c("c", "", "", o);
  c.setChoices({"a", "b", "c"});
  // Callbacks belong to choices by position, not by name. There are two for three choices, so
  // index 2 has none and is passed over.
  c.setCallbacks({{"first", [&](ChoiceSubject&) { ran.push_back("a"); }},
                  {"second", [&](ChoiceSubject& s) { ran.push_back("b:" + s.getId()); }}});
  c.setSelectedIndexes({1, 2, 0});
  c.selectChoice();
  // The callbacks run in the order of the selection {1, 2, 0}: index 1 adds "b:" with the
  // subject's id "c", index 2 does nothing, index 0 adds "a".
  EXPECT_EQ(ran, (std::vector<std::string>{"b:c", "a"}));
}

TEST(SubjectsObserver, AddRemoveAndSet) {
  Recorder r;
  MessageSubject a("a"), b("b");
  r.addSubject(&a);
  r.addSubject(&a);
  EXPECT_EQ(r.getSubjects().size(), 1u);
  // Adding a subject again does not lengthen the list, but subjectsChanged is called all the same.
  EXPECT_EQ(r.subjectsChangedCalls, 2);
  a.setMessage("x");
  EXPECT_EQ(r.events.size(), 1u);  // attached once
  // Replacing the list also detaches from `a`, so its message "y" is not recorded.
  r.setSubjects({&b});
  a.setMessage("y");
  b.setMessage("z");
  EXPECT_EQ(r.events, (std::vector<std::string>{"a message x", "b message z"}));
  r.removeSubject(&a);
  // The fourth call comes from removing `a`, which was no longer in the list: two additions, one
  // replacement, one removal.
  EXPECT_EQ(r.subjectsChangedCalls, 4);
  r.removeSubject(&b);
  b.setMessage("w");
  EXPECT_EQ(r.events.size(), 2u);
}

TEST(MessageSubjectProxy, RelaysAgainstItsOwnEnd) {
  ProgressSubject source("src");
  source.setEnd(1000);
  ProgressSubjectProxy relay("relay");
  relay.setEnd(100);
  source.attachObserver(&relay);
  Recorder r;
  relay.attachObserver(&r);
  source.setState(500);
  // The state is passed on as the plain number 500 and clamped to the relay's end of 100. It is
  // not scaled to the relay's range, which would give 50.
  EXPECT_EQ(relay.getState(), 100);
  EXPECT_EQ(relay.getClass(), "ProgressSubjectProxy");

  MessageSubject m("m");
  m.attachObserver(&relay);
  m.setMessage("hi", 5);
  EXPECT_EQ(relay.getMessage(), "hi");
  // messageChanged carries just the subject and the text, so the relay has to fetch the severity
  // from the subject.
  EXPECT_EQ(relay.getSeverity(), 5);

  ChoiceSubject c("c");
  c.attachObserver(&relay);
  c.setChoices({"x", "y"});
  EXPECT_EQ(relay.getChoices().size(), 2u);
  EXPECT_EQ(relay.getSelectedIndexes(), (std::vector<std::int64_t>{0}));

  // The progress subject's reset and serialised form apply.
  relay.reset();
  // The reset clears the progress part and sets the end to 0, but leaves the relayed choices in
  // place.
  EXPECT_EQ(relay.getChoices().size(), 2u);
  EXPECT_EQ(relay.getEnd(), 0);
  EXPECT_FALSE(relay.serializable().contains("choices"));
  EXPECT_TRUE(relay.serializable().contains("end"));
}

// Workers change one subject while an observer on each worker's thread reads
// it and the main thread reads it too: no update is lost, every read is whole.
TEST(SubjectThreads, ConcurrentChangesAndReads) {
  struct Reader : ProgressObserver {
    // Atomic because the observer is called on four threads at once.
    std::atomic<int> calls{0};
    void messageChanged(Subject& s, const std::string&) override {
      // The observer calls back into the subject that is notifying it. A plain mutex held by the
      // subject during the notification would deadlock here.
      auto& m = dynamic_cast<MessageSubject&>(s);
      (void)m.getMessage();
      ++calls;
    }
    void progressChanged(Subject& s, std::int64_t, double, double, std::int64_t, std::int64_t) override {
      // getValues delivers state and end together. Read one after the other, they could stem from
      // different moments, and the comparison would say nothing about a whole read.
      auto values = dynamic_cast<ProgressSubject&>(s).getValues();
      EXPECT_LE(values.state, values.end);
      ++calls;
    }
  } reader;
  ProgressSubject subject("p");
  // Far above the 4000 steps to come, so clamping cannot hide a lost or doubled one. The observer
  // is attached afterwards, so this change does not add to its count.
  subject.setEnd(1000000);
  subject.attachObserver(&reader);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        subject.addToState(1);
        subject.setMessage("worker " + std::to_string(t), t);
      }
    });
  }
  for (int i = 0; i < 1000; ++i) (void)subject.serializable();
  for (auto& w : workers) w.join();
  // 4 workers times 1000 steps of 1. Each round also sends one progress and one message
  // notification, which makes 8000 calls.
  EXPECT_EQ(subject.getState(), 4000);
  EXPECT_EQ(reader.calls.load(), 8000);
}

}  // namespace
}  // namespace zuvo::legacy

namespace zuvo::legacy {
namespace {

/// Counts its calls and its own end.
struct Counting : MessageObserver {
  explicit Counting(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  // Writes to the log at destruction, which makes the end of an observer's life visible in order
  // with the calls. The log is held by reference and must outlive the observer.
  ~Counting() override { log.push_back(name + " gone"); }
  void messageChanged(Subject&, const std::string&) override { log.push_back(name); }
  std::vector<std::string>& log;
  std::string name;
};

TEST(SubjectObservers, KeptObserversGoWithTheirSubjectAndDetachedOnesAreNotCalled) {
  std::vector<std::string> log;
  {
    MessageSubject subject("s");
    auto second = std::make_shared<Counting>(log, "second");
    // Taken before the shared pointer is moved into the subject, because `second` is empty after
    // that and the detacher needs the address.
    MessageObserver* secondRaw = second.get();
    // The first observer detaches the second (which the subject alone keeps)
    // during the notification: the second is not called, and goes once the
    // notification under way no longer needs it.
    struct Detacher : MessageObserver {
      MessageObserver* victim;
      std::vector<std::string>* log;
      void messageChanged(Subject& s, const std::string&) override {
        log->push_back("detacher");
        s.detachObserver(victim);
      }
    };
    auto detacher = std::make_shared<Detacher>();
    detacher->victim = secondRaw;
    detacher->log = &log;
    subject.attachObserver(detacher);
    subject.attachObserver(std::move(second));
    subject.attachObserver(std::make_shared<Counting>(log, "third"));
    subject.setMessage("x");
    // "second gone" comes after "third": the detached observer is kept alive until the round of
    // calls has ended, although it is no longer called.
    EXPECT_EQ(log, (std::vector<std::string>{"detacher", "third", "second gone"}));
    log.clear();
  }
  // The subject was the sole owner of the third observer, so leaving the block destroys both. The
  // detacher writes nothing at its end and does not appear.
  EXPECT_EQ(log, (std::vector<std::string>{"third gone"}));
}

}  // namespace
}  // namespace zuvo::legacy
