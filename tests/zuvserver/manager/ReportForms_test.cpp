/*
 * Drives the report dialogs through the window's menu actions and checks what reaches a local test
 * service, what the user is told and what is logged. A test writes the login settings, makes the
 * window and queues one handler per expected dialog. Only then does it trigger the action, which
 * leads through the report dialog, the connection and the login. The fixture's service keeps the
 * received reports, while the prompts and the log hold the window's side of the exchange.
 */
#include "zuvserver/manager/ReportForms.h"

#include "tests/support/OrvalisTestService.h"
#include "tests/zuvserver/manager/MainFormFixture.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

using namespace zuv;
using namespace zuv::test;

namespace
{

// Reports from the window to a local Orvalis, with the host down.
class ReportsTest : public MainFormTest
{
protected:
    void SetUp() override
    {
        // The base fixture comes first. A failed start of the service is fatal here, so the test
        // body is then skipped.
        MainFormTest::SetUp();
        ASSERT_TRUE(Service.Start());
        Service.AddAccount("alice", "secret", 42, "Alice");
    }
    void WriteLogin(const std::string& login)
    {
        // The extra text lands inside [ZUVServer], so the URL must precede the [Login] header;
        // after it, the key would belong to [Login].
        Conf.Write("", 0, "WebServiceURL=" + Service.BaseURL() + "\n[Login]\n" + login);
    }
    // The report dialog filled in and sent with Ok.
    void FillReport(TDialogDriver& driver, bool bug)
    {
        // The handler is only queued here and runs once the action opens the dialog. It captures
        // bug by value because this call has returned by then.
        driver.Then("ReportForm",
                    [bug](QDialog& d)
                    {
                        EXPECT_EQ(d.windowTitle(), bug ? "Report a Bug" : "Request a Feature");
                        EXPECT_EQ(d.findChild<QComboBox*>("Severity")->isVisible(), bug);
                        EXPECT_EQ(d.findChild<QComboBox*>("Reproducibility")->isVisible(), bug);
                        d.findChild<QLineEdit*>("Summary")->setText("It crashes");
                        d.findChild<QPlainTextEdit*>("Description")->setPlainText("On start\nevery time");
                        // Severity, reproducibility and steps are filled in for a feature request
                        // too, although the first two are hidden there. This lets a test check
                        // that they are not sent.
                        d.findChild<QComboBox*>("Severity")->setCurrentText("Crash");
                        d.findChild<QComboBox*>("Reproducibility")->setCurrentText("Have not tried");
                        d.findChild<QPlainTextEdit*>("StepsToReproduce")->setPlainText("Start it");
                        TDialogDriver::Click(d, "btnOk");
                    });
    }
    // The log from the report on.
    [[nodiscard]] std::string ReportLog() const
    {
        const std::string log = LogText();
        // Finds the first connection in the log and returns everything after it, so a second
        // report in one test would be included. Empty means no connection was tried.
        const size_t at = log.find("Connecting to Orvalis...");
        return at == std::string::npos ? "" : log.substr(at);
    }

    TOrvalisTestService Service;
};

TEST_F(ReportsTest, StoredCredentialsSendTheBugReportWithoutTheLoginDialog)
{
    WriteLogin("Username=alice\nPassword=secret\n");
    MakeWindow();
    TDialogDriver driver;
    FillReport(driver, true);
    Action("miBugReport")->trigger();
    EXPECT_TRUE(driver.Done());
    // A login dialog would be recorded here, as no handler is queued for it.
    EXPECT_TRUE(driver.Unexpected.empty());
    EXPECT_EQ(ReportLog(), "Connecting to Orvalis...\nConnected!\nLogging in...\nLogin successful!\n"
                           "Logging out...\nLogged out.");
    EXPECT_EQ(Prompts.Infos, std::vector<std::string>{"Thank you!  Your bug report has been submitted."});
    // Fatal on a wrong count, since the next line indexes the first report.
    ASSERT_EQ(Service.BugReports().size(), 1u);
    const auto bug = Service.BugReports()[0];
    EXPECT_EQ(bug["summary"], "It crashes");
    EXPECT_EQ(bug["description"], "On start\nevery time");
    EXPECT_EQ(bug["severity"], "crash");
    EXPECT_EQ(bug["reproducibility"], "have not tried");
    EXPECT_EQ(bug["steps_to_reproduce"], "start it");
    EXPECT_EQ(bug["version"], "Server - 1.2.3.4");
    EXPECT_EQ(Service.OpenSessions(), 0u);
}

TEST_F(ReportsTest, WithoutAStoredPasswordTheLoginDialogAsksForIt)
{
    // The Password key is left out altogether, so only the user name can be filled in beforehand.
    WriteLogin("Username=alice\n");
    MakeWindow();
    TDialogDriver driver;
    FillReport(driver, false);
    driver.Then("LoginForm",
                [](QDialog& d)
                {
                    EXPECT_EQ(d.windowTitle(), "Login to Orvalis");
                    auto* password = d.findChild<QLineEdit*>("PasswordEdit");
                    EXPECT_EQ(d.findChild<QLineEdit*>("UsernameEdit")->text(), "alice");
                    EXPECT_EQ(password->text(), "");
                    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
                    EXPECT_EQ(d.focusWidget(), password);
                    password->setText("secret");
                    TDialogDriver::Click(d, "btnOk");
                });
    Action("miFeatureRequest")->trigger();
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(Prompts.Infos,
              std::vector<std::string>{"Thank you!  Your feature request has been submitted."});
    ASSERT_EQ(Service.FeatureRequests().size(), 1u);
    const auto feature = Service.FeatureRequests()[0];
    EXPECT_EQ(feature["summary"], "It crashes");
    EXPECT_EQ(feature["description"], "On start\nevery time");
    EXPECT_FALSE(feature.contains("severity"));
    EXPECT_FALSE(feature.contains("steps_to_reproduce"));
    EXPECT_TRUE(Service.BugReports().empty());
    // Reads the configuration file itself, to show that the typed password did not reach it.
    EXPECT_EQ(TIniFile(Conf.ConfFile()).ReadString("Login", "Password", ""), "") << "typed, not stored";
}

TEST_F(ReportsTest, AWrongPasswordShowsTheServiceTextAndTheDialogUntilCancelled)
{
    WriteLogin("Username=alice\nPassword=wrong\n");
    MakeWindow();
    TDialogDriver driver;
    FillReport(driver, true);
    driver.Then("LoginForm",
                [](QDialog& d)
                {
                    d.findChild<QLineEdit*>("PasswordEdit")->setText("still wrong");
                    TDialogDriver::Click(d, "btnOk");
                });
    // Handlers are queued in the order the dialogs appear. By this second login dialog two
    // attempts have failed, the stored "wrong" and the typed "still wrong", hence two errors.
    driver.Then("LoginForm",
                [&](QDialog& d)
                {
                    EXPECT_EQ(d.findChild<QLineEdit*>("UsernameEdit")->text(), "alice");
                    EXPECT_EQ(Prompts.Errors.size(), 2u);
                    TDialogDriver::Click(d, "btnCancel");
                });
    Action("miBugReport")->trigger();
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(Prompts.Errors, std::vector<std::string>(2, "Invalid username or password."));
    EXPECT_TRUE(Logged("Report cancelled."));
    // No login succeeded, so there is no session to log out of.
    EXPECT_FALSE(Logged("Logging out..."));
    EXPECT_TRUE(Service.BugReports().empty());
}

TEST_F(ReportsTest, CancelOrNoServiceSendsNothing)
{
    WriteLogin("Username=alice\nPassword=secret\n");
    MakeWindow();
    TDialogDriver driver;
    driver.Then("ReportForm", [](QDialog& d) { TDialogDriver::Click(d, "btnCancel"); });
    Action("miBugReport")->trigger();
    EXPECT_TRUE(driver.Done());
    // The report dialog comes before any contact with the service, so cancelling it leaves no
    // request and no log line.
    EXPECT_TRUE(Service.Requests().empty());
    EXPECT_EQ(ReportLog(), "");

    // The configured URL stays the same but nothing answers there now. The failure shows after the
    // report is filled in, and no login dialog is expected.
    Service.Stop();
    FillReport(driver, false);
    Action("miFeatureRequest")->trigger();
    EXPECT_TRUE(driver.Done());
    EXPECT_EQ(Prompts.Errors, std::vector<std::string>{"Unable to connect to Orvalis"});
    EXPECT_EQ(ReportLog(), "Connecting to Orvalis...\nReport cancelled.");
}

} // namespace
