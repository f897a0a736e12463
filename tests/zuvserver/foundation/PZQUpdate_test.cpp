/*
 * Checks the updater from the request for an answer to the saved file. A local HTTPS server holds
 * a Base64 INI answer, whose return code leads to a message, to nothing, or to an offer that the
 * handler may accept. The handlers append to one event list, so the tests can compare what
 * happened and in which order. The server and its files are shared by the whole suite, so each
 * test first sets or removes the checkForUpdates answer; the folder, the updater and the lists are
 * new for each test.
 */
#include "zuvserver/foundation/PZQUpdate.h"

#include "zuvserver/foundation/base64.h"

#include "tests/support/HttpsFileServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

using zuv::TPZQUpdate;
using zuv::TUpdateMessage;
using zuv::test::THttpsFileServer;

namespace
{

// SHA-256 of "installer bytes", from the sha256sum command.
const std::string kInstaller = "installer bytes";
// Must be recomputed whenever kInstaller changes, or the verified download no longer matches its
// digest.
const std::string kInstallerSha = "e34210a6de4f653edf588301431c3d69a633638cbf587345cc50a7fed9f38f4c";

class UpdateTest : public ::testing::Test
{
protected:
    // Starts the server once for the suite; SetUp then only points a fresh updater at it.
    static void SetUpTestSuite()
    {
        https = std::make_unique<THttpsFileServer>();
        ASSERT_TRUE(https->Start()) << https->Error();
    }
    static void TearDownTestSuite() { https.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(https);
        std::filesystem::create_directories(dir.File("updates"));
        updater.SetServiceHost(https->HostPort());
        updater.SetCAFile(https->CertFile());
        updater.SetUpdatePath(dir.File("updates"));
        updater.SetVendorID(TPZQUpdate::kVendorID);
        updater.SetSoftwareID(TPZQUpdate::kSoftwareID);
        updater.SetVersion({3, 1, 0, 12});
        // Reads wantDownload when the event fires, so a test can change its mind after SetUp.
        updater.OnUpdateAvailable = [this](TPZQUpdate&, bool& download)
        {
            events.push_back("available");
            download = wantDownload;
        };
        updater.OnUpdateMessage = [this](TPZQUpdate&, TUpdateMessage m)
        { events.push_back("message " + std::to_string(m)); };
        updater.OnDownloadBegin = [this](TPZQUpdate&, const std::string& name, std::int32_t size)
        { events.push_back("begin " + name + " " + std::to_string(size)); };
        updater.OnLog = [this](const std::string& line) { logLines.push_back(line); };
        // Written again for each test because the server outlives the fixture object.
        https->WriteFile("setup.bin", kInstaller);
    }
    void Answer(const std::string& ini) const { https->WriteFile("checkForUpdates", zuv::EncodeBase64(ini)); }
    // Builds an offer, return code 777. An empty sha leaves the SHA256 line out altogether, which
    // is how the case without a digest is made.
    std::string Offer(const std::string& url, const std::string& fileName, const std::string& sha) const
    {
        std::string ini = "[Update]\r\nReturnCode=777\r\nURL=" + url + "\r\nFileName=" + fileName + "\r\n";
        if (!sha.empty())
            ini += "SHA256=" + sha + "\r\n";
        return ini;
    }
    std::string Saved() const { return dir.File("updates") + "/setup.bin"; }

    static inline std::unique_ptr<THttpsFileServer> https;
    zuv::test::TTempDir dir;
    TPZQUpdate updater;
    bool wantDownload = true;
    std::vector<std::string> events, logLines;
};

using Events = std::vector<std::string>;

} // namespace

TEST_F(UpdateTest, ReturnCodesRaiseTheirMessages)
{
    struct Case
    {
        const char* answer;
        Events expected;
    };
    // Besides the codes, the rows vary the form: section and key names in lower case, spaces
    // around the equals sign, bare LF line ends, a comment and a foreign section before the right
    // one. A code in another section, or one that is no number, raises nothing.
    const Case cases[] = {
        {"[Update]\r\nReturnCode=776\r\n", {"message 2"}},
        {"[update]\nreturncode = 773\n", {"message 1"}},
        {"; comment\n[Other]\nx=1\n[Update]\nReturnCode=774\n", {"message 0"}},
        {"[Update]\r\nReturnCode=775\r\n", {}},
        {"[Other]\r\nReturnCode=776\r\n", {}},
        {"[Update]\r\nReturnCode=seven\r\n", {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.answer);
        events.clear();
        Answer(c.answer);
        updater.DoUpdateCheck(false);
        EXPECT_EQ(events, c.expected);
    }
    // An answer that is not Base64 of an INI text means nothing.
    events.clear();
    https->WriteFile("checkForUpdates", "<html>oops</html>");
    updater.DoUpdateCheck(false);
    EXPECT_EQ(events, Events{});

    // The query carries the identity, the version and the force flag.
    updater.DoUpdateCheck(true);
    EXPECT_EQ(https->RequestedPaths().back(),
              "/checkForUpdates?vid=7e3c1a9b5d0f2846e7c9a1b3d5f70824&sid=4d8b2f6e0a9c3175b8e4d2a6f0c93157"
              "&mj=3&mr=1&r=0&b=12&force=1");
}

TEST_F(UpdateTest, NoAnswerMeansUpdateNotFound)
{
    https->RemoveFile("checkForUpdates");
    updater.DoUpdateCheck(false); // 404
    EXPECT_EQ(events, Events{"message 4"});

    events.clear();
    TPZQUpdate untrusting; // no CA file: the certificate is refused
    untrusting.SetServiceHost(https->HostPort());
    // Shares the fixture's handler, so this second updater writes to the same event list.
    untrusting.OnUpdateMessage = updater.OnUpdateMessage;
    Answer("[Update]\r\nReturnCode=776\r\n");
    untrusting.DoUpdateCheck(false);
    // The waiting answer would have raised message 2, so message 4 shows that the refused
    // certificate stopped the check before the answer was used.
    EXPECT_EQ(events, Events{"message 4"});

    // No service set: no request, no event, one line for the log.
    events.clear();
    const std::size_t before = https->RequestedPaths().size();
    updater.SetServiceHost("");
    updater.DoUpdateCheck(false);
    EXPECT_EQ(events, Events{});
    // The list was not cleared in this test, so a count of one also means that the 404 above wrote
    // no log line.
    EXPECT_EQ(logLines.size(), 1u);
    EXPECT_EQ(https->RequestedPaths().size(), before);
}

TEST_F(UpdateTest, VerifiedDownloadIsComplete)
{
    // The name from the answer is cut to a bare file name inside the update folder.
    Answer(Offer(https->BaseURL() + "/setup.bin", "../../elsewhere/setup.bin", kInstallerSha));
    updater.DoUpdateCheck(false);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "available");
    // The announced size is the 15 bytes of "installer bytes", and the name is already the full
    // path in the update folder.
    EXPECT_EQ(events[1], "begin " + Saved() + " " + std::to_string(kInstaller.size()));
    EXPECT_EQ(events[2], "message 3");
    EXPECT_EQ(updater.UpdateFileName(), Saved());
    EXPECT_TRUE(updater.NotOpenedReason().empty());
    std::ifstream in(Saved(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kInstaller);
    EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));
}

TEST_F(UpdateTest, UnverifiedDownloadsStayUnopened)
{
    // Serves the right bytes over plain HTTP, whatever path is asked for.
    zuv::test::TTestHttpServer plain(
        [](const zuv::test::THttpRequest&)
        {
            zuv::test::THttpResponse r;
            r.body = kInstaller;
            return r;
        });
    ASSERT_TRUE(plain.Start());
    struct Case
    {
        const char* name;
        std::string url, sha;
    };
    // Each row spoils one thing. The mismatch row has a digest of the right length with the wrong
    // value, and the plain HTTP row has the correct digest, so only the missing TLS can keep that
    // file unopened.
    const Case cases[] = {
        {"digest mismatch", https->BaseURL() + "/setup.bin", std::string(64, '0')},
        {"no digest", https->BaseURL() + "/setup.bin", ""},
        {"plain HTTP", plain.BaseURL() + "/setup.bin", kInstallerSha},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        events.clear();
        logLines.clear();
        // Removes the file of the previous row, so that finding it below proves this row saved it.
        std::filesystem::remove(Saved());
        Answer(Offer(c.url, "setup.bin", c.sha));
        updater.DoUpdateCheck(false);
        ASSERT_FALSE(events.empty());
        // Message 5 stands for saved but not opened: the file stays, a reason is given, and one
        // log line names its path.
        EXPECT_EQ(events.back(), "message 5");
        EXPECT_TRUE(std::filesystem::exists(Saved()));
        EXPECT_FALSE(updater.NotOpenedReason().empty());
        ASSERT_EQ(logLines.size(), 1u);
        EXPECT_NE(logLines[0].find(Saved()), std::string::npos);
    }
}

TEST_F(UpdateTest, RefusedOrDeclinedDownloads)
{
    // A download answering 404: never complete.
    Answer(Offer(https->BaseURL() + "/gone.bin", "setup.bin", kInstallerSha));
    updater.DoUpdateCheck(false);
    ASSERT_FALSE(events.empty());
    // Only the last event is compared; what must not come last here is message 3, the one a
    // complete download ends with.
    EXPECT_EQ(events.back(), "message 4");

    // A name that leaves nothing usable.
    events.clear();
    Answer(Offer(https->BaseURL() + "/setup.bin", "folder/..", kInstallerSha));
    updater.DoUpdateCheck(false);
    // The last part of "folder/.." is no file name, so the attempt ends after the handler accepted
    // and before any "begin".
    EXPECT_EQ(events, (Events{"available", "message 4"}));

    // The handler leaves Download off: nothing more happens.
    events.clear();
    wantDownload = false;
    Answer(Offer(https->BaseURL() + "/setup.bin", "setup.bin", kInstallerSha));
    updater.DoUpdateCheck(false);
    EXPECT_EQ(events, Events{"available"});
}

TEST(UpdateVersion, TextsAndVersions)
{
    struct Case
    {
        const char* text;
        const char* version;
    };
    const Case cases[] = {
        {"3.1.0.12", "3.1.0.12"}, {" 1.2.3 ", "0.0.0.0"}, {"", "0.0.0.0"},
        {"1.2.3.4.5", "1.2.3.4"}, {"1.2.x.4", "1.2.0.4"}, {"-1.2.3.4", "-1.2.3.4"},
    };
    for (const auto& c : cases)
    {
        TPZQUpdate u;
        u.SetVersion(zuv::StrToVersion(c.text));
        EXPECT_EQ(u.VersionStr(), c.version) << c.text;
    }
}
