/*
 * Builds the dialogs that ask for a bug report or feature request and for the Orvalis login.
 * Neither sends anything: Ok and Cancel only end the dialog with accept or reject, and the entries
 * are read through the getters. TReportForm serves both kinds of report with one set of widgets,
 * of which SetReportType shows or hides the bug-only part. The widgets are children of their
 * dialog, which deletes them.
 */
#include "zuvserver/manager/ReportForms.h"

#include "zuvserver/manager/MainForm.h"
#include "zuvserver/manager/ManagerTexts.h"
#include "zuvserver/manager/ManagerWidgets.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zuv
{

namespace
{

// "&Ok" (default) and "&Cancel" at the bottom right.
QHBoxLayout* OkCancel(QDialog* dialog)
{
    auto* ok = new QPushButton("&Ok", dialog);
    ok->setObjectName("btnOk");
    ok->setDefault(true);
    auto* cancel = new QPushButton("&Cancel", dialog);
    cancel->setObjectName("btnCancel");
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // Has no parent yet; the caller's addLayout takes it over.
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    return buttons;
}

} // namespace

// ---------------------------------------------------------------------------------------
// TReportForm

TReportForm::TReportForm(QWidget* parent) : QDialog(parent)
{
    setObjectName("ReportForm");
    setModal(true);
    FSummary = new QLineEdit(this);
    FSummary->setObjectName("Summary");
    FSummary->setMaxLength(128);
    FDescription = new QPlainTextEdit(this);
    FDescription->setObjectName("Description");
    // Tab moves on to the next field instead of entering a tab character.
    FDescription->setTabChangesFocus(true);
    // The labels of the bug-only fields are kept as members so that SetReportType can hide them
    // along with the fields.
    FSeverityLabel = new QLabel("Severity", this);
    FSeverity = new QComboBox(this);
    FSeverity->setObjectName("Severity");
    for (const char* s : texts::Severities)
        FSeverity->addItem(s);
    FReproducibilityLabel = new QLabel("Reproducibility", this);
    FReproducibility = new QComboBox(this);
    FReproducibility->setObjectName("Reproducibility");
    for (const char* r : texts::Reproducibilities)
        FReproducibility->addItem(r);
    FStepsLabel = new QLabel("Steps to Reproduce", this);
    FStepsToReproduce = new QPlainTextEdit(this);
    FStepsToReproduce->setObjectName("StepsToReproduce");
    FStepsToReproduce->setTabChangesFocus(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Summary", this));
    layout->addWidget(FSummary);
    layout->addWidget(new QLabel("Description", this));
    layout->addWidget(FDescription, 1);
    auto* choices = new QFormLayout;
    choices->addRow(FSeverityLabel, FSeverity);
    choices->addRow(FReproducibilityLabel, FReproducibility);
    layout->addLayout(choices);
    layout->addWidget(FStepsLabel);
    layout->addWidget(FStepsToReproduce, 1);
    layout->addLayout(OkCancel(this));
    resize(520, 480);
    // Comes last because it touches the widgets made above; it also sets the title.
    SetReportType(rtBug);
}

void TReportForm::SetReportType(TReportType value)
{
    FReportType = value;
    const bool bug = value == rtBug;
    setWindowTitle(bug ? "Report a Bug" : "Request a Feature");
    // The list type is spelled out because label, combo box and text edit pointers give no common
    // type to deduce.
    for (QWidget* w : std::initializer_list<QWidget*>{FSeverityLabel, FSeverity, FReproducibilityLabel,
                                                      FReproducibility, FStepsLabel, FStepsToReproduce})
        w->setVisible(bug);
    // Keeps the width and changes only the height: 480 with the bug fields, 233 without them.
    resize(width(), bug ? 480 : 233);
}

std::string TReportForm::Summary() const
{
    return S(FSummary->text());
}

std::string TReportForm::Description() const
{
    return S(FDescription->toPlainText());
}

// A hidden list keeps its selection, so a feature request still returns a severity here;
// ReportType() tells whether it counts.
std::string TReportForm::Severity() const
{
    return S(FSeverity->currentText());
}

std::string TReportForm::Reproducibility() const
{
    return S(FReproducibility->currentText());
}

std::string TReportForm::StepsToReproduce() const
{
    return S(FStepsToReproduce->toPlainText());
}

// ---------------------------------------------------------------------------------------
// TLoginForm

TLoginForm::TLoginForm(TMainForm& owner) : QDialog(&owner)
{
    setObjectName("LoginForm");
    setWindowTitle("Login to Orvalis");
    setModal(true);
    // A window of its own on the task bar, without title-bar buttons but the close box.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::CustomizeWindowHint);
    FUsername = new QLineEdit(this);
    FUsername->setObjectName("UsernameEdit");
    FUsername->setMaxLength(32);
    FPassword = new TPasswordEdit(this, 32);
    FPassword->setObjectName("PasswordEdit");
    QLabel* account = MakeLinkLabel(this, "CreateNewAccount", "Create New Account");
    // The owner is this dialog's parent and so outlives it, which keeps the captured reference
    // valid.
    connect(account, &QLabel::linkActivated, this, [&owner] { owner.OpenRegisterNewAccount(); });
    auto* fields = new QFormLayout;
    fields->addRow("Username", FUsername);
    fields->addRow("Password", FPassword);
    fields->addRow("", account);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(fields);
    layout->addLayout(OkCancel(this));
    setMinimumWidth(320);
}

// The field cuts text beyond 32 characters. Set the name before showing the form, as showEvent
// picks the focus by it.
void TLoginForm::SetUsername(const std::string& value)
{
    FUsername->setText(Q(value));
}

// Lasts only until the next show, because showEvent clears the field.
void TLoginForm::SetPassword(const std::string& value)
{
    FPassword->setText(Q(value));
}

std::string TLoginForm::Username() const
{
    return S(FUsername->text());
}

std::string TLoginForm::Password() const
{
    return S(FPassword->text());
}

void TLoginForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A password typed during an earlier showing of the same dialog does not reappear.
    FPassword->clear();
    if (!FUsername->text().isEmpty())
        FPassword->setFocus();
    else
        FUsername->setFocus();
}

} // namespace zuv
