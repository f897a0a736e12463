#pragma once

#include <QDialog>

#include <memory>
#include <string>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace zuv
{

class TMainForm;
class TPasswordEdit;
class TPZQData;
class TZUVAdminClient;

// "Add Server" and "Edit Server": the fields of one game server, saved through the
// admin client (to the running host, or to the file while it is down).
class TGameServerForm : public QDialog
{
public:
    enum TDataMode
    {
        dmNone,
        dmAdd,
        dmEdit,
    };

    // An empty record: adding.
    explicit TGameServerForm(TMainForm& owner);
    ~TGameServerForm() override;

    // Editing: the fields take a copy of the record; the audio chat box follows the
    // host-wide setting as well.
    void SetData(TPZQData* record);
    // The dialog's record: after a save it carries Added or Updated (and the new ID
    // and Index of an added server).
    [[nodiscard]] TPZQData& Data() { return *FData; }
    [[nodiscard]] TDataMode DataMode() const { return FDataMode; }
    [[nodiscard]] bool ServerUpdated() const { return FServerUpdated; }
    [[nodiscard]] bool ServerAdded() const { return FServerAdded; }

    // The work of "&Ok" and "&Apply"; false when nothing was saved.
    bool Save();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void DataChange();
    void PasswordChange();
    void RelayTypeChange();
    void ACCodecsChange();
    void ACCodecQualitiesChange();
    void AllowAudioChatClick();
    void OkClick();

    TMainForm& FOwner;
    TZUVAdminClient& FClient;
    bool FLoading = true;
    bool FServerUpdated = false;
    bool FServerAdded = false;
    std::unique_ptr<TPZQData> FData;
    TDataMode FDataMode = dmAdd;

    QLineEdit* FName;
    QLineEdit* FHost;
    QLineEdit* FTCPPort;
    QComboBox* FRelayType;
    QLabel* FRelayPortLabel;
    QLineEdit* FRelayPort;
    TPasswordEdit* FPassword;
    QLineEdit* FMaxConnections;
    QCheckBox* FFriendPrivateAccess;
    QCheckBox* FAllowAudioChat;
    QCheckBox* FNoPlayerRooms;
    QCheckBox* FFriendRooms;
    QCheckBox* FHidePings;
    QLabel* FCodecLabel;
    QComboBox* FCodecs;
    QLabel* FQualityLabel;
    QComboBox* FQualities;
    QLabel* FBitRate;
    QPlainTextEdit* FWelcomeMessage;
    QPushButton* FApply;
    QPushButton* FOk;
    QPushButton* FCancel;
};

// "Game Servers": every game server of the configuration file with its registration,
// players and game rooms, what the selected one is set to, and the commands on it.
class TGameServersForm : public QDialog
{
public:
    // The list's icon of a row (0 offline, 1 online) is kept under this role too.
    static constexpr int IconRole = Qt::UserRole + 1;

    explicit TGameServersForm(TMainForm& owner);
    ~TGameServersForm() override;

    void RefreshAll();
    void RefreshSelected();
    void AddServerDialog();
    void EditServerDialog();
    void DeleteSelected();
    void StartSelected();
    void StopSelected();
    void RestartSelected();
    void ReloadAll();
    // The window's reload has ended, or the host went on or off line: the commands
    // follow.
    void UpdateCommands();
    // The host has stopped: no server of it runs or has players any more.
    void HostWentOffline();

    [[nodiscard]] QTreeWidget* Servers() const { return FServers; }
    // The record of a row; nullptr for none.
    [[nodiscard]] static TPZQData* RecordOf(QTreeWidgetItem* item);

private:
    QAction* MakeAction(const char* name, const QString& caption, const QString& hint,
                        void (TGameServersForm::*run)());
    void AddListItem(std::unique_ptr<TPZQData> record);
    void UpdateListItem(QTreeWidgetItem* item);
    void UpdateButtons(TPZQData* record);
    void ShowServerInfo(TPZQData& record);
    void ClearServerInfo();
    void ServersChange();
    void ServerInfoChange();
    [[nodiscard]] QTreeWidgetItem* Selected() const;
    // A request that failed: its text in an error box and in the log.
    void Failed(const std::string& error);
    [[nodiscard]] bool Reloading() const;
    void Sort();

    TMainForm& FOwner;
    TZUVAdminClient& FClient;
    QTreeWidget* FServers;
    QTreeWidget* FServerInfo;
    QLabel* FServerInfoPanel;
    QMenu* FPopup;
    QAction *FClose, *FRefreshAll, *FRefresh, *FStart, *FStop, *FRestart, *FAdd, *FEdit, *FDelete,
        *FReloadAll;
    QAction *FmiRefresh, *FmiStart, *FmiStop, *FmiRestart, *FmiAdd, *FmiEdit, *FmiDelete, *FmiRefreshAll;
};

} // namespace zuv
