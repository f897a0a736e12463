/*
 * Holds the settings dialogs and the base they share. A dialog loads its data through the admin
 * client into FData, fills its fields from it and calls Finish last, which adds the buttons. From
 * then on FData is the baseline: an edit runs UpdateOk, which enables Ok only while Changed()
 * finds a difference. Ok calls Save, which writes the fields into FData, sends it to the client
 * and returns whether the dialog may close. False is returned only for a bad port; a refused
 * update is logged and the dialog closes.
 */
#include "zuvserver/manager/SettingsForms.h"

#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/foundation/PZQLogger.h"
#include "zuvserver/foundation/TailProcessor.h"
#include "zuvserver/manager/MainForm.h"
#include "zuvserver/manager/ManagerTexts.h"
#include "zuvserver/manager/ManagerWidgets.h"
#include "zuvserver/manager/ZUVAdminClient.h"
#include "zuvserver/platform/Paths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace zuv
{

// The digits fields take five digits, so 70000 can be typed and is refused here, as is the -1 that
// DigitsValue gives for an empty field. The error box is shown here, so a caller only has to
// return false to leave the dialog open.
bool CheckPort(TMainForm& owner, int port)
{
    if (port >= 1 && port <= 65535)
        return true;
    owner.Prompts().Error("Port must be between 1 and 65535.");
    return false;
}

// ---------------------------------------------------------------------------------------
// TSettingsForm

TSettingsForm::TSettingsForm(TMainForm& owner, const char* name, const QString& caption)
    : QDialog(&owner), FOwner(owner), FClient(owner.Client())
{
    setObjectName(name);
    setWindowTitle(caption);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    // Stays empty here; the derived constructor adds its rows before Finish puts the buttons below
    // them.
    FFields = new QFormLayout;
    layout->addLayout(FFields);
}

TSettingsForm::~TSettingsForm() = default;

// To be called at the end of the derived constructor: UpdateOk calls the virtual Changed(), which
// reads the fields and FData. From this base's constructor the call would not reach the derived
// version.
void TSettingsForm::Finish()
{
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    FOk = new QPushButton("&Ok", this);
    FOk->setObjectName("btnOk");
    FOk->setDefault(true);
    FCancel = new QPushButton("&Cancel", this);
    FCancel->setObjectName("btnCancel");
    buttons->addWidget(FOk);
    buttons->addWidget(FCancel);
    static_cast<QVBoxLayout*>(layout())->addStretch();
    static_cast<QVBoxLayout*>(layout())->addLayout(buttons);
    // Ok is not tied to accept directly, so that a Save that returns false leaves the dialog open
    // with its entries.
    connect(FOk, &QPushButton::clicked, this,
            [this]
            {
                if (Save())
                    accept();
            });
    connect(FCancel, &QPushButton::clicked, this, &QDialog::reject);
    // A dialog that asked for more room before keeps it.
    setMinimumWidth(std::max(minimumWidth(), 360));
    UpdateOk();
}

// Does nothing while FOk is null. Undoing an edit by hand disables Ok again, since current values
// are compared and no modified flag is kept.
void TSettingsForm::UpdateOk()
{
    if (FOk)
        FOk->setEnabled(Changed());
}

void TSettingsForm::LogMessage(const std::string& text)
{
    FOwner.Log(text);
}

// ---------------------------------------------------------------------------------------
// TZUVCredsForm

TZUVCredsForm::TZUVCredsForm(TMainForm& owner) : TSettingsForm(owner, "ZUVCredsForm", "ZUV Credentials")
{
    FData = FClient.GetZUVCredentials();
    FUsername = new QLineEdit(Q(FData->GetStringValue("Username")), this);
    FUsername->setObjectName("UsernameEdit");
    FUsername->setMaxLength(32);
    FPassword = new TPasswordEdit(this, 32);
    FPassword->setObjectName("PasswordEdit");
    FPassword->setText(Q(FData->GetStringValue("Password")));
    FRestrictToIP = new QCheckBox("Restrict sessions to IP", this);
    FRestrictToIP->setObjectName("RestrictToIP");
    FRestrictToIP->setChecked(FData->GetBoolValue("RestrictToIP"));
    QLabel* account = MakeLinkLabel(this, "CreateNewAccount", "Create New Account");
    connect(account, &QLabel::linkActivated, this, [this] { FOwner.OpenRegisterNewAccount(); });
    FFields->addRow("Username", FUsername);
    FFields->addRow("Password", FPassword);
    FFields->addRow("", FRestrictToIP);
    FFields->addRow("", account);
    // The cast gives both elements one type, which the initializer list needs. The fields were
    // filled before connecting, so loading them triggers no update.
    for (QLineEdit* e : {FUsername, static_cast<QLineEdit*>(FPassword)})
        connect(e, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    connect(FRestrictToIP, &QCheckBox::toggled, this, [this] { UpdateOk(); });
    Finish();
}

bool TZUVCredsForm::Changed()
{
    return S(FUsername->text()) != FData->GetStringValue("Username") ||
           S(FPassword->text()) != FData->GetStringValue("Password") ||
           FRestrictToIP->isChecked() != FData->GetBoolValue("RestrictToIP");
}

bool TZUVCredsForm::Save()
{
    LogMessage(texts::UpdatingCredentials);
    // FData has to take the new values before the update call, as it is what gets sent.
    FData->SetStringValue("Username", S(FUsername->text()));
    FData->SetStringValue("Password", S(FPassword->text()));
    FData->SetBoolValue("RestrictToIP", FRestrictToIP->isChecked());
    // Returning true closes the dialog although the update failed; the client's error goes to the
    // log and no reload is offered.
    if (!FClient.UpdateZUVCredentials(*FData))
    {
        LogMessage(FClient.LastError());
        return true;
    }
    // The box shows three lines: the result, the warning and the question. With No, the new values
    // wait for a later reload.
    if (FOwner.Prompts().Confirm(std::string(texts::CredentialsUpdated) + "\n" + texts::ReloadWarning +
                                 "\nReload now?"))
        FOwner.ReloadServers();
    return true;
}

// ---------------------------------------------------------------------------------------
// TAudioChatSettingsForm

TAudioChatSettingsForm::TAudioChatSettingsForm(TMainForm& owner)
    : TSettingsForm(owner, "AudioChatSettingsForm", "Audio Chat Settings")
{
    FData = FClient.GetAudioChatSettings();
    FEnabled = new QCheckBox("Enabled", this);
    FEnabled->setObjectName("AudioChatEnabled");
    FEnabled->setChecked(FData->GetBoolValue("Enabled"));
    // Five digits are enough for the highest port, 65535.
    FPort = MakeDigitsEdit(this, "Port", 5);
    FPort->setText(QString::number(FData->GetIntValue("Port")));
    FFields->addRow("", FEnabled);
    FFields->addRow("Port (UDP)", FPort);
    connect(FEnabled, &QCheckBox::toggled, this, [this] { UpdateOk(); });
    connect(FPort, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    Finish();
}

// Ports are compared as numbers: with 7000 stored, "07000" is no change. An emptied field reads as
// -1 and counts as a change, so Ok stays enabled and Save does the refusing.
bool TAudioChatSettingsForm::Changed()
{
    return FEnabled->isChecked() != FData->GetBoolValue("Enabled") ||
           DigitsValue(FPort) != FData->GetIntValue("Port");
}

bool TAudioChatSettingsForm::Save()
{
    // The port is checked before FData is written, so after a refusal Changed() still compares
    // with the loaded values.
    const int port = DigitsValue(FPort);
    if (!CheckPort(FOwner, port))
        return false;
    LogMessage(texts::UpdatingAudioChat);
    FData->SetBoolValue("Enabled", FEnabled->isChecked());
    FData->SetIntValue("Port", port);
    if (!FClient.UpdateAudioChatSettings(*FData))
    {
        LogMessage(FClient.LastError());
        return true;
    }
    if (FOwner.Prompts().Confirm(std::string(texts::AudioChatUpdated) + "\n" + texts::ReloadWarning +
                                 "\nReload now?"))
        FOwner.ReloadServers();
    return true;
}

// ---------------------------------------------------------------------------------------
// TRemoteAdminServerSettingsForm

TRemoteAdminServerSettingsForm::TRemoteAdminServerSettingsForm(TMainForm& owner)
    : TSettingsForm(owner, "RemoteAdminServerSettingsForm", "Admin Server Settings")
{
    FData = FClient.GetRemoteAdminServerSettings();
    FPort = MakeDigitsEdit(this, "Port", 5);
    FPort->setText(QString::number(FData->GetIntValue("Port")));
    FPassword = new TPasswordEdit(this, 32);
    FPassword->setObjectName("PasswordEdit");
    FPassword->setText(Q(FData->GetStringValue("Password")));
    FFields->addRow("Port (TCP)", FPort);
    FFields->addRow("Remote Password", FPassword);
    for (QLineEdit* e : {FPort, static_cast<QLineEdit*>(FPassword)})
        connect(e, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    Finish();
}

bool TRemoteAdminServerSettingsForm::Changed()
{
    return DigitsValue(FPort) != FData->GetIntValue("Port") ||
           S(FPassword->text()) != FData->GetStringValue("Password");
}

bool TRemoteAdminServerSettingsForm::Save()
{
    const int port = DigitsValue(FPort);
    if (!CheckPort(FOwner, port))
        return false;
    LogMessage(texts::UpdatingAdminServer);
    FData->SetIntValue("Port", port);
    FData->SetStringValue("Password", S(FPassword->text()));
    if (!FClient.UpdateRemoteAdminServerSettings(*FData))
    {
        LogMessage(FClient.LastError());
        return true;
    }
    // This change takes a restart of the server, so the box only informs and asks nothing.
    FOwner.Prompts().Information(std::string(texts::AdminServerUpdated) + "\n" + texts::RestartServerWarning);
    return true;
}

// ---------------------------------------------------------------------------------------
// TLogSettingsForm

TLogSettingsForm::TLogSettingsForm(TMainForm& owner) : TSettingsForm(owner, "LogSettingsForm", "Log Settings")
{
    FData = FClient.GetLogSettings();
    FLogPath = new QLineEdit(Q(FData->GetStringValue("LogPath")), this);
    FLogPath->setObjectName("LogPath");
    FLogPath->setMaxLength(1024);
    auto* browse = new QToolButton(this);
    browse->setObjectName("btnSelectLogPath");
    browse->setText("...");
    auto* path = new QHBoxLayout;
    path->addWidget(FLogPath);
    path->addWidget(browse);
    FLogLevel = new QComboBox(this);
    FLogLevel->setObjectName("LogLevel");
    // Levels are added in order from 0, so a list index is the level itself and is stored without
    // conversion.
    for (int level = 0; level <= 3; ++level)
        FLogLevel->addItem(Q(TPZQLogger::LogLevelToString(level)));
    const int level = FData->GetIntValue("LogLevel");
    // A stored 2 selects index 2; a stored 7 falls back to index 1, and FData is then set to 1 as
    // well, so Ok starts disabled.
    FLogLevel->setCurrentIndex(level >= 0 && level <= 3 ? level : 1);
    // A level the file holds but the list cannot show is compared as what is shown.
    FData->SetIntValue("LogLevel", FLogLevel->currentIndex());
    FFields->addRow("Path", path);
    FFields->addRow("Level", FLogLevel);
    connect(browse, &QToolButton::clicked, this,
            [this]
            {
                const QString chosen =
                    QFileDialog::getExistingDirectory(this, "Select Directory", FLogPath->text());
                // The directory dialog returns an empty string when cancelled; the path then stays
                // as it was.
                FLogPath->setText(chosen.isEmpty() ? FLogPath->text() : chosen);
            });
    connect(FLogPath, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    connect(FLogLevel, &QComboBox::currentIndexChanged, this, [this] { UpdateOk(); });
    // Set before Finish, where max(460, 360) keeps it.
    setMinimumWidth(460);
    Finish();
}

bool TLogSettingsForm::Changed()
{
    return S(FLogPath->text()) != FData->GetStringValue("LogPath") ||
           FLogLevel->currentIndex() != FData->GetIntValue("LogLevel");
}

bool TLogSettingsForm::Save()
{
    LogMessage(texts::UpdatingLogSettings);
    // Trimmed in FData, so the client and the log follower below get the same path.
    FData->SetStringValue("LogPath", TrimText(S(FLogPath->text())));
    FData->SetIntValue("LogLevel", FLogLevel->currentIndex());
    if (!FClient.UpdateLogSettings(*FData))
    {
        LogMessage(FClient.LastError());
        return true;
    }
    LogMessage(texts::LogSettingsUpdated);
    // Without a follower only the settings change; otherwise it is pointed at the log file that
    // belongs to the new folder.
    if (TTailProcessor* tail = FOwner.TailProc())
    {
        const std::string file = FClient.HostLogFile(FData->GetStringValue("LogPath"));
        // A folder that cannot be made: the follower keeps its file.
        try
        {
            tail->SetFilename(file);
        }
        catch (const std::exception& e)
        {
            // Logged and not passed on: the settings have been accepted by now, so the dialog
            // closes as after a success.
            LogMessage("Unable to follow the server log " + file + ": " + TrimText(e.what()));
        }
    }
    return true;
}

} // namespace zuv
