#pragma once

#include <QDialog>

#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLineEdit;
class QPushButton;

namespace zuv
{

class TMainForm;
class TPasswordEdit;
class TPZQData;
class TZUVAdminClient;

// The host-wide settings of the manager window's Edit menu. Each loads its record from
// the configuration file, keeps "&Ok" off until a value differs from the loaded one,
// saves through the admin client, writes its steps into the window's log and closes
// after "&Ok" whatever the outcome, unless a value cannot be saved at all.
class TSettingsForm : public QDialog
{
public:
    ~TSettingsForm() override;

    [[nodiscard]] QPushButton* OkButton() const { return FOk; }

protected:
    TSettingsForm(TMainForm& owner, const char* name, const QString& caption);
    // Adds the buttons under the fields and loads the values; called by each dialog's
    // constructor once its fields exist.
    void Finish();
    // Re-evaluates "&Ok"; each field's change calls it.
    void UpdateOk();
    void LogMessage(const std::string& text);
    // Whether a value differs from the loaded one.
    [[nodiscard]] virtual bool Changed() = 0;
    // False: the dialog stays open (a value cannot be saved; the operator was told).
    virtual bool Save() = 0;

    TMainForm& FOwner;
    TZUVAdminClient& FClient;
    std::unique_ptr<TPZQData> FData;
    QFormLayout* FFields;

private:
    QPushButton* FOk = nullptr;
    QPushButton* FCancel = nullptr;
};

// "ZUV Credentials": the Orvalis account the host logs in with.
class TZUVCredsForm : public TSettingsForm
{
public:
    explicit TZUVCredsForm(TMainForm& owner);

protected:
    bool Changed() override;
    bool Save() override;

private:
    QLineEdit* FUsername;
    TPasswordEdit* FPassword;
    QCheckBox* FRestrictToIP;
};

// "Audio Chat Settings": whether the host runs audio chat, and its UDP port.
class TAudioChatSettingsForm : public TSettingsForm
{
public:
    explicit TAudioChatSettingsForm(TMainForm& owner);

protected:
    bool Changed() override;
    bool Save() override;

private:
    QCheckBox* FEnabled;
    QLineEdit* FPort;
};

// "Admin Server Settings": the admin protocol's TCP port and remote password.
class TRemoteAdminServerSettingsForm : public TSettingsForm
{
public:
    explicit TRemoteAdminServerSettingsForm(TMainForm& owner);

protected:
    bool Changed() override;
    bool Save() override;

private:
    QLineEdit* FPort;
    TPasswordEdit* FPassword;
};

// "Log Settings": the host's log folder and level; also sent to the running host.
class TLogSettingsForm : public TSettingsForm
{
public:
    explicit TLogSettingsForm(TMainForm& owner);

protected:
    bool Changed() override;
    bool Save() override;

private:
    QLineEdit* FLogPath;
    QComboBox* FLogLevel;
};

// The error shown for a port outside 1 to 65535 (or none); false then.
bool CheckPort(TMainForm& owner, int port);

} // namespace zuv
