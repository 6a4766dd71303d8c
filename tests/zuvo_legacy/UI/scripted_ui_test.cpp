// The scripted double answers from its queue and records what was asked.
#include "support/ui/scripted_ui.hpp"

#include <gtest/gtest.h>

namespace zuvo::test {
namespace {

// Queued answers are consumed one per question while each question is logged, so the log can be
// checked afterwards against what was asked.
TEST(ScriptedUITest, AnswersInOrderAndRecordsTheCalls) {
  ScriptedUI ui;
  ui.addConfidentialString("pw");
  ui.answer(Value("typed"));
  // A null Value is the scripted way to get std::nullopt back, here from getValues.
  ui.answer(Value());
  ui.answer(Value::list({"b"}));
  ui.answer(Value(false));

  EXPECT_EQ(ui.getValue(40, -1, {}, "d", true, "your pw"), "typed");
  EXPECT_EQ(ui.getValues(List{Value::map({{"name", "x"}})}), std::nullopt);
  EXPECT_EQ(ui.getSelection(List{Value::map({{"name", "a"}}), Value::map({{"name", "b"}})}, true),
            std::optional<std::vector<std::string>>({"b"}));
  EXPECT_FALSE(ui.yesno("sure?", std::string("Ask"), std::string("Yes"), std::string("No")));
  // The four queued answers are used up by now, so a fifth question throws instead of inventing a
  // reply.
  EXPECT_THROW(ui.yesno("again?"), std::logic_error);

  // Five, not four: the question that threw was recorded too. The assertion is fatal because the
  // lines below index into this list.
  ASSERT_EQ(ui.calls().size(), 5u);
  const auto& value = ui.calls()[0];
  EXPECT_EQ(value.kind, "getValue");
  EXPECT_EQ(value.title, "Please type text");
  EXPECT_EQ(value.text, "your *** confidential ***");
  EXPECT_EQ(value.width, 40);
  EXPECT_TRUE(value.password);
  EXPECT_EQ(value.defaultValue, "d");
  EXPECT_TRUE(ui.calls()[2].radio);
  EXPECT_EQ(ui.calls()[2].entries.size(), 2u);
  EXPECT_EQ(ui.calls()[3].title, "Ask");
  EXPECT_EQ(ui.calls()[3].okLabel, "Yes");
  EXPECT_EQ(ui.calls()[3].cancelLabel, "No");
}

}  // namespace
}  // namespace zuvo::test
