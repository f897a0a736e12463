// The library start-up's C++ side: what the C host program cannot reach (exceptions at the
// boundary, a refused crypto registration, the WARNING of an export before a start).

#include "xqjserver/server/serverlib/ExportHelpers.h"
#include "xqjserver/server/serverlib/ServerLibPriv.h"
#include "xqjserver/server/serverlib/VirtualServerManager.h"
#include "xqjserver/server/serverlib/VirtualServerState.h"
#include "xqjserver/server/serverlib/xqjserver_api.h"

#include "xqjserver/common/Connection.h"
#include "xqjserver/common/TransmissionReceiveBase.h"
#include "xqjserver/common/VariableDefinitions.h"

#include "tests/xqjserver/common/LogCapture.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

using namespace xqj;

TEST(ExportGuardTest, OnlyCodesCrossTheBoundary)
{
    // Each body runs through guardExport under a made-up export name. A null logged text means
    // that the code returned is not an occasion to log: 0x0300 comes back unchanged and leaves no
    // entry, although it is not ERROR_ok.
    struct Case
    {
        const char* name;
        std::function<ErrorCode()> body;
        ErrorCode expected;
        const char* logged; // text of the ERROR entry, or null for none
    };
    // The throwing bodies spell out "-> ErrorCode": without a return statement their type would be
    // deduced as void, which std::function<ErrorCode()> does not accept. The int 42 has no what(),
    // so its entry ends in a fixed text. The wording "std::bad_alloc" comes from the standard
    // library's what(), which the implementation chooses.
    const std::vector<Case> cases = {
        {"returns its code", [] { return ErrorCode{0x0300}; }, 0x0300, nullptr},
        {"standard exception", []() -> ErrorCode { throw std::runtime_error("disk on fire"); },
         ERROR_undefined, "xqjserver_test(): unhandled exception: disk on fire"},
        {"out of memory", []() -> ErrorCode { throw std::bad_alloc(); }, ERROR_undefined,
         "xqjserver_test(): unhandled exception: std::bad_alloc"},
        {"anything else", []() -> ErrorCode { throw 42; }, ERROR_undefined,
         "xqjserver_test(): unhandled exception: unknown exception"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The capture is made anew for each case, so the count of one entry below cannot include
        // an earlier case's.
        xqjtest::LogCapture capture;
        EXPECT_EQ(guardExport("xqjserver_test", c.body), c.expected);
        const auto entries = capture.snapshot();
        if (c.logged == nullptr)
        {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        // An ASSERT, not an EXPECT: with no entry, entries[0] would read past the end.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].message, c.logged);
        EXPECT_EQ(entries[0].level, xqj::LogLevel_ERROR);
        EXPECT_EQ(entries[0].channel, "ServerLib");
    }
}

TEST(ServerLibPrivTest, PerServerExportBeforeStartWarns)
{
    // Holds only if every test that started the library also stopped it, as the instance is shared
    // by the whole process.
    ASSERT_EQ(getServerLibPriv(), nullptr);
    xqjtest::LogCapture capture;
    EXPECT_EQ(requireStartedServerLib(), ERROR_serverlibrary_not_initialised);
    const auto entries = capture.snapshot();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "calling serverlib functions on uninitialized serverLib");
    EXPECT_EQ(entries[0].level, xqj::LogLevel_WARNING);
    EXPECT_EQ(entries[0].channel, "ServerLib");
}

TEST(ServerLibPrivTest, StartAndStopSetTheInstance)
{
    const ServerLibFunctions functions{};
    // A start without a function table is turned down and must leave no instance behind, or the
    // real start below would count as a second one.
    EXPECT_EQ(startServerLib(nullptr, 0, nullptr), ERROR_parameter_invalid);
    EXPECT_EQ(getServerLibPriv(), nullptr);

    ASSERT_EQ(startServerLib(&functions, 0, nullptr), ERROR_ok);
    EXPECT_NE(getServerLibPriv(), nullptr);
    EXPECT_EQ(requireStartedServerLib(), ERROR_ok);
    // Starting twice is an error, not a restart; the caller has to stop first.
    EXPECT_EQ(startServerLib(&functions, 0, nullptr), ERROR_undefined);
    stopServerLib();
    EXPECT_EQ(getServerLibPriv(), nullptr);
    // A stop with nothing started must simply return. There is nothing to compare, so the test
    // passes by getting past this line.
    stopServerLib();
}

// The least a receiver must implement for addSocket to take it. A packet handed over is destroyed
// with its unique_ptr parameter, so nothing is kept or answered.
class IgnoringReceiver : public TransmissionReceiveBase
{
public:
    IgnoringReceiver() : TransmissionReceiveBase(true, false) {}
    void receivePacket(std::unique_ptr<IncomingPacket>) override {}
    void removeClient(uint16_t) override {}
    void sendPacket(std::unique_ptr<OutgoingPacket>) override {}
};

TEST(ServerLibPrivTest, StartMakesTheTransportAndTheStatisticsConnection)
{
    const ServerLibFunctions functions{};
    ASSERT_EQ(startServerLib(&functions, 0, nullptr), ERROR_ok);
    EXPECT_NE(VariableDefinitions::instance().getStatisticsConnection(), nullptr);

    // threads_voice_udp workers start with the first socket; the stop joins them.
    UDPServer& transport = getServerLibPriv()->getUDPServer();
    IgnoringReceiver receiver;
    // Port 0 lets the system pick a free port, so the test does not collide with another process.
    EXPECT_EQ(transport.addSocket(&receiver, "127.0.0.1", 0, false), 1);
    std::vector<uint32_t> workers;
    transport.getWorkerThreadIDs(workers);
    // The expected number is read from the instance variables rather than written here, so the
    // test holds for whatever value is configured.
    EXPECT_EQ(workers.size(),
              static_cast<size_t>(VariableDefinitions::instance().getInstanceVariableAsInt(4)));
    // The receiver is a local of this test, so the transport must let go of it before it goes out
    // of scope.
    transport.removeReceiver(&receiver);
    stopServerLib();
    EXPECT_EQ(getServerLibPriv(), nullptr);
}

TEST(ServerLibPrivTest, StopEndsEveryVirtualServer)
{
    const ServerLibFunctions functions{};
    ASSERT_EQ(startServerLib(&functions, 0, nullptr), ERROR_ok);
    VirtualServerManager& manager = getServerLibPriv()->getVirtualServerManager();
    Variables properties;
    registerVirtualServerVariables(properties);
    uint64_t first = 0;
    uint64_t second = 0;
    // Both servers share an address; port 0 gives each its own port.
    ASSERT_EQ(manager.addServer(first, properties, "127.0.0.1", 0, "", 0), ERROR_ok);
    ASSERT_EQ(manager.addServer(second, properties, "127.0.0.1", 0, "", 0), ERROR_ok);
    EXPECT_EQ(getVirtualServerState(second), VirtualServerState_Running);

    stopServerLib();
    // The state is looked up by id through a free function, so it can still be asked for once the
    // manager is gone. The reference "manager" must not be used from here on.
    EXPECT_EQ(getVirtualServerState(first), VirtualServerState_None);
    EXPECT_EQ(getVirtualServerState(second), VirtualServerState_None);

    // A new start counts its servers from 1 again.
    ASSERT_EQ(startServerLib(&functions, 0, nullptr), ERROR_ok);
    uint64_t again = 0;
    EXPECT_EQ(
        getServerLibPriv()->getVirtualServerManager().addServer(again, properties, "127.0.0.1", 0, "", 0),
        ERROR_ok);
    // Two servers were added before the stop, so a count carried over the restart would not give 1
    // here. The variable begins at 0, so the 1 can only come from addServer.
    EXPECT_EQ(again, 1u);
    stopServerLib();
}

TEST(HostMemoryTest, IdArraysEndWithZero)
{
    uint16_t* clients = copyIdArrayForHost(std::vector<uint16_t>{7, 3, 65535});
    // Three ids make four elements: the range reads one past the last id to take in the closing 0.
    // The order stays as given, and 65535, the largest id the type holds, is not cut.
    EXPECT_EQ(std::vector<uint16_t>(clients, clients + 4), (std::vector<uint16_t>{7, 3, 65535, 0}));
    freeHostMemory(clients);

    uint64_t* none = copyIdArrayForHost(std::vector<uint64_t>{});
    // An empty list still gives an array, holding just the 0, so a host can loop until 0 without a
    // null check. It has to be freed like the others.
    EXPECT_EQ(none[0], 0u);
    freeHostMemory(none);

    // The length 3 is passed because a string made from the bare literal would end at the first
    // zero byte. All of "a\0b" must be copied, plus a terminator, hence the 4 bytes compared.
    char* text = copyTextForHost(std::string("a\0b", 3));
    EXPECT_EQ(std::string(text, 4), std::string("a\0b\0", 4));
    freeHostMemory(text);
}

// libtomcrypt refuses a registration only when its table is full, so each case fills one table
// (after registering what must still succeed) and the start must end the process with the text.
struct CryptoFailureCase
{
    const char* name;
    const char* table;
    // Registers SHA-1 before the fillers take the remaining places, so that SHA-256 is the first
    // hash refused.
    bool sha1First;
    // Matched as a regular expression against what the dying process writes to stderr.
    const char* expected;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be printed
// as raw bytes.
void PrintTo(const CryptoFailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class CryptoRegistrationTest : public testing::TestWithParam<CryptoFailureCase>
{
};

// Each filler differs from the real descriptors in name and, for ciphers, which are told apart by
// id, in id.
template <typename Descriptor, typename Register> void fillTable(Descriptor model, Register registerOne)
{
    // The library's table keeps the name pointers, so the strings must outlive this call. The
    // vector has its full size from the start and never reallocates, which keeps each c_str()
    // valid.
    static std::vector<std::string> names(128);
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        names[i] = "filler" + std::to_string(i);
        model.name = names[i].c_str();
        // Compiled for ciphers only, since the PRNG descriptor has no ID member. The ids run from
        // 100 to 227, which fits an unsigned char.
        if constexpr (std::is_same_v<Descriptor, ltc_cipher_descriptor>)
            model.ID = static_cast<unsigned char>(100 + i);
        if (registerOne(&model) == -1)
            return;
    }
    FAIL() << "the table never filled up";
}

// Called only as a death test's statement, so the full table exists in the child process and does
// not reach other tests.
void startWithFullTable(const CryptoFailureCase& c)
{
    if (c.sha1First)
        register_hash(&sha1_desc);
    const std::string table = c.table;
    if (table == "cipher")
        fillTable(rijndael_desc, register_cipher);
    else if (table == "hash")
        fillTable(sha1_desc, register_hash);
    else
        fillTable(yarrow_desc, register_prng);
    const ServerLibFunctions functions{};
    (void)startServerLib(&functions, 0, nullptr);
}

TEST_P(CryptoRegistrationTest, RefusedRegistrationEndsTheProcess)
{
    // This style runs the test binary again for the child instead of only forking. The child
    // therefore has no descriptors left by earlier starts, which would count as registered
    // already, and no threads from them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Needs both an ordinary exit with code 1 and the text; a crash or a start that returns fails
    // the test.
    EXPECT_EXIT(startWithFullTable(GetParam()), testing::ExitedWithCode(1), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, CryptoRegistrationTest,
    testing::Values(CryptoFailureCase{"Aes", "cipher", false, "Error registering Rijndael cipher"},
                    CryptoFailureCase{"Sha1", "hash", false, "Error registering SHA-1 hash"},
                    CryptoFailureCase{"Sha256", "hash", true, "Error registering SHA-256 hash"},
                    CryptoFailureCase{"Yarrow", "prng", false, "Error registering fortuna PRNG"}),
    [](const testing::TestParamInfo<CryptoFailureCase>& info) { return std::string(info.param.name); });

} // namespace
