#pragma once

// Small pieces the manager window's dialogs share.

#include <QLineEdit>
#include <QPixmap>

#include <string>

class QAction;
class QLabel;
class QWidget;

namespace zuv
{

// A password field: shown as "*" with a button at its right that shows and hides it.
class TPasswordEdit : public QLineEdit
{
public:
    TPasswordEdit(QWidget* parent, int maxLength);
    void SetShown(bool shown);
    [[nodiscard]] bool Shown() const { return echoMode() == QLineEdit::Normal; }
    // The button; its tool tip is "Show password" or "Hide password".
    [[nodiscard]] QAction* Button() const { return FButton; }

private:
    QAction* FButton;
};

// A field that takes digits only, at most maxDigits of them.
[[nodiscard]] QLineEdit* MakeDigitsEdit(QWidget* parent, const char* name, int maxDigits);

// The text of a digits field as a number; -1 when it is empty or too long to be one.
[[nodiscard]] int DigitsValue(const QLineEdit* edit);

// The status pictures: 0 offline, 1 online.
[[nodiscard]] QPixmap StatusPixmap(bool online);

// A caption bar: white bold text on the dark blue.
[[nodiscard]] QLabel* MakeCaptionBar(QWidget* parent, const char* name, const QString& text);

// A link-looking label that runs onClick.
[[nodiscard]] QLabel* MakeLinkLabel(QWidget* parent, const char* name, const QString& text);

[[nodiscard]] inline QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}
[[nodiscard]] inline std::string S(const QString& text)
{
    return text.toStdString();
}

} // namespace zuv
