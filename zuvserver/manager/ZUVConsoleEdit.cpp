/*
 * Builds the menu items that edit one field of a record each, with the prompts and output they
 * share. An Add function only registers an action; once the item is picked, the action asks for a
 * value, writes it to the record, then compares the record with the saved copy to decide whether
 * the item's name carries a mark. Storing the record elsewhere is left to the callback given to
 * SaveAction. Actions run after the Add function has returned, so they copy their texts but refer
 * to the record, which must outlive the menu.
 */
#include "zuvserver/manager/ZUVConsoleEdit.h"

#include "zuvserver/foundation/PZQData.h"

#include <ostream>

namespace zuv::console
{

namespace
{

using TAction = TPZQConsoleMenuItemFunction;

// The item's name: the label, or the label with the new value while it differs.
void Mark(TPZQConsoleMenuItem& item, const std::string& label, bool changed, const std::string& shown)
{
    // The label stays in front, as in "TCP Port (7000)", so a search by the label's start still
    // finds a marked item.
    item.SetNameCond(changed, label + " (" + shown + ")", label);
}

} // namespace

void Line(const std::string& text)
{
    // Flushed at once, so a progress line is visible before a slow call or a wait for input.
    ConsoleMenuOut() << text << "\n" << std::flush;
}

std::string OnOff(bool value)
{
    return value ? "On" : "Off";
}

std::string Masked(const std::string& value)
{
    // Eight stars whatever the length, so the output does not tell how long the value is.
    return value.empty() ? std::string() : "********";
}

bool AskYesUpper(const std::string& prompt)
{
    std::string input;
    // Ended input counts as a no, and so do "y", "yes" and an empty answer.
    return TPZQConsoleMenuItem::ReadConsole(prompt, input) && input == "Y";
}

bool Confirm()
{
    return AskYesUpper("Are you sure? (Y/n) [n]");
}

TPZQConsoleMenuItemFunction SaveAction(std::function<void()> save)
{
    // The callback is copied into the action. It returns nothing, so the menu ends whatever came
    // of the save; only a declined confirmation keeps it open.
    return [save](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool& exitMenu, std::string&,
                  TPZQConsoleMenuItem*&)
    {
        if (!Confirm())
            return;
        Line("");
        save();
        exitMenu = true;
    };
}

std::string TitleFor(const std::string& title, TPZQData& record)
{
    std::string t = title;
    const size_t at = t.find("%s");
    // Only the first "%s" is replaced: "%s / Edit Name" becomes "Alpha / Edit Name" for a record
    // named Alpha. A "%s" inside the name itself is not expanded again.
    if (at != std::string::npos)
        t.replace(at, 2, record.GetStringValue("Name"));
    return t;
}

TPZQConsoleMenuItem* AddTextItem(TPZQConsoleMenu& menu, TPZQData& record, const TTextItem& spec)
{
    // The spec is copied because callers pass temporaries that are gone when the item is picked.
    TAction action = [spec, &record](TPZQConsoleMenuItem& item, TPZQData*, TPZQData* saved, bool&,
                                     std::string&, TPZQConsoleMenuItem*&)
    {
        const auto header = spec.header;
        TPZQConsoleMenu sub(TitleFor(spec.title, record), "Selection",
                            header.empty() ? TPZQConsoleMenuHeaderFunction()
                                           : [header](TPZQConsoleMenu&, TPZQData*) {
                                                 for (const std::string& line : header)
                                                     Line(line);
                                             });
        // These inner actions may refer to spec, which is the outer action's own copy: the submenu
        // is a local and ends before that action returns.
        sub.AddItem("Change " + spec.valueName,
                    [&spec, &record](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool& exitMenu, std::string&,
                                     TPZQConsoleMenuItem*&)
                    {
                        std::string input;
                        const std::string prompt = "New " + spec.valueName;
                        // A failed read leaves the record as it was, yet the submenu still ends.
                        if (spec.secret ? TPZQConsoleMenuItem::ReadConsoleSecret(prompt, input)
                                        : TPZQConsoleMenuItem::ReadConsole(prompt, input))
                            record.SetStringValue(spec.key, input);
                        exitMenu = true;
                    });
        sub.AddItem("Clear " + spec.valueName,
                    [&spec, &record](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool& exitMenu, std::string&,
                                     TPZQConsoleMenuItem*&)
                    {
                        record.SetStringValue(spec.key, "");
                        exitMenu = true;
                    });
        sub.Display(false);
        // Read back after the submenu, so changing, clearing and just leaving all end in the same
        // comparison. Entering the saved value again removes the mark.
        const std::string value = record.GetStringValue(spec.key);
        Mark(item, spec.label, value != saved->GetStringValue(spec.key), spec.secret ? Masked(value) : value);
    };
    return menu.AddItem(spec.label, action);
}

TPZQConsoleMenuItem* AddToggleItem(TPZQConsoleMenu& menu, TPZQData& record, const std::string& label,
                                   const std::string& key, const std::string& prompt)
{
    return menu.AddItem(
        label,
        [=, &record](TPZQConsoleMenuItem& item, TPZQData*, TPZQData* saved, bool&, std::string&,
                     TPZQConsoleMenuItem*&)
        {
            std::string input;
            bool value = record.GetBoolValue(key);
            // The current value goes in as the default and the same variable receives the answer.
            if (TPZQConsoleMenuItem::ReadConsole(prompt, input, value, "y", "n", value, false))
                record.SetBoolValue(key, value);
            // Read back from the record, so the mark shows what is stored even when the answer was
            // not taken.
            value = record.GetBoolValue(key);
            Mark(item, label, value != saved->GetBoolValue(key), OnOff(value));
        });
}

TPZQConsoleMenuItem* AddIntegerItem(TPZQConsoleMenu& menu, TPZQData& record, const std::string& label,
                                    const std::string& key, const std::string& prompt, int low, int high)
{
    return menu.AddItem(
        label,
        [=, &record](TPZQConsoleMenuItem& item, TPZQData*, TPZQData* saved, bool&, std::string&,
                     TPZQConsoleMenuItem*&)
        {
            std::string input;
            int value = record.GetIntValue(key);
            // Both low and high are passed on as the limits of the answer; the record changes only
            // if the read succeeds.
            if (TPZQConsoleMenuItem::ReadConsole(prompt, input, value, low, high, value, false))
                record.SetIntValue(key, value);
            value = record.GetIntValue(key);
            Mark(item, label, value != saved->GetIntValue(key), std::to_string(value));
        });
}

TPZQConsoleMenuItem* AddChoiceItem(TPZQConsoleMenu& menu, TPZQData& record, const TChoiceItem& spec)
{
    return menu.AddItem(spec.label,
                        [spec, &record](TPZQConsoleMenuItem& item, TPZQData*, TPZQData* saved, bool&,
                                        std::string&, TPZQConsoleMenuItem*&)
                        {
                            TPZQConsoleMenu sub(TitleFor(spec.title, record), spec.prompt);
                            // The choices are built each time the submenu opens, so they can
                            // depend on fields edited a moment ago, as the bit rates depend on the
                            // codec.
                            for (const auto& [value, name] : spec.choices(record))
                            {
                                // Every choice key must be a decimal number: std::stoi throws on
                                // other text, and it does so while the submenu is being built.
                                const int number = std::stoi(value);
                                sub.AddItem(value, name,
                                            [&spec, &record, number](TPZQConsoleMenuItem&, TPZQData*,
                                                                     TPZQData*, bool& exitMenu, std::string&,
                                                                     TPZQConsoleMenuItem*& nextItem)
                                            {
                                                // Stored before next is called, so an item opened
                                                // through the chain already sees the new value.
                                                record.SetIntValue(spec.key, number);
                                                exitMenu = true;
                                                if (spec.next)
                                                    nextItem = spec.next();
                                            });
                            }
                            sub.Display(false);
                            // The comparison is on the stored number, while the mark shows the
                            // readable text from markText.
                            Mark(item, spec.label,
                                 record.GetIntValue(spec.key) != saved->GetIntValue(spec.key),
                                 spec.markText(record));
                        });
}

} // namespace zuv::console
