/*
 * Plays scripted input into console menus and prompts and compares what they print, which actions
 * run and how much input they consume. The fixture points the menu streams at its own string
 * streams for as long as it lives. Display prints the items, reads an entry and runs the matching
 * action, then shows the menu again unless the action asks to leave, an empty entry is allowed to
 * leave, or the input has ended. Actions get their item's data and the data of the menu that owns
 * the item. The prompts share the same streams and repeat until an entry is acceptable.
 */
#include "zuvserver/foundation/PZQConsoleMenu.h"

#include "zuvserver/foundation/PZQData.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using zuv::TPZQConsoleMenu;
using zuv::TPZQConsoleMenuItem;
using zuv::TPZQData;

namespace
{

// A console fed from a script; what the menus print is collected in Out.
class ScriptedConsole : public ::testing::Test
{
protected:
    // Replacing the text does not reset the end-of-file state left by an earlier script, so
    // clear() has to come with it. Output is not reset and keeps growing across calls.
    void Feed(const std::string& script)
    {
        FIn.clear();
        FIn.str(script);
    }
    [[nodiscard]] std::string Out() const { return FOut.str(); }
    // What is left of the script: shows how far the menus read.
    [[nodiscard]] std::string Unread() { return std::string(std::istreambuf_iterator<char>(FIn), {}); }
    static int Occurrences(const std::string& text, const std::string& part)
    {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

private:
    std::istringstream FIn;
    std::ostringstream FOut;
    // Declared last because it is built from the two streams above. Members are destroyed in
    // reverse order, so it also goes before them.
    zuv::TConsoleMenuStreams FStreams{FIn, FOut};
};

// An action that records its item's name and leaves the menu as told.
zuv::TPZQConsoleMenuItemFunction Record(std::vector<std::string>& log, bool exit = false,
                                        TPZQConsoleMenuItem* next = nullptr)
{
    // The log is captured by reference and must outlive every menu that can still run this action.
    return [&log, exit, next](TPZQConsoleMenuItem& item, TPZQData*, TPZQData*, bool& exitMenu,
                              std::string& text, TPZQConsoleMenuItem*& nextItem)
    {
        EXPECT_TRUE(text.empty());
        log.push_back(item.Name());
        exitMenu = exit;
        nextItem = next;
        text = "ignored";
    };
}

} // namespace

using ConsoleMenu = ScriptedConsole;

TEST_F(ConsoleMenu, ScreenTextWithHeaderSeparatorAndDisplayNames)
{
    TPZQConsoleMenu menu("Main Menu", "Selection",
                         [](TPZQConsoleMenu&, TPZQData*) { zuv::ConsoleMenuOut() << " Header line\n"; });
    menu.AddItem("First");
    menu.AddItem("Second", {}, nullptr, false,
                 [](TPZQConsoleMenuItem&, const std::string& name, TPZQData*, std::string& displayName)
                 { displayName = "  " + name + " (x)  "; });
    menu.AddItem("-");
    menu.AddItem("Third");
    Feed("\n");
    menu.Display(false);
    // The display name is trimmed before printing. The separator takes no number, so "Third" is 3
    // although it is the fourth entry. The line about ENTER belongs to Display(false); with true
    // it is left out.
    EXPECT_EQ(Out(), "\n [Main Menu]\n\n"
                     " Header line\n\n"
                     " [1] First\n"
                     " [2] Second (x)\n"
                     " ------------------\n"
                     " [3] Third\n\n"
                     " Press ENTER to exit menu.\n\n"
                     " Selection: ");
}

TEST_F(ConsoleMenu, MustSelectShowsAgainOnEmptyEntryAndEndOfInputLeavesIt)
{
    TPZQConsoleMenu menu("Severity", "Selection");
    menu.AddItem("Trivial");
    // Holds two entries, one empty and one of blanks only. Each brings the menu back, and the
    // third showing meets the end of the input, which adds the final newline.
    Feed("\n  \n");
    menu.Display(true); // would never return if the end of input showed the menu again
    const std::string screen = "\n [Severity]\n\n [1] Trivial\n\n Selection: ";
    EXPECT_EQ(Out(), screen + screen + screen + "\n");
    EXPECT_TRUE(zuv::ConsoleMenuInputEnded());
}

TEST_F(ConsoleMenu, AutomaticKeysSkipSeparatorsAndRestartAfterClear)
{
    TPZQConsoleMenu menu("M", "P");
    menu.AddItem("one");
    menu.AddItem("-");
    for (int i = 2; i <= 40; ++i)
        menu.AddItem("item");
    // The index counts the separator but the key sequence does not. Keys run 1 to 9, then a to z,
    // then A onwards: index 10 is the tenth selectable item and gets "a", index 35 gets "z" and
    // index 36 gets "A".
    const std::vector<std::pair<int, std::string>> expected = {{0, "1"},  {1, ""},   {9, "9"}, {10, "a"},
                                                               {35, "z"}, {36, "A"}, {37, "B"}};
    for (const auto& [index, key] : expected)
        EXPECT_EQ(menu.Item(index)->Value(), key) << "item " << index;
    // One item, one separator and the 39 items from the loop make 41.
    EXPECT_EQ(menu.Count(), 41);
    menu.Clear();
    EXPECT_EQ(menu.AddItem("again")->Value(), "1");
}

TEST_F(ConsoleMenu, KeysMatchExactlyAndUnknownOrActionlessEntriesShowTheMenuAgain)
{
    std::vector<std::string> log;
    TPZQConsoleMenu menu("M", "P");
    menu.AddItem("a", "Lower", Record(log));
    menu.AddItem("b", "No action");
    menu.AddItem("-");
    // The entries are a wrong case, an item without an action, an unknown key, the separator's
    // dash and an empty line. The first four bring the menu back and the fifth leaves it, which
    // gives five showings and leaves "a" unread.
    Feed("A\nb\nzz\n-\n\na\n");
    menu.Display(false);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(Occurrences(Out(), " [M]"), 5);
    EXPECT_EQ(Unread(), "a\n");
}

TEST_F(ConsoleMenu, ActionWithoutExitShowsTheMenuAgainRebuiltByOnGetItems)
{
    std::vector<std::string> log;
    int builds = 0;
    // The action is given to the menu, not to the items. Items added without one of their own fall
    // back to it, which is how the "Build" entries get logged.
    TPZQConsoleMenu menu("M", "P", {}, Record(log));
    menu.SetOnGetItems(
        [&](TPZQConsoleMenu& m, TPZQData*)
        {
            ++builds;
            // Items own their data; every rebuild frees the previous ones.
            m.AddItem("Build " + std::to_string(builds), {}, new TPZQData, true);
        });
    Feed("1\n1\n\n");
    menu.Display(false);
    // The items are built once per showing: two for the "1" entries and one for the showing that
    // the empty line ends. The callback does not clear the menu itself, yet the new item gets key
    // 1 again, so old items are gone before it runs.
    EXPECT_EQ(builds, 3);
    EXPECT_EQ(log, (std::vector<std::string>{"Build 1", "Build 2"}));
    EXPECT_NE(Out().find(" [1] Build 3\n"), std::string::npos);
}

TEST_F(ConsoleMenu, ExitWithNextItemRunsTheChainOnceWithEachItemsOwnDataThenLeaves)
{
    TPZQData menuData, wizardData, stepData;
    std::vector<std::string> log;
    std::vector<std::pair<TPZQData*, TPZQData*>> seen;
    auto note = [&](TPZQConsoleMenuItem& item, TPZQData* data, TPZQData* prevData)
    {
        log.push_back(item.Name());
        seen.emplace_back(data, prevData);
    };

    // A step of another menu, as a wizard chains them; its own exit flag is not looked at.
    TPZQConsoleMenu wizard("Wizard", "P", {}, {}, &wizardData);
    // The wizard menu is never displayed; its item is reached only through the pointer that
    // "Start" hands over as nextItem.
    TPZQConsoleMenuItem* last =
        wizard.AddItem("Last",
                       [&](TPZQConsoleMenuItem& item, TPZQData* data, TPZQData* prevData, bool& exitMenu,
                           std::string&, TPZQConsoleMenuItem*&)
                       {
                           note(item, data, prevData);
                           exitMenu = false;
                       });
    TPZQConsoleMenu menu("M", "P", {}, {}, &menuData);
    menu.AddItem(
        "Start",
        [&](TPZQConsoleMenuItem& item, TPZQData* data, TPZQData* prevData, bool& exitMenu, std::string&,
            TPZQConsoleMenuItem*& nextItem)
        {
            note(item, data, prevData);
            exitMenu = true;
            nextItem = last;
        },
        &stepData);
    // The second "1" must stay unread: after the chain has run, the first menu leaves without
    // asking again.
    Feed("1\n1\n");
    menu.Display(false);
    EXPECT_EQ(log, (std::vector<std::string>{"Start", "Last"}));
    // Stops the test before the indexing below if an action did not run.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(&stepData, &menuData));
    // "Last" has no data of its own, so it gets null and not the data of "Start". Its second
    // pointer is the data of the wizard menu that owns it, not of the menu on display.
    EXPECT_EQ(seen[1], std::make_pair(static_cast<TPZQData*>(nullptr), &wizardData));
    EXPECT_EQ(Occurrences(Out(), " [M]"), 1);
    EXPECT_EQ(Unread(), "1\n");
}

// Both menus insist on a selection and the script has a single entry, so the inner one meets the
// end of the input at once. It must return without running "Pick", and the outer one must then
// stop too instead of opening it again.
TEST_F(ConsoleMenu, NestedMenusAllLeaveAtEndOfInput)
{
    std::vector<std::string> log;
    TPZQConsoleMenu menu("Outer", "P");
    menu.AddItem("Open",
                 [&](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool&, std::string&, TPZQConsoleMenuItem*&)
                 {
                     TPZQConsoleMenu sub("Inner", "P");
                     sub.AddItem("Pick", Record(log, true));
                     sub.Display(true);
                     log.push_back("closed");
                 });
    Feed("1\n");
    menu.Display(true);
    EXPECT_EQ(log, (std::vector<std::string>{"closed"}));
    EXPECT_EQ(Occurrences(Out(), " [Inner]"), 1);
}

TEST(ConsoleMenuItems, LookUpDeleteRenameAndOwnership)
{
    // Owned data is freed with its menu, item or separator; unowned data is not
    // (the sanitizer reports a leak or a double free otherwise).
    TPZQData shared;
    TPZQConsoleMenu menu("M", "P", {}, {}, new TPZQData, true);
    TPZQConsoleMenuItem* game = menu.AddItem("Game Servers", {}, new TPZQData, true);
    TPZQConsoleMenuItem* log = menu.AddItem("Log Settings", {}, &shared, false);
    menu.AddItem("-", {}, new TPZQData, true);
    // Names are matched from their start and without regard to case. "LOG s" finds "Log Settings",
    // but "Servers" does not find "Game Servers".
    EXPECT_EQ(menu.GetMenuItem("game"), game);
    EXPECT_EQ(menu.GetMenuItem("LOG s"), log);
    EXPECT_EQ(menu.GetMenuItem("Servers"), nullptr);
    EXPECT_EQ(log->PrevData(), menu.Data());

    TPZQConsoleMenu other("O", "P");
    TPZQConsoleMenuItem* foreign = other.AddItem("Foreign");
    // Deleting an item that belongs to another menu changes nothing, so the count stays at 3,
    // separator included.
    menu.DeleteItem(foreign);
    EXPECT_EQ(menu.Count(), 3);
    // The item is destroyed here, so the pointer game must not be dereferenced afterwards; the
    // pointer log stays valid.
    menu.DeleteItem(game);
    EXPECT_EQ(menu.Count(), 2);
    EXPECT_EQ(menu.GetMenuItem("game"), nullptr);

    log->SetNameCond(true, "Enabled (Off)", "Enabled");
    EXPECT_EQ(log->Name(), "Enabled (Off)");
    log->SetNameCond(false, "Enabled (Off)", "Enabled");
    EXPECT_EQ(log->Name(), "Enabled");
}

using ConsolePrompts = ScriptedConsole;

TEST_F(ConsolePrompts, TextPromptTrimsAndReportsEmptyEntries)
{
    std::string input;
    Feed("  New Name \t\n\n");
    EXPECT_TRUE(TPZQConsoleMenuItem::ReadConsole("New Username", input));
    EXPECT_EQ(input, "New Name");
    // The empty entry returns false and also overwrites the "New Name" still held in input.
    EXPECT_FALSE(TPZQConsoleMenuItem::ReadConsole("New Username", input));
    EXPECT_EQ(input, "");
    EXPECT_EQ(Out(), "\n New Username: \n New Username: ");
}

TEST_F(ConsolePrompts, IntegerPromptAsksAgainUntilANumberInRange)
{
    std::string input;
    int port = -1;
    // 0 and 70000 are numbers outside 1..65535 and get the range message. "abc", "12x" and
    // 99999999999, which does not fit an int, count as invalid entries. " 443 " is trimmed and
    // accepted on the sixth prompt.
    Feed("0\n70000\nabc\n12x\n99999999999\n 443 \n");
    ASSERT_TRUE(TPZQConsoleMenuItem::ReadConsole("TCP Port", input, 80, 1, 65535, port, true));
    EXPECT_EQ(port, 443);
    const std::string ask = "\n TCP Port (1..65535) [80]: ";
    const std::string range = "\nValue outside of specified range!\n";
    const std::string invalid = "\nInvalid entry!\n";
    EXPECT_EQ(Out(), ask + range + ask + range + ask + invalid + ask + invalid + ask + invalid + ask);
}

TEST_F(ConsolePrompts, EmptyEntryOrEndOfInputGivesCurrentOnlyWhenAskedTo)
{
    // The expected port -1 and flag false are the values set before the prompts run, so they mean
    // that the output was left untouched. The current values offered, 80 and true, differ from
    // both.
    struct Case
    {
        const char* script;
        bool useCurrent;
        bool result;
        int port;
        bool flag;
    };
    const Case cases[] = {
        {"\n", true, true, 80, true},
        {"\n", false, false, -1, false},
        {"", true, true, 80, true}, // end of input counts as an empty entry
        {"", false, false, -1, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "script '" << c.script << "' useCurrent " << c.useCurrent);
        std::string input;
        int port = -1;
        bool flag = false;
        // Each prompt needs its own copy of the script, because the first one uses its input up.
        std::istringstream in1(c.script), in2(c.script);
        std::ostringstream out;
        {
            zuv::TConsoleMenuStreams streams(in1, out);
            EXPECT_EQ(TPZQConsoleMenuItem::ReadConsole("Port", input, 80, 1, 65535, port, c.useCurrent),
                      c.result);
        }
        {
            zuv::TConsoleMenuStreams streams(in2, out);
            EXPECT_EQ(TPZQConsoleMenuItem::ReadConsole("On", input, true, "y", "n", flag, c.useCurrent),
                      c.result);
        }
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(flag, c.flag);
    }
}

TEST_F(ConsolePrompts, TwoWordPromptAcceptsOnlyTheExactWords)
{
    std::string input;
    // Starts as true so that the accepted "n" visibly changes it. "Y" and "yes" are refused
    // because case and length must match the offered words.
    bool enabled = true;
    Feed("Y\nyes\nn\n");
    ASSERT_TRUE(TPZQConsoleMenuItem::ReadConsole("Enable Audio Chat", input, true, "y", "n", enabled, true));
    EXPECT_FALSE(enabled);
    const std::string ask = "\n Enable Audio Chat (y/n) [y]: ";
    EXPECT_EQ(Out(), ask + "\nInvalid entry!\n" + ask + "\nInvalid entry!\n" + ask);

    Feed("y\n");
    ASSERT_TRUE(TPZQConsoleMenuItem::ReadConsole("Enable Audio Chat", input, false, "y", "n", enabled, true));
    EXPECT_TRUE(enabled);
    // Searches instead of comparing the whole text, as the output still contains the prompts from
    // the first script.
    EXPECT_NE(Out().find("\n Enable Audio Chat (y/n) [n]: "), std::string::npos);
}
