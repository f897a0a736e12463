#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QStackedWidget;

namespace zuv
{

// The caption bars' dark blue.
inline constexpr const char* CaptionBarColour = "#0a1a29";

// The lines of a text file, without their line ends. False with a message naming the
// file when it cannot be read.
bool ReadTextLines(const std::string& fileName, std::vector<std::string>& lines, std::string& error);

// The newest section of changes.txt: the version on the third line, the items from the
// fifth line up to the next line that starts with a digit 1 to 9 (the next version).
struct TWhatsNew
{
    std::string Version;
    std::vector<std::string> Items;
};
// False when the file has fewer than three lines.
bool ParseWhatsNew(const std::vector<std::string>& lines, TWhatsNew& whatsNew);

// "About Orvalis": version, maker, and a credits page behind "More".
class TAboutForm : public QDialog
{
public:
    TAboutForm(QWidget* parent, const std::string& version);

private:
    QStackedWidget* FPages;
};

// A read-only text with a "&Close" button: the change history and the licence.
class TTextForm : public QDialog
{
public:
    TTextForm(QWidget* parent, const QString& title, const QString& memoName,
              const std::vector<std::string>& lines);
};

// Stays on top and frees itself when closed.
class TWhatsNewForm : public QDialog
{
public:
    TWhatsNewForm(QWidget* parent, const TWhatsNew& whatsNew);
};

// The download progress of an update.
class TUpdateProgressForm : public QDialog
{
public:
    explicit TUpdateProgressForm(QWidget* parent);
    void SetRange(int64_t size);
    // Sets the position and repaints at once: the download runs on the window's thread.
    void SetPosition(int64_t received);

private:
    QProgressBar* FBar;
    int64_t FSize = 0;
};

} // namespace zuv
