/*
 * Plays a game client against a running server: login and pings over TCP, then IPX datagrams over
 * UDP through the relay. The calls build on each other: Connect opens the stream, SendClientType
 * obtains the client id, Login learns the relay port and public address, and Synchronize obtains
 * the node that later datagrams carry as their source. Join runs the whole chain. Failures come
 * back as false, 0 or an empty optional, so the test decides what they mean.
 */
#include "tests/support/PlayerSimulator.h"

#include "zuvserver/foundation/PZQData.h"
#include "zuvserver/foundation/base64.h"
#include "zuvserver/server/ProtocolIds.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace zuv::test
{

namespace
{

// Applies to each single read, so a call that skips messages can take longer in total.
constexpr int DefaultWaitMs = 3000;

// Real time, also while a test drives the server's clock by hand.
uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

// An empty user name is replaced by the one from the key set, so a test only names a user when it
// matters.
TPlayerSimulator::TPlayerSimulator(TPlayerOptions opts) : options(std::move(opts))
{
    if (options.user.empty())
        options.user = options.keys.PlayerUserName;
}

TPlayerSimulator::~TPlayerSimulator()
{
    Close();
}

bool TPlayerSimulator::Connect()
{
    FTcp = std::make_unique<TTcpClient>();
    FTcp->SetRemoteHost(options.host);
    FTcp->SetRemotePort(std::to_string(options.tcpPort));
    FTcp->Open();
    // Both buffers are given the raw socket pointer, so they are renewed along with the socket on
    // each connect.
    FSend = std::make_unique<TPZQSocketBuffer>(FTcp.get(), ProtocolSizeFieldPos, ProtocolBufferSize);
    FRead = std::make_unique<TPZQSocketBuffer>(FTcp.get(), ProtocolSizeFieldPos, ProtocolBufferSize);
    return FTcp->Connected();
}

void TPlayerSimulator::Close()
{
    if (FTcp)
        FTcp->Close();
    if (FUdp)
        FUdp->Close();
}

// Leaves the UDP socket open, so a test can go on sending datagrams after the control connection
// has ended.
void TPlayerSimulator::CloseTcp()
{
    if (FTcp)
        FTcp->Close();
}

// The system picks this port when the socket opens; 0 means no socket has been made yet.
uint16_t TPlayerSimulator::UdpPort() const
{
    return FUdp ? static_cast<uint16_t>(std::stoi(FUdp->LocalPort())) : 0;
}

uint16_t TPlayerSimulator::TcpLocalPort() const
{
    return FTcp ? static_cast<uint16_t>(std::stoi(FTcp->LocalPort())) : 0;
}

// Sends one message as header plus payload. The buffer is reused, so it is cleared first; an empty
// payload gives a message with the header alone.
bool TPlayerSimulator::SendFramed(int16_t msgId, int64_t clientId, const std::vector<uint8_t>& payload)
{
    if (!FTcp)
        return false;
    FSend->Clear();
    WriteProtocolHeader(*FSend, msgId, clientId);
    if (!payload.empty())
        FSend->Write(payload.data(), payload.size());
    return FSend->Send(true, true, 0) > 0;
}

// Sends the bytes without header or checksum, so a test can send broken or partial messages. True
// only when all of them went out in one call.
bool TPlayerSimulator::SendRawTcp(const std::vector<uint8_t>& bytes)
{
    return FTcp &&
           FTcp->SendBuf(bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

// Returns one message, or nothing on timeout, a closed connection, a failed checksum or a size
// that differs from the header's. The caller cannot tell these apart.
std::optional<TServerMessage> TPlayerSimulator::ReadMessage(int timeoutMs)
{
    if (!FTcp || !FTcp->Active())
        return std::nullopt;
    bool readable = false;
    if (!FTcp->Select(&readable, nullptr, nullptr, timeoutMs) || !readable)
        return std::nullopt;
    FRead->Clear();
    const int count = FRead->ReadFromSocket(FTcp.get(), -1, true);
    // The smallest message is a header and the four bytes after the payload, which gives an empty
    // payload.
    if (count < ProtocolHeaderSize + 4 || !FRead->CRCPassed())
        return std::nullopt;
    const TProtocolHeader header = DecodeProtocolHeader(FRead->Buffer());
    if (header.size != count)
        return std::nullopt;
    TServerMessage msg;
    msg.msgId = header.msgId;
    msg.clientId = header.clientId;
    // Cuts the header off the front and the last four bytes off the end.
    msg.payload.assign(FRead->Buffer() + ProtocolHeaderSize, FRead->Buffer() + count - 4);
    return msg;
}

// True once the server has closed the connection, or when there never was one. Messages still
// arriving are thrown away, so read the ones that matter before calling this.
bool TPlayerSimulator::WaitClosed(int timeoutMs)
{
    if (!FTcp)
        return true;
    const uint64_t end = NowMs() + static_cast<uint64_t>(timeoutMs);
    while (NowMs() < end)
    {
        bool readable = false;
        // Waits in steps of 50 ms so that the deadline is checked regularly.
        if (FTcp->Select(&readable, nullptr, nullptr, 50) && readable)
        {
            uint8_t byte;
            // A closed stream is readable but yields no bytes. Peeking leaves real data in place
            // for ReadMessage.
            const int n = FTcp->PeekBuf(&byte, 1);
            if (n <= 0)
                return true;
            // Drain a message the server sent before closing.
            ReadMessage(0);
        }
    }
    return false;
}

// Returns the id of the server's answer, or 0 when sending or reading failed. The client id in
// that answer is kept for the messages that follow.
int16_t TPlayerSimulator::SendClientType(uint8_t type)
{
    if (!SendFramed(MsgClientType, 0, {type}))
        return 0;
    auto answer = ReadMessage(DefaultWaitMs);
    if (!answer)
        return 0;
    FClientId = answer->clientId;
    return answer->msgId;
}

std::string TPlayerSimulator::CredentialsText() const
{
    TPZQData json;
    json.SetStringValue("User", options.user);
    json.SetStringValue("Password", options.password);
    json.SetStringValue("Name", options.name);
    json.SetStringValue("Country", options.country);
    json.SetIntValue("UserID", options.userId);
    json.SetStringValue("Game", options.game);
    json.SetIntValue("OS", options.os);
    return EncryptCredentials(json.AsJSON(), options.networkId, options.keys);
}

// Returns the id of the server's verdict, whether accepted or refused, and 0 when there was no
// usable answer. The fields must be written in exactly this order, as the payload carries no
// names.
int16_t TPlayerSimulator::Login()
{
    TPZQBuffer payload(ProtocolBufferSize);
    payload.WriteAnsiString(options.networkId);
    payload.WriteAnsiString(CredentialsText());
    payload.WriteUInt8(options.audioChat ? 1 : 0);
    payload.WriteInt32(options.codec);
    payload.WriteInt32(options.codecQuality);
    payload.WriteInt32(options.gameServerId);
    payload.WriteInt16(options.maxNodes);
    if (!SendFramed(MsgCredentials, FClientId,
                    std::vector<uint8_t>(payload.Buffer(), payload.Buffer() + payload.Size())))
        return 0;
    for (;;)
    {
        auto answer = ReadMessage(DefaultWaitMs);
        if (!answer)
            return 0;
        // This message may arrive ahead of the verdict; it is kept for the test and the wait goes
        // on.
        if (answer->msgId == MsgAudioChat)
        {
            audioChat = answer;
            continue;
        }
        if (answer->msgId == MsgLoginAccepted)
        {
            const auto& p = answer->payload;
            // Two bytes of port, six of address and at least one byte of text.
            if (p.size() < 9)
                return 0;
            // The port has its low byte first: 0x34 0x12 gives 0x1234, or 4660.
            FRelayPort = static_cast<uint16_t>(p[0] | (p[1] << 8));
            FPublicAddress.assign(p.begin() + 2, p.begin() + 8);
            // The welcome text is Base64 up to a zero byte, or up to the end of the payload when
            // there is none.
            const auto nul = std::find(p.begin() + 8, p.end(), 0);
            FWelcome = DecodeBase64(std::string(p.begin() + 8, nul));
        }
        return answer->msgId;
    }
}

// Each step runs only if the one before succeeded, so a refusal leaves the later ones unsent.
bool TPlayerSimulator::ConnectAndLogin()
{
    return Connect() && SendClientType() == MsgSendCredentials && Login() == MsgLoginAccepted;
}

bool TPlayerSimulator::Join()
{
    return ConnectAndLogin() && Synchronize();
}

// Any answer other than a ping, apart from the audio chat message, is consumed and counts as
// failure.
bool TPlayerSimulator::Ping()
{
    if (!SendFramed(MsgPing, FClientId, {}))
        return false;
    for (;;)
    {
        auto answer = ReadMessage(DefaultWaitMs);
        if (!answer)
            return false;
        if (answer->msgId == MsgAudioChat)
        {
            audioChat = answer;
            continue;
        }
        return answer->msgId == MsgPing;
    }
}

// Needs the relay port from Login. The socket is connected, so only datagrams from the relay's
// address reach it. An active socket is reused, which keeps the local port stable.
bool TPlayerSimulator::OpenUdp()
{
    if (FUdp && FUdp->Active())
        return true;
    FUdp = std::make_unique<TUdpSocket>();
    FUdp->SetRemoteHost(options.host);
    FUdp->SetRemotePort(std::to_string(FRelayPort));
    FUdp->Open();
    return FUdp->Connected();
}

// A bare header without payload. The source network field carries the client kind, and the
// destination node carries the public address when Login has supplied one.
std::vector<uint8_t> TPlayerSimulator::SyncDatagram() const
{
    TIPXHeader h;
    h.checkSum = 0xFFFF;
    h.length = IPXHeaderSize;
    h.dest.network = IPXSyncNetwork;
    if (FPublicAddress.size() == 6)
        std::memcpy(h.dest.addr.data(), FPublicAddress.data(), 6);
    h.dest.socket = IPXSyncSocket;
    h.src.network = options.clientKind;
    h.src.addr = options.nativeNode;
    h.src.socket = IPXSyncSocket;
    std::vector<uint8_t> bytes(IPXHeaderSize);
    WriteIPXHeader(h, bytes.data());
    return bytes;
}

// UdpPort is part of the result for kinds 0 and 1, so the UDP socket must be open first. The host
// option serves as the client's own address there, which fits a client and server on one host.
std::vector<uint8_t> TPlayerSimulator::ExpectedAcknowledgement() const
{
    // Written out field by field as the game client reads it, not through the server's
    // header writer: a change to any of the 30 bytes shows.
    const auto endpointNode = [](const std::string& address, uint16_t port)
    {
        const uint32_t host = ntohl(TIpSocket::HostStrToAddr(address));
        return std::vector<uint8_t>{static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                                    static_cast<uint8_t>(host >> 8),  static_cast<uint8_t>(host),
                                    static_cast<uint8_t>(port >> 8),  static_cast<uint8_t>(port)};
    };
    std::vector<uint8_t> node(6, 0); // a client of unknown kind gets no node of its own
    if (options.clientKind == 0 || options.clientKind == 1)
        node = endpointNode(options.host, UdpPort());
    else if (options.clientKind == 129 || options.clientKind == 149)
        node.assign(options.nativeNode.begin(), options.nativeNode.end());
    const auto relay = endpointNode(
        options.relayBoundAddress.empty() ? options.host : options.relayBoundAddress, FRelayPort);
    // The length field 0x001E is 30, the sum of the pieces: 10 bytes here, 6 of node, 6 of socket
    // and network, 6 of relay node and 2 of socket.
    std::vector<uint8_t> ack = {0xFF, 0xFF, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ack.reserve(ack.size() + node.size() + 6 + relay.size());
    ack.insert(ack.end(), node.begin(), node.end());
    ack.insert(ack.end(), {0x00, 0x02, 0x00, 0x00, 0x00, 0x01});
    ack.insert(ack.end(), relay.begin(), relay.end());
    ack.insert(ack.end(), {0x00, 0x02});
    return ack;
}

// Sends the request once, without repeating it, and waits for the acknowledgement. Other datagrams
// read meanwhile are dropped.
bool TPlayerSimulator::Synchronize(int timeoutMs)
{
    if (!OpenUdp())
        return false;
    const auto sync = SyncDatagram();
    if (FUdp->SendBuf(sync.data(), static_cast<int>(sync.size())) != static_cast<int>(sync.size()))
        return false;
    const std::vector<uint8_t> expected = ExpectedAcknowledgement();
    const uint64_t end = NowMs() + static_cast<uint64_t>(timeoutMs);
    while (NowMs() < end)
    {
        auto datagram = ReceiveDatagram(static_cast<int>(end - NowMs()));
        if (!datagram)
            return false;
        // Traffic of other members may come first; a datagram to the synchronisation
        // socket is the acknowledgement and must be the whole expected one.
        if (datagram->size() < IPXHeaderSize || (*datagram)[16] != 0x00 || (*datagram)[17] != 0x02)
            continue;
        if (*datagram != expected)
            return false;
        // Bytes 10 to 15 are the destination node, which is this client's own, and bytes 22 to 27
        // the source node, which is the relay's.
        std::copy(expected.begin() + 10, expected.begin() + 16, FNode.begin());
        std::copy(expected.begin() + 22, expected.begin() + 28, FRelayNode.begin());
        return true;
    }
    return false;
}

// Synchronize must have run for the source node to be the assigned one. The length field counts
// the header too: 10 bytes of payload give 40.
std::vector<uint8_t> TPlayerSimulator::IPXDatagram(const TIPXNode& dest,
                                                   const std::vector<uint8_t>& payload) const
{
    TIPXHeader h;
    h.checkSum = 0xFFFF;
    h.length = static_cast<uint16_t>(IPXHeaderSize + payload.size());
    h.pType = 4;
    h.dest.network = 0;
    h.dest.addr = dest;
    h.dest.socket = 0x869C;
    h.src.network = 0;
    h.src.addr = FNode;
    h.src.socket = 0x869C;
    std::vector<uint8_t> bytes(IPXHeaderSize + payload.size());
    WriteIPXHeader(h, bytes.data());
    if (!payload.empty())
        std::memcpy(bytes.data() + IPXHeaderSize, payload.data(), payload.size());
    return bytes;
}

bool TPlayerSimulator::SendIPX(const TIPXNode& dest, const std::vector<uint8_t>& payload)
{
    return SendRawUdp(IPXDatagram(dest, payload));
}

// A node of six 0xFF bytes is the IPX broadcast address.
bool TPlayerSimulator::Broadcast(const std::vector<uint8_t>& payload)
{
    TIPXNode all;
    all.fill(0xFF);
    return SendIPX(all, payload);
}

// Opens the socket if needed and sends the bytes unchanged, so malformed datagrams can be tested
// too.
bool TPlayerSimulator::SendRawUdp(const std::vector<uint8_t>& bytes)
{
    if (!OpenUdp())
        return false;
    return FUdp->SendBuf(bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

std::optional<std::vector<uint8_t>> TPlayerSimulator::ReceiveDatagram(int timeoutMs)
{
    if (!FUdp || !FUdp->Active())
        return std::nullopt;
    bool readable = false;
    if (!FUdp->Select(&readable, nullptr, nullptr, timeoutMs) || !readable)
        return std::nullopt;
    // A longer datagram would be cut to this size, as UDP drops what does not fit.
    std::vector<uint8_t> buffer(2048);
    const int n = FUdp->ReceiveBuf(buffer.data(), static_cast<int>(buffer.size()));
    // Zero is a valid result: an empty datagram comes back as an empty vector, not as nothing.
    if (n < 0)
        return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// Strips the header and returns the payload, which is empty for a bare header. A datagram too
// short for a header is consumed and reported like a timeout.
std::optional<std::vector<uint8_t>> TPlayerSimulator::ReceiveIPX(int timeoutMs)
{
    auto datagram = ReceiveDatagram(timeoutMs);
    if (!datagram || datagram->size() < IPXHeaderSize)
        return std::nullopt;
    return std::vector<uint8_t>(datagram->begin() + IPXHeaderSize, datagram->end());
}

} // namespace zuv::test
