#pragma once

// The pieces every edit menu of the console manager is made of: lines, the
// confirmation, and the field editors that work on a record and mark their item while
// its value differs from the saved copy (the menu's data).

#include "zuvserver/foundation/PZQConsoleMenu.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zuv::console
{

void Line(const std::string& text);
[[nodiscard]] std::string OnOff(bool value);
// A password as headers and marks show it: stars, or nothing when there is none.
[[nodiscard]] std::string Masked(const std::string& value);
// "Are you sure? (Y/n) [n]": only the exact answer "Y" goes on.
[[nodiscard]] bool Confirm();
// A question with the same rule.
[[nodiscard]] bool AskYesUpper(const std::string& prompt);
// Save Changes: the confirmation, a blank line, save, and the menu ends.
[[nodiscard]] TPZQConsoleMenuItemFunction SaveAction(std::function<void()> save);

// "%s" in a title stands for the record's Name when the submenu opens.
[[nodiscard]] std::string TitleFor(const std::string& title, TPZQData& record);

struct TTextItem
{
    std::string label;     // the item's plain name
    std::string key;       // the record's key
    std::string title;     // of the submenu
    std::string valueName; // "Change %", "Clear %", "New %"
    bool secret = false;   // read without echo, shown as stars
    std::vector<std::string> header;
};
TPZQConsoleMenuItem* AddTextItem(TPZQConsoleMenu& menu, TPZQData& record, const TTextItem& spec);
TPZQConsoleMenuItem* AddToggleItem(TPZQConsoleMenu& menu, TPZQData& record, const std::string& label,
                                   const std::string& key, const std::string& prompt);
TPZQConsoleMenuItem* AddIntegerItem(TPZQConsoleMenu& menu, TPZQData& record, const std::string& label,
                                    const std::string& key, const std::string& prompt, int low, int high);

// A submenu whose item keys are the values; markText gives the mark's text.
struct TChoiceItem
{
    std::string label;
    std::string key;
    std::string title;
    std::string prompt;
    std::function<std::vector<std::pair<std::string, std::string>>(TPZQData& record)> choices;
    std::function<std::string(TPZQData& record)> markText;
    // Runs after a choice was stored, before the submenu ends (the next-item chain).
    std::function<TPZQConsoleMenuItem*()> next;
};
TPZQConsoleMenuItem* AddChoiceItem(TPZQConsoleMenu& menu, TPZQData& record, const TChoiceItem& spec);

} // namespace zuv::console
