/*
 * Shows the manager's questions and messages as Qt message boxes titled with the application's
 * display name; a call returns once its box is closed.
 */
#include "zuvserver/manager/ManagerPrompts.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace zuv
{

namespace
{

QString Title()
{
    return QApplication::applicationDisplayName();
}

} // namespace

bool TMessageBoxPrompts::Confirm(const std::string& text)
{
    // No is the default button, so Enter on an untouched box answers false.
    return QMessageBox::question(FParent, Title(), QString::fromStdString(text),
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void TMessageBoxPrompts::Information(const std::string& text)
{
    QMessageBox::information(FParent, Title(), QString::fromStdString(text));
}

void TMessageBoxPrompts::Error(const std::string& text)
{
    QMessageBox::critical(FParent, Title(), QString::fromStdString(text));
}

} // namespace zuv
