#pragma once

// A crowd of connection openings against a voice server, and the talk of a logged-in client
// measured while it comes: shared by the flood test and its benchmark.

#include "tests/support/voiceclient/VoiceClient.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace xqjtest
{

// The first datagram of a new connection ("clientinitiv" with a real public key, so that each
// admitted one costs a full key agreement), sent once from each of many sockets on 127.0.0.x.
class OpeningFlood
{
public:
    // Sockets on 127.0.0.firstAddress onwards, socketsPerAddress on each, the addresses taking
    // turns.
    OpeningFlood(uint16_t serverPort, int addresses, int socketsPerAddress, uint8_t firstAddress = 2);
    ~OpeningFlood();
    OpeningFlood(const OpeningFlood&) = delete;
    OpeningFlood& operator=(const OpeningFlood&) = delete;

    [[nodiscard]] size_t size() const { return m_Sockets.size(); }
    // Every opening once, in equal slices every 20 ms over the duration.
    void send(std::chrono::milliseconds duration);
    // Reads what came back so far: the openings answered with a command (the key exchange's
    // answer), in all.
    size_t collectAnswers();
    // The answered openings per source address (its last byte).
    [[nodiscard]] std::map<int, int> answersPerAddress() const;

private:
    struct Socket
    {
        int fd = -1;
        uint8_t address = 0;
        bool answered = false;
    };

    uint16_t m_ServerPort;
    Bytes m_Opening;
    std::vector<Socket> m_Sockets;
};

struct TalkFigures
{
    int sent = 0;
    int delivered = 0;   // distinct packets
    int duplicates = 0;  // copies beyond the first
    double medianMs = 0; // of the delivered ones, from send to receipt
    double p99Ms = 0;
    double maxMs = 0;
};

// The talker (one that has not talked yet, so that its voice packet ids count from 0) sends a
// voice packet every 20 ms, the listener stamps each arrival; meanwhile
// `during` runs on the calling thread, starting `lead` into the talk. Returns when the talk is
// over and the last packet had a second to arrive.
TalkFigures talkDuring(VoiceClient& talker, VoiceClient& listener, int packets,
                       std::chrono::milliseconds lead, const std::function<void()>& during);

} // namespace xqjtest
