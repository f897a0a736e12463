// The console manager's game servers: the list, the Add Server wizard and the
// per-server editor.
#include "zuvserver/foundation/PZQConsoleMenu.h"
#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/foundation/zuvconsts.h"
#include "zuvserver/manager/ManagerTexts.h"
#include "zuvserver/manager/ZUVAdminClient.h"
#include "zuvserver/manager/ZUVConsoleClient.h"
#include "zuvserver/manager/ZUVConsoleEdit.h"

namespace zuv
{

using namespace console;

namespace
{

// Automatic keys run out after "Z": later servers are keyed by their position.
constexpr int AutomaticKeys = 61;

using TAction = TPZQConsoleMenuItemFunction;

// Adapts a plain function to a menu action. It never touches exitMenu, so such an item does not
// ask its menu to end; actions that must end it are written out in full.
TAction Run(std::function<void()> f)
{
    return [f](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool&, std::string&, TPZQConsoleMenuItem*&)
    { f(); };
}

// The bit rate belongs to the pair of codec and quality, so the same quality number can read
// differently once MaxCodec changes.
std::string QualityText(TPZQData& record, int quality)
{
    return BitRateToStr(GetCodecBitRate(record.GetIntValue("MaxCodec"), quality));
}

// The first of each pair is both the key to type and the number to store; AddChoiceItem and
// WizardChoice turn it back with std::stoi.
std::vector<std::pair<std::string, std::string>> CodecChoices()
{
    std::vector<std::pair<std::string, std::string>> choices;
    for (int codec = 0; codec <= 2; ++codec)
        choices.emplace_back(std::to_string(codec), CodecToStr(codec));
    return choices;
}

std::vector<std::pair<std::string, std::string>> QualityChoices(TPZQData& record)
{
    std::vector<std::pair<std::string, std::string>> choices;
    // The upper limit is included, so there are CODEC_QUALITY_MAX + 1 choices.
    for (int quality = 0; quality <= CODEC_QUALITY_MAX; ++quality)
        choices.emplace_back(std::to_string(quality), QualityText(record, quality));
    return choices;
}

// A must-answer menu of the wizard: the chosen key's number, or -1 when the input ended.
int WizardChoice(const std::string& title, const std::vector<std::pair<std::string, std::string>>& choices)
{
    // Stays at -1 unless an item's action runs. Valid choices start at 0, so callers test for >= 0
    // before storing.
    int chosen = -1;
    TPZQConsoleMenu menu(title, "Selection");
    for (const auto& [value, name] : choices)
    {
        const int number = std::stoi(value);
        // The action writes to a local by reference, which holds because the menu is displayed and
        // destroyed within this function.
        menu.AddItem(value, name,
                     [&chosen, number](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool& exitMenu,
                                       std::string&, TPZQConsoleMenuItem*&)
                     {
                         chosen = number;
                         exitMenu = true;
                     });
    }
    menu.Display(true);
    return chosen;
}

// These help texts are passed as the header of a text item and printed line by line above its
// submenu.
const std::vector<std::string> PasswordHelp = {
    " Setting a password makes the server private.",
    " Players will have to know the password in order to join game rooms on this server."};
const std::vector<std::string> WelcomeHelp = {" The welcome message will appear in a game room's chat window",
                                              " whenever a player connects to the server."};
const std::vector<std::string> HostHelp = {
    " A blank host will automatically use your public IP address when registered and will",
    " automatically update every 24 hours of inactivity."};

} // namespace

// Builds the text of one list entry. The ID is tested before Online, so an entry without an ID
// reads as not registered whatever its other fields say. An online one reads "Alpha ::
// [Registered, Online, Connections=(3/16), Game Rooms=2]".
std::string TZUVConsoleClient::ServerStatusLine(TPZQData& entry)
{
    std::string name = entry.GetStringValue("Name");
    if (name.empty())
        name = texts::NoName;
    if (entry.GetStringValue("ID").empty())
        return name + " :: [Not Registered, Offline]";
    if (entry.GetBoolValue("Online"))
        return name + " :: [Registered, Online, Connections=(" +
               std::to_string(entry.GetIntValue("NumConnections")) + "/" +
               std::to_string(entry.GetIntValue("MaxConnections")) +
               "), Game Rooms=" + std::to_string(entry.GetIntValue("NumGameRooms")) + "]";
    return name + " :: [Registered, Offline]";
}

// The edit menus call this with their saved copy, not with the record being edited. The header
// therefore keeps showing the values from when the menu was opened, while pending changes appear
// as marks on the items.
void TZUVConsoleClient::PrintServerConfiguration(TPZQData& r)
{
    const int relayType = r.GetIntValue("RelayType");
    const int codec = r.GetIntValue("MaxCodec");
    const int quality = r.GetIntValue("MaxCodecQuality");
    Line(" ID                             : " + r.GetStringValue("ID"));
    Line(" Name                           : " + r.GetStringValue("Name"));
    Line(" Host                           : " + r.GetStringValue("Host"));
    Line(" Relay Type                     : " + RelayTypeToStr(relayType));
    Line(" TCP Port                       : " + std::to_string(r.GetIntValue("TCPPort")));
    Line(" Relay Port                     : " + std::to_string(r.GetIntValue("RelayPort")) + " (" +
         RelayTypeToProtocolStr(relayType) + ")");
    Line(" Max Connections                : " + std::to_string(r.GetIntValue("MaxConnections")));
    Line(" Password                       : " + r.GetStringValue("Password"));
    Line(" No Player Rooms                : " + OnOff(r.GetBoolValue("NoPlayerRooms")));
    Line(" Friend Private Access          : " + OnOff(r.GetBoolValue("FriendPrivateAccess")));
    Line(" Friend Rooms                   : " + OnOff(r.GetBoolValue("FriendRooms")));
    Line(" Welcome Message                : " + r.GetStringValue("WelcomeMessage"));
    Line(" Audio Chat                     : " + OnOff(r.GetBoolValue("AudioChat")));
    // Codec and quality are printed as the stored number plus its meaning, and the bit rate is
    // worked out from both.
    Line(" Audio Chat Codec (Max)         : " + std::to_string(codec) + "=[" + CodecToStr(codec) + "]");
    Line(" Audio Chat Codec Quality (Max) : " + std::to_string(quality) + "=[" +
         BitRateToStr(GetCodecBitRate(codec, quality)) + "]");
    Line(" Hide Pings                     : " + OnOff(r.GetBoolValue("HidePings")));
}

// ---------------------------------------------------------------------------------------
// The list

void TZUVConsoleClient::MenuItemGameServers()
{
    TPZQConsoleMenu menu("Game Servers", "Selection");
    // Items come from a callback rather than being added once, so the list can be fetched again
    // while the menu stays open.
    menu.SetOnGetItems([this](TPZQConsoleMenu& m, TPZQData*) { GameServersMenuGetItems(m); });
    // Points to a local menu, so it is valid only while Display runs and is cleared right after.
    FServerMenu = &menu;
    menu.Display(false);
    FServerMenu = nullptr;
}

void TZUVConsoleClient::GameServersMenuGetItems(TPZQConsoleMenu& menu)
{
    // "0" and the two signs at the end are given as explicit keys, which keeps these commands on
    // the same keys however many servers there are.
    menu.AddItem("0", "Add Server", Run([this] { MenuItemGameServersAddServer(); }));
    menu.AddItem("-");
    std::unique_ptr<TPZQData> list = FClient->GetServerIDs();
    // Shared by all entries: it replaces the plain name with the status line. Entries without an
    // ID are not queried, as ServerStatusLine shows them as not registered anyway.
    const TPZQConsoleMenuItemNameFunction statusName =
        [this](TPZQConsoleMenuItem&, const std::string&, TPZQData* entry, std::string& displayName)
    {
        // Asked anew at every display; a failed query leaves the entry offline.
        if (!entry->GetStringValue("ID").empty())
            FClient->GetServerStatus(*entry);
        displayName = ServerStatusLine(*entry);
    };
    // Hands the list's entry to the editor by reference, so the editor can write a changed name
    // back into it.
    const TAction open = [this](TPZQConsoleMenuItem&, TPZQData* entry, TPZQData*, bool&, std::string&,
                                TPZQConsoleMenuItem*&) { MenuItemGameServersServer(*entry); };
    for (int i = 0; i < list->Count(); ++i)
    {
        // The list is freed when this method returns but the items live on, so each gets its own
        // clone. release() gives up ownership here, and nothing in this method deletes the clone.
        TPZQData* entry = list->GetItem(i)->Clone().release();
        // Start from offline, so an entry counts as online only after a status query has said so.
        entry->SetBoolValue("Online", false);
        // Positions 0 to 60 take automatic keys. The next server, at i = 61, gets the typed key
        // "62", its position counted from 1.
        if (i < AutomaticKeys)
            menu.AddItem(entry->GetStringValue("Name"), open, entry, true, statusName);
        else
            menu.AddItem(std::to_string(i + 1), entry->GetStringValue("Name"), open, entry, true, statusName);
    }
    menu.AddItem("-");
    // Has no action of its own: picking it simply brings the list up again, which rebuilds it.
    menu.AddItem("`", "Refresh");
    menu.AddItem("!", "Reload Servers", Run([this] { ReloadAllServers(); }));
}

// ---------------------------------------------------------------------------------------
// Field editors, shared by the per-server menu and the wizard's verification

void TZUVConsoleClient::AddServerFieldItems(TPZQConsoleMenu& menu, TPZQData& record)
{
    // The values follow the order of TTextItem: label, key, title, value name, secret, header.
    AddTextItem(menu, record, {"Name", "Name", "%s / Edit Name", "Name", false, {}});
    AddTextItem(menu, record, {"Host", "Host", "%s / Edit Host", "Host", false, HostHelp});

    // Relay type goes through the choice editor although only type 1 is on offer; another type
    // would have to be added here and in the wizard.
    TChoiceItem relay;
    relay.label = "Relay Type";
    relay.key = "RelayType";
    relay.title = "%s / Edit Relay Type";
    relay.prompt = "Relay Type";
    relay.choices = [](TPZQData&) {
        return std::vector<std::pair<std::string, std::string>>{{"1", RelayTypeToStr(1)}};
    };
    relay.markText = [](TPZQData& r) { return RelayTypeToStr(r.GetIntValue("RelayType")); };
    AddChoiceItem(menu, record, relay);

    // These limits are repeated in the wizard's prompts. Change both together, or a server could
    // be created with a value that its editor refuses.
    AddIntegerItem(menu, record, "TCP Port", "TCPPort", "New TCP Port", 1, 65535);
    AddIntegerItem(menu, record, "Relay Port", "RelayPort", "New Relay Port", 1, 65535);
    AddIntegerItem(menu, record, "Max Connections", "MaxConnections", "New Max Connections", 2, 512);
    AddTextItem(menu, record,
                {"Password", "Password", "%s / Edit Password", "Password", false, PasswordHelp});
    AddToggleItem(menu, record, "No Player Rooms", "NoPlayerRooms", "Enable No Player Rooms");
    AddToggleItem(menu, record, "Friend Private Access", "FriendPrivateAccess",
                  "Enable Friend Private Access");
    AddToggleItem(menu, record, "Friend Rooms", "FriendRooms", "Enable Friend Rooms");
    AddTextItem(menu, record,
                {"Welcome Message", "WelcomeMessage", "%s / Edit Welcome Message", "Welcome Message", false,
                 WelcomeHelp});
    AddToggleItem(menu, record, "Audio Chat", "AudioChat", "Enable Audio Chat");

    TChoiceItem codec;
    codec.label = "Audio Chat Codec";
    codec.key = "MaxCodec";
    codec.title = "%s / Edit Audio Chat Codec";
    codec.prompt = "Audio Chat Codec";
    codec.choices = [](TPZQData&) { return CodecChoices(); };
    codec.markText = [](TPZQData& r) { return CodecToStr(r.GetIntValue("MaxCodec")); };
    // The bit rates on offer depend on the codec: its quality is chosen next. Found by
    // its label's start, so a marked label is found too.
    codec.next = [&menu] { return menu.GetMenuItem("Audio Chat Codec Quality"); };
    AddChoiceItem(menu, record, codec);

    TChoiceItem quality;
    quality.label = "Audio Chat Codec Quality";
    quality.key = "MaxCodecQuality";
    quality.title = "%s / Edit Audio Chat Codec Quality";
    quality.prompt = "Audio Chat Codec Quality";
    // Reads MaxCodec from the record when the submenu opens, so a codec picked just before already
    // decides the bit rates shown.
    quality.choices = [](TPZQData& r) { return QualityChoices(r); };
    quality.markText = [](TPZQData& r) { return QualityText(r, r.GetIntValue("MaxCodecQuality")); };
    AddChoiceItem(menu, record, quality);

    AddToggleItem(menu, record, "Hide Pings", "HidePings", "Enable Hide Pings");
}

// ---------------------------------------------------------------------------------------
// The wizard

void TZUVConsoleClient::MenuItemGameServersAddServer()
{
    // The wizard fills a local record question by question, then shows it in a verification menu
    // with the same field editors as an existing server. The server is added only through Save
    // Changes there; leaving the menu drops the record.
    Line("");
    Line("Add New Server");
    TPZQData record;
    std::string input;
    // When the read fails the key is not set at all, unlike the two helpers below, which store a
    // value in any case.
    auto text = [&](const std::string& prompt, const std::string& key)
    {
        if (TPZQConsoleMenuItem::ReadConsole(prompt, input))
            record.SetStringValue(key, input);
    };
    auto integer = [&](const std::string& prompt, const std::string& key, int low, int high, int def)
    {
        // Starts at the default and the result of the read is not checked, so the default is
        // stored if the read leaves value alone.
        int value = def;
        TPZQConsoleMenuItem::ReadConsole(prompt, input, def, low, high, value, true);
        record.SetIntValue(key, value);
    };
    auto toggle = [&](const std::string& prompt, const std::string& key, bool def)
    {
        bool value = def;
        TPZQConsoleMenuItem::ReadConsole(prompt, input, def, "y", "n", value, true);
        record.SetBoolValue(key, value);
        // The answer is also returned, so a later question can depend on it, as the codec
        // questions do on Audio Chat.
        return value;
    };
    text("Name", "Name");
    text("Host", "Host");
    // The record is left without a relay type if the input ended before a choice was made.
    const int relayType = WizardChoice("Relay Type", {{"1", RelayTypeToStr(1)}});
    if (relayType >= 0)
        record.SetIntValue("RelayType", relayType);
    // Ports run from 1 to 65535, so 0 is not accepted; the default is 6000 for both.
    integer("TCP Port", "TCPPort", 1, 65535, 6000);
    integer("Relay Port", "RelayPort", 1, 65535, 6000);
    integer("Max Connections", "MaxConnections", 2, 512, 16);
    text("Password", "Password");
    toggle("Enable No Player Rooms", "NoPlayerRooms", false);
    toggle("Enable Friend Private Access", "FriendPrivateAccess", false);
    toggle("Enable Friend Rooms", "FriendRooms", false);
    text("Welcome Message", "WelcomeMessage");
    // Codec and quality are asked only with audio chat on. Otherwise neither key is set here,
    // though the verification menu can still set both.
    if (toggle("Enable Audio Chat", "AudioChat", true))
    {
        const int codec = WizardChoice("Audio Chat Codec", CodecChoices());
        if (codec >= 0)
            record.SetIntValue("MaxCodec", codec);
        // Must follow the storing of MaxCodec, because QualityChoices reads it from the record to
        // work out the bit rates.
        const int quality = WizardChoice("Audio Chat Codec Quality", QualityChoices(record));
        if (quality >= 0)
            record.SetIntValue("MaxCodecQuality", quality);
    }
    toggle("Enable Hide Pings", "HidePings", true);

    // A snapshot of the wizard's answers. The header prints it and the items compare against it,
    // so marks show what was changed during verification.
    TPZQData* saved = record.Clone().release();
    TPZQConsoleMenu verify(
        "Verify New Server Configuration", "Selection",
        [](TPZQConsoleMenu&, TPZQData* s) { PrintServerConfiguration(*s); }, {}, saved, true);
    // The items and the save action refer to the local record, which is declared before the menu
    // and so outlives it.
    AddServerFieldItems(verify, record);
    verify.AddItem("-");
    // ServerSave decides whether the menu ends: a declined confirmation returns here with the
    // edits kept.
    verify.AddItem("Save Changes",
                   [this, &record](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool& exitMenu, std::string&,
                                   TPZQConsoleMenuItem*&) { exitMenu = ServerSave(record); });
    verify.Display(false);
}

// ---------------------------------------------------------------------------------------
// The per-server menu

void TZUVConsoleClient::MenuItemGameServersServer(TPZQData& entry)
{
    // The full record is fetched by the entry's Index instead of editing the list entry. Null
    // means that the server has gone since the list was built.
    std::unique_ptr<TPZQData> record = FClient->GetServer(entry.GetIntValue("Index"));
    if (!record)
    {
        Line("Server does not exist.");
        return;
    }
    // The copy stays unchanged while the items edit the record; it feeds the header and the marks.
    TPZQData* saved = record->Clone().release();
    TPZQConsoleMenu menu(
        record->GetStringValue("Name") + " / Edit", "Edit",
        [](TPZQConsoleMenu&, TPZQData* s) { PrintServerConfiguration(*s); }, {}, saved, true);
    AddServerFieldItems(menu, *record);
    // A plain reference for the actions to capture. It stays valid because record is destroyed
    // only after the menu.
    TPZQData& r = *record;
    menu.AddItem("-");
    // Stop, Start and Restart keep the menu open, while Delete and Save Changes can end it through
    // their return value.
    menu.AddItem("Stop", Run([this, &r] { ServerStop(r); }));
    menu.AddItem("Start", Run([this, &r] { ServerStart(r); }));
    menu.AddItem("Restart", Run([this, &r] { ServerRestart(r); }));
    menu.AddItem("-");
    menu.AddItem("Delete", [this, &r](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool& exitMenu,
                                      std::string&, TPZQConsoleMenuItem*&) { exitMenu = ServerDelete(r); });
    menu.AddItem("-");
    menu.AddItem("Save Changes",
                 [this, &r](TPZQConsoleMenuItem&, TPZQData*, TPZQData*, bool& exitMenu, std::string&,
                            TPZQConsoleMenuItem*&) { exitMenu = ServerSave(r); });
    menu.Display(false);
    // The list is rebuilt before it is shown again; the entry only takes the new name.
    if (r.GetBoolValue("Updated") && r.GetStringValue("Name") != entry.GetStringValue("Name"))
        entry.SetStringValue("Name", r.GetStringValue("Name"));
}

// Adds or updates the server and offers a restart after an update. True means that the save was
// confirmed and tried, not that it worked: errors are printed and the menu still ends. Only a
// declined confirmation returns false.
bool TZUVConsoleClient::ServerSave(TPZQData& record)
{
    if (!Confirm())
        return false;
    Line("");
    // Both must be missing for a new server. One with an Index but no ID, say Index 3, exists
    // without being registered and is updated instead.
    if (record.GetStringValue("ID").empty() && record.GetIntValue("Index") == 0)
    {
        Line(texts::AddingServer);
        if (!FClient->AddServer(record))
            Line(FClient->LastError());
        else
        {
            Line(texts::ServerUpdated);
            // A successful add can still leave a message in LastError, which is printed after the
            // success line.
            if (!FClient->LastError().empty())
                Line(FClient->LastError());
        }
        return true;
    }
    Line(texts::UpdatingServer);
    // Here a message in LastError counts as a failure even if the call returned true, so no
    // restart is offered.
    if (!FClient->UpdateServer(record) || !FClient->LastError().empty())
    {
        Line(FClient->LastError());
        return true;
    }
    Line(texts::ServerUpdated);
    Line(texts::RestartThisServerWarning);
    // Declining only skips the restart; the update has already been made.
    if (!AskYesUpper("Restart now? (Y/n) [n]"))
        return true;
    Line("");
    Line(texts::StoppingServer);
    // Start is tried only after a successful stop; otherwise the error is shown and the restart
    // ends there.
    if (!FClient->StopServer(record))
    {
        Line(FClient->LastError());
        return true;
    }
    Line(texts::ServerStopped);
    Line(texts::StartingServer);
    // LastError is read only after StartServer has run and failed, so the text belongs to this
    // call.
    Line(FClient->StartServer(record) ? texts::ServerStarted : FClient->LastError());
    return true;
}

// Asks first, as Restart and Delete do; ServerStart goes ahead without a question.
void TZUVConsoleClient::ServerStop(TPZQData& record)
{
    if (!Confirm())
        return;
    Line("");
    Line(texts::StoppingServer);
    Line(FClient->StopServer(record) ? texts::ServerStopped : FClient->LastError());
}

void TZUVConsoleClient::ServerStart(TPZQData& record)
{
    Line("");
    Line(texts::StartingServer);
    Line(FClient->StartServer(record) ? texts::ServerStarted : FClient->LastError());
}

void TZUVConsoleClient::ServerRestart(TPZQData& record)
{
    if (!Confirm())
        return;
    Line("");
    Line(texts::StoppingServer);
    // The same order as the restart in ServerSave: a failed stop is reported and no start follows.
    if (!FClient->StopServer(record))
    {
        Line(FClient->LastError());
        return;
    }
    Line(texts::ServerStopped);
    Line(texts::StartingServer);
    Line(FClient->StartServer(record) ? texts::ServerStarted : FClient->LastError());
}

// Unlike ServerSave, a failure returns false, so the menu stays open on a server that was not
// deleted.
bool TZUVConsoleClient::ServerDelete(TPZQData& record)
{
    if (!Confirm())
        return false;
    Line("");
    Line(texts::DeletingServer);
    if (!FClient->DeleteServer(record))
    {
        Line(FClient->LastError());
        return false;
    }
    Line(texts::ServerDeleted);
    record.SetBoolValue("Deleted", true);
    return true;
}

} // namespace zuv
