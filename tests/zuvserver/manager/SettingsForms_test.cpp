/*
 * Drives the manager's settings dialogs as a user would, by filling in fields and clicking OK, and
 * then checks what reached the configuration file, the prompts, the window's log and the log
 * follower. The usual path starts with a configuration written to disk, then a window built on it,
 * and then a form built on that window. That order matters because the expected starting values
 * are those in the file when the form is made. Some tests also start a real host, so that a saved
 * change can be followed into the running server or be refused by it. Prompts are answered from a
 * prepared list, so an answer has to be set before the click that asks for it.
 */
#include "zuvserver/manager/SettingsForms.h"

#include "tests/zuvserver/manager/MainFormFixture.h"
#include "zuvserver/foundation/TailProcessor.h"
#include "zuvserver/manager/ManagerWidgets.h"
#include "zuvserver/platform/IniFile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

using namespace zuv;
using namespace zuv::test;

namespace
{

class SettingsFormsTest : public MainFormTest
{
protected:
    template <class T> QLineEdit* Edit(T& form, const char* name)
    {
        auto* e = form.template findChild<QLineEdit*>(name);
        EXPECT_NE(e, nullptr) << name;
        return e;
    }
    // Builds a new reader on each call, so an assertion placed after a click looks at the file as
    // the dialog left it.
    [[nodiscard]] TIniFile Ini() const { return TIniFile(Conf.ConfFile()); }
};

// One action on an open dialog and the OK state expected after it. Steps of one case share the
// same dialog and add up, so the expected state depends on all the steps before it, and reordering
// them changes the meaning.
struct TOkStep
{
    const char* What;
    std::function<void(QDialog&)> Act;
    bool Ok; // "&Ok" enabled afterwards
};

// The lookup result is used unchecked, so the name has to belong to a line edit in that dialog.
// QLineEdit::setText emits textChanged but not textEdited, so a form that listened only for typing
// would not notice this change.
void SetText(QDialog& d, const char* name, const char* text)
{
    d.findChild<QLineEdit*>(name)->setText(text);
}
// Flips the box instead of setting a state, so two calls bring back the loaded value.
void Toggle(QDialog& d, const char* name)
{
    d.findChild<QCheckBox*>(name)->toggle();
}

// OK follows a comparison with the loaded values, not a flag set by the first edit. In the
// credentials case the name becomes "bob" and the restriction is toggled on and off again: OK
// stays enabled because the name still differs, and goes off only once "alice" is back.
TEST_F(SettingsFormsTest, OkComesOnExactlyWhileAValueDiffersFromTheLoadedOne)
{
    WriteConf("Username=alice\nPassword=secret\nRestrictToIP=0\n");
    MakeWindow();
    const struct
    {
        const char* Dialog;
        // A factory instead of a finished form, so that each dialog is made in the loop below and
        // destroyed before the next one is built.
        std::function<std::unique_ptr<TSettingsForm>()> Make;
        std::vector<TOkStep> Steps;
    } cases[] = {
        {"credentials",
         [&] { return std::make_unique<TZUVCredsForm>(*Window); },
         {{"user name changed", [](QDialog& d) { SetText(d, "UsernameEdit", "bob"); }, true},
          {"restrict toggled", [](QDialog& d) { Toggle(d, "RestrictToIP"); }, true},
          {"restrict toggled back", [](QDialog& d) { Toggle(d, "RestrictToIP"); }, true},
          {"old user name typed back", [](QDialog& d) { SetText(d, "UsernameEdit", "alice"); }, false},
          {"password changed", [](QDialog& d) { SetText(d, "PasswordEdit", "other"); }, true},
          {"password back", [](QDialog& d) { SetText(d, "PasswordEdit", "secret"); }, false}}},
        {"audio chat",
         [&] { return std::make_unique<TAudioChatSettingsForm>(*Window); },
         {{"enabled toggled", [](QDialog& d) { Toggle(d, "AudioChatEnabled"); }, true},
          {"toggled back", [](QDialog& d) { Toggle(d, "AudioChatEnabled"); }, false},
          {"port changed", [](QDialog& d) { SetText(d, "Port", "9988"); }, true},
          {"port emptied", [](QDialog& d) { SetText(d, "Port", ""); }, true},
          {"port back", [](QDialog& d) { SetText(d, "Port", "9987"); }, false}}},
        {"admin server",
         [&] { return std::make_unique<TRemoteAdminServerSettingsForm>(*Window); },
         {{"port changed", [](QDialog& d) { SetText(d, "Port", "9661"); }, true},
          {"port back", [&](QDialog& d) { SetText(d, "Port", std::to_string(Conf.AdminPort).c_str()); },
           false},
          {"password", [](QDialog& d) { SetText(d, "PasswordEdit", "remote"); }, true},
          {"password back", [](QDialog& d) { SetText(d, "PasswordEdit", ""); }, false}}},
        {"log",
         [&] { return std::make_unique<TLogSettingsForm>(*Window); },
         {{"level", [](QDialog& d) { d.findChild<QComboBox*>("LogLevel")->setCurrentIndex(3); }, true},
          {"level back", [](QDialog& d) { d.findChild<QComboBox*>("LogLevel")->setCurrentIndex(1); }, false},
          {"path", [](QDialog& d) { SetText(d, "LogPath", "/tmp/x"); }, true},
          {"path back", [](QDialog& d) { SetText(d, "LogPath", ""); }, false}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.Dialog);
        std::unique_ptr<TSettingsForm> form = c.Make();
        // Checked before the first step, so that filling the fields from the file is shown not to
        // count as an edit.
        EXPECT_FALSE(form->OkButton()->isEnabled()) << "nothing changed yet";
        for (const TOkStep& step : c.Steps)
        {
            step.Act(*form);
            EXPECT_EQ(form->OkButton()->isEnabled(), step.Ok) << step.What;
        }
    }
}

// A stored level without a list entry is shown as "Minimal", and this substitution alone is not
// treated as a change: OK stays disabled, so merely opening the dialog gives the user nothing to
// save.
TEST_F(SettingsFormsTest, ALevelTheListCannotShowLoadsAsMinimal)
{
    Conf.Write(GameServerSection(1, "", "Alpha", Ports), 1, "LogLevel=7\n");
    MakeWindow();
    TLogSettingsForm form(*Window);
    EXPECT_EQ(form.findChild<QComboBox*>("LogLevel")->currentText(), "Minimal");
    EXPECT_FALSE(form.OkButton()->isEnabled());
}

TEST_F(SettingsFormsTest, CredentialsAreSavedAndTheReloadOfferedDeclinedOrTaken)
{
    WriteConf("Username=alice\nPassword=secret\nAccessToken=old-token\n");
    StartHost();
    MakeWindow();
    {
        TZUVCredsForm form(*Window);
        SetText(form, "UsernameEdit", "bob ");
        SetText(form, "PasswordEdit", "pw");
        Toggle(form, "RestrictToIP");
        // Set before the click because the question is asked while click() is still running. False
        // declines the reload, which does not undo the save: the dialog is still accepted and the
        // file holds the new values.
        Prompts.Answers = {false};
        form.OkButton()->click();
        EXPECT_EQ(form.result(), QDialog::Accepted);
    }
    // An assertion rather than an expectation, since the next check indexes the first question.
    ASSERT_EQ(Prompts.Questions.size(), 1u);
    EXPECT_EQ(Prompts.Questions[0], "ZUV credentials have been updated.\nWARNING - These changes won't take "
                                    "effect until the servers are reloaded.\nReload now?");
    EXPECT_EQ(Ini().ReadString("Login", "Username", ""), "bob ") << "as typed";
    EXPECT_EQ(Ini().ReadString("Login", "Password", ""), "pw");
    EXPECT_TRUE(Ini().ReadBool("Login", "RestrictToIP", false));
    // The fallback "x" tells a stored empty token from a missing key, which would read as "x" and
    // fail here.
    EXPECT_EQ(Ini().ReadString("Login", "AccessToken", "x"), "") << "the new credentials are the ones to use";
    EXPECT_TRUE(Logged("Updating ZUV credentials..."));
    EXPECT_FALSE(Window->ReloadRunning());

    {
        TAudioChatSettingsForm form(*Window);
        SetText(form, "Port", "9990");
        Prompts.Answers = {true};
        form.OkButton()->click();
    }
    EXPECT_EQ(Prompts.Questions.back(),
              "Audio chat settings have been updated.\nWARNING - These changes won't "
              "take effect until the servers are reloaded.\nReload now?");
    EXPECT_EQ(Ini().ReadInteger("AudioChat", "Port", 0), 9990);
    // The reload outlives the click: it is still running when click() returns, and the Edit menu
    // stays disabled until it has finished.
    ASSERT_TRUE(Window->ReloadRunning());
    EXPECT_FALSE(EditMenuEnabled());
    // Events have to be pumped here, because the completion message reaches the window through its
    // event loop and nothing else runs that loop in the test.
    ASSERT_TRUE(PumpEventsUntil([&] { return !Prompts.Infos.empty(); }, 60000));
    EXPECT_EQ(Prompts.Infos.back(), "Reload complete.");
    EXPECT_TRUE(EditMenuEnabled());

    {
        TRemoteAdminServerSettingsForm form(*Window);
        SetText(form, "Port", "9670");
        SetText(form, "PasswordEdit", "remote");
        // No answer is prepared, since these settings need a restart of the server and not a
        // reload. The user gets a plain notice instead of a question.
        form.OkButton()->click();
    }
    EXPECT_EQ(Prompts.Infos.back(), "Admin server settings have been updated.\nWARNING - These changes won't "
                                    "take effect until the server is restarted.");
    EXPECT_EQ(Ini().ReadInteger("ZUVServer", "AdminPort", 0), 9670);
    EXPECT_EQ(Ini().ReadString("ZUVServer", "Password", ""), "remote");
    EXPECT_TRUE(Prompts.Errors.empty());
}

// Takes a value below the range, one above it and an empty field through both dialogs that have a
// port. A refusal must give exactly one error, leave the file as it was and keep the dialog open
// for correction.
TEST_F(SettingsFormsTest, PortsOutsideTheRangeAreRefusedAndTheDialogStaysOpen)
{
    MakeWindow();
    const std::string before = Conf.Text();
    for (const char* port : {"0", "70000", ""})
        for (int dialog = 0; dialog < 2; ++dialog)
        {
            SCOPED_TRACE(std::string(port) + (dialog ? " admin" : " audio chat"));
            // The error list belongs to the fixture and would grow over the six passes, while the
            // comparison below expects a single entry.
            Prompts.Errors.clear();
            std::unique_ptr<TSettingsForm> form;
            if (dialog == 0)
                form = std::make_unique<TAudioChatSettingsForm>(*Window);
            else
                form = std::make_unique<TRemoteAdminServerSettingsForm>(*Window);
            SetText(*form, "Port", port);
            // A dialog that was never shown reports itself as not visible, so without this call
            // the isVisible() check below would fail even if the dialog had stayed open.
            form->show();
            // A click on a disabled button does nothing in Qt, so the refusal can only be tested
            // while OK is enabled.
            ASSERT_TRUE(form->OkButton()->isEnabled());
            form->OkButton()->click();
            EXPECT_EQ(Prompts.Errors, std::vector<std::string>{"Port must be between 1 and 65535."});
            EXPECT_TRUE(form->isVisible());
            EXPECT_EQ(Conf.Text(), before);
        }
    EXPECT_TRUE(Prompts.Questions.empty());
}

TEST_F(SettingsFormsTest, PasswordsAreMaskedUntilShown)
{
    MakeWindow();
    TZUVCredsForm form(*Window);
    auto* password = form.findChild<TPasswordEdit*>("PasswordEdit");
    ASSERT_NE(password, nullptr);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(password->Button()->toolTip(), "Show password");
    password->Button()->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(password->Button()->toolTip(), "Hide password");
    password->Button()->trigger();
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
}

TEST_F(SettingsFormsTest, LogSettingsReachTheHostAndMoveTheFollower)
{
    StartHost();
    MakeWindow();
    ASSERT_NE(Window->TailProc(), nullptr);
    TTempDir other;
    {
        TLogSettingsForm form(*Window);
        // The spaces around the path are dropped on saving, as the checks on the follower and the
        // file show. The user name, by contrast, is stored as typed.
        SetText(form, "LogPath", (" " + other.Path() + " ").c_str());
        form.findChild<QComboBox*>("LogLevel")->setCurrentIndex(3);
        form.OkButton()->click();
    }
    EXPECT_EQ(Window->Client().ResponseCode(), 278);
    EXPECT_TRUE(Logged("Updating log settings...\nLog settings have been updated."));
    EXPECT_EQ(Window->TailProc()->Filename(), other.Path() + "/zuvserver.log");
    EXPECT_EQ(Ini().ReadString("ZUVServer", "LogPath", ""), other.Path());
    EXPECT_EQ(Ini().ReadInteger("ZUVServer", "LogLevel", 0), 3);
    // The host writes there now, and the window shows what it writes from the time the
    // follower has looked at the new file.
    const uint64_t looks = Window->TailProc()->Looks();
    ASSERT_TRUE(WaitUntil([&] { return Window->TailProc()->Looks() >= looks + 2; }));
    Host->Log("after the move");
    ASSERT_TRUE(WaitForLog("after the move"));
    EXPECT_TRUE(FileExists(other.File("zuvserver.log")));

    {
        TLogSettingsForm form(*Window);
        // An empty path is a valid setting and brings the follower back to the log folder beneath
        // the configuration directory.
        SetText(form, "LogPath", "");
        form.OkButton()->click();
    }
    EXPECT_EQ(Window->Client().ResponseCode(), 278);
    EXPECT_EQ(Window->TailProc()->Filename(), Conf.Dir.Path() + "/log/zuvserver.log");
}

TEST_F(SettingsFormsTest, TheLevelAloneKeepsAHostStartedWithItsOwnLogFolderThere)
{
    // Host and window were started with the same "log" option, as the program starts them.
    TTempDir hostLog;
    Host = LoadRealHost(Conf, hostLog.Path());
    TMainFormOptions options = Options();
    options.LogPath = hostLog.Path() + "/";
    options.DefaultLogPath = hostLog.Path();
    MakeWindow(options);
    ASSERT_NE(Window->TailProc(), nullptr);
    ASSERT_EQ(Window->TailProc()->Filename(), hostLog.File("zuvserver.log"));
    {
        TLogSettingsForm form(*Window);
        form.findChild<QComboBox*>("LogLevel")->setCurrentIndex(3);
        form.OkButton()->click();
    }
    EXPECT_EQ(Window->Client().ResponseCode(), 278);
    // The fallback "-" shows that the key was written with an empty value. The host must not read
    // that empty path as a wish to move to the ordinary folder: it keeps the one it was started
    // with, and takes only the level.
    EXPECT_EQ(Ini().ReadString("ZUVServer", "LogPath", "-"), "");
    EXPECT_EQ(Host->Logger().FilePath(), hostLog.Path() + "/");
    EXPECT_EQ(Host->Logger().LogLevel(), 3);
    EXPECT_EQ(Window->TailProc()->Filename(), hostLog.File("zuvserver.log"));
    Host->Log("still here");
    EXPECT_TRUE(WaitForLog("still here"));
}

TEST_F(SettingsFormsTest, ALogFolderThatCannotBeMadeIsSaidAndTheFollowerStays)
{
    MakeWindow();
    ASSERT_NE(Window->TailProc(), nullptr);
    const std::string followed = Window->TailProc()->Filename();
    {
        TLogSettingsForm form(*Window);
        // Folders cannot be created by hand under /proc, not even by root, so this fails whatever
        // rights the test runs with. The setting is saved and the dialog accepted first; only then
        // does following the new file fail, and the old file stays followed.
        SetText(form, "LogPath", "/proc/no-such-folder");
        form.OkButton()->click();
        EXPECT_EQ(form.result(), QDialog::Accepted);
    }
    EXPECT_TRUE(Logged("Log settings have been updated.\nUnable to follow the server log "
                       "/proc/no-such-folder/zuvserver.log: ERROR: File '/proc/no-such-folder/zuvserver.log' "
                       "cannot be created."))
        << LogText();
    EXPECT_EQ(Window->TailProc()->Filename(), followed);
}

TEST_F(SettingsFormsTest, ARefusedLogSettingsRequestKeepsTheFollower)
{
    StartHost();
    // The host took its local password at start; the window now has another one.
    std::string text = Conf.Text();
    // The count 26 is 14 characters for the key with its equals sign plus 12 for the value. If the
    // fixture's password changed, find() would return npos and replace() would throw instead of
    // quietly leaving the text alone.
    text.replace(text.find("LocalPassword=local-secret"), 26, "LocalPassword=other-secret");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the window reads it. The host has to be running by then, or it would start with the new
    // password and accept the request.
    std::ofstream(Conf.ConfFile(), std::ios::binary | std::ios::trunc) << text;
    MakeWindow();
    ASSERT_NE(Window->TailProc(), nullptr);
    const std::string followed = Window->TailProc()->Filename();
    TTempDir other;
    {
        TLogSettingsForm form(*Window);
        SetText(form, "LogPath", other.Path().c_str());
        form.OkButton()->click();
        EXPECT_EQ(form.result(), QDialog::Accepted);
    }
    EXPECT_TRUE(Logged("Updating log settings...\nAuthentication failed!"));
    EXPECT_FALSE(Logged("Log settings have been updated."));
    EXPECT_EQ(Window->TailProc()->Filename(), followed);
    EXPECT_EQ(Ini().ReadString("ZUVServer", "LogPath", ""), other.Path()) << "the file holds it all the same";
}

TEST_F(SettingsFormsTest, TheEditItemsOpenTheirDialogs)
{
    MakeWindow();
    TDialogDriver driver;
    const std::pair<const char*, const char*> items[] = {
        {"miZUVCredentials", "ZUVCredsForm"},
        {"miAudioChatSettings", "AudioChatSettingsForm"},
        {"miAdminServerSettings", "RemoteAdminServerSettingsForm"},
        {"miLogSettings", "LogSettingsForm"},
        {"miGameServers", "GameServersForm"},
    };
    for (const auto& [item, form] : items)
    {
        SCOPED_TRACE(item);
        ASSERT_TRUE(Enabled(item));
        std::string title;
        // The handler is registered before the trigger because the dialog opens and closes within
        // trigger(): Done() is expected to hold as soon as that call returns.
        driver.Then(form,
                    [&](QDialog& d)
                    {
                        title = d.windowTitle().toStdString();
                        // Rejecting closes the dialog without saving, so the next item starts from
                        // the same configuration.
                        d.reject();
                    });
        Action(item)->trigger();
        EXPECT_TRUE(driver.Done());
        EXPECT_FALSE(title.empty());
    }
    EXPECT_TRUE(Enabled("miBugReport"));
    EXPECT_TRUE(Enabled("miFeatureRequest"));
    EXPECT_TRUE(driver.Unexpected.empty());
}

} // namespace
