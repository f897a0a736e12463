#pragma once

#include "zuvserver/manager/ZUVConsoleClient.h"

#include <QDialog>

#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace zuv
{

class TMainForm;
class TPasswordEdit;

// "Report a Bug" or "Request a Feature": what is sent to Orvalis.
class TReportForm : public QDialog
{
public:
    explicit TReportForm(QWidget* parent);
    void SetReportType(TReportType value);
    [[nodiscard]] TReportType ReportType() const { return FReportType; }

    [[nodiscard]] std::string Summary() const;
    [[nodiscard]] std::string Description() const;
    [[nodiscard]] std::string Severity() const;
    [[nodiscard]] std::string Reproducibility() const;
    [[nodiscard]] std::string StepsToReproduce() const;

private:
    TReportType FReportType = rtBug;
    QLineEdit* FSummary;
    QPlainTextEdit* FDescription;
    QLabel* FSeverityLabel;
    QComboBox* FSeverity;
    QLabel* FReproducibilityLabel;
    QComboBox* FReproducibility;
    QLabel* FStepsLabel;
    QPlainTextEdit* FStepsToReproduce;
};

// "Login to Orvalis": asked when the stored credentials are missing or refused.
class TLoginForm : public QDialog
{
public:
    explicit TLoginForm(TMainForm& owner);
    void SetUsername(const std::string& value);
    void SetPassword(const std::string& value);
    [[nodiscard]] std::string Username() const;
    [[nodiscard]] std::string Password() const;

protected:
    // Empties the password and, with a user name, puts the focus into the password.
    void showEvent(QShowEvent* event) override;

private:
    QLineEdit* FUsername;
    TPasswordEdit* FPassword;
};

} // namespace zuv
