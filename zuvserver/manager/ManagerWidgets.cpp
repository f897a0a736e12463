/*
 * Builds the small controls and pictures that the manager's dialogs share, with the icons drawn in
 * code. Widgets made here belong to the parent passed in and carry an object name by which they
 * can be found. A digits field is made by MakeDigitsEdit and read back by DigitsValue, which
 * returns -1 when there is no usable number.
 */
#include "zuvserver/manager/ManagerWidgets.h"

#include "zuvserver/manager/ManagerForms.h"

#include <QAction>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpressionValidator>

namespace zuv
{

namespace
{

// An eye, crossed out while the password is hidden (image 0) and open while it is
// shown (image 1).
QIcon EyeIcon(bool crossed)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(70, 70, 70), 1.3));
    QPainterPath eye;
    eye.moveTo(1.5, 8);
    // The curve peaks halfway to its control point, at y = (8 + 1.5) / 2 = 4.75; the lower lid
    // mirrors it at 11.25.
    eye.quadTo(8, 1.5, 14.5, 8);
    eye.quadTo(8, 14.5, 1.5, 8);
    p.drawPath(eye);
    p.setBrush(QColor(70, 70, 70));
    p.drawEllipse(QPointF(8, 8), 2.2, 2.2);
    if (crossed)
    {
        p.setPen(QPen(QColor(200, 50, 50), 1.6));
        p.drawLine(QPointF(2.5, 13.5), QPointF(13.5, 2.5));
    }
    return QIcon(pixmap);
}

} // namespace

TPasswordEdit::TPasswordEdit(QWidget* parent, int maxLength) : QLineEdit(parent)
{
    setMaxLength(maxLength);
    // Hidden as "*", whatever the style's own mask character.
    setStyleSheet("QLineEdit { lineedit-password-character: 42; }");
    // The button has to exist before the first SetShown, which sets its icon and tool tip.
    FButton = addAction(EyeIcon(true), QLineEdit::TrailingPosition);
    FButton->setObjectName("PasswordButton");
    connect(FButton, &QAction::triggered, this, [this] { SetShown(!Shown()); });
    SetShown(false);
}

// The echo mode is the only record of the state; the tool tip names what the next click will do.
void TPasswordEdit::SetShown(bool shown)
{
    setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    FButton->setIcon(EyeIcon(!shown));
    FButton->setToolTip(shown ? "Hide password" : "Show password");
}

QLineEdit* MakeDigitsEdit(QWidget* parent, const char* name, int maxDigits)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setMaxLength(maxDigits);
    // With maxDigits 5 the pattern is [0-9]{0,5}; the lower bound 0 lets the field be emptied. The
    // edit owns the validator.
    edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QString("[0-9]{0,%1}").arg(maxDigits)), edit));
    return edit;
}

// "00080" gives 80; an empty text or one beyond int, such as "9999999999", fails in toInt and
// gives -1.
int DigitsValue(const QLineEdit* edit)
{
    bool ok = false;
    const int value = edit->text().toInt(&ok);
    return ok && value >= 0 ? value : -1;
}

QPixmap StatusPixmap(bool online)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(60, 60, 60), 1));
    p.setBrush(online ? QColor(46, 160, 67) : QColor(200, 50, 50));
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    return pixmap;
}

QLabel* MakeCaptionBar(QWidget* parent, const char* name, const QString& text)
{
    auto* caption = new QLabel(text, parent);
    caption->setObjectName(name);
    caption->setStyleSheet(
        QString("QLabel { background: %1; color: white; font-weight: bold; padding: 4px; }")
            .arg(CaptionBarColour));
    return caption;
}

QLabel* MakeLinkLabel(QWidget* parent, const char* name, const QString& text)
{
    // The "#" target only makes the label emit linkActivated, which the caller connects; escaping
    // keeps the text from being read as HTML.
    auto* label = new QLabel(QString("<a href=\"#\">%1</a>").arg(text.toHtmlEscaped()), parent);
    label->setObjectName(name);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    return label;
}

} // namespace zuv
