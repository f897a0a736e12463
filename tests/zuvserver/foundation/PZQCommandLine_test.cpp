/*
 * Checks how command lines are split into keys, options and values, whether they come from one
 * text, from a list of arguments or from the running process. A table of texts goes through Check,
 * which compares a parsed object with the expected queries. The process form cannot be tried
 * inside the test program, so a probe program is started with known arguments and its printed
 * findings are compared.
 */
#include "zuvserver/foundation/PZQCommandLine.h"
#include "zuvserver/platform/Process.h"

#include <gtest/gtest.h>

namespace
{

using zuv::TPZQCommandLine;

struct TExpect
{
    std::vector<std::string> options;                        // GetOption is true for these
    std::vector<std::string> notOptions;                     // and false for these
    std::vector<std::pair<std::string, std::string>> values; // GetValue(key) == value
    // Counts keys, not words or distinct names: "-c x" gives 1 and "-C one -C two" gives 2.
    int count;
};

struct TCase
{
    const char* text;
    TExpect expect;
};

// The label is the case's text. It goes into each failure message because the table's cases share
// the same assertion lines.
void Check(const TPZQCommandLine& cl, const TExpect& e, const std::string& label)
{
    for (const auto& o : e.options)
        EXPECT_TRUE(cl.GetOption(o)) << label << " option " << o;
    for (const auto& o : e.notOptions)
        EXPECT_FALSE(cl.GetOption(o)) << label << " not option " << o;
    for (const auto& [k, v] : e.values)
        EXPECT_EQ(cl.GetValue(k), v) << label << " value of " << k;
    EXPECT_EQ(cl.ParamCount(), e.count) << label;
}

TEST(PZQCommandLine, TextTable)
{
    // A key counts as an option only while it has no value, so "-c x" answers GetValue but not
    // GetOption. Keys are case-sensitive, the last of two equal keys supplies the value, and
    // dashes without a name add nothing to the count.
    const TCase cases[] = {
        {"-c", {{"c"}, {"console", "C"}, {{"c", ""}}, 1}},
        {"-c x", {{}, {"c"}, {{"c", "x"}}, 1}},
        {"-C C:\\Program Files\\x -l D:\\logs",
         {{}, {"C", "l"}, {{"C", "C:\\Program Files\\x"}, {"l", "D:\\logs"}}, 2}},
        // A dash inside a value does not start a key.
        {"-C C:\\my-folder", {{}, {"folder", "my"}, {{"C", "C:\\my-folder"}}, 1}},
        {"--conf /var/lib/zuv-server --log /var/log/zuv-server",
         {{}, {"conf", "server"}, {{"conf", "/var/lib/zuv-server"}, {"log", "/var/log/zuv-server"}}, 2}},
        {"-m -g", {{"m", "g"}, {"manage"}, {}, 2}},
        {"--manage --gui", {{"manage", "gui"}, {"m", "-manage"}, {}, 2}},
        {"-C one -C two", {{}, {}, {{"C", "two"}}, 2}},
        {"-c -C /x", {{"c"}, {"C"}, {{"C", "/x"}, {"c", ""}}, 2}},
        {"   ", {{}, {"c"}, {}, 0}},
        {"-- - -c", {{"c"}, {""}, {}, 1}},
        {"-name  two words  ", {{}, {"name"}, {{"name", "two words"}}, 1}},
    };
    for (const auto& c : cases)
    {
        // An all-blank text would read the process's own arguments; use the argument form for it.
        const bool blank = std::string(c.text).find_first_not_of(' ') == std::string::npos;
        const TPZQCommandLine cl =
            blank ? TPZQCommandLine(std::vector<std::string>{}) : TPZQCommandLine(c.text);
        Check(cl, c.expect, c.text);
    }
}

TEST(PZQCommandLine, ShortKeyFirstThenLongKey)
{
    const TPZQCommandLine cl("--console --conf /etc/zuv -l /short");
    EXPECT_TRUE(cl.GetOption("c", "console"));
    // Asking for "c" alone does not match "--console" by its first letter, and an empty long key
    // does not match either.
    EXPECT_FALSE(cl.GetOption("c"));
    EXPECT_FALSE(cl.GetOption("c", ""));
    // "C" is absent here, so the value comes from "conf". "l" is present, so "log" is not needed.
    EXPECT_EQ(cl.GetValue("C", "conf"), "/etc/zuv");
    EXPECT_EQ(cl.GetValue("l", "log"), "/short");
    EXPECT_EQ(cl.GetValue("x", "y"), "");
    EXPECT_EQ(cl.Params(), "--console --conf /etc/zuv -l /short");
}

TEST(PZQCommandLine, ArgumentsKeepQuotedValuesWhole)
{
    // As the shell hands them over: one argument holds " -b".
    const TPZQCommandLine cl(std::vector<std::string>{"--conf", "/srv/a -b", "-c", "-l", "/logs"});
    // In a single text the " -b" would start a new key; given as a separate argument it stays in
    // the value.
    EXPECT_EQ(cl.GetValue("C", "conf"), "/srv/a -b");
    EXPECT_FALSE(cl.GetOption("b"));
    EXPECT_TRUE(cl.GetOption("c", "console"));
    EXPECT_EQ(cl.GetValue("l"), "/logs");
    EXPECT_EQ(cl.ParamCount(), 3);
    // Params joins the arguments with blanks and adds no quotes, so the boundary around "/srv/a
    // -b" is lost and the result cannot be parsed back into the same keys.
    EXPECT_EQ(cl.Params(), "--conf /srv/a -b -c -l /logs");

    const TPZQCommandLine none(std::vector<std::string>{});
    EXPECT_EQ(none.ParamCount(), 0);
    EXPECT_EQ(none.Params(), "");
}

// A child process started with arguments of our choosing reads them from an empty text.
TEST(PZQCommandLine, EmptyTextReadsTheProcessArguments)
{
    struct
    {
        std::vector<std::string> args;
        const char* printed;
    } const cases[] = {
        {{"--conf", "/srv/a -b", "-c", "-l", "/logs"},
         "params=--conf /srv/a -b -c -l /logs\ncount=3\nconf=/srv/a -b\nconsole=1\nb=0\nlog=/logs\n"},
        {{}, "params=\ncount=0\nconf=\nconsole=0\nb=0\nlog=\n"},
    };
    for (const auto& c : cases)
    {
        // The probe's path goes first as the program to run; the case's own arguments follow it.
        std::vector<std::string> argv{ZUV_ARGS_PROBE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const zuv::TProcessResult run = zuv::RunProcess(argv, 20000);
        // Stops here if the probe did not start, since its exit code and output would say nothing
        // about parsing.
        ASSERT_TRUE(run.started) << run.error;
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, c.printed);
    }
}

} // namespace
