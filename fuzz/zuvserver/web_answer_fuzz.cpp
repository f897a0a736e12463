// The web services' answers: the Orvalis service's JSON envelope and records, read by
// the real clients from a local HTTP server that answers with the input, and the
// update service's Base64 INI answer.

#include "fuzz/FuzzTarget.h"
#include "tests/support/TestHttpServer.h"
#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/foundation/PZQUpdate.h"
#include "zuvserver/foundation/base64.h"
#include "zuvserver/platform/Paths.h"
#include "zuvserver/server/zuvkjxserverclient.h"

#include <mutex>
#include <string>

namespace {

using namespace zuv;

std::mutex answerLock; // guards answer
// Set once per input and copied out for each request, so all the calls of one run get the same
// answer.
test::THttpResponse answer;

test::TTestHttpServer& Service()
{
    // Never destroyed: it serves until the process ends.
    static test::TTestHttpServer* server = [] {
        auto* s = new test::TTestHttpServer([](const test::THttpRequest&) {
            std::lock_guard lock(answerLock);
            return answer;
        });
        FuzzCheck(s->Start(), "the local web service starts");
        return s;
    }();
    return *server;
}

// The text is parsed both decoded and as it stands, so the INI reader is also reached by input
// that is not Base64.
void UpdateAnswer(const std::string& text)
{
    for (const std::string& ini : {DecodeBase64(TrimText(text)), text})
        for (const auto& [key, value] : ReadUpdateSection(ini))
        {
            FuzzCheck(key == TrimText(key) && value == TrimText(value), "keys and values come trimmed");
            for (const char c : key)
                FuzzCheck(c < 'A' || c > 'Z', "keys come in lower case");
        }
}

void ServiceAnswer(FuzzInput& in)
{
    // The high bits are flags and the whole byte modulo 5 picks the call: 0x86 is 134, which gives
    // status 500 and, as 134 % 5 is 4, the connection count update.
    const uint8_t op = in.Byte();
    {
        // The block releases the lock before the client calls. The handler takes the same lock, so
        // holding it longer would stall the answer the client is waiting for.
        std::lock_guard lock(answerLock);
        // Starts from a blank response so that nothing of the previous input's answer stays.
        answer = test::THttpResponse{};
        answer.status = (op & 0x80) ? 500 : 200;
        answer.body = in.Rest();
    }
    TZUVKJXServerClient client(Service().BaseURL(), "1.0.0.0", (op & 0x40) != 0);
    client.SetTimeouts(5000, 10000);
    switch (op % 5)
    {
    case 0:
        (void)client.getSession();
        break;
    case 1:
        (void)client.login("player", "secret", (op & 0x20) != 0);
        (void)client.Account();
        (void)client.AccessToken();
        break;
    case 2:
        (void)client.login("access-token", false);
        break;
    case 3:
    {
        // The reads of dataIn follow whatever registerServer returned, so they must also cope with
        // what a failed call leaves there.
        TPZQData data, dataIn;
        data.SetStringValue("Name", "Doom Room");
        (void)client.registerServer(data, dataIn);
        (void)dataIn.GetStringValue("ID");
        (void)dataIn.GetBoolValue("AlreadyRegistered");
        (void)dataIn.GetStringValue("Host");
        (void)dataIn.GetBoolValue("NoPlayerRooms");
        (void)dataIn.GetStringValue("Name");
        break;
    }
    default:
        (void)client.updateServerConnectionCount("srv-a", 3, false, "net-1", 2, 42);
        break;
    }
    (void)client.Status();
}

} // namespace

void FuzzOne(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    // The low bit picks the service; everything after this byte belongs to the chosen one.
    if (in.Byte() & 1)
        UpdateAnswer(in.Rest());
    else
        ServiceAnswer(in);
}
