/*
 * Implements two modal dialogs of the manager: one edits a single game server, the other lists the
 * servers and runs commands on them. Each list row owns its record, and the selected row decides
 * which commands are enabled and what the information pane shows. The edit dialog works on its own
 * copy of a record, checks it and sends it through the admin client; the list then takes the
 * result over from the dialog's data. List commands do nothing while the main window's reload
 * runs, and log their steps through that window.
 */
#include "zuvserver/manager/GameServerForms.h"

#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/foundation/zuvconsts.h"
#include "zuvserver/manager/MainForm.h"
#include "zuvserver/manager/ManagerTexts.h"
#include "zuvserver/manager/ManagerWidgets.h"
#include "zuvserver/manager/SettingsForms.h"
#include "zuvserver/manager/ZUVAdminClient.h"
#include "zuvserver/platform/Paths.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <vector>

namespace zuv
{

namespace
{

// Counted in UTF-16 units, as QString::size does, so a character outside the basic plane uses two.
constexpr int WelcomeMessageMax = 300;

std::string YesNo(bool value)
{
    return value ? "Yes" : "No";
}

std::string DisplayName(TPZQData& record)
{
    const std::string name = record.GetStringValue("Name");
    return name.empty() ? texts::NoName : name;
}

std::string Players(TPZQData& record)
{
    return std::to_string(record.GetIntValue("NumConnections")) + " / " +
           std::to_string(record.GetIntValue("MaxConnections"));
}

// A row owns its server record.
class TServerItem : public QTreeWidgetItem
{
public:
    explicit TServerItem(std::unique_ptr<TPZQData> record) : Record(std::move(record)) {}
    // RefreshSelected replaces this pointer, which frees the old record; a reference taken from
    // RecordOf before that must not be used afterwards.
    std::unique_ptr<TPZQData> Record;
};

} // namespace

// ---------------------------------------------------------------------------------------
// TGameServerForm

TGameServerForm::TGameServerForm(TMainForm& owner)
    : QDialog(&owner), FOwner(owner), FClient(owner.Client()), FData(std::make_unique<TPZQData>())
{
    // Widgets are filled first, then connected, then given their defaults. Items added before the
    // connections cause no handler calls, so the last lines of the constructor run the handlers by
    // hand.
    setObjectName("GameServerForm");
    setWindowTitle("Add Server");
    setModal(true);

    FName = new QLineEdit(this);
    FName->setObjectName("ServerName");
    FName->setMaxLength(256);
    FHost = new QLineEdit(this);
    FHost->setObjectName("Host");
    FHost->setMaxLength(128);
    FTCPPort = MakeDigitsEdit(this, "TCPPort", 5);
    FRelayType = new QComboBox(this);
    FRelayType->setObjectName("RelayType");
    // Relay type 1 is the only choice and sits at index 0, so SetData subtracts 1 from the stored
    // type and Save adds 1 to the index.
    FRelayType->addItem(Q(RelayTypeToStr(1)));
    FRelayPortLabel = new QLabel("Relay Port (UDP)", this);
    FRelayPortLabel->setObjectName("RelayPortLabel");
    FRelayPort = MakeDigitsEdit(this, "RelayPort", 5);
    FPassword = new TPasswordEdit(this, 32);
    FPassword->setObjectName("Password");
    FMaxConnections = MakeDigitsEdit(this, "MaxConnections", 3);

    auto box = [this](const char* name, const char* caption)
    {
        auto* b = new QCheckBox(caption, this);
        b->setObjectName(name);
        return b;
    };
    FFriendPrivateAccess = box("FriendPrivateAccess", "Friend Private Access");
    FAllowAudioChat = box("AllowAudioChat", "Allow Audio Chat");
    FNoPlayerRooms = box("NoPlayerRooms", "No Player Rooms");
    FFriendRooms = box("FriendRooms", "Friend Rooms");
    FHidePings = box("HidePings", "Hide Pings");
    // This option needs a password; PasswordChange enables it once the password field holds more
    // than blanks.
    FFriendPrivateAccess->setEnabled(false);

    auto* audio = new QGroupBox(" Audio Chat ", this);
    audio->setObjectName("AudioChatGroup");
    FCodecLabel = new QLabel("Max Codec", audio);
    FCodecs = new QComboBox(audio);
    FCodecs->setObjectName("ACCodecs");
    // Items are added in codec order, so the combo box index is the codec number. SetData, Save
    // and the bit rate lookup rely on that.
    for (int codec = 0; codec <= 2; ++codec)
        FCodecs->addItem(Q(CodecToStr(codec)));
    FQualityLabel = new QLabel("Max Codec Quality", audio);
    FQualities = new QComboBox(audio);
    FQualities->setObjectName("ACCodecQualities");
    FBitRate = new QLabel("0 bps", audio);
    FBitRate->setObjectName("ACBitRateLabel");
    auto* audioLayout = new QGridLayout(audio);
    audioLayout->addWidget(FCodecLabel, 0, 0);
    audioLayout->addWidget(FCodecs, 0, 1, 1, 2);
    audioLayout->addWidget(FQualityLabel, 1, 0);
    audioLayout->addWidget(FQualities, 1, 1);
    audioLayout->addWidget(FBitRate, 1, 2);

    FWelcomeMessage = new QPlainTextEdit(this);
    FWelcomeMessage->setObjectName("WelcomeMessage");
    FWelcomeMessage->setTabChangesFocus(true);
    FWelcomeMessage->setFixedHeight(70);

    auto* fields = new QGridLayout;
    fields->addWidget(new QLabel("Name", this), 0, 0);
    fields->addWidget(FName, 0, 1, 1, 3);
    fields->addWidget(new QLabel("Host", this), 1, 0);
    fields->addWidget(FHost, 1, 1, 1, 3);
    fields->addWidget(new QLabel("TCP Port", this), 2, 0);
    fields->addWidget(FTCPPort, 2, 1);
    fields->addWidget(new QLabel("Relay Type", this), 2, 2);
    fields->addWidget(FRelayType, 2, 3);
    fields->addWidget(FRelayPortLabel, 3, 0);
    fields->addWidget(FRelayPort, 3, 1);
    fields->addWidget(new QLabel("Max Connections", this), 3, 2);
    fields->addWidget(FMaxConnections, 3, 3);
    fields->addWidget(new QLabel("Password", this), 4, 0);
    fields->addWidget(FPassword, 4, 1, 1, 3);
    auto* boxes = new QGridLayout;
    boxes->addWidget(FFriendPrivateAccess, 0, 0);
    boxes->addWidget(FAllowAudioChat, 0, 1);
    boxes->addWidget(FNoPlayerRooms, 1, 0);
    boxes->addWidget(FFriendRooms, 1, 1);
    boxes->addWidget(FHidePings, 2, 0);
    fields->addLayout(boxes, 5, 0, 1, 4);
    fields->addWidget(audio, 6, 0, 1, 4);
    fields->addWidget(new QLabel("Welcome Message", this), 7, 0, 1, 4);
    fields->addWidget(FWelcomeMessage, 8, 0, 1, 4);

    FApply = new QPushButton("&Apply", this);
    FApply->setObjectName("btnApply");
    FApply->setEnabled(false);
    FApply->setVisible(false);
    FOk = new QPushButton("&Ok", this);
    FOk->setObjectName("btnOk");
    FOk->setDefault(true);
    FCancel = new QPushButton("&Cancel", this);
    FCancel->setObjectName("btnCancel");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(FApply);
    buttons->addWidget(FOk);
    buttons->addWidget(FCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addLayout(buttons);
    setMinimumWidth(480);

    for (QLineEdit* e : {FName, FHost, FTCPPort, FRelayPort, FMaxConnections})
        connect(e, &QLineEdit::textChanged, this, [this] { DataChange(); });
    connect(FWelcomeMessage, &QPlainTextEdit::textChanged, this,
            [this]
            {
                // The memo has no length limit of its own.
                const QString text = FWelcomeMessage->toPlainText();
                if (text.size() > WelcomeMessageMax)
                {
                    // setPlainText emits textChanged again. That nested call finds the text within
                    // the limit and runs DataChange, so this one can return without it.
                    FWelcomeMessage->setPlainText(text.left(WelcomeMessageMax));
                    FWelcomeMessage->moveCursor(QTextCursor::End);
                    return;
                }
                DataChange();
            });
    for (QCheckBox* b : {FFriendPrivateAccess, FNoPlayerRooms, FFriendRooms, FHidePings})
        connect(b, &QCheckBox::toggled, this, [this] { DataChange(); });
    // clicked comes from the user and not from setChecked, so code that sets the box must call
    // AllowAudioChatClick itself, as SetData does, to bring the codec controls into line.
    connect(FAllowAudioChat, &QCheckBox::clicked, this, [this] { AllowAudioChatClick(); });
    connect(FPassword, &QLineEdit::textChanged, this, [this] { PasswordChange(); });
    connect(FRelayType, &QComboBox::currentIndexChanged, this, [this] { RelayTypeChange(); });
    connect(FCodecs, &QComboBox::currentIndexChanged, this, [this] { ACCodecsChange(); });
    connect(FQualities, &QComboBox::currentIndexChanged, this, [this] { ACCodecQualitiesChange(); });
    connect(FApply, &QPushButton::clicked, this, [this] { Save(); });
    connect(FOk, &QPushButton::clicked, this, [this] { OkClick(); });
    connect(FCancel, &QPushButton::clicked, this, &QDialog::reject);

    // A new server starts as the Add Server wizard of the console does.
    FAllowAudioChat->setChecked(true);
    FHidePings->setChecked(true);
    // The combo boxes got their first index before they were connected. These two calls set the
    // relay label and fill the quality list, which is still empty here; ACCodecsChange also brings
    // the bit rate text up to date.
    RelayTypeChange();
    ACCodecsChange();
}

TGameServerForm::~TGameServerForm() = default;

// Call this before the dialog is shown, while the loading state still holds. A null record selects
// add mode and leaves the constructor's defaults in the fields; otherwise the fields are filled
// from the record.
void TGameServerForm::SetData(TPZQData* record)
{
    if (!record)
    {
        FDataMode = dmAdd;
        return;
    }
    FDataMode = dmEdit;
    setWindowTitle("Edit Server");
    // The form edits a clone, so the caller's record stays as it is until the caller copies the
    // result back.
    FData = record->Clone();
    TPZQData& r = *FData;
    FName->setText(Q(r.GetStringValue("Name")));
    FHost->setText(Q(r.GetStringValue("Host")));
    FTCPPort->setText(QString::number(r.GetIntValue("TCPPort")));
    FRelayPort->setText(QString::number(r.GetIntValue("RelayPort")));
    FPassword->setText(Q(r.GetStringValue("Password")));
    FMaxConnections->setText(QString::number(r.GetIntValue("MaxConnections")));
    FFriendPrivateAccess->setChecked(r.GetBoolValue("FriendPrivateAccess"));
    FFriendPrivateAccess->setEnabled(!TrimText(r.GetStringValue("Password")).empty());
    FNoPlayerRooms->setChecked(r.GetBoolValue("NoPlayerRooms"));
    FFriendRooms->setChecked(r.GetBoolValue("FriendRooms"));
    FHidePings->setChecked(r.GetBoolValue("HidePings"));
    FWelcomeMessage->setPlainText(Q(r.GetStringValue("WelcomeMessage")));
    // Type 1 becomes index 0. The max keeps a stored 0 from turning into index -1, which would
    // leave the combo box without a choice.
    FRelayType->setCurrentIndex(std::max(0, r.GetIntValue("RelayType") - 1));
    RelayTypeChange();
    const bool hostAudioChat = FClient.GetAudioChatSettings()->GetBoolValue("Enabled");
    // The host-wide setting wins: with audio chat off there, the box is unchecked and disabled
    // whatever the server's own value says. Save recognizes this case by the disabled box.
    FAllowAudioChat->setChecked(r.GetBoolValue("AudioChat") && hostAudioChat);
    FAllowAudioChat->setEnabled(hostAudioChat);
    const int codec = r.GetIntValue("MaxCodec");
    // The blocker keeps setCurrentIndex from running ACCodecsChange by itself. The explicit call
    // below runs it exactly once, also when the codec is 0 and the index does not change. A codec
    // outside 0..2 falls back to 0.
    const QSignalBlocker block(FCodecs);
    FCodecs->setCurrentIndex(codec >= 0 && codec <= 2 ? codec : 0);
    ACCodecsChange();
    AllowAudioChatClick();
}

void TGameServerForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Apply makes sense only for a server that exists already; a new one is saved with Ok.
    FApply->setVisible(FDataMode == dmEdit);
    // Loading ends once the dialog is shown. From here on DataChange can enable Apply, and
    // ACCodecsChange no longer takes the quality from the record.
    FLoading = false;
}

// An enabled Apply button doubles as the "something changed" mark that OkClick reads. Changes made
// while the fields are being filled must not set it, hence the test of FLoading.
void TGameServerForm::DataChange()
{
    if (!FLoading && FDataMode == dmEdit)
        FApply->setEnabled(true);
}

void TGameServerForm::PasswordChange()
{
    // A password of blanks counts as none, in line with Save, which stores it trimmed.
    const bool any = !TrimText(S(FPassword->text())).empty();
    FFriendPrivateAccess->setEnabled(any);
    // Without a password, friend private access is switched off as well as disabled, so that Save,
    // which reads the check mark and not the enabled state, stores it as off.
    if (!any)
        FFriendPrivateAccess->setChecked(false);
    DataChange();
}

void TGameServerForm::RelayTypeChange()
{
    if (FRelayType->currentIndex() == 0)
        FRelayPortLabel->setText("Relay Port (UDP)");
    DataChange();
}

void TGameServerForm::ACCodecsChange()
{
    // An empty combo box has index -1, for which there is no codec to show.
    if (FCodecs->currentIndex() < 0)
        return;
    // While the form loads, the record's quality is kept; when the user picks another codec later,
    // the quality starts again at 0.
    const int quality = FLoading ? FData->GetIntValue("MaxCodecQuality") : 0;
    {
        // Clearing and refilling moves the current index, and each move would run
        // ACCodecQualitiesChange on a half-built list. With the signals blocked, the single call
        // after this block updates the label once.
        const QSignalBlocker block(FQualities);
        FQualities->clear();
        // The range starts at 0, so the index of an item equals its quality; Save stores the index
        // directly.
        for (int q = CODEC_QUALITY_MIN; q <= CODEC_QUALITY_MAX; ++q)
            FQualities->addItem(QString::number(q));
        FQualities->setCurrentIndex(quality >= CODEC_QUALITY_MIN && quality <= CODEC_QUALITY_MAX ? quality
                                                                                                 : 0);
    }
    ACCodecQualitiesChange();
    DataChange();
}

void TGameServerForm::ACCodecQualitiesChange()
{
    if (FQualities->currentIndex() < 0)
        return;
    // For wideband (index 1) at quality 10 the table gives 42200, shown as "42,200 bps".
    FBitRate->setText(
        Q(BitRateToBpsStr(GetCodecBitRate(FCodecs->currentIndex(), FQualities->currentIndex()))));
    DataChange();
}

// Only greys the codec controls out or back in. Their values stay, and Save stores codec and
// quality even when audio chat is off.
void TGameServerForm::AllowAudioChatClick()
{
    const bool on = FAllowAudioChat->isChecked();
    for (QWidget* w :
         std::initializer_list<QWidget*>{FCodecLabel, FCodecs, FQualityLabel, FQualities, FBitRate})
        w->setEnabled(on);
    DataChange();
}

void TGameServerForm::OkClick()
{
    // A new server is saved in any case, an existing one only if something has changed since
    // loading or since the last successful Apply. When Save returns false the dialog stays open
    // with the input kept; an unchanged edit just closes without asking the host anything.
    if (FDataMode == dmAdd || (FDataMode == dmEdit && FApply->isEnabled()))
    {
        if (Save())
            accept();
        return;
    }
    accept();
}

// Runs in a fixed order: check the numbers, fill FData from the fields, ask for confirmation, then
// add or update through the client. The return value tells whether the host took the data; Ok
// closes the dialog only on true.
bool TGameServerForm::Save()
{
    IManagerPrompts& prompts = FOwner.Prompts();
    // Checked before anything is sent or written: five digits let 99999 through, which
    // would reach the host as another port.
    const int tcpPort = DigitsValue(FTCPPort);
    const int relayPort = DigitsValue(FRelayPort);
    const int maxConnections = DigitsValue(FMaxConnections);
    if (!CheckPort(FOwner, tcpPort) || !CheckPort(FOwner, relayPort))
        return false;
    // A negative result from DigitsValue is treated as "no number"; 0 passes this check.
    if (maxConnections < 0)
    {
        prompts.Error("Max Connections must be a number.");
        return false;
    }

    // All fields go into the form's own record, trimmed where they are text. If the user then
    // declines the question below, the dialog stays open and the next Save writes the fields
    // again.
    TPZQData& r = *FData;
    r.SetStringValue("Name", TrimText(S(FName->text())));
    r.SetStringValue("Host", TrimText(S(FHost->text())));
    r.SetStringValue("Password", TrimText(S(FPassword->text())));
    r.SetStringValue("WelcomeMessage", TrimText(S(FWelcomeMessage->toPlainText())));
    r.SetIntValue("TCPPort", tcpPort);
    r.SetIntValue("RelayPort", relayPort);
    r.SetIntValue("MaxConnections", maxConnections);
    r.SetIntValue("RelayType", FRelayType->currentIndex() + 1);
    r.SetBoolValue("NoPlayerRooms", FNoPlayerRooms->isChecked());
    r.SetBoolValue("FriendRooms", FFriendRooms->isChecked());
    r.SetBoolValue("FriendPrivateAccess", FFriendPrivateAccess->isChecked());
    r.SetBoolValue("HidePings", FHidePings->isChecked());
    // While audio chat is off for the whole host the box shows it off; the server's own
    // setting stays as it is for when audio chat comes back.
    if (FAllowAudioChat->isEnabled())
        r.SetBoolValue("AudioChat", FAllowAudioChat->isChecked());
    r.SetIntValue("MaxCodec", FCodecs->currentIndex());
    r.SetIntValue("MaxCodecQuality", FQualities->currentIndex());

    bool result = false;
    if (!prompts.Confirm("Are you sure?"))
        result = false;
    else if (r.GetStringValue("ID").empty() && r.GetIntValue("Index") == 0)
    {
        // With neither an ID nor an index the record has no place on the host yet, so it is added;
        // a record that has either one is updated instead.
        FOwner.Log(texts::AddingServer);
        result = FClient.AddServer(r);
        if (result)
        {
            // LastError may hold a note although the call succeeded. That note then takes the
            // place of the standard text and is shown as information, not as an error.
            const std::string note = FClient.LastError().empty() ? texts::ServerUpdated : FClient.LastError();
            FOwner.Log(note);
            prompts.Information(note);
        }
        else
        {
            FOwner.Log(FClient.LastError());
            prompts.Error(FClient.LastError());
        }
    }
    else
    {
        FOwner.Log(texts::UpdatingServer);
        result = FClient.UpdateServer(r);
        if (!result)
        {
            FOwner.Log(FClient.LastError());
            prompts.Error(FClient.LastError());
        }
        else if (!FClient.LastError().empty())
        {
            // Success with a note ends here: the user sees the note, and no restart is offered.
            FOwner.Log(FClient.LastError());
            prompts.Information(FClient.LastError());
        }
        else
        {
            FOwner.Log(texts::ServerUpdated);
            // Changes to a server call for a restart, so one is offered. The start is tried only
            // after the stop has worked. A failed restart is reported but leaves result true,
            // because the update itself went through.
            if (prompts.Confirm(std::string(texts::ServerUpdated) + "\n" + texts::RestartThisServerWarning +
                                "\nRestart now?"))
            {
                FOwner.Log(texts::StoppingServer);
                bool restarted = FClient.StopServer(r);
                if (restarted)
                {
                    FOwner.Log(texts::ServerStopped);
                    FOwner.Log(texts::StartingServer);
                    restarted = FClient.StartServer(r);
                }
                if (restarted)
                {
                    FOwner.Log(texts::ServerStarted);
                    prompts.Information(texts::ServerStarted);
                }
                else
                {
                    FOwner.Log(FClient.LastError());
                    prompts.Error(FClient.LastError());
                }
            }
        }
    }
    if (FDataMode == dmAdd)
        FServerAdded = result;
    else
        FServerUpdated = result;
    // Only a successful save clears the changed mark. After a failed or declined one Apply stays
    // enabled in edit mode, and Ok tries to save again.
    if (result)
        FApply->setEnabled(false);
    return result;
}

// ---------------------------------------------------------------------------------------
// TGameServersForm

TGameServersForm::TGameServersForm(TMainForm& owner) : QDialog(&owner), FOwner(owner), FClient(owner.Client())
{
    setObjectName("GameServersForm");
    setWindowTitle("Game Servers");
    setModal(true);
    resize(860, 460);

    auto* toolBar = new QToolBar(this);
    toolBar->setObjectName("ToolBar");
    toolBar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // QDialog::close returns bool and so does not fit the member pointer MakeAction takes; the
    // action is made without a handler and connected on the next line.
    FClose = MakeAction("btnClose", "Close", "", nullptr);
    connect(FClose, &QAction::triggered, this, &QDialog::close);
    FRefreshAll =
        MakeAction("btnRefreshAll", "Refresh All", "Refresh all servers", &TGameServersForm::RefreshAll);
    FRefresh = MakeAction("btnRefresh", "Refresh", "", &TGameServersForm::RefreshSelected);
    FStart = MakeAction("btnStart", "Start", "", &TGameServersForm::StartSelected);
    FStop = MakeAction("btnStop", "Stop", "", &TGameServersForm::StopSelected);
    FRestart = MakeAction("btnRestart", "Restart", "", &TGameServersForm::RestartSelected);
    FAdd = MakeAction("btnAdd", "Add", "Add new server", &TGameServersForm::AddServerDialog);
    FEdit = MakeAction("btnEdit", "Edit", "Edit selected server", &TGameServersForm::EditServerDialog);
    FDelete = MakeAction("btnDelete", "Delete", "Delete selected server", &TGameServersForm::DeleteSelected);
    FReloadAll = MakeAction("btnReloadAll", "Reload All", "Reload all servers", &TGameServersForm::ReloadAll);
    for (QAction* a : {FClose, FRefreshAll, FRefresh, FStart, FStop, FRestart, FAdd, FEdit, FDelete})
    {
        toolBar->addAction(a);
        if (a == FClose || a == FRefresh || a == FRestart)
            toolBar->addSeparator();
    }
    // The expanding spacer takes up the free width and pushes Reload All to the far end, apart
    // from the commands for a single server.
    auto* spacer = new QWidget(toolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolBar->addWidget(spacer);
    toolBar->addAction(FReloadAll);

    FPopup = new QMenu(this);
    FPopup->setObjectName("pmServers");
    // The menu has its own action objects beside the toolbar's, with other captions but the same
    // handlers. A new command needs both, and UpdateButtons must switch both.
    FmiRefresh = MakeAction("miRefresh", "&Refresh", "", &TGameServersForm::RefreshSelected);
    FmiStart = MakeAction("miStart", "Start", "", &TGameServersForm::StartSelected);
    FmiStop = MakeAction("miStop", "Stop", "", &TGameServersForm::StopSelected);
    FmiRestart = MakeAction("miRestart", "Restart", "", &TGameServersForm::RestartSelected);
    FmiAdd = MakeAction("miAdd", "&Add", "", &TGameServersForm::AddServerDialog);
    FmiEdit = MakeAction("miEdit", "&Edit", "", &TGameServersForm::EditServerDialog);
    FmiDelete = MakeAction("miDelete", "&Delete", "", &TGameServersForm::DeleteSelected);
    FmiRefreshAll = MakeAction("miRefreshAll", "Refresh All", "", &TGameServersForm::RefreshAll);
    FPopup->addAction(FmiRefresh);
    FPopup->addSeparator();
    FPopup->addActions({FmiStart, FmiStop, FmiRestart});
    FPopup->addSeparator();
    FPopup->addActions({FmiAdd, FmiEdit, FmiDelete});
    FPopup->addSeparator();
    FPopup->addAction(FmiRefreshAll);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName("Splitter");
    splitter->setChildrenCollapsible(false);
    auto* left = new QWidget(splitter);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);
    leftLayout->addWidget(MakeCaptionBar(left, "ServersCaption", " Servers"));
    FServers = new QTreeWidget(left);
    FServers->setObjectName("Servers");
    FServers->setRootIsDecorated(false);
    FServers->setSelectionMode(QAbstractItemView::SingleSelection);
    FServers->setSelectionBehavior(QAbstractItemView::SelectRows);
    // AddListItem and UpdateListItem address these columns by number, 0 to 4, so a change of order
    // has to be made there too.
    FServers->setHeaderLabels({"Name", "#", "Registered", "Players", "Game Rooms"});
    const int widths[] = {200, 24, 70, 60, 80};
    for (int c = 0; c < 5; ++c)
        FServers->setColumnWidth(c, widths[c]);
    FServers->headerItem()->setTextAlignment(2, Qt::AlignCenter);
    // The rows are kept in name order by Sort, so the headers take no clicks.
    FServers->header()->setSectionsClickable(false);
    FServers->setContextMenuPolicy(Qt::CustomContextMenu);
    leftLayout->addWidget(FServers);

    auto* right = new QWidget(splitter);
    right->setMinimumWidth(208);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->setSpacing(0);
    rightLayout->addWidget(MakeCaptionBar(right, "ServerInfoCaption", " Server Information"));
    FServerInfo = new QTreeWidget(right);
    FServerInfo->setObjectName("ServerInfo");
    FServerInfo->setRootIsDecorated(false);
    FServerInfo->setHeaderLabels({"Item", "Value"});
    FServerInfo->setColumnWidth(0, 110);
    FServerInfo->setColumnWidth(1, 150);
    rightLayout->addWidget(FServerInfo);
    FServerInfoPanel = new QLabel(right);
    FServerInfoPanel->setObjectName("ServerInfoPanel");
    FServerInfoPanel->setFrameShape(QFrame::StyledPanel);
    FServerInfoPanel->setMinimumHeight(24);
    FServerInfoPanel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rightLayout->addWidget(FServerInfoPanel);
    splitter->addWidget(left);
    splitter->addWidget(right);
    // When the dialog grows, the extra width goes to the server list.
    splitter->setStretchFactor(0, 1);
    splitter->setSizes({520, 300});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolBar);
    layout->addWidget(splitter);

    connect(FServers, &QTreeWidget::itemSelectionChanged, this, [this] { ServersChange(); });
    connect(FServers, &QTreeWidget::itemDoubleClicked, this, [this] { EditServerDialog(); });
    // A scroll area reports the position relative to its viewport, so the viewport has to map it
    // to the screen; mapping from FServers itself would be off by the header's height.
    connect(FServers, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { FPopup->popup(FServers->viewport()->mapToGlobal(at)); });
    connect(FServerInfo, &QTreeWidget::itemSelectionChanged, this, [this] { ServerInfoChange(); });

    for (QAction* a : {FEdit, FDelete, FStart, FStop, FRestart})
        a->setEnabled(false);
    FOwner.SetGameServersForm(this);
    // Must come last: it clears both trees and switches the actions, so all of them have to exist
    // by now.
    RefreshAll();
}

// The child widgets are destroyed by the base class after this body has run. The blocked signals
// keep a selection change during that teardown from calling ServersChange on a form that is
// already partly gone.
TGameServersForm::~TGameServersForm()
{
    // The rows free their records with the list.
    FServers->blockSignals(true);
}

// The form owns the action as its parent. An empty hint leaves the tooltip Qt derives from the
// caption, and a null run leaves the action unconnected.
QAction* TGameServersForm::MakeAction(const char* name, const QString& caption, const QString& hint,
                                      void (TGameServersForm::*run)())
{
    auto* action = new QAction(caption, this);
    action->setObjectName(name);
    if (!hint.isEmpty())
        action->setToolTip(hint);
    if (run)
        connect(action, &QAction::triggered, this, [this, run] { (this->*run)(); });
    return action;
}

TPZQData* TGameServersForm::RecordOf(QTreeWidgetItem* item)
{
    // The cast holds because AddListItem fills FServers with TServerItem rows. Items of
    // FServerInfo are plain ones and must not be passed here. A null item gives a null record.
    auto* row = static_cast<TServerItem*>(item);
    return row ? row->Record.get() : nullptr;
}

// The list allows a single selected row, so the first entry is the whole selection; null means
// that no row is selected.
QTreeWidgetItem* TGameServersForm::Selected() const
{
    const QList<QTreeWidgetItem*> selected = FServers->selectedItems();
    return selected.isEmpty() ? nullptr : selected.front();
}

bool TGameServersForm::Reloading() const
{
    // The reload belongs to the main window, which is why its state is asked there each time and
    // not kept here.
    return FOwner.ReloadRunning();
}

// Returns nothing, which lets the commands log, report and leave in one statement: return
// Failed(...).
void TGameServersForm::Failed(const std::string& error)
{
    FOwner.Log(error);
    FOwner.Prompts().Error(error);
}

// Sorting moves rows but does not recreate them: item pointers stay valid, row numbers do not.
void TGameServersForm::Sort()
{
    FServers->sortItems(0, Qt::AscendingOrder);
}

void TGameServersForm::RefreshAll()
{
    if (Reloading())
        return;
    // Server indexes on the host start at 1. The loop asks for each one in turn and skips an index
    // for which no record comes back.
    const int count = FClient.GetServerIDs()->Count();
    ClearServerInfo();
    {
        // Keeps ServersChange from running while rows are removed and added. The information pane
        // is therefore cleared before this block and the buttons are reset after it, which matches
        // a list without a selection.
        const QSignalBlocker block(FServers);
        FServers->clear();
        for (int index = 1; index <= count; ++index)
            if (std::unique_ptr<TPZQData> record = FClient.GetServer(index))
                AddListItem(std::move(record));
    }
    UpdateButtons(nullptr);
}

void TGameServersForm::AddListItem(std::unique_ptr<TPZQData> record)
{
    // Taken before the move: the record object stays where it is and only its owner changes, so r
    // remains valid while record itself is null after the next line.
    TPZQData& r = *record;
    auto* item = new TServerItem(std::move(record));
    item->setText(0, Q(DisplayName(r)));
    item->setText(1, QString::number(r.GetIntValue("Index")));
    item->setTextAlignment(2, Qt::AlignCenter);
    bool online = false;
    // These defaults stand for a server without an ID and for one whose status could not be read:
    // offline, no rooms and, with a limit of 50, "0 / 50" players.
    std::string players = "0 / " + std::to_string(r.GetIntValue("MaxConnections"));
    std::string rooms = "0";
    if (!r.GetStringValue("ID").empty())
    {
        item->setText(2, "Yes");
        // The status call works on the row's own record, and the live figures are read from it
        // afterwards. When it fails, Online is set to false so that the record agrees with the
        // icon.
        if (FClient.GetServerStatus(r))
        {
            online = r.GetBoolValue("Online");
            players = Players(r);
            rooms = std::to_string(r.GetIntValue("NumGameRooms"));
        }
        else
            r.SetBoolValue("Online", false);
    }
    else
        item->setText(2, "No");
    item->setText(3, Q(players));
    item->setText(4, Q(rooms));
    item->setIcon(0, StatusPixmap(online));
    item->setData(0, IconRole, online ? 1 : 0);
    FServers->addTopLevelItem(item);
    Sort();
}

// Draws the row from its own record without asking the host, so the record must be brought up to
// date first. The name may have changed, hence the new sort at the end.
void TGameServersForm::UpdateListItem(QTreeWidgetItem* item)
{
    TPZQData& r = *RecordOf(item);
    const bool online = r.GetBoolValue("Online");
    item->setText(0, Q(DisplayName(r)));
    item->setText(1, QString::number(r.GetIntValue("Index")));
    item->setText(2, r.GetStringValue("ID").empty() ? "No" : "Yes");
    item->setText(3, Q(Players(r)));
    item->setText(4, QString::number(r.GetIntValue("NumGameRooms")));
    item->setIcon(0, StatusPixmap(online));
    item->setData(0, IconRole, online ? 1 : 0);
    Sort();
}

// The one place that decides which commands are enabled. record is the selected row's, or null
// when there is none; a running reload counts as no selection and also disables the commands for
// the whole list.
void TGameServersForm::UpdateButtons(TPZQData* record)
{
    const bool reloading = Reloading();
    if (!record || reloading)
    {
        for (QAction* a : {FEdit, FDelete, FStart, FStop, FRestart, FRefresh, FmiRefresh, FmiDelete, FmiEdit,
                           FmiStart, FmiStop, FmiRestart})
            a->setEnabled(false);
    }
    else
    {
        const bool online = FOwner.IsOnline();
        const bool running = record->GetBoolValue("Online");
        FEdit->setEnabled(true);
        // A server without an ID can be deleted even while the host is offline; a registered one
        // only while it is online.
        FDelete->setEnabled(record->GetStringValue("ID").empty() || online);
        // The host starts only a server it has registered.
        FStart->setEnabled(online && !running && !record->GetStringValue("ID").empty());
        FStop->setEnabled(online && running);
        // A restart ends in a start, which the host refuses for a server it has not registered.
        FRestart->setEnabled(!record->GetStringValue("ID").empty());
        FRefresh->setEnabled(true);
        FmiRefresh->setEnabled(true);
        // The menu copies the toolbar's state, so each condition is written only once, above.
        FmiDelete->setEnabled(FDelete->isEnabled());
        FmiEdit->setEnabled(FEdit->isEnabled());
        FmiStart->setEnabled(FStart->isEnabled());
        FmiStop->setEnabled(FStop->isEnabled());
        FmiRestart->setEnabled(FRestart->isEnabled());
    }
    // While the window's reload runs, nothing else asks the host anything from here.
    for (QAction* a : {FRefreshAll, FAdd, FmiAdd, FmiRefreshAll, FReloadAll})
        a->setEnabled(!reloading);
}

void TGameServersForm::ShowServerInfo(TPZQData& r)
{
    const int relayType = r.GetIntValue("RelayType");
    const int codec = r.GetIntValue("MaxCodec");
    // The codec quality is shown as a bit rate, not as its number 0..10: wideband at quality 10
    // reads "42.2 kbps". A codec or quality out of range reads "0.0 kbps".
    const std::pair<const char*, std::string> rows[] = {
        {"ID", r.GetStringValue("ID")},
        {"Host", r.GetStringValue("Host")},
        {"Port", std::to_string(r.GetIntValue("TCPPort")) + " (TCP)"},
        {"Relay Port",
         std::to_string(r.GetIntValue("RelayPort")) + " (" + RelayTypeToProtocolStr(relayType) + ")"},
        {"Network", RelayTypeToStr(relayType)},
        {"Max Connections", std::to_string(r.GetIntValue("MaxConnections"))},
        {"Audio Chat", YesNo(r.GetBoolValue("AudioChat"))},
        {"Max Codec", CodecToStr(codec)},
        {"Max Codec Quality", BitRateToStr(GetCodecBitRate(codec, r.GetIntValue("MaxCodecQuality")))},
        {"Password", r.GetStringValue("Password")},
        {"Welcome Message", r.GetStringValue("WelcomeMessage")},
        {"No Player Rooms", YesNo(r.GetBoolValue("NoPlayerRooms"))},
        {"Friend Rooms", YesNo(r.GetBoolValue("FriendRooms"))},
        {"Friend Private Access", YesNo(r.GetBoolValue("FriendPrivateAccess"))},
        {"Hide Pings", YesNo(r.GetBoolValue("HidePings"))},
    };
    FServerInfo->clear();
    for (const auto& [name, value] : rows)
        FServerInfo->addTopLevelItem(new QTreeWidgetItem({name, Q(value)}));
    // The labels whole, however long the longest is in this font.
    FServerInfo->resizeColumnToContents(0);
    FServerInfoPanel->clear();
}

void TGameServersForm::ClearServerInfo()
{
    FServerInfo->clear();
    FServerInfoPanel->clear();
}

// Repeats the selected row's value in the panel below, where the text can be marked with the
// mouse. Without a selection the panel is emptied.
void TGameServersForm::ServerInfoChange()
{
    const QList<QTreeWidgetItem*> selected = FServerInfo->selectedItems();
    FServerInfoPanel->setText(selected.isEmpty() ? QString() : " " + selected.front()->text(1));
}

// Ties the list to the rest of the window: each change of selection leads to the row's record and
// from there to the buttons and the information pane.
void TGameServersForm::ServersChange()
{
    if (QTreeWidgetItem* item = Selected())
    {
        UpdateButtons(RecordOf(item));
        ShowServerInfo(*RecordOf(item));
    }
    else
    {
        UpdateButtons(nullptr);
        ClearServerInfo();
    }
}

void TGameServersForm::RefreshSelected()
{
    QTreeWidgetItem* item = Selected();
    if (!item || Reloading())
        return;
    // The server is looked up by the index stored in its record, not by its place in the list,
    // which is sorted by name.
    std::unique_ptr<TPZQData> record = FClient.GetServer(RecordOf(item)->GetIntValue("Index"));
    if (!record)
    {
        // Its section has gone (deleted elsewhere, or the sections moved): the whole
        // list is read anew.
        RefreshAll();
        return;
    }
    // A server without an ID is not asked for its status. If the question fails for a registered
    // one, it is shown as offline.
    if (!record->GetStringValue("ID").empty() && !FClient.GetServerStatus(*record))
        record->SetBoolValue("Online", false);
    // Frees the old record, so the lines below fetch the new one through RecordOf again.
    static_cast<TServerItem*>(item)->Record = std::move(record);
    UpdateListItem(item);
    UpdateButtons(RecordOf(item));
    ShowServerInfo(*RecordOf(item));
}

void TGameServersForm::AddServerDialog()
{
    if (Reloading())
        return;
    TGameServerForm form(FOwner);
    form.setWindowTitle("Add Server");
    form.exec();
    // The form's record dies with the form at the end of this method, so the list gets a clone of
    // its own.
    if (form.Data().GetBoolValue("Added"))
        AddListItem(form.Data().Clone());
}

void TGameServersForm::EditServerDialog()
{
    QTreeWidgetItem* item = Selected();
    if (!item || Reloading())
        return;
    TGameServerForm form(FOwner);
    form.setWindowTitle("Edit Server");
    // Fills the form before exec shows it, as SetData requires.
    form.SetData(RecordOf(item));
    form.exec();
    if (form.Data().GetBoolValue("Updated"))
    {
        // Copies the values into the record the row already owns. The row is not replaced, so it
        // stays selected, and the buttons and the pane are refreshed by hand because no selection
        // signal comes.
        RecordOf(item)->Assign(form.Data());
        UpdateListItem(item);
        UpdateButtons(RecordOf(item));
        ShowServerInfo(*RecordOf(item));
    }
}

void TGameServersForm::DeleteSelected()
{
    QTreeWidgetItem* item = Selected();
    if (!item || Reloading())
        return;
    if (!FOwner.Prompts().Confirm("Are you sure you want to delete this server?"))
        return;
    FOwner.Log(texts::DeletingServer);
    // When the host refuses, the row stays in the list untouched.
    if (!FClient.DeleteServer(*RecordOf(item)))
        return Failed(FClient.LastError());
    FOwner.Log(texts::ServerDeleted);
    // Deleting the item takes it out of the tree and frees its record with it; item must not be
    // used after this.
    delete item;
    FServers->clearSelection();
    UpdateButtons(nullptr);
    // Reads the whole list again, so that the index in each remaining record is the one the host
    // uses after the removal.
    RefreshAll();
}

void TGameServersForm::StartSelected()
{
    QTreeWidgetItem* item = Selected();
    if (!item || Reloading())
        return;
    FOwner.Log(texts::StartingServer);
    if (!FClient.StartServer(*RecordOf(item)))
        return Failed(FClient.LastError());
    FOwner.Log(texts::ServerStarted);
    // The row and the buttons are drawn from the record that was passed to StartServer; the status
    // is not queried here.
    UpdateListItem(item);
    UpdateButtons(RecordOf(item));
}

void TGameServersForm::StopSelected()
{
    QTreeWidgetItem* item = Selected();
    if (!item || Reloading())
        return;
    // Stopping asks first, while StartSelected goes ahead without a question.
    if (!FOwner.Prompts().Confirm("Are you sure you want to stop this server?"))
        return;
    FOwner.Log(texts::StoppingServer);
    if (!FClient.StopServer(*RecordOf(item)))
        return Failed(FClient.LastError());
    FOwner.Log(texts::ServerStopped);
    UpdateListItem(item);
    UpdateButtons(RecordOf(item));
}

void TGameServersForm::RestartSelected()
{
    if (!Selected() || Reloading())
        return;
    // The questions below depend on whether the server runs and on how many players it has, so
    // those figures are fetched first.
    RefreshSelected();
    // The refresh may have rebuilt the list.
    QTreeWidgetItem* item = Selected();
    if (!item)
        return;
    TPZQData& r = *RecordOf(item);
    IManagerPrompts& prompts = FOwner.Prompts();
    const bool online = r.GetBoolValue("Online");
    if (online && !prompts.Confirm("Are you sure you want to restart this server?"))
        return;
    // Asked in addition to the question above: a running server with 3 players brings two
    // questions, a stopped one without players none. Either refusal leaves the server as it is.
    if (r.GetIntValue("NumConnections") >= 1 &&
        !prompts.Confirm("There are players connected to this server.\nAre you sure?"))
        return;
    if (online)
    {
        FOwner.Log(texts::StoppingServer);
        // If the stop fails, no start is tried.
        if (!FClient.StopServer(r))
            return Failed(FClient.LastError());
        FOwner.Log(texts::ServerStopped);
        // Drawn between the two steps, so that a start that then fails does not leave the row as
        // it was before the stop.
        UpdateListItem(item);
        UpdateButtons(&r);
    }
    FOwner.Log(texts::StartingServer);
    if (!FClient.StartServer(r))
        return Failed(FClient.LastError());
    FOwner.Log(texts::ServerStarted);
    UpdateListItem(item);
    UpdateButtons(&r);
}

void TGameServersForm::ReloadAll()
{
    if (Reloading() || !FOwner.Prompts().Confirm("Are you sure you want to reload all game servers?"))
        return;
    FOwner.ReloadServers();
    // Disables the commands for a single server, even if a row is still selected, and those for
    // the whole list while the reload runs. UpdateCommands sets them again from the selection.
    UpdateButtons(nullptr);
}

void TGameServersForm::HostWentOffline()
{
    // Each update sorts the rows again: they are gone through from a list of their own.
    std::vector<QTreeWidgetItem*> rows;
    for (int i = 0; i < FServers->topLevelItemCount(); ++i)
        rows.push_back(FServers->topLevelItem(i));
    for (QTreeWidgetItem* item : rows)
    {
        TPZQData& r = *RecordOf(item);
        // Only the live figures are reset. Name, ID and limits stay, so with a limit of 50 the row
        // reads "0 / 50".
        r.SetBoolValue("Online", false);
        r.SetIntValue("NumConnections", 0);
        r.SetIntValue("NumGameRooms", 0);
        UpdateListItem(item);
    }
}

// Sets the buttons anew from the present selection, for changes that bring no selection signal,
// such as the host's online state or the start and end of a reload.
void TGameServersForm::UpdateCommands()
{
    QTreeWidgetItem* item = Selected();
    UpdateButtons(item ? RecordOf(item) : nullptr);
}

} // namespace zuv
