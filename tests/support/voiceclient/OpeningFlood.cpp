/*
 * Opens many UDP sockets on loopback addresses, fires the same prebuilt login opening from each,
 * and counts which sockets got a command back. The constructor builds the datagram and the
 * sockets, send spreads them over time, and collectAnswers marks the answered ones, which
 * answersPerAddress then sums up. talkDuring runs a talker on its own thread beside such a load
 * and works out loss, duplicates and delay from what the listener received.
 */
#include "tests/support/voiceclient/OpeningFlood.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <thread>

namespace xqjtest
{

namespace
{

using Clock = std::chrono::steady_clock;
constexpr uint8_t kCommandType = 2; // the low half of a datagram's type byte
// The server's header holds 8 bytes of MAC and 2 of packet id, so the type byte is at index 10.
constexpr size_t kAnswerHeader = 10;
constexpr auto kSlice = std::chrono::milliseconds(20);

sockaddr_in loopback(uint8_t lastByte, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u | lastByte);
    a.sin_port = htons(port);
    return a;
}

} // namespace

OpeningFlood::OpeningFlood(uint16_t serverPort, int addresses, int socketsPerAddress, uint8_t firstAddress)
    : m_ServerPort(serverPort)
{
    VoiceClient keySource(serverPort);
    const std::string text = "clientinitiv alpha=AAECAwQFBgcICQ== omega=" + keySource.publicKey();
    // Sealed once and sent from every socket, so the openings differ in their source address and
    // port alone. The client here just lends its key and the packet layout.
    m_Opening = keySource.build(kCommandType, Bytes(text.begin(), text.end()));

    // Address by address in turn, so that every slice of a send comes from all of them.
    for (int i = 0; i < socketsPerAddress; ++i)
        for (int a = 0; a < addresses; ++a)
        {
            // firstAddress + addresses - 1 must fit in one byte: 2 with three addresses gives 2, 3
            // and 4.
            const auto address = static_cast<uint8_t>(firstAddress + a);
            // Non-blocking, since collectAnswers reads each socket until nothing is left.
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in local = loopback(address, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            {
                if (fd >= 0)
                    ::close(fd);
                throw std::runtime_error("no socket on 127.0.0." + std::to_string(address));
            }
            m_Sockets.push_back({fd, address, false});
        }
}

OpeningFlood::~OpeningFlood()
{
    for (const Socket& s : m_Sockets)
        ::close(s.fd);
}

void OpeningFlood::send(std::chrono::milliseconds duration)
{
    const sockaddr_in to = loopback(1, m_ServerPort);
    const size_t slices = std::max<size_t>(1, static_cast<size_t>(duration / kSlice));
    // Rounded up so that no socket is left over: 23 sockets over 100 ms make 5 slices of at most
    // 5, the last one holding 3.
    const size_t perSlice = (m_Sockets.size() + slices - 1) / slices;
    const auto start = Clock::now();
    for (size_t slice = 0; slice < slices; ++slice)
    {
        // Slept until a time counted from the start, so that a slow slice does not push back the
        // later ones.
        std::this_thread::sleep_until(start + kSlice * slice);
        for (size_t i = slice * perSlice; i < std::min(m_Sockets.size(), (slice + 1) * perSlice); ++i)
            (void)::sendto(m_Sockets[i].fd, m_Opening.data(), m_Opening.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
}

size_t OpeningFlood::collectAnswers()
{
    size_t answered = 0;
    // The mark on a socket stays, so repeated answers count once and a later call returns the
    // total so far, not just what is new.
    for (Socket& s : m_Sockets)
    {
        std::array<uint8_t, 2048> buffer{};
        ssize_t n = 0;
        while ((n = ::recv(s.fd, buffer.data(), buffer.size(), 0)) > 0)
            if (static_cast<size_t>(n) > kAnswerHeader && (buffer[kAnswerHeader] & 0x0F) == kCommandType)
                s.answered = true;
        answered += s.answered ? 1 : 0;
    }
    return answered;
}

std::map<int, int> OpeningFlood::answersPerAddress() const
{
    std::map<int, int> perAddress;
    // Adding 0 still creates the entry, so an address without any answer is listed with 0.
    for (const Socket& s : m_Sockets)
        perAddress[s.address] += s.answered ? 1 : 0;
    return perAddress;
}

TalkFigures talkDuring(VoiceClient& talker, VoiceClient& listener, int packets,
                       std::chrono::milliseconds lead, const std::function<void()>& during)
{
    constexpr auto kGap = std::chrono::milliseconds(20);
    // Voice left over from before is taken out first, as its packet ids would be mistaken for
    // those of this talk.
    while (listener.waitForVoice(std::chrono::milliseconds(0)))
    {
    }
    // Sized before the thread starts: it writes its own elements in place, and they are read after
    // the join.
    std::vector<Clock::time_point> sentAt(packets);
    std::vector<Clock::time_point> receivedAt(packets);
    std::vector<int> copies(packets, 0);
    const Bytes frame(20, 0x5A);
    std::thread talking(
        [&]
        {
            const auto start = Clock::now();
            for (int i = 0; i < packets; ++i)
            {
                std::this_thread::sleep_until(start + kGap * i);
                sentAt[i] = Clock::now();
                talker.sendVoice(frame);
            }
        });
    std::this_thread::sleep_for(lead);
    during();
    talking.join();

    // The listener's client stamps each packet as it takes it off its socket.
    while (const auto voice = listener.waitForVoice(std::chrono::seconds(1)))
    {
        if (voice->payload.size() < 2)
            continue;
        // The payload begins with the talker's packet id, high byte first: 1 and 4 make 260. It
        // serves as index into the send times.
        const int id = voice->payload[0] << 8 | voice->payload[1];
        // Every copy is counted, but the first one alone sets the time of receipt.
        if (id < packets && copies[id]++ == 0)
            receivedAt[id] = voice->received;
    }

    TalkFigures figures;
    figures.sent = packets;
    std::vector<double> delays;
    for (int i = 0; i < packets; ++i)
    {
        if (copies[i] == 0)
            continue;
        ++figures.delivered;
        figures.duplicates += copies[i] - 1;
        delays.push_back(std::chrono::duration<double, std::milli>(receivedAt[i] - sentAt[i]).count());
    }
    std::sort(delays.begin(), delays.end());
    if (!delays.empty())
    {
        // With an even number this is the upper of the two middle values: of 4 delays the one at
        // index 2. If nothing was delivered the figures stay 0.
        figures.medianMs = delays[delays.size() / 2];
        figures.p99Ms = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
        figures.maxMs = delays.back();
    }
    return figures;
}

} // namespace xqjtest
