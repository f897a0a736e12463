#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace zuv
{

class TPZQData;
class TPZQConsoleMenu;
class TPZQConsoleMenuItem;

// An item's action. Setting exitMenu ends the menu; nextItem then chains another item's
// action, run before the menu ends. text is cleared before each call and not read.
using TPZQConsoleMenuItemFunction =
    std::function<void(TPZQConsoleMenuItem& item, TPZQData* data, TPZQData* prevData, bool& exitMenu,
                       std::string& text, TPZQConsoleMenuItem*& nextItem)>;
// Produces the text shown for an item; displayName comes in as the item's name.
using TPZQConsoleMenuItemNameFunction = std::function<void(TPZQConsoleMenuItem& item, const std::string& name,
                                                           TPZQData* data, std::string& displayName)>;
// Prints the lines between the title and the items (through ConsoleMenuOut).
using TPZQConsoleMenuHeaderFunction = std::function<void(TPZQConsoleMenu& menu, TPZQData* data)>;
// Rebuilds the items before each display.
using TPZQConsoleMenuGetItems = std::function<void(TPZQConsoleMenu& menu, TPZQData* data)>;

// The console the menus and prompts use: standard input and output, unless a
// TConsoleMenuStreams is alive. Owners print their header and result lines here too.
[[nodiscard]] std::ostream& ConsoleMenuOut();
// True once a read has met the end of the input: menus are left and prompts count it
// as an empty entry. Callers that would ask again on an empty entry check it.
[[nodiscard]] bool ConsoleMenuInputEnded();

// One line of the menus' input, without its line break; false at the end of the input.
bool ConsoleMenuReadLine(std::string& line);

// Replaces the menus' console for its lifetime (tests, scripted runs).
class TConsoleMenuStreams
{
public:
    TConsoleMenuStreams(std::istream& in, std::ostream& out);
    ~TConsoleMenuStreams();
    TConsoleMenuStreams(const TConsoleMenuStreams&) = delete;
    TConsoleMenuStreams& operator=(const TConsoleMenuStreams&) = delete;

private:
    std::istream* FOldIn;
    std::ostream* FOldOut;
    bool FOldEnded;
};

class TPZQConsoleMenuItem
{
public:
    // Owns data when freeData. The name "-" makes a separator, which keeps no action,
    // data or name function.
    TPZQConsoleMenuItem(TPZQConsoleMenu* parent, std::string value, std::string name,
                        TPZQConsoleMenuItemFunction action, TPZQData* data, bool freeData, TPZQData* prevData,
                        TPZQConsoleMenuItemNameFunction itemNameFunc);
    ~TPZQConsoleMenuItem();
    TPZQConsoleMenuItem(const TPZQConsoleMenuItem&) = delete;
    TPZQConsoleMenuItem& operator=(const TPZQConsoleMenuItem&) = delete;

    [[nodiscard]] TPZQConsoleMenu* Parent() const { return FParent; }
    [[nodiscard]] const std::string& Value() const { return FValue; }
    [[nodiscard]] const std::string& Name() const { return FName; }
    void SetName(std::string name) { FName = std::move(name); }
    [[nodiscard]] bool IsSeparator() const { return FName == "-"; }
    [[nodiscard]] const TPZQConsoleMenuItemFunction& Action() const { return FAction; }
    [[nodiscard]] TPZQData* Data() const { return FData; }
    [[nodiscard]] TPZQData* PrevData() const { return FPrevData; }
    // The name function's text when there is one, else the name.
    [[nodiscard]] std::string DisplayName();

    void SetNameCond(bool expr, const std::string& nameTrue, const std::string& nameFalse);

    // Prints a blank line and " prompt: ", reads one line and trims it; true when not empty.
    static bool ReadConsole(const std::string& prompt, std::string& input);
    // The same for a secret: a terminal on standard input does not echo it.
    static bool ReadConsoleSecret(const std::string& prompt, std::string& input);
    // Asks "prompt (rangeStart..rangeEnd) [current]" until a whole number in the range
    // or an empty entry; an empty entry gives current when useCurrent, else false.
    static bool ReadConsole(const std::string& prompt, std::string& input, int current, int rangeStart,
                            int rangeEnd, int& output, bool useCurrent);
    // Asks "prompt (trueVal/falseVal) [word of current]" until one of the two words
    // (exact case) or an empty entry, treated as in the integer form.
    static bool ReadConsole(const std::string& prompt, std::string& input, bool current,
                            const std::string& trueVal, const std::string& falseVal, bool& output,
                            bool useCurrent);

private:
    TPZQConsoleMenu* FParent;
    std::string FValue;
    std::string FName;
    TPZQConsoleMenuItemFunction FAction;
    TPZQData* FData;
    bool FFreeData;
    TPZQData* FPrevData;
    TPZQConsoleMenuItemNameFunction FItemNameFunc;
};

// A titled, numbered text menu: Display prints it, reads the user's key and runs the
// chosen item's action until the user leaves the menu or an action ends it.
class TPZQConsoleMenu
{
public:
    // Owns data when freeData. menuItemAction and menuItemNameFunc are the defaults of
    // items added without their own.
    TPZQConsoleMenu(std::string name, std::string prompt, TPZQConsoleMenuHeaderFunction headerFunc = {},
                    TPZQConsoleMenuItemFunction menuItemAction = {}, TPZQData* data = nullptr,
                    bool freeData = false, TPZQConsoleMenuItemNameFunction menuItemNameFunc = {});
    ~TPZQConsoleMenu();
    TPZQConsoleMenu(const TPZQConsoleMenu&) = delete;
    TPZQConsoleMenu& operator=(const TPZQConsoleMenu&) = delete;

    // Appends an item with an explicit key. The menu owns the item; data is owned by
    // the item when freeData.
    TPZQConsoleMenuItem* AddItem(const std::string& value, const std::string& name,
                                 TPZQConsoleMenuItemFunction action = {}, TPZQData* data = nullptr,
                                 bool freeData = false, TPZQConsoleMenuItemNameFunction itemNameFunc = {});
    // The same with the next automatic key: "1".."9", "a".."z", "A" and on in code
    // order. A separator ("-") takes no key.
    TPZQConsoleMenuItem* AddItem(const std::string& name, TPZQConsoleMenuItemFunction action = {},
                                 TPZQData* data = nullptr, bool freeData = false,
                                 TPZQConsoleMenuItemNameFunction itemNameFunc = {});
    // Frees every item; automatic keys start again at "1".
    void Clear();
    // Removes and frees the item when it is in this menu.
    void DeleteItem(TPZQConsoleMenuItem* menuItem);
    // The first item whose name begins with name, ignoring case; nullptr when none.
    [[nodiscard]] TPZQConsoleMenuItem* GetMenuItem(const std::string& name) const;
    [[nodiscard]] int Count() const { return static_cast<int>(FItems.size()); }
    [[nodiscard]] TPZQConsoleMenuItem* Item(int index) const { return FItems.at(index).get(); }

    // Shows the menu until it is left: an empty entry leaves it unless mustSelect; the
    // end of the input always leaves it.
    void Display(bool mustSelect);

    [[nodiscard]] const std::string& Name() const { return FName; }
    void SetName(std::string name) { FName = std::move(name); }
    [[nodiscard]] const std::string& Prompt() const { return FPrompt; }
    void SetPrompt(std::string prompt) { FPrompt = std::move(prompt); }
    [[nodiscard]] TPZQData* Data() const { return FData; }
    void SetOnGetItems(TPZQConsoleMenuGetItems onGetItems) { FOnGetItems = std::move(onGetItems); }

private:
    void Print(bool mustSelect);
    [[nodiscard]] std::string NextKey();

    std::string FName;
    std::string FPrompt;
    std::vector<std::unique_ptr<TPZQConsoleMenuItem>> FItems;
    unsigned char FValue = 0; // the last automatic key handed out; 0 when none
    TPZQConsoleMenuHeaderFunction FHeaderFunc;
    TPZQData* FData;
    bool FFreeData;
    TPZQConsoleMenuItemFunction FMenuItemAction;
    TPZQConsoleMenuItemNameFunction FMenuItemNameFunc;
    TPZQConsoleMenuGetItems FOnGetItems;
};

} // namespace zuv
