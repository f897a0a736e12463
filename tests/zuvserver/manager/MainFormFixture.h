#pragma once

// The manager window against the real host: a configuration folder on free loopback
// ports, the program's folder with its change history and licence, a fake systemctl
// and pkexec, and answers for the window's questions.

#include "tests/support/QtTestApp.h"
#include "tests/support/TempDir.h"
#include "tests/zuvserver/manager/ManagerFixture.h"
#include "zuvserver/foundation/PZQGUIUtils.h"
#include "zuvserver/manager/MainForm.h"
#include "zuvserver/manager/ManagerPrompts.h"
#include "zuvserver/platform/Files.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zuv::test
{

// Answers the questions in turn (No when none is left) and keeps every text.
class TRecordingPrompts : public IManagerPrompts
{
public:
    bool Confirm(const std::string& text) override
    {
        Questions.push_back(text);
        if (Answers.empty())
            return false;
        const bool answer = Answers.front();
        Answers.pop_front();
        return answer;
    }
    void Information(const std::string& text) override { Infos.push_back(text); }
    void Error(const std::string& text) override { Errors.push_back(text); }

    std::deque<bool> Answers;
    std::vector<std::string> Questions, Infos, Errors;
};

// Acts on modal dialogs while they run their own loop: each step waits for the dialog
// of its name to be the active modal one, then acts on it. A step must not block:
// Click and Trigger queue the press, so that a dialog it opens gets its own steps.
class TDialogDriver
{
public:
    using TStep = std::function<void(QDialog& dialog)>;

    TDialogDriver()
    {
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
        FTimer.start(5);
        FWaiting.start();
    }
    // Closes whatever is still open, so that a test that went wrong ends instead of
    // waiting for ever.
    ~TDialogDriver() { FTimer.stop(); }

    void Then(const std::string& dialogName, TStep step)
    {
        FSteps.push_back({dialogName, std::move(step)});
        FWaiting.restart();
    }
    [[nodiscard]] bool Done() const { return FSteps.empty(); }
    // The names of the dialogs that were closed because no step was left for them.
    std::vector<std::string> Unexpected;

    static void Click(QDialog& dialog, const char* button)
    {
        auto* b = dialog.findChild<QAbstractButton*>(button);
        EXPECT_NE(b, nullptr) << button;
        if (b)
            QTimer::singleShot(0, b, &QAbstractButton::click);
    }
    static void Trigger(QAction* action) { QTimer::singleShot(0, action, &QAction::trigger); }

private:
    void Poll()
    {
        auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!modal || !modal->isVisible())
            return;
        if (FSteps.empty() || modal->objectName().toStdString() != FSteps.front().first)
        {
            // A dialog nobody expected, or one the test forgot: give up on it after a
            // while rather than hang.
            if (FWaiting.isValid() && FWaiting.elapsed() > 20000)
            {
                Unexpected.push_back(modal->objectName().toStdString());
                modal->reject();
                FWaiting.restart();
            }
            return;
        }
        TStep step = std::move(FSteps.front().second);
        FSteps.pop_front();
        FWaiting.restart();
        step(*modal);
    }

    QTimer FTimer;
    QElapsedTimer FWaiting;
    std::deque<std::pair<std::string, TStep>> FSteps;
};

inline const char* ChangesText = "ZUV Server - Change History\n"
                                 "===========================\n"
                                 "  2.5.0.7  \n"
                                 "\n"
                                 "- Faster relay.\n"
                                 "\n"
                                 "- Fixed the tray.\n"
                                 "2.4.0.1\n"
                                 "\n"
                                 "- Older item.\n";

class MainFormTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QtTestApp();
        ForceDirectories(Fake.File("units"));
        WriteScript(
            "systemctl",
            "echo \"$*\" >> '" + Fake.File("calls") +
                "'\n"
                "state=$(cat '" +
                Fake.File("state") +
                "')\n"
                "if [ \"$state\" = fail ]; then echo 'Failed to connect to bus: No such file or directory' "
                ">&2; "
                "exit 1; fi\n"
                "case \"$1\" in\n"
                "show) if [ \"$state\" = not-found ]; then echo LoadState=not-found; echo "
                "ActiveState=inactive;\n"
                "      else echo LoadState=loaded; echo ActiveState=$state; fi ;;\n"
                "start) echo active > '" +
                Fake.File("state") +
                "' ;;\n"
                "stop) echo inactive > '" +
                Fake.File("state") +
                "' ;;\n"
                "status) echo '* ZUVServerService.service - ZUV Server'; echo \"   Active: $state\" ;;\n"
                "esac\n"
                "exit 0\n");
        WriteScript("pkexec", "printf '%s\\n' \"$@\" > '" + Fake.File("pkexec.tmp") + "'\nmv '" +
                                  Fake.File("pkexec.tmp") + "' '" + Fake.File("pkexec.args") + "'\n");
        SetState("not-found");
        setenv("ZUV_SYSTEMCTL", Fake.File("systemctl").c_str(), 1);
        setenv("ZUV_SYSTEMD_UNIT_DIR", Fake.File("units").c_str(), 1);
        setenv("ZUV_PKEXEC_PROGRAM", Fake.File("pkexec").c_str(), 1);
        setenv("USERPROFILE", Profile.Path().c_str(), 1);
        WriteConf("Username=alice\nPassword=secret\n");
        std::ofstream(App.File("changes.txt"), std::ios::binary) << ChangesText;
        std::ofstream(App.File("license.txt"), std::ios::binary) << "LICENCE LINE 1\nLICENCE LINE 2\n";
    }

    void TearDown() override
    {
        Window.reset();
        if (Host)
            Host->Unload(false);
        Host.reset();
        for (const char* name :
             {"ZUV_SYSTEMCTL", "ZUV_SYSTEMD_UNIT_DIR", "ZUV_PKEXEC_PROGRAM", "USERPROFILE"})
            unsetenv(name);
    }

    // One game server, so that a started host says it is listening.
    void WriteConf(const std::string& login)
    {
        Conf.Write(GameServerSection(1, "", "Alpha", Ports), 1, "\n[Login]\n" + login);
    }
    void WriteScript(const std::string& name, const std::string& body)
    {
        std::ofstream(Fake.File(name)) << "#!/bin/sh\n" << body;
        ::chmod(Fake.File(name).c_str(), 0755);
    }
    void SetState(const std::string& state) { std::ofstream(Fake.File("state")) << state << "\n"; }
    std::string Calls() const { return ReadFileBytes(Fake.File("calls")).value_or(""); }

    TMainFormOptions Options()
    {
        TMainFormOptions o;
        o.ConfPath = Conf.Dir.Path();
        o.AppPath = App.Path();
        o.ProgramFile = "/opt/zuv/zuvserver";
        o.Version = "1.2.3.4";
        o.Prompts = &Prompts;
        o.Elevated = true;
        o.TrayAvailable = false;
        // A running host answers the first ping at once, but a loaded machine may take a
        // while; with no host every attempt waits its whole time.
        o.PingWaitMs = Host ? 500 : 20;
        o.OnClosed = [this] { ++Closed; };
        return o;
    }
    TMainForm& MakeWindow() { return MakeWindow(Options()); }
    TMainForm& MakeWindow(TMainFormOptions options)
    {
        Window = std::make_unique<TMainForm>(std::move(options));
        return *Window;
    }
    void StartHost() { Host = LoadRealHost(Conf); }

    [[nodiscard]] QAction* Action(const char* name) const
    {
        QAction* a = Window->findChild<QAction*>(name);
        EXPECT_NE(a, nullptr) << name;
        return a;
    }
    [[nodiscard]] bool Enabled(const char* name) const { return Action(name)->isEnabled(); }
    [[nodiscard]] std::string LogText() const
    {
        return Window->findChild<QPlainTextEdit*>("ServerLogMemo")->toPlainText().toStdString();
    }
    [[nodiscard]] bool Logged(const std::string& text) const
    {
        return LogText().find(text) != std::string::npos;
    }
    [[nodiscard]] std::string Status() const
    {
        return Window->findChild<QLabel*>("OnlineStatusLabel")->text().toStdString();
    }
    [[nodiscard]] bool EditMenuEnabled() const
    {
        return Window->findChild<QMenu*>("miEdit")->menuAction()->isEnabled();
    }
    bool WaitForLog(const std::string& text, int timeoutMs = 10000)
    {
        return PumpEventsUntil([&] { return Logged(text); }, timeoutMs);
    }

    TTempDir Fake;
    TTempDir Profile;
    TTempDir App;
    TManagerConfig Conf;
    TSectionPorts Ports;
    TRecordingPrompts Prompts;
    TPZQGUIEventQueue Queue;
    std::unique_ptr<TZUVServers> Host;
    std::unique_ptr<TMainForm> Window;
    int Closed = 0;
};

} // namespace zuv::test
