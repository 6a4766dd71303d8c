// The text user interface's decisions: sizes, masking, answers, box text.
#include "zuvo_legacy/UI/ui_layout.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zuvo_legacy/UI/ui.hpp"

namespace zuvo::legacy::ui {
namespace {

// Checks the sizing, masking, answer and text rules as plain function calls, with screen sizes
// passed in as numbers, so no terminal is needed. Each size case pairs a captureless lambda,
// stored as a function pointer, with the layout it must give, and one parameterized test runs them
// all. The remaining tests call the helpers directly or use a plain UI object, which answers
// without asking anyone.
struct SizeCase {
  const char* name;
  DialogLayout (*layout)();
  DialogLayout expected;
};

// Gives n lines with no newline after the last one, so lines(3) holds two newlines. Any n below 1
// still gives one line.
std::string lines(int n) {
  std::string text = "line";
  for (int i = 1; i < n; ++i) text += "\nline";
  return text;
}

class DialogSize : public ::testing::TestWithParam<SizeCase> {};

// The four fields are checked with non-fatal expectations, so a broken rule shows every wrong
// dimension of its case in one run.
TEST_P(DialogSize, FollowsTheSizeRules) {
  const DialogLayout got = GetParam().layout();
  const DialogLayout& want = GetParam().expected;
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.textHeight, want.textHeight);
  EXPECT_EQ(got.listHeight, want.listHeight);
}

// Expected values read width, height, text height, list height. On 24 rows a selection is capped
// at 19, and 19 - 13 leaves 6 rows for list and text together: all 6 go to the list without a
// text, 3 and 3 with one. For getValue, 40 - 15 gives 25 and the text box is cut from 20 to 3 + 1
// = 4, while 20 - 15 gives 5 and the text box is raised from 0 to 2. For getValues, 11 + 3 + 2 =
// 16 is capped at 24 - 10 = 14, which uses up both text rows.
INSTANTIATE_TEST_SUITE_P(
    Rules, DialogSize,
    ::testing::Values(
        // getSelection: a height of 14 or less is computed: 13 + entries (+ text lines + 1).
        SizeCase{"selection_height_10_no_text", [] { return selectionDialogLayout(-1, 10, 3, "", 80, 24); },
                 {65, 16, 0, 3}},
        SizeCase{"selection_height_10_with_text", [] { return selectionDialogLayout(-1, 10, 3, lines(2), 80, 40); },
                 {65, 19, 3, 3}},
        SizeCase{"selection_capped_by_screen", [] { return selectionDialogLayout(-1, 0, 30, "", 80, 24); },
                 {65, 19, 0, 6}},
        SizeCase{"selection_list_shrinks", [] { return selectionDialogLayout(-1, 0, 30, lines(2), 80, 24); },
                 {65, 19, 3, 3}},
        SizeCase{"selection_list_at_least_3_rows", [] { return selectionDialogLayout(-1, 0, 30, lines(5), 80, 24); },
                 {65, 19, 3, 3}},
        SizeCase{"selection_given_height_kept", [] { return selectionDialogLayout(50, 20, 2, "", 80, 24); },
                 {50, 20, 0, 2}},
        // yesno: the text's length + 5 wide, 10 high, the text box 4.
        SizeCase{"yesno_20_characters", [] { return yesnoLayout(-1, -1, "12345678901234567890", 80); },
                 {25, 10, 4, 0}},
        SizeCase{"yesno_long_text", [] { return yesnoLayout(0, 0, std::string(200, 'x'), 80); }, {65, 10, 4, 0}},
        // getValue: with a text and no height: screen height - 15; text box height - 5 in [2, lines + 1].
        SizeCase{"value_tall_screen", [] { return valueDialogLayout(-1, -1, lines(3), 80, 40); }, {65, 25, 4, 0}},
        SizeCase{"value_short_screen", [] { return valueDialogLayout(-1, -1, lines(3), 80, 20); }, {65, 5, 2, 0}},
        SizeCase{"value_given_height", [] { return valueDialogLayout(30, 12, lines(3), 80, 24); }, {30, 12, 10, 0}},
        SizeCase{"value_without_text", [] { return valueDialogLayout(-1, -1, "", 80, 24); }, {65, -1, 0, 0}},
        // getValues: 11 + entries + text lines, at most screen height - 10; the text box gives way.
        SizeCase{"values_fit", [] { return valuesDialogLayout(-1, -1, 3, lines(2), 80, 40); }, {65, 16, 2, 0}},
        SizeCase{"values_text_box_dropped", [] { return valuesDialogLayout(-1, -1, 3, lines(2), 80, 24); },
                 {65, 14, 0, 0}},
        SizeCase{"values_text_box_reduced", [] { return valuesDialogLayout(-1, -1, 2, lines(4), 80, 26); },
                 {65, 16, 3, 0}},
        // Message dialogs: text lines + 2.
        SizeCase{"message", [] { return messageDialogLayout(-1, -1, lines(3), 80); }, {65, 5, 5, 0}},
        // Boxes: screen - 7; a progress box's text box 4 rows less.
        SizeCase{"progress_box", [] { return boxLayout(0, 0, 4, 80, 24); }, {73, 17, 13, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The label column grows to the longest label, 19 characters in the third case, and the field gets
// the rest: 65 - 10 = 55. At width 12 only 2 would remain, so the minimum of 5 wins even though
// the row then exceeds the width.
TEST(ValuesGridTest, LabelAtLeast10AndFieldAtLeast5) {
  EXPECT_EQ(valuesGrid(65, {"a", "bb"}).labelWidth, 10);
  EXPECT_EQ(valuesGrid(65, {"a", "bb"}).fieldWidth, 55);
  EXPECT_EQ(valuesGrid(65, {"a rather long label"}).labelWidth, 19);
  EXPECT_EQ(valuesGrid(12, {"x"}).fieldWidth, 5);
}

// Matching is by plain substring, not by word: the one-letter secret also hits the first letter of
// "key", leaving "ey" behind the mask.
TEST(MaskTest, ReplacesEveryOccurrenceOfEachString) {
  EXPECT_EQ(maskText("pw=s3cr3t and s3cr3t again, key=k", {"s3cr3t", "k"}),
            "pw=*** confidential *** and *** confidential *** again, *** confidential ***ey=*** confidential ***");
  EXPECT_EQ(maskText("nothing here", {"secret"}), "nothing here");
}

TEST(MaskTest, ConfidentialStringsRefuseEmptyAndSkipDuplicates) {
  UI ui;
  try {
    ui.addConfidentialString("");
    // Without this line a call that throws nothing would let the test pass unnoticed.
    FAIL() << "the empty string was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot use empty string as confidential string");
  }
  ui.addConfidentialString("pw");
  ui.addConfidentialString("pw");
  ui.addConfidentialString("key");
  EXPECT_EQ(ui.getConfidentialStrings(), (std::vector<std::string>{"pw", "key"}));
  // Setting replaces the whole list, so "pw" and "key" are gone, and duplicates are dropped here
  // as well.
  ui.setConfidentialStrings({"other", "other"});
  EXPECT_EQ(ui.getConfidentialStrings(), (std::vector<std::string>{"other"}));
  EXPECT_EQ(ui.mask("the other one"), "the *** confidential *** one");
}

TEST(DummyUITest, AnswersAtOnce) {
  UI ui;
  EXPECT_TRUE(ui.yesno("Really?"));
  EXPECT_EQ(ui.getValue(), std::nullopt);
  // The result is an engaged optional holding an empty list, not std::nullopt, and the preselected
  // entry is not returned.
  EXPECT_EQ(ui.getSelection(List{Value::map({{"name", "a"}, {"selected", true}})}),
            std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  const List entries{Value::map({{"name", "n"}, {"value", "v"}})};
  ASSERT_TRUE(ui.getValues(entries).has_value());
  // Both lists are wrapped in Value for the comparison: the entries come back unchanged.
  EXPECT_EQ(Value(*ui.getValues(entries)), Value(entries));
  EXPECT_EQ(ui.getWidth(), 0);
  EXPECT_EQ(ui.getHeight(), 0);
  EXPECT_EQ(ui.getScreen(), nullptr);
  EXPECT_NE(ui.getMessageBox(), nullptr);
  EXPECT_NE(ui.createCopyDualProgressBox(), nullptr);
  ui.showError("ignored");
  // Called twice on purpose: a repeated exit must be harmless.
  ui.exit();
  ui.exit();
}

TEST(DummyUITest, FactoryPicksTheDummyByName) {
  // Comparing typeid asks for exactly UI, so an object of a derived class would not do.
  EXPECT_EQ(typeid(*UIFactory("dummy")), typeid(UI));
  EXPECT_EQ(typeid(*UIFactory("UI")), typeid(UI));
}

TEST(AnswerTest, MultivalueSplitsAtCommas) {
  EXPECT_EQ(multivalueAnswer("a, b", true), Value::list({"a", "b"}));
  // Blanks around each part are trimmed, and the part after the last comma is kept as an empty
  // string.
  EXPECT_EQ(multivalueAnswer(" a ,b , ", true), Value::list({"a", "b", ""}));
  // Without a comma the answer stays a text even for a multivalue entry, so callers must handle
  // both a text and a list.
  EXPECT_EQ(multivalueAnswer("a", true), Value("a"));
  EXPECT_EQ(multivalueAnswer("a, b", false), Value("a, b"));
}

TEST(AnswerTest, EndingKeys) {
  EXPECT_TRUE(accepts(DialogEnd::ok));
  EXPECT_TRUE(accepts(DialogEnd::f12));
  EXPECT_FALSE(accepts(DialogEnd::cancel));
  EXPECT_FALSE(accepts(DialogEnd::escape));
}

TEST(AnswerTest, EntriesAndTheFirstPreselected) {
  const List entries{Value::map({{"name", "a"}}), Value::map({{"selected", true}}),
                     Value::map({{"name", "c"}, {"selected", true}})};
  EXPECT_EQ(firstSelected(entries), 1u);
  EXPECT_EQ(firstSelected(List{Value::map({{"name", "a"}})}), std::nullopt);
  EXPECT_EQ(entryName(entries[1]), "???");
  EXPECT_EQ(entryValueText(Value::map({{"value", Value::list({"x", "y"})}})), "x, y");
  EXPECT_EQ(entryValueText(Value::map({{"name", "n"}})), "");
}

// The last argument of questionHelpLine adds the scrolling hint; the message line carries it
// without being asked and offers no cancel key.
TEST(HelpLineTest, NamesTheLabels) {
  EXPECT_EQ(questionHelpLine("Abort", "Go", false), "<ESC> Abort | <F12> Go | <Tab> move cursor | <Space> select");
  EXPECT_EQ(questionHelpLine("Cancel", "OK", true),
            "<ESC> Cancel | <F12> OK | <Tab> move cursor | <Space> select | <Up/Down> scroll text");
  EXPECT_EQ(messageHelpLine("OK"), "<F12> OK | <Space> select | <Up/Down> scroll text");
}

TEST(BoxTextTest, KeepsTheLastLinesThatFit) {
  EXPECT_EQ(keepLastLines("1\n2\n3\n4\n5", 3), "3\n4\n5");
  // Two lines fit into three, so nothing is shortened and the carriage return stays.
  EXPECT_EQ(keepLastLines("1\n2\r", 3), "1\n2\r");
  // Lines with carriage returns shrink to their last non-empty part.
  EXPECT_EQ(keepLastLines("old\ncopy 10%\rcopy 20%\r\ndone\n", 3), "copy 20%\r\ndone\n");
  // The final newline counts as starting an empty last line, so the two kept lines are "b\rc" and
  // the empty one. The first shrinks to "c", with its carriage return now behind it.
  EXPECT_EQ(keepLastLines("a\nb\rc\n", 2), "c\r\n");
}

// Minutes are not carried into hours: 6000 seconds is 100 minutes, and the field simply widens to
// three digits.
TEST(BoxTextTest, EtaPrefix) {
  EXPECT_EQ(etaPrefix(5), "[00:05 ETA] ");
  EXPECT_EQ(etaPrefix(65), "[01:05 ETA] ");
  EXPECT_EQ(etaPrefix(60), "[01:00 ETA] ");
  EXPECT_EQ(etaPrefix(6000), "[100:00 ETA] ");
}

// The factor is the scale's width divided by the end value, 100 / 400 = 0.25, and 250 * 0.25 =
// 62.5 is cut to 62. An end of 0 would divide by zero and a width of 0 leaves nothing to draw on,
// so both give std::nullopt, which callers must check before dereferencing.
TEST(BoxTextTest, ScaleFactorAfterEndChanged) {
  ASSERT_EQ(scaleFactor(100, 400), 0.25);
  EXPECT_EQ(scaleValue(250, *scaleFactor(100, 400)), 62);
  EXPECT_EQ(scaleValue(7, *scaleFactor(300, 3)), 700);
  EXPECT_EQ(scaleFactor(100, 0), std::nullopt);
  EXPECT_EQ(scaleFactor(0, 10), std::nullopt);
}

}  // namespace
}  // namespace zuvo::legacy::ui
