/*
 * Shows text menus and runs the action behind the entry the user picks. Display drives it: it
 * refreshes the entries if a callback is set, prints them, reads a line and calls the matching
 * entry's action, which can ask further questions through ReadConsole and decides whether the menu
 * closes. Reading and printing go through one pair of stream pointers and one end-of-input flag
 * shared by all menus, which TConsoleMenuStreams replaces for its lifetime. Once input has ended,
 * further reads fail at once, so nested menus return one after another.
 */
#include "zuvserver/foundation/PZQConsoleMenu.h"

#include "zuvserver/platform/Console.h"
#include "zuvserver/platform/Paths.h"

#include "zuvserver/foundation/PZQData.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>

namespace zuv
{

namespace
{

// The menus run on one thread (the console manager's main thread), so no lock.
std::istream* GIn = &std::cin;
std::ostream* GOut = &std::cout;
// Stays set once the input ends, and ReadLine then no longer touches the stream; only
// TConsoleMenuStreams changes it back.
bool GInputEnded = false;

// One line of input; false at the end of the input (which also marks it as ended).
bool ReadLine(std::string& line)
{
    line.clear();
    // A last line without a newline still counts as a line; the end is noticed on the following
    // call.
    if (GInputEnded || !std::getline(*GIn, line))
    {
        GInputEnded = true;
        line.clear();
        return false;
    }
    // Input with CR LF line ends would otherwise keep the CR and match no menu key.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (prefix.size() > text.size())
        return false;
    // The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// A whole decimal integer with an optional sign that fits an int; nothing else.
bool ParseInt(const std::string& text, int& value)
{
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes a minus sign but not a plus, so the plus is skipped by hand.
    if (first != last && *first == '+')
        ++first;
    auto [end, ec] = std::from_chars(first, last, value);
    // Parsing stops at the first character that does not fit, so "12x" yields 12 and is refused
    // only because end falls short of last. A number too large for int is refused through ec.
    return ec == std::errc() && end == last && first != last;
}

} // namespace

std::ostream& ConsoleMenuOut()
{
    return *GOut;
}

bool ConsoleMenuInputEnded()
{
    return GInputEnded;
}

bool ConsoleMenuReadLine(std::string& line)
{
    return ReadLine(line);
}

// Keeps only pointers, so both streams must outlive this object. Nested instances have to be
// destroyed in reverse order, since each one puts back what it found.
TConsoleMenuStreams::TConsoleMenuStreams(std::istream& in, std::ostream& out)
    : FOldIn(GIn), FOldOut(GOut), FOldEnded(GInputEnded)
{
    GIn = &in;
    GOut = &out;
    GInputEnded = false;
}

TConsoleMenuStreams::~TConsoleMenuStreams()
{
    GIn = FOldIn;
    GOut = FOldOut;
    // Restoring the flag as well means that running out of replacement input does not end the
    // input of the outer streams.
    GInputEnded = FOldEnded;
}

// ---------------------------------------------------------------------------------------
// TPZQConsoleMenuItem

TPZQConsoleMenuItem::TPZQConsoleMenuItem(TPZQConsoleMenu* parent, std::string value, std::string name,
                                         TPZQConsoleMenuItemFunction action, TPZQData* data, bool freeData,
                                         TPZQData* prevData, TPZQConsoleMenuItemNameFunction itemNameFunc)
    : FParent(parent), FValue(std::move(value)), FName(std::move(name)), FAction(std::move(action)),
      FData(data), FFreeData(freeData), FPrevData(prevData), FItemNameFunc(std::move(itemNameFunc))
{
    if (IsSeparator())
    {
        FValue.clear();
        FAction = nullptr;
        FItemNameFunc = nullptr;
        // A separator keeps no data; what it was given to own must not leak.
        if (FFreeData)
            delete FData;
        // Both fields are reset so that the destructor does not delete the same object again.
        FData = nullptr;
        FFreeData = false;
    }
}

TPZQConsoleMenuItem::~TPZQConsoleMenuItem()
{
    // Only the item's own data is deleted; FPrevData belongs to the menu's side and is left alone.
    if (FFreeData)
        delete FData;
}

std::string TPZQConsoleMenuItem::DisplayName()
{
    // Starts as the stored name, so a callback that leaves the result untouched still yields a
    // usable label.
    std::string displayName = FName;
    if (FItemNameFunc)
        FItemNameFunc(*this, FName, FData, displayName);
    return displayName;
}

void TPZQConsoleMenuItem::SetNameCond(bool expr, const std::string& nameTrue, const std::string& nameFalse)
{
    FName = expr ? nameTrue : nameFalse;
}

bool TPZQConsoleMenuItem::ReadConsole(const std::string& prompt, std::string& input)
{
    std::ostream& out = ConsoleMenuOut();
    out << "\n " << prompt << ": " << std::flush;
    // The result can be ignored because ReadLine empties the string on failure. An ended input
    // therefore looks like a blank answer, and ConsoleMenuInputEnded tells the two apart.
    ReadLine(input);
    input = TrimText(input);
    if (GInputEnded)
        out << "\n" << std::flush; // keep the next output off the prompt line
    return !input.empty();
}

bool TPZQConsoleMenuItem::ReadConsoleSecret(const std::string& prompt, std::string& input)
{
    std::ostream& out = ConsoleMenuOut();
    out << "\n " << prompt << ": " << std::flush;
    {
        // Only the process's own terminal: scripted streams have nothing to hide.
        std::unique_ptr<TConsoleEchoOff> noEcho;
        if (GIn == &std::cin)
            noEcho = std::make_unique<TConsoleEchoOff>();
        // The guard lives for this one read and is gone before anything else is printed or asked.
        ReadLine(input);
    }
    input = TrimText(input);
    if (GInputEnded)
        out << "\n" << std::flush;
    return !input.empty();
}

bool TPZQConsoleMenuItem::ReadConsole(const std::string& prompt, std::string& input, int current,
                                      int rangeStart, int rangeEnd, int& output, bool useCurrent)
{
    const std::string question = prompt + " (" + std::to_string(rangeStart) + ".." +
                                 std::to_string(rangeEnd) + ") [" + std::to_string(current) + "]";
    // Asks again until the answer is valid or blank. With range 1..5 and current 3, "9" prints the
    // range message and repeats, "4" returns 4, and a blank line falls through to useCurrent.
    while (ReadConsole(question, input))
    {
        int value = 0;
        if (!ParseInt(input, value))
            ConsoleMenuOut() << "\nInvalid entry!\n";
        else if (value < rangeStart || value > rangeEnd)
            ConsoleMenuOut() << "\nValue outside of specified range!\n";
        else
        {
            output = value;
            return true;
        }
    }
    // Here output is left untouched, so the caller must not use it after false.
    if (!useCurrent)
        return false;
    output = current;
    return true;
}

bool TPZQConsoleMenuItem::ReadConsole(const std::string& prompt, std::string& input, bool current,
                                      const std::string& trueVal, const std::string& falseVal, bool& output,
                                      bool useCurrent)
{
    const std::string question =
        prompt + " (" + trueVal + "/" + falseVal + ") [" + (current ? trueVal : falseVal) + "]";
    while (ReadConsole(question, input))
    {
        // The comparison is exact, case included: with "y" and "n" as the choices, "Y" is an
        // invalid entry.
        if (input == trueVal || input == falseVal)
        {
            output = input == trueVal;
            return true;
        }
        ConsoleMenuOut() << "\nInvalid entry!\n";
    }
    if (!useCurrent)
        return false;
    output = current;
    return true;
}

// ---------------------------------------------------------------------------------------
// TPZQConsoleMenu

TPZQConsoleMenu::TPZQConsoleMenu(std::string name, std::string prompt,
                                 TPZQConsoleMenuHeaderFunction headerFunc,
                                 TPZQConsoleMenuItemFunction menuItemAction, TPZQData* data, bool freeData,
                                 TPZQConsoleMenuItemNameFunction menuItemNameFunc)
    : FName(std::move(name)), FPrompt(std::move(prompt)), FHeaderFunc(std::move(headerFunc)), FData(data),
      FFreeData(freeData), FMenuItemAction(std::move(menuItemAction)),
      FMenuItemNameFunc(std::move(menuItemNameFunc))
{
}

TPZQConsoleMenu::~TPZQConsoleMenu()
{
    // The items still hold this pointer as their PrevData, but their destructor does not use it.
    // The same object must not be owned by both the menu and an item, or it would be deleted
    // twice.
    if (FFreeData)
        delete FData;
    FItems.clear();
}

TPZQConsoleMenuItem* TPZQConsoleMenu::AddItem(const std::string& value, const std::string& name,
                                              TPZQConsoleMenuItemFunction action, TPZQData* data,
                                              bool freeData, TPZQConsoleMenuItemNameFunction itemNameFunc)
{
    // The menu's own action and name callback fill in for missing ones, as they stand at the time
    // of the add.
    if (!action)
        action = FMenuItemAction;
    if (!itemNameFunc)
        itemNameFunc = FMenuItemNameFunc;
    FItems.push_back(std::make_unique<TPZQConsoleMenuItem>(this, value, name, std::move(action), data,
                                                           freeData, FData, std::move(itemNameFunc)));
    return FItems.back().get();
}

TPZQConsoleMenuItem* TPZQConsoleMenu::AddItem(const std::string& name, TPZQConsoleMenuItemFunction action,
                                              TPZQData* data, bool freeData,
                                              TPZQConsoleMenuItemNameFunction itemNameFunc)
{
    // A separator uses up no key, so the entries after it continue the sequence without a gap.
    const std::string key = name == "-" ? std::string() : NextKey();
    return AddItem(key, name, std::move(action), data, freeData, std::move(itemNameFunc));
}

std::string TPZQConsoleMenu::NextKey()
{
    // Keys run 1 to 9, a to z, then A to Z: the tenth entry gets "a" and the 36th "A". FValue
    // holds the last key given out, 0 meaning none yet.
    switch (FValue)
    {
    case 0:
        FValue = '1';
        break;
    case '9':
        FValue = 'a';
        break;
    case 'z':
        FValue = 'A';
        break;
    default:
        ++FValue;
    }
    return std::string(1, static_cast<char>(FValue));
}

void TPZQConsoleMenu::Clear()
{
    FItems.clear();
    // Without this a menu rebuilt on each round would go on from its last key instead of starting
    // at "1" again.
    FValue = 0;
}

void TPZQConsoleMenu::DeleteItem(TPZQConsoleMenuItem* menuItem)
{
    auto it =
        std::find_if(FItems.begin(), FItems.end(), [menuItem](const auto& i) { return i.get() == menuItem; });
    // An unknown pointer is ignored. Erasing destroys the item and the data it owns; the other
    // entries keep their keys, and the freed key is not handed out again until Clear.
    if (it != FItems.end())
        FItems.erase(it);
}

TPZQConsoleMenuItem* TPZQConsoleMenu::GetMenuItem(const std::string& name) const
{
    // Matches the start of the stored name, not the displayed one, and the first hit in menu order
    // wins. An empty name therefore returns the first item.
    for (const auto& item : FItems)
        if (StartsWithNoCase(item->Name(), name))
            return item.get();
    return nullptr;
}

void TPZQConsoleMenu::Print(bool mustSelect)
{
    std::ostream& out = ConsoleMenuOut();
    out << "\n [" << FName << "]\n\n";
    if (FHeaderFunc)
    {
        FHeaderFunc(*this, FData);
        out << "\n";
    }
    for (const auto& item : FItems)
    {
        if (item->IsSeparator())
            out << " ------------------\n";
        else
            out << " [" << item->Value() << "] " << TrimText(item->DisplayName()) << "\n";
    }
    out << "\n";
    if (!mustSelect)
        out << " Press ENTER to exit menu.\n\n";
    out << " " << FPrompt << ": " << std::flush;
}

void TPZQConsoleMenu::Display(bool mustSelect)
{
    for (;;)
    {
        // Refreshing destroys the items of the previous round, so a pointer to one must not be
        // kept across rounds in a menu with this callback.
        if (FOnGetItems)
        {
            Clear();
            FOnGetItems(*this, FData);
        }
        Print(mustSelect);

        std::string line;
        if (!ReadLine(line))
        {
            // No more input: leaving is the only way on, even for a must-answer menu.
            ConsoleMenuOut() << "\n" << std::flush;
            return;
        }
        line = TrimText(line);
        if (line.empty())
        {
            if (mustSelect)
                continue;
            return;
        }

        // Case counts here, because "a" and "A" are different keys. When two items share a value,
        // the earlier one is chosen.
        auto it = std::find_if(FItems.begin(), FItems.end(),
                               [&line](const auto& i) { return !i->IsSeparator() && i->Value() == line; });
        // An unknown key or an item without an action gives no message; the menu is simply shown
        // again.
        if (it == FItems.end() || !(*it)->Action())
            continue;

        // The action may rebuild or shrink this menu: nothing of the item is used after it.
        TPZQConsoleMenuItem& item = **it;
        // Copied because the action may delete its own item, which would destroy the function
        // object while it is still running.
        const TPZQConsoleMenuItemFunction action = item.Action();
        bool exitMenu = false;
        std::string text;
        TPZQConsoleMenuItem* nextItem = nullptr;
        action(item, item.Data(), item.PrevData(), exitMenu, text, nextItem);
        // A nextItem set without exitMenu has no effect, as it is cleared on the next round.
        if (!exitMenu)
            continue;

        // Follows the items the actions name, one after another, after this menu has been left.
        // Each named item must still exist when its turn comes.
        while (nextItem)
        {
            TPZQConsoleMenuItem& chained = *nextItem;
            const TPZQConsoleMenuItemFunction chainedAction = chained.Action();
            bool chainedExit = false;
            text.clear();
            // Cleared before the call, so the chain ends unless the action names another item. The
            // exit flag of a chained action is not looked at, since this menu closes either way.
            nextItem = nullptr;
            if (chainedAction)
                chainedAction(chained, chained.Data(), chained.PrevData(), chainedExit, text, nextItem);
        }
        return;
    }
}

} // namespace zuv
