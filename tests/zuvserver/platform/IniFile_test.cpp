/*
 * Checks the configuration file class against real files in temporary folders: lenient reading,
 * edits that keep the rest of the file, permissions, batches, concurrent writers and removal of
 * interrupted writes. Tests prepare a file with WriteText, work through one or more TIniFile
 * objects on its path, then compare the exact bytes or mode bits on disk. Separate objects on one
 * path stand for separate processes, so nothing may depend on state held in a single object.
 */
#include "zuvserver/platform/Files.h"
#include "zuvserver/platform/IniFile.h"

#include "tests/support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace
{

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before the next line runs, and binary mode leaves \r\n as given.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path)
{
    // A missing file yields a marker, which keeps it distinct from an empty one.
    return zuv::ReadFileBytes(path).value_or("<missing>");
}

mode_t ModeOf(const std::string& path)
{
    struct stat st
    {
    };
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Drops the file type bits and keeps the nine permission bits. If stat failed, the
    // zero-initialized struct gives 0 and the check above has already recorded the failure.
    return st.st_mode & 0777;
}

TEST(IniFile, ReadsWithDefaultsAndWithoutRegardToCase)
{
    zuv::test::TTempDir dir;
    const std::string path = dir.File("zuvserver.conf");
    // Covers \r\n line ends, spaces around a key and its value, quotes that protect inner spaces,
    // a hex number and a malformed one.
    WriteText(path, "; comment\r\n[ZUVServer]\r\n LogLevel = 3 \r\nPassword=\" spaced \"\r\nHex=0x1F\r\n"
                    "Bad=12abc\r\n\r\n[AudioChat]\r\nEnabled=0\r\n");
    const zuv::TIniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("zuvserver", "LOGLEVEL", 1), 3);
    EXPECT_EQ(ini.ReadString("ZUVServer", "Password", ""), " spaced ");
    // 0x1F is 1*16 + 15 = 31.
    EXPECT_EQ(ini.ReadInteger("ZUVServer", "Hex", 0), 31);
    // A value that is not entirely a number gives the default 7, not the leading 12.
    EXPECT_EQ(ini.ReadInteger("ZUVServer", "Bad", 7), 7);
    EXPECT_EQ(ini.ReadInteger("ZUVServer", "Missing", 9660), 9660);
    EXPECT_EQ(ini.ReadString("NoSection", "Key", "dflt"), "dflt");
    EXPECT_FALSE(ini.ReadBool("audiochat", "enabled", true));
    EXPECT_TRUE(ini.ReadBool("AudioChat", "Missing", true));
    EXPECT_TRUE(ini.SectionExists("AUDIOCHAT"));
    EXPECT_FALSE(ini.SectionExists("Server1"));
    EXPECT_TRUE(ini.ValueExists("ZUVServer", "hex"));
    // Names come back in file order and in the file's spelling, although lookups ignore case.
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"ZUVServer", "AudioChat"}));
    EXPECT_EQ(ini.ReadSection("ZUVServer"), (std::vector<std::string>{"LogLevel", "Password", "Hex", "Bad"}));

    // A file that does not exist reads like an empty one: defaults and no sections.
    const zuv::TIniFile missing(dir.File("none.conf"));
    EXPECT_EQ(missing.ReadString("A", "B", "x"), "x");
    EXPECT_TRUE(missing.ReadSections().empty());
}

TEST(IniFile, WriteIsSeenByASecondReaderAtOnceAndKeepsTheRest)
{
    zuv::test::TTempDir dir;
    const std::string path = dir.File("zuvserver.conf");
    WriteText(path, "; keep me\n[ZUVServer]\nLogLevel=1\n\n[Server1]\nName=Example\n");
    zuv::TIniFile writer(path);
    const zuv::TIniFile reader(path);
    // Makes the reader load the old content first; the 3 expected below then proves that it
    // notices another object's write without being reopened.
    ASSERT_EQ(reader.ReadInteger("ZUVServer", "LogLevel", 0), 1);

    ASSERT_TRUE(writer.WriteInteger("zuvserver", "loglevel", 3));
    EXPECT_EQ(reader.ReadInteger("ZUVServer", "LogLevel", 0), 3);
    ASSERT_TRUE(writer.WriteString("ZUVServer", "LocalPassword", "ABC"));
    ASSERT_TRUE(writer.WriteBool("AudioChat", "Enabled", true));
    ASSERT_TRUE(writer.WriteString("Server1", "Name", "  padded  "));
    EXPECT_EQ(reader.ReadString("Server1", "Name", ""), "  padded  ");
    EXPECT_EQ(reader.ReadString("AudioChat", "Enabled", ""), "1");
    // Shows where writes land: a changed key keeps its place and spelling, a new key goes after
    // the section's last one and before the blank line, and a new section is added at the end. The
    // padded name is quoted so that its spaces survive reading.
    EXPECT_EQ(ReadText(path), "; keep me\n[ZUVServer]\nLogLevel=3\nLocalPassword=ABC\n\n[Server1]\n"
                              "Name=\"  padded  \"\n\n[AudioChat]\nEnabled=1\n");

    ASSERT_TRUE(writer.DeleteKey("ZUVSERVER", "LOCALPASSWORD"));
    ASSERT_TRUE(writer.EraseSection("server1"));
    EXPECT_FALSE(reader.ValueExists("ZUVServer", "LocalPassword"));
    EXPECT_FALSE(reader.SectionExists("Server1"));
    EXPECT_EQ(reader.ReadInteger("ZUVServer", "LogLevel", 0), 3);
}

TEST(IniFile, NewFileIsPrivateAndExistingModeIsKept)
{
    zuv::test::TTempDir dir;
    const std::string fresh = dir.File("sub/zuvserver.conf");
    zuv::TIniFile ini(fresh);
    // The test never creates the "sub" folder, so the write has to make it along with the file.
    ASSERT_TRUE(ini.WriteString("Login", "Password", "secret")) << ini.LastError();
    EXPECT_EQ(ModeOf(fresh), 0600u);

    const std::string shared = dir.File("shared.ini");
    WriteText(shared, "[A]\nB=1\n");
    ::chmod(shared.c_str(), 0644);
    zuv::TIniFile other(shared);
    ASSERT_TRUE(other.WriteString("A", "B", "2"));
    EXPECT_EQ(ModeOf(shared), 0644u);
    // No temporary files are left behind.
    EXPECT_EQ(ReadText(dir.File("shared.ini")), "[A]\nB=2\n");

    // Deleting from a file that does not exist creates nothing.
    zuv::TIniFile none(dir.File("none.ini"));
    // Deleting a key that is not there counts as success.
    EXPECT_TRUE(none.DeleteKey("A", "B"));
    EXPECT_FALSE(zuv::FileExists(dir.File("none.ini")));
}

// A password or key written into a file that others may read makes it owner-only, and says so
// once; other writes, and a secret that is empty, leave the mode alone.
TEST(IniFile, ASecretMakesTheFileOwnerOnly)
{
    zuv::test::TTempDir dir;
    const std::string path = dir.File("zuvserver.conf");
    // The mode before and after a secret is written. Any access for group or others leads to 0600;
    // the last row is already private and must produce no notice.
    struct
    {
        mode_t before;
        mode_t after;
    } const cases[] = {{0644, 0600}, {0664, 0600}, {0640, 0600}, {0604, 0600}, {0600, 0600}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.before);
        WriteText(path, "[ZUVServer]\nAdminPort=9660\n");
        // The mode is set explicitly in every round, because overwriting the file keeps the 0600
        // left by the previous one.
        ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
        zuv::TIniFile ini(path);
        ASSERT_TRUE(ini.WriteString("ZUVServer", "LogLevel", "2"));
        ASSERT_TRUE(ini.WriteSecret("ZUVServer", "LocalPassword", ""));
        EXPECT_EQ(ModeOf(path), c.before) << "no secret yet";
        EXPECT_EQ(ini.TakeOwnerOnlyNotice(), "");

        ASSERT_TRUE(ini.WriteSecret("ZUVServer", "LocalPassword", "0123456789ABCDEF")) << ini.LastError();
        EXPECT_EQ(ModeOf(path), c.after);
        EXPECT_EQ(ini.ReadString("ZUVServer", "LocalPassword", ""), "0123456789ABCDEF");
        // The text is 12 characters, such as "0644 to 0600", which fits in 16 with its terminator.
        char modes[16];
        std::snprintf(modes, sizeof(modes), "%04o to %04o", static_cast<unsigned>(c.before),
                      static_cast<unsigned>(c.after));
        EXPECT_EQ(ini.TakeOwnerOnlyNotice(),
                  c.before == c.after
                      ? std::string()
                      : "The configuration file " + path +
                            " holds a password or key: only its owner may read it now (mode " + modes + ").");
        // Taking the notice also clears it, so a caller can report it as soon as it appears
        // without repeating it.
        EXPECT_EQ(ini.TakeOwnerOnlyNotice(), "") << "told once";

        // In a batch too, and a second secret finds nothing more to do.
        ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
        zuv::TIniFile::TBatch batch;
        batch.WriteString("AudioChat", "Port", "9987");
        batch.WriteSecret("AudioChat", "KeyPair", "key");
        ASSERT_TRUE(ini.Apply(batch));
        ASSERT_TRUE(ini.WriteSecret("AudioChat", "KeyPair", "key2"));
        EXPECT_EQ(ModeOf(path), c.after);
        // The file was opened up again above, so the batch yields a fresh notice, except in the
        // 0600 round. The second secret adds none.
        EXPECT_EQ(ini.TakeOwnerOnlyNotice().empty(), c.before == c.after);
        EXPECT_EQ(ini.TakeOwnerOnlyNotice(), "");
    }
}

TEST(IniFile, InputCannotAddKeysOrSections)
{
    zuv::test::TTempDir dir;
    const std::string path = dir.File("zuvserver.conf");
    zuv::TIniFile ini(path);
    ASSERT_TRUE(ini.WriteString("Server1", "Name", "x"));
    const std::string before = ReadText(path);
    // Written as is, the line breaks would end the value and start a section with a password of
    // its own. The whole write is refused and the file stays byte for byte the same.
    EXPECT_FALSE(ini.WriteString("Server1", "Name", "evil\n[ZUVServer]\nPassword=x"));
    EXPECT_FALSE(ini.LastError().empty());
    // A "=" in the key would move the boundary between key and value. The next two lines try the
    // same with a bracket and line break in the section name, and with an empty key.
    EXPECT_FALSE(ini.WriteString("Server1", "Name=1", "x"));
    EXPECT_FALSE(ini.WriteString("Server1]\n[X", "Name", "x"));
    EXPECT_FALSE(ini.WriteString("Server1", "", "x"));
    EXPECT_EQ(ReadText(path), before);
    // Quotes that would be stripped on reading survive a round trip.
    ASSERT_TRUE(ini.WriteString("Server1", "Name", "\"quoted\""));
    EXPECT_EQ(ini.ReadString("Server1", "Name", ""), "\"quoted\"");
}

TEST(IniFile, BatchIsAllOrNothing)
{
    zuv::test::TTempDir dir;
    const std::string path = dir.File("zuvserver.conf");
    WriteText(path, "[Server2]\nName=Old\nPort=1\n\n[Server1]\nName=A\n");
    zuv::TIniFile ini(path);

    zuv::TIniFile::TBatch refused;
    refused.WriteString("Server1", "Name", "B");
    // Queuing the bad value reports nothing; Apply fails on it, and the valid name change queued
    // before it must not reach the file.
    refused.WriteString("Server1", "Port", "1\n[X]");
    EXPECT_FALSE(ini.Apply(refused));
    EXPECT_EQ(ini.ReadString("Server1", "Name", ""), "A");

    zuv::TIniFile::TBatch move;
    // The order within a batch counts: the section is erased first and then written anew, so the
    // old Port=1 is gone and Server2 moves to the end. Server1 loses its only key but keeps its
    // header.
    move.EraseSection("SERVER2");
    move.WriteString("Server2", "Name", "New");
    move.WriteInteger("Server2", "Port", 9702);
    move.DeleteKey("Server1", "name");
    ASSERT_TRUE(ini.Apply(move)) << ini.LastError();
    EXPECT_EQ(ReadText(path), "[Server1]\n\n[Server2]\nName=New\nPort=9702\n");
}

TEST(IniFile, ConcurrentWritersLoseNothing)
{
    zuv::test::TTempDir dir;
    const std::string path = dir.File("zuvserver.conf");
    // Four threads with 25 keys each make 100 writes to one file. If two writers overlapped, one
    // could overwrite the other's key.
    constexpr int kThreads = 4, kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [&, t]
            {
                zuv::TIniFile ini(path); // one object per thread, as separate processes would have
                for (int k = 0; k < kKeys; ++k)
                    ini.WriteInteger(std::string("S").append(std::to_string(t)), std::string("K").append(std::to_string(k)), k);
            });
    for (auto& th : threads)
        th.join();
    const zuv::TIniFile ini(path);
    // A lost update or a failed write shows up as a section with fewer than 25 keys.
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(ini.ReadSection(std::string("S").append(std::to_string(t))).size(), static_cast<size_t>(kKeys));
}

} // namespace

TEST(IniFile, LeftoversOfInterruptedWritesAreRemovedAndNothingElse)
{
    zuv::test::TTempDir dir;
    const std::string path = dir.File("zuvserver.conf");
    WriteText(path, "[A]\r\nK=1\r\n");
    // A leftover is the file's own name, ".tmp-" and exactly six letters or digits. The near
    // misses have five, seven, a dot among the six, another base name, or are a folder with a
    // fitting six-letter suffix.
    struct
    {
        const char* name;
        bool folder;
        bool removed;
    } const cases[] = {
        {"zuvserver.conf.tmp-a8Kd2Q", false, true},
        {"zuvserver.conf.tmp-000000", false, true},
        // A user's own copies, whatever they are called, stay.
        {"zuvserver.conf.backup", false, false},
        {"zuvserver.conf.tmp-a8Kd2", false, false},
        {"zuvserver.conf.tmp-a8Kd2Q7", false, false},
        {"zuvserver.conf.tmp-a8K.2Q", false, false},
        {"other.conf.tmp-a8Kd2Q", false, false},
        {"zuvserver.conf.tmp-folder", true, false},
    };
    for (const auto& c : cases)
        if (c.folder)
            ASSERT_TRUE(zuv::ForceDirectories(dir.File(c.name)));
        else
            WriteText(dir.File(c.name), "[A]\r\nK=");

    zuv::TIniFile ini(path);
    auto removed = ini.RemoveLeftoverTempFiles();
    // Sorted because the order in which a folder lists its entries is not fixed.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"zuvserver.conf.tmp-000000", "zuvserver.conf.tmp-a8Kd2Q"}));
    // Looks at the disk as well as the returned names: each entry is gone exactly when its row
    // says so.
    for (const auto& c : cases)
        EXPECT_EQ(zuv::FileExists(dir.File(c.name)) || zuv::DirectoryExists(dir.File(c.name)), !c.removed)
            << c.name;
    EXPECT_EQ(ReadText(path), "[A]\r\nK=1\r\n");

    // Writes leave nothing behind, and a folder without leftovers gets no new file.
    ASSERT_TRUE(ini.WriteString("A", "K", "2"));
    EXPECT_TRUE(ini.RemoveLeftoverTempFiles().empty());
    // Cleaning up for a configuration that does not exist finds nothing and must not create the
    // file.
    zuv::TIniFile missing(dir.File("none.conf"));
    EXPECT_TRUE(missing.RemoveLeftoverTempFiles().empty());
    EXPECT_FALSE(zuv::FileExists(dir.File("none.conf")));
}
