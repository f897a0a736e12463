/*
 * Reads small text files and builds the manager's secondary dialogs: the about box, a read-only
 * text viewer, the what's-new window and the download progress window. Text travels as a vector of
 * lines: ReadTextLines makes it from a file, ParseWhatsNew picks the newest entry out of such
 * lines, and Memo joins lines again for display. The dialogs get their data ready-made and read no
 * files themselves. The progress window needs SetRange before SetPosition, because positions are
 * limited to the range.
 */
#include "zuvserver/manager/ManagerForms.h"

#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/Process.h"

#include <QDate>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace zuv
{

namespace
{

constexpr const char* MakerLine1 = "ZUV Server is made by Brimwell.";
// The %s is filled by a QString replace, not by printf formatting.
constexpr const char* MakerLine2 = "Copyright \u00a9 %s Brimwell. All rights reserved.";

struct TCredit
{
    const char* Name;
    const char* Url;
};
// The outside products the program is built with.
constexpr TCredit Credits[] = {
    {"Qt 6", "https://www.qt.io/"},
    {"Boost", "https://www.boost.org/"},
    {"libcurl", "https://curl.se/"},
    {"LibTomCrypt", "https://www.libtom.net/"},
    {"Speex", "https://www.speex.org/"},
    {"Opus", "https://opus-codec.org/"},
    {"JSON for Modern C++", "https://github.com/nlohmann/json"},
};

// The parent owns the returned memo, so callers must not delete it.
QPlainTextEdit* Memo(QWidget* parent, const QString& name, const std::vector<std::string>& lines)
{
    auto* memo = new QPlainTextEdit(parent);
    memo->setObjectName(name);
    memo->setReadOnly(true);
    QStringList text;
    for (const std::string& line : lines)
        text << QString::fromStdString(line);
    memo->setPlainText(text.join('\n'));
    return memo;
}

QLabel* CaptionBar(QWidget* parent, const QString& text, int pixelSize)
{
    auto* bar = new QLabel(text, parent);
    bar->setStyleSheet(QString("QLabel { background: %1; color: white; font-weight: bold; font-size: %2px; "
                               "padding: 4px; }")
                           .arg(CaptionBarColour)
                           .arg(pixelSize));
    return bar;
}

} // namespace

// Lines is emptied before the read, so a failure leaves it empty; error is written only on
// failure.
bool ReadTextLines(const std::string& fileName, std::vector<std::string>& lines, std::string& error)
{
    lines.clear();
    const auto bytes = ReadFileBytes(fileName);
    if (!bytes)
    {
        error = "Unable to read " + fileName + ".";
        return false;
    }
    std::string line;
    for (char c : *bytes)
    {
        if (c == '\n')
        {
            // Only one carriage return before a line feed is dropped, so "a\r\nb" gives "a" and
            // "b".
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is collected.
            line.clear();
        }
        else
            line += c;
    }
    // Keeps a last line that has no line feed. "a\n" gives one line, while "a\n\n" gives "a" and
    // an empty one.
    if (!line.empty())
        lines.push_back(line);
    return true;
}

bool ParseWhatsNew(const std::vector<std::string>& lines, TWhatsNew& whatsNew)
{
    whatsNew = {};
    if (lines.size() < 3)
        return false;
    auto trim = [](const std::string& s)
    {
        const auto b = s.find_first_not_of(" \t\r");
        const auto e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    whatsNew.Version = trim(lines[2]);
    for (size_t i = 4; i < lines.size(); ++i)
    {
        const std::string& line = lines[i];
        // Skipping blank lines first also guarantees that line[0] below exists.
        if (trim(line).empty())
            continue;
        if (line[0] >= '1' && line[0] <= '9')
            break;
        // Stored untrimmed, so indentation survives in the memo.
        whatsNew.Items.push_back(line);
    }
    return true;
}

TAboutForm::TAboutForm(QWidget* parent, const std::string& version) : QDialog(parent)
{
    setObjectName("AboutForm");
    setWindowTitle("About Orvalis");
    setFixedSize(513, 200);
    setStyleSheet("QDialog { background: white; }");
    FPages = new QStackedWidget(this);

    auto* main = new QWidget(FPages);
    auto* mainLayout = new QVBoxLayout(main);
    mainLayout->addWidget(CaptionBar(main, "ZUV Server", 24));
    auto* versionLabel = new QLabel(QString::fromStdString("Server " + version + " (64-bit)"), main);
    versionLabel->setObjectName("VersionLabel");
    mainLayout->addWidget(versionLabel);
    mainLayout->addWidget(new QLabel(MakerLine1, main));
    mainLayout->addWidget(
        new QLabel(QString(MakerLine2).replace("%s", QDate::currentDate().toString("yyyy")), main));
    mainLayout->addStretch();
    auto* buttons = new QHBoxLayout;
    auto* more = new QPushButton("More", main);
    auto* ok = new QPushButton("Ok", main);
    ok->setDefault(true);
    buttons->addWidget(more);
    buttons->addStretch();
    buttons->addWidget(ok);
    mainLayout->addLayout(buttons);

    auto* other = new QWidget(FPages);
    other->setObjectName("OtherSoftwarePanel");
    auto* otherLayout = new QVBoxLayout(other);
    otherLayout->addWidget(new QLabel("Built with:", other));
    auto* grid = new QHBoxLayout;
    int n = 0;
    auto* column = new QVBoxLayout;
    for (const TCredit& c : Credits)
    {
        auto* link = new QLabel(QString("<a href=\"%1\">%2</a>").arg(c.Url, c.Name), other);
        // A label emits linkActivated only while it does not open external links itself, which is
        // the Qt default.
        connect(link, &QLabel::linkActivated, this,
                [](const QString& url) { ShellOpen(url.toStdString(), "", ""); });
        column->addWidget(link);
        // Starts a new column after every fourth link: the seven credits make columns of four and
        // three.
        if (++n % 4 == 0)
        {
            grid->addLayout(column);
            column = new QVBoxLayout;
        }
    }
    // The stretch keeps the shorter last column aligned to the top.
    column->addStretch();
    grid->addLayout(column);
    otherLayout->addLayout(grid);
    auto* back = new QPushButton("Back", other);
    auto* backRow = new QHBoxLayout;
    backRow->addStretch();
    backRow->addWidget(back);
    otherLayout->addLayout(backRow);

    // The order of adding sets the page indexes: 0 and 1, as the More and Back handlers expect.
    FPages->addWidget(main);
    FPages->addWidget(other);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FPages);

    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(more, &QPushButton::clicked, this, [this] { FPages->setCurrentIndex(1); });
    connect(back, &QPushButton::clicked, this, [this] { FPages->setCurrentIndex(0); });
}

TTextForm::TTextForm(QWidget* parent, const QString& title, const QString& memoName,
                     const std::vector<std::string>& lines)
    : QDialog(parent)
{
    // The object name derives from the memo's, so different texts give distinguishable dialogs.
    setObjectName(memoName + "Form");
    setWindowTitle(title);
    resize(634, 451);
    auto* layout = new QVBoxLayout(this);
    auto* memo = Memo(this, memoName, lines);
    memo->setFont(QFont("Monospace"));
    layout->addWidget(memo);
    auto* close = new QPushButton("&Close", this);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(close);
    layout->addLayout(row);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

TWhatsNewForm::TWhatsNewForm(QWidget* parent, const TWhatsNew& whatsNew) : QDialog(parent)
{
    setObjectName("WhatsNewForm");
    // The dialog deletes itself when closed, so it must be created with new, and a pointer to it
    // may dangle afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setWindowTitle(QString::fromStdString("ZUV Server " + whatsNew.Version));
    resize(634, 451);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(CaptionBar(this, "What's New", 32));
    layout->addWidget(Memo(this, "NewStuff", whatsNew.Items));
    auto* ok = new QPushButton("&Ok", this);
    ok->setDefault(true);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    layout->addLayout(row);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

TUpdateProgressForm::TUpdateProgressForm(QWidget* parent) : QDialog(parent)
{
    setObjectName("UpdateProgressForm");
    setWindowTitle("Update Available");
    // CustomizeWindowHint drops the default title bar buttons, leaving a title without a close
    // button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    setFixedSize(340, 64);
    setStyleSheet("QDialog { background: white; }");
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel("Downloading...", this);
    label->setObjectName("ProgressLabel");
    layout->addWidget(label);
    FBar = new QProgressBar(this);
    FBar->setObjectName("DownloadProgressBar");
    layout->addWidget(FBar);
}

void TUpdateProgressForm::SetRange(int64_t size)
{
    // The bar counts in kilobytes: an int holds any installer size that way.
    FSize = std::max<int64_t>(size, 0);
    // The maximum is at least 1 because Qt shows a 0 to 0 range as a busy indicator. A size of
    // 10485760 gives 10240, while 500 bytes or a negative size give 1.
    FBar->setRange(0, static_cast<int>(std::max<int64_t>(FSize / 1024, 1)));
    FBar->setValue(0);
}

void TUpdateProgressForm::SetPosition(int64_t received)
{
    // Clamped because QProgressBar ignores values outside its range. With a maximum of 10240,
    // receiving 5242880 bytes sets 5120, half the bar.
    FBar->setValue(static_cast<int>(std::clamp<int64_t>(received / 1024, 0, FBar->maximum())));
    // repaint draws immediately instead of waiting for the event loop, so progress shows even
    // while the caller keeps the GUI thread busy.
    FBar->repaint();
    repaint();
}

} // namespace zuv
