// Objects handed to scripts: shared when something owns them through a
// shared pointer, else lent for one call, after which every use raises.
#include "zuvo_legacy/script_table.hpp"

#include <gtest/gtest.h>

#include "zuvo_legacy/Util/message.hpp"

namespace zuvo::legacy::scripts {
namespace {

Instance& instanceOf(const Value& v) { return dynamic_cast<Instance&>(*v.asObject()); }

TEST(HandOver, SharedObjectsAreSharedAndOthersLentForTheCall) {
  Value shared, lent;
  std::weak_ptr<Subject> watch;
  {
    LoanScope scope;
    auto owned = std::make_shared<MessageSubject>("owned");
    watch = owned;
    MessageSubject local("local");
    shared = handOver("MessageSubject", static_cast<Subject&>(*owned), scope.loan());
    lent = handOver("MessageSubject", static_cast<Subject&>(local), scope.loan());
    EXPECT_EQ(instanceOf(lent).as<Subject>()->getId(), "local");
    instanceOf(lent).enter();  // usable during the call
  }
  // The shared one keeps its subject; the lent one refuses every use.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(instanceOf(shared).as<Subject>()->getId(), "owned");
  EXPECT_THROW(instanceOf(lent).enter(), ReferenceError);
  EXPECT_THROW(progressSubjectOf(lent), ReferenceError);
  EXPECT_THROW(progressSubjectOf(shared), TypeError);  // a MessageSubject is no progress subject
  shared = Value();
  EXPECT_TRUE(watch.expired());
}

TEST(HandOver, ALentProgressSubjectIsRefusedAsArgumentOnceItsCallIsOver) {
  Value lent;
  {
    LoanScope scope;
    ProgressSubject local("local");
    lent = handOver("ProgressSubject", static_cast<Subject&>(local), scope.loan());
    EXPECT_EQ(progressSubjectOf(lent).shared().get(), &local);
    // Its owner keeps it: nothing that outlives the call may keep it.
    EXPECT_THROW(keptProgressSubjectOf(lent, "argument 'progressSubject'"), ValueError);
  }
  EXPECT_THROW(progressSubjectOf(lent), ReferenceError);
}

}  // namespace
}  // namespace zuvo::legacy::scripts
