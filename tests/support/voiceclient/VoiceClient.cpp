/*
 * Speaks the client's side of the voice protocol over UDP, with switches that imitate a bad
 * network or a stubborn client. Outgoing data is numbered and sealed by build or sendCommandPiece
 * and leaves through sendDatagram; commands stay in m_Unacked and are resent until acknowledged.
 * Incoming datagrams pass an optional simulated link, are checked and decrypted in onDatagram, and
 * commands are put in order by deliver. The waiting calls sleep on m_Changed. m_Lock guards the
 * shared state, and datagrams are sent after it is released. Login must run in order: key exchange
 * first, then client init.
 */
#include "VoiceClient.h"

#include "xqjserver/common/CommonCryptFunctions.h"
#include "xqjserver/common/KeyManager.h"
#include "xqjserver/common/QuickLZ.h"
#include "xqjserver/common/RandomNumber.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

namespace xqjtest
{

namespace
{

// These are the low four bits of the type byte; the upper four carry flags. Packet counters are
// kept per type.
constexpr uint8_t kVoice = 0, kWhisper = 1, kCommand = 2, kCommandLow = 3, kPing = 4, kPong = 5, kAck = 6,
                  kAckLow = 7;
// Hashed into the key, so the two directions have different keys for the same type and packet id.
constexpr uint8_t kClientToServer = 0x31, kServerToClient = 0x30;
// Both headers begin with 8 bytes of MAC and 2 of packet id. The server then has the type byte, 11
// in all; the client puts its 2-byte client id before it, 13 in all.
constexpr size_t kServerHeader = 11, kClientHeader = 13, kMaxDatagram = 500;
constexpr uint8_t kFrameCountFlag = 0x10; // voice: a frame-count byte follows the codec
// Its 32 characters fill a 16-byte key and a 16-byte nonce exactly; the closing zero is not used.
constexpr char kDefaultKeyNonce[] = "E:\\Games\\Arcade\\bin\\Settings.ini";

int cipherIndex()
{
    // A static local is initialised once even with several threads, so the library's tables are
    // filled a single time.
    static const int index = []
    {
        register_cipher(&rijndael_desc);
        register_hash(&sha1_desc);
        register_hash(&sha256_desc);
        return find_cipher("rijndael");
    }();
    return index;
}

// Linux's default receive buffer of a datagram socket (net.core.rmem_default).
constexpr uint64_t kDefaultReceiveBuffer = 212992;

// What Linux counts a datagram of up to 1,500 bytes taken from loopback to hold of a socket's
// receive buffer (its truesize), as measured: a 500-byte one holds 1,280.
uint32_t trueSize(size_t bytes)
{
    return bytes < 200 ? 768 : bytes < 648 ? 1280 : 2304;
}

// The random spread of held acknowledgements (setAckHoldSpread), a generator per thread.
std::mt19937_64& spreadRandom()
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    return random;
}

std::array<uint8_t, 20> sha1(const uint8_t* data, size_t size)
{
    std::array<uint8_t, 20> out{};
    unsigned long length = out.size();
    // Called for its side effect: the hash must be registered before find_hash can find it.
    cipherIndex();
    if (hash_memory(find_hash("sha1"), data, size, out.data(), &length) != CRYPT_OK)
        throw std::runtime_error("sha1");
    return out;
}

void put16(uint8_t* p, uint16_t v)
{
    // High byte first, as in network order: 0x1234 becomes 0x12, 0x34.
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
uint16_t get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

int openSocket(uint16_t& port, uint32_t localAddress)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000000u | (localAddress & 0xFFFFFFu));
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bind");
    socklen_t length = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return s;
}

} // namespace

VoiceClient::VoiceClient(uint16_t serverPort, Options options)
    : m_Options(std::move(options)), m_ServerPort(serverPort),
      m_Random(std::make_unique<xqj::RandomGenerator>())
{
    cipherIndex();
    // -1 means that nothing of this type has arrived yet; incomingGeneration starts from the first
    // id it sees.
    m_HighestIn.fill(-1);
    // The generator must be ready before a new key or alpha is drawn from it.
    xqj::initRandom(*m_Random, nullptr, 0);
    if (m_Options.identity.empty())
    {
        m_Key = std::make_unique<xqj::KeyManager>(*m_Random);
    }
    else
    {
        xqj::ErrorCode error = 0;
        m_Key = std::make_unique<xqj::KeyManager>(m_Options.identity, error);
        if (error != 0)
            throw std::runtime_error("identity");
    }
    xqj::getRandomBytes(*m_Random, m_Alpha.data(), m_Alpha.size());
    m_Socket = openSocket(m_LocalPort, m_Options.localAddress);
    if (const int bytes = m_Options.receiveBufferBytes; bytes > 0)
    {
        // Beyond net.core.rmem_max where the process may (as root), else as far as it goes.
        if (::setsockopt(m_Socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            (void)::setsockopt(m_Socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    uint16_t second = 0;
    // A second source port on the same address, for sendRaw to send from; nothing here reads from
    // it.
    m_SecondSocket = openSocket(second, m_Options.localAddress);
    if (m_Options.ownReceiveThread)
        m_Thread = std::thread([this] { receiveLoop(); });
}

VoiceClient::~VoiceClient()
{
    // The loop's waits are short, so it soon sees the flag. It has to be joined before the sockets
    // are closed, or it could read from a closed descriptor.
    m_Stop = true;
    if (m_Thread.joinable())
        m_Thread.join();
    ::close(m_Socket);
    ::close(m_SecondSocket);
    m_Key.reset();
    xqj::shutdownRandom(*m_Random);
}

// ---------------------------------------------------------------------------------------------
// Protection

std::array<uint8_t, 32> VoiceClient::keyNonce(uint8_t direction, uint8_t type, uint32_t generation,
                                              uint16_t packetID) const
{
    std::array<uint8_t, 32> out{};
    // The first command of either direction travels before the IV exists, so it uses the fixed key
    // and nonce. That stays so for packet 0 of generation 0 after the exchange, which keeps resent
    // copies readable.
    if (packetID == 0 && type == kCommand && generation == 0)
    {
        std::memcpy(out.data(), kDefaultKeyNonce, 32);
        return out;
    }
    // 1 byte of direction, 1 of type, 4 of generation and 20 of IV make the 26 bytes hashed.
    uint8_t block[26];
    block[0] = direction;
    block[1] = type;
    block[2] = static_cast<uint8_t>(generation >> 24);
    block[3] = static_cast<uint8_t>(generation >> 16);
    block[4] = static_cast<uint8_t>(generation >> 8);
    block[5] = static_cast<uint8_t>(generation);
    std::memcpy(block + 6, m_IV.data(), 20);
    unsigned long length = out.size();
    if (hash_memory(find_hash("sha256"), block, sizeof block, out.data(), &length) != CRYPT_OK)
        throw std::runtime_error("sha256");
    // The packet id changes the first two bytes of the key, so each packet within a generation has
    // its own: id 0x0102 flips bit 0 of the first byte and bit 1 of the second. The first 16 bytes
    // are the key, the rest the nonce.
    out[0] ^= static_cast<uint8_t>(packetID >> 8);
    out[1] ^= static_cast<uint8_t>(packetID);
    return out;
}

Bytes VoiceClient::seal(uint8_t typeAndFlags, uint16_t packetID, uint32_t generation, const Bytes& payload,
                        bool unencrypted)
{
    Bytes d(kClientHeader + payload.size());
    // The header is filled in before sealing, because its 5 bytes after the MAC are authenticated
    // along with the payload; changing one later would make the tag fail.
    put16(d.data() + 8, packetID);
    put16(d.data() + 10, m_ClientID);
    d[12] = static_cast<uint8_t>(typeAndFlags | (unencrypted ? 0x80 : 0));
    if (unencrypted)
    {
        // Unencrypted packets carry the MAC agreed in the key exchange, the same for all of them.
        // It has its value once expandKeys has run.
        std::copy(m_FakeMAC.begin(), m_FakeMAC.end(), d.begin());
        std::copy(payload.begin(), payload.end(), d.begin() + kClientHeader);
        return d;
    }
    const auto kn = keyNonce(kClientToServer, typeAndFlags & 0x0F, generation, packetID);
    unsigned long tagLength = 16;
    uint8_t tag[16];
    // libtomcrypt refuses a null text even of length 0, and an empty vector's data() may be null.
    Bytes cipher(payload.size());
    const uint8_t nothing = 0;
    uint8_t sink = 0;
    if (eax_encrypt_authenticate_memory(cipherIndex(), kn.data(), 16, kn.data() + 16, 16, d.data() + 8, 5,
                                        payload.empty() ? &nothing : payload.data(), payload.size(),
                                        cipher.empty() ? &sink : cipher.data(), tag, &tagLength) != CRYPT_OK)
        throw std::runtime_error("eax");
    // The cipher makes a 16-byte tag, but the datagram has room for its first 8 bytes alone.
    std::copy(tag, tag + 8, d.begin());
    std::copy(cipher.begin(), cipher.end(), d.begin() + kClientHeader);
    return d;
}

Bytes VoiceClient::build(uint8_t typeAndFlags, const Bytes& payload, bool unencrypted)
{
    std::lock_guard lock(m_Lock);
    const uint8_t type = typeAndFlags & 0x0F;
    // The counter is wider than the id on the wire: its low 16 bits are the packet id and the rest
    // is the generation. Counter 65537 is sent as id 1 of generation 1, so keys do not repeat when
    // the id wraps.
    const uint64_t counter = m_NextID[type]++;
    return seal(typeAndFlags, static_cast<uint16_t>(counter), static_cast<uint32_t>(counter >> 16), payload,
                unencrypted);
}

// ---------------------------------------------------------------------------------------------
// Sending

void VoiceClient::transmit(const Bytes& datagram, int socket)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(m_ServerPort);
    (void)::sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

void VoiceClient::sendDatagram(const Bytes& datagram)
{
    std::optional<Bytes> held;
    {
        std::lock_guard lock(m_Lock);
        // Kept before the drop and reorder switches apply, so lastSent() also returns a datagram
        // that did not go out.
        m_LastSent = datagram;
        ++m_SendCount;
        const uint32_t dropEvery = m_DropEvery;
        // With 3, the third, sixth and ninth datagrams vanish. Resends count too, so a dropped
        // command gets another chance.
        if (dropEvery != 0 && m_SendCount % dropEvery == 0)
            return;
        // Swaps neighbours: the first of a pair is kept back and follows the second, so A, B
        // leaves as B, A. A datagram held last stays until another one is sent.
        if (m_Reorder && !m_Held)
        {
            m_Held = datagram;
            return;
        }
        // Empties the slot under the lock, so the held datagram is sent once. This also frees one
        // that was held when reordering was switched off.
        held = std::exchange(m_Held, std::nullopt);
    }
    transmit(datagram, m_Socket);
    if (m_Duplicate)
        transmit(datagram, m_Socket);
    if (held)
        transmit(*held, m_Socket);
}

void VoiceClient::sendRaw(const Bytes& datagram, bool fromSecondSocket)
{
    // Goes straight to the socket: no drop, duplicate or reorder applies, and lastSent() does not
    // change.
    transmit(datagram, fromSecondSocket ? m_SecondSocket : m_Socket);
}

Bytes VoiceClient::lastSent() const
{
    std::lock_guard lock(m_Lock);
    return m_LastSent;
}

void VoiceClient::sendCommandPiece(uint8_t typeAndFlags, const Bytes& payload)
{
    Bytes d;
    {
        std::lock_guard lock(m_Lock);
        const uint8_t type = typeAndFlags & 0x0F;
        const uint64_t counter = m_NextID[type]++;
        d = seal(typeAndFlags, static_cast<uint16_t>(counter), static_cast<uint32_t>(counter >> 16), payload,
                 false);
        // Recorded under the lock that gave the number, and before sending, so that an
        // acknowledgement that comes back at once finds its entry.
        m_Unacked[{type, static_cast<uint16_t>(counter)}] = Pending{d, std::chrono::steady_clock::now()};
    }
    sendDatagram(d);
}

void VoiceClient::sendCommand(const std::string& text, bool low, bool compress)
{
    const uint8_t type = low ? kCommandLow : kCommand;
    Bytes body(text.begin(), text.end());
    uint8_t flags = 0;
    if (compress)
    {
        // The whole text is compressed before it is split, so the receiver has to join the pieces
        // before it can unpack them.
        body = xqj::qlzCompress(body.data(), body.size());
        flags = 0x40;
    }
    // 500 - 13 leaves 487 bytes per datagram. A body of 1,000 bytes goes out as 487, 487 and 26.
    const size_t room = kMaxDatagram - kClientHeader;
    if (body.size() <= room)
    {
        sendCommandPiece(static_cast<uint8_t>(type | flags), body);
        return;
    }
    for (size_t at = 0; at < body.size(); at += room)
    {
        const bool first = at == 0;
        const bool last = at + room >= body.size();
        uint8_t f = 0;
        // 0x10 marks the first and the last piece, and the ones between carry no flag. A body that
        // fits in one datagram goes without it, or the receiver would wait for a closing piece.
        if (first || last)
            f |= 0x10;
        // The compression flag goes on the first piece alone, as it describes the joined body.
        if (first)
            f |= flags;
        sendCommandPiece(static_cast<uint8_t>(type | f),
                         Bytes(body.begin() + static_cast<std::ptrdiff_t>(at),
                               body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), at + room))));
    }
}

Bytes VoiceClient::voiceHeader(uint8_t codec, uint8_t& typeFlags)
{
    Bytes payload(3);
    // Every kind of voice and whisper draws from this one count, which the receiver can use to
    // spot loss. Its two bytes are followed by the codec.
    put16(payload.data(), m_VoicePacketID++);
    payload[2] = codec;
    if (const uint8_t count = m_VoiceFrameCount; count != 0)
    {
        payload.push_back(count);
        // Changes the caller's type byte, so the header must be made before build() seals the
        // packet with that type.
        typeFlags |= kFrameCountFlag;
    }
    return payload;
}

void VoiceClient::sendVoice(const Bytes& frames, uint8_t codec, bool unencrypted)
{
    uint8_t type = kVoice;
    Bytes payload = voiceHeader(codec, type);
    payload.insert(payload.end(), frames.begin(), frames.end());
    // Voice is not entered in m_Unacked: what is lost stays lost.
    sendDatagram(build(type, payload, unencrypted));
}

void VoiceClient::sendWhisper(const Bytes& frames, const std::vector<uint16_t>& clients, uint8_t codec)
{
    sendWhisperList(frames, {}, clients, codec);
}

void VoiceClient::sendWhisperList(const Bytes& frames, const std::vector<uint64_t>& channels,
                                  const std::vector<uint16_t>& clients, uint8_t codec)
{
    uint8_t type = kWhisper;
    Bytes payload = voiceHeader(codec, type);
    // Each list's length takes one byte, so neither may hold more than 255 ids. The channel ids
    // follow with 8 bytes each, then the client ids with 2, all high byte first.
    payload.push_back(static_cast<uint8_t>(channels.size()));
    payload.push_back(static_cast<uint8_t>(clients.size()));
    for (uint64_t id : channels)
        for (int shift = 56; shift >= 0; shift -= 8)
            payload.push_back(static_cast<uint8_t>(id >> shift));
    for (uint16_t id : clients)
    {
        payload.push_back(static_cast<uint8_t>(id >> 8));
        payload.push_back(static_cast<uint8_t>(id));
    }
    payload.insert(payload.end(), frames.begin(), frames.end());
    sendDatagram(build(type, payload));
}

void VoiceClient::sendWhisperShort(const Bytes& frames, uint8_t groupType, uint8_t mode, uint64_t targetID,
                                   uint8_t codec)
{
    // 0x20 marks the short form: a group type, a mode and one 8-byte target take the place of the
    // two counted lists.
    uint8_t type = kWhisper | 0x20;
    Bytes payload = voiceHeader(codec, type);
    payload.push_back(groupType);
    payload.push_back(mode);
    for (int shift = 56; shift >= 0; shift -= 8)
        payload.push_back(static_cast<uint8_t>(targetID >> shift));
    payload.insert(payload.end(), frames.begin(), frames.end());
    sendDatagram(build(type, payload));
}

void VoiceClient::setNextVoicePacketID(uint16_t id)
{
    m_VoicePacketID = id;
}

void VoiceClient::sendPing()
{
    // Sent unencrypted once the keys are there, since the MAC for it comes from the key exchange;
    // before that it is encrypted.
    sendDatagram(build(kPing, {}, m_CryptoReady));
}

// ---------------------------------------------------------------------------------------------
// Login

void VoiceClient::sendClientInitIv()
{
    const std::string alpha = xqj::base64Encode(m_Alpha.data(), m_Alpha.size());
    sendCommand("clientinitiv alpha=" + alpha + " omega=" + m_Key->getPublicKey());
}

bool VoiceClient::awaitInitIvExpand(std::chrono::milliseconds timeout)
{
    // The keys are made as the answer arrives, before it is acknowledged (with them).
    if (!waitForText("initivexpand", timeout))
        return false;
    std::lock_guard lock(m_Lock);
    return m_CryptoReady;
}

// Runs from deliver() with m_Lock held. Nothing is changed until alpha, beta and the shared secret
// have passed; on failure the client stays without keys.
bool VoiceClient::expandKeys(const std::string& answer)
{
    auto value = [&](const std::string& key) -> std::string
    {
        // The blank in front keeps a key from matching the end of a longer one. It and the "=" are
        // the 2 characters skipped to reach the value.
        const size_t at = answer.find(" " + key + "=");
        if (at == std::string::npos)
            return {};
        const size_t start = at + key.size() + 2;
        const size_t end = answer.find(' ', start);
        std::string v = answer.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Base64 holds '/', which the command text escapes as "\/".
        std::string out;
        for (size_t i = 0; i < v.size(); ++i)
            out += (v[i] == '\\' && i + 1 < v.size()) ? v[++i] : v[i];
        return out;
    };
    // An answer with another alpha belongs to some other opening and would give keys that the
    // server does not share.
    if (value("alpha") != xqj::base64Encode(m_Alpha.data(), m_Alpha.size()))
        return false;
    uint8_t beta[10];
    bool failed = false;
    if (xqj::base64Decode(value("beta"), beta, sizeof beta, failed) != 10 || failed)
        return false;
    const std::string omega = value("omega");
    uint8_t secret[64];
    unsigned long length = sizeof secret;
    if (m_Key->computeSharedSecret(omega, secret, length) != 0)
        return false;
    const auto digest = sha1(secret, length);
    // The IV is alpha followed by beta, 10 bytes each, XORed with the 20-byte SHA-1 of the shared
    // secret. The first 8 bytes of the IV's own SHA-1 become the MAC of unencrypted packets.
    std::copy(m_Alpha.begin(), m_Alpha.end(), m_IV.begin());
    std::copy(beta, beta + 10, m_IV.begin() + 10);
    for (size_t i = 0; i < 20; ++i)
        m_IV[i] ^= digest[i];
    const auto mac = sha1(m_IV.data(), m_IV.size());
    std::copy(mac.begin(), mac.begin() + 8, m_FakeMAC.begin());
    m_ServerKey = omega;
    // Set after the IV and the MAC, as sending code reads this flag without the lock and then
    // relies on both.
    m_CryptoReady = true;
    // The server acknowledges the opening with this answer, not with an acknowledgement.
    m_Unacked.erase({kCommand, 0});
    return true;
}

void VoiceClient::sendClientInit()
{
    uint64_t offset = 0;
    const std::string key = m_Key->getPublicKey();
    // Tries offsets from 0 upwards until the key reaches the wanted level. There is no upper
    // limit, so a high level can keep the caller busy for long; level 0 skips the search.
    while (m_Options.securityLevel > 0 && !xqj::checkSecurityLevel(key, offset, m_Options.securityLevel))
        ++offset;
    std::string nickname;
    // Blanks separate the parameters, so those in the name are escaped: "a b" becomes "a\sb".
    // Other special characters are passed on as given.
    for (char c : m_Options.nickname)
        nickname += c == ' ' ? std::string("\\s") : std::string(1, c);
    std::string text =
        "clientinit client_nickname=" + nickname + " client_version=3.0.0\\s[Build:\\s" +
        std::to_string(m_Options.buildNumber) +
        "] client_platform=Linux client_input_hardware=1 client_output_hardware=1 client_key_offset=" +
        std::to_string(offset);
    if (!m_Options.extraKeys.empty())
        text += " " + m_Options.extraKeys;
    sendCommand(text);
}

bool VoiceClient::awaitInitServer(std::chrono::milliseconds timeout)
{
    const auto text = waitForText("initserver", timeout);
    if (!text)
        return false;
    const size_t at = text->find(" aclid=");
    if (at == std::string::npos)
        return false;
    std::lock_guard lock(m_Lock);
    // The 7 skipped characters are " aclid=". From here on seal() puts the id into the headers,
    // and acknowledgements go out unencrypted.
    m_ClientID = static_cast<uint16_t>(std::stoul(text->substr(at + 7)));
    return true;
}

bool VoiceClient::connect(std::chrono::milliseconds timeout)
{
    sendClientInitIv();
    // The timeout applies to each step on its own, so connect() can wait about twice as long, and
    // login() three times.
    if (!awaitInitIvExpand(timeout))
        return false;
    sendClientInit();
    return awaitInitServer(timeout);
}

bool VoiceClient::login(std::chrono::milliseconds timeout)
{
    return connect(timeout) && waitForText("channellistfinished", timeout).has_value();
}

std::string VoiceClient::publicKey() const
{
    return m_Key->getPublicKey();
}

std::string VoiceClient::privateKey() const
{
    return m_Key->getPrivateKey();
}

std::string VoiceClient::serverPublicKey() const
{
    std::lock_guard lock(m_Lock);
    return m_ServerKey;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void VoiceClient::receiveLoop()
{
    while (!m_Stop)
    {
        // A counting listener does not wait on its socket: on loopback each datagram that finds a
        // reader asleep wakes it on the sender's thread, a cost the sender would not have towards
        // a real network. It drains what queued up every millisecond instead.
        const bool counting = m_CountVoiceOnly;
        pollfd p{m_Socket, POLLIN, 0};
        // With reading stopped the socket stays readable, so poll would return at once and the
        // loop would spin without this sleep.
        if (counting || m_StopReading)
            std::this_thread::sleep_for(1ms);
        // The wait ends when the link's next datagram is due, so that poll does not make it later
        // than it should be.
        const auto wait = takeFromLink();
        if (counting || ::poll(&p, 1, static_cast<int>(wait.count())) > 0)
            receiveAvailable();
        resendDue();
    }
}

void VoiceClient::setLink(uint64_t bytesPerSecond, std::chrono::milliseconds delay)
{
    // Rate and delay both 0, with no gap set, hand datagrams on directly.
    m_LinkRate = bytesPerSecond;
    m_LinkDelayMs = delay.count();
}

std::chrono::milliseconds VoiceClient::takeFromLink()
{
    const auto now = std::chrono::steady_clock::now();
    // Due times in the queue do not decrease, so looking at the front is enough.
    while (!m_Link.empty() && m_Link.front().first <= now)
    {
        Bytes datagram = std::move(m_Link.front().second);
        m_Link.pop_front();
        onDatagram(std::move(datagram));
    }
    if (m_Link.empty())
        return 20ms;
    // Rounded up, so that the wait does not end just before the datagram is due: 0.3 ms waits 1
    // ms. 35 ms is cut to 20, which keeps resends and the stop flag on time.
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(m_Link.front().first - now);
    return std::clamp(until, 1ms, 20ms);
}

void VoiceClient::receiveAvailable()
{
    // What has queued up is taken in one go (a bounded number, so that resends keep their turn).
    const int bound = m_CountVoiceOnly ? 4096 : 64;
    for (int taken = 0; taken < bound && !m_StopReading; ++taken)
    {
        Bytes buffer(2048);
        const ssize_t n = ::recv(m_Socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        buffer.resize(static_cast<size_t>(n));
        // Once the given number of datagrams has been read, the gap changes to its later value,
        // starting with this datagram.
        if (const uint64_t after = m_LinkGapAfter; after != 0 && ++m_DatagramsRead == after)
            m_LinkGapUs = m_LinkGapLaterUs.load();
        const uint64_t rate = m_LinkRate;
        const int64_t delay = m_LinkDelayMs;
        const int64_t gap = m_LinkGapUs;
        if (rate == 0 && delay == 0 && gap == 0)
        {
            onDatagram(std::move(buffer));
            continue;
        }
        // Through the link: in the order they came, each once the line has carried the ones
        // before it and itself, then the delay. What waits for the line meanwhile holds the
        // receive buffer, and what finds it full is lost.
        const auto now = std::chrono::steady_clock::now();
        // The line carries one datagram at a time. At 100,000 bytes per second 500 bytes take 5
        // ms, so three that arrive together are through after 5, 10 and 15 ms.
        const auto start = std::max(now, m_LinkFree);
        if (!buffered(now, start, buffer.size()))
            continue;
        auto passed = start;
        if (rate != 0)
            passed += std::chrono::microseconds(static_cast<int64_t>(buffer.size() * 1'000'000 / rate));
        passed += std::chrono::microseconds(gap);
        m_LinkFree = passed;
        const int64_t jitter = m_LinkJitterMs;
        auto due = passed + std::chrono::milliseconds(delay);
        if (jitter > 0)
            due +=
                std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, jitter)(spreadRandom()));
        // In the order they came: one that drew less of the spread waits for the one before it.
        if (!m_Link.empty())
            due = std::max(due, m_Link.back().first);
        m_Link.emplace_back(due, std::move(buffer));
    }
}

bool VoiceClient::buffered(std::chrono::steady_clock::time_point now,
                           std::chrono::steady_clock::time_point start, size_t bytes)
{
    // What the line has begun to carry by now no longer takes up buffer space.
    while (!m_Buffered.empty() && m_Buffered.front().first <= now)
    {
        m_BufferedBytes -= m_Buffered.front().second;
        m_Buffered.pop_front();
    }
    // The line is free, so the datagram goes straight onto it and needs no room.
    if (start <= now)
        return true;
    const uint64_t room = m_Options.receiveBufferBytes > 0
                              ? static_cast<uint64_t>(m_Options.receiveBufferBytes)
                              : kDefaultReceiveBuffer;
    const uint32_t size = trueSize(bytes);
    // A 500-byte datagram counts as 1,280 bytes, so the default buffer of 212,992 holds 166 of
    // them; the next one is dropped and counted.
    if (m_BufferedBytes + size > room)
    {
        m_LinkDrops.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    m_Buffered.emplace_back(start, size);
    m_BufferedBytes += size;
    return true;
}

uint32_t VoiceClient::incomingGeneration(uint8_t type, uint16_t id)
{
    int64_t& highest = m_HighestIn[type];
    if (highest < 0)
    {
        highest = id;
        return 0;
    }
    // The signed 16-bit difference takes the shorter way round the wrap. After 65535, id 0 is 1
    // ahead, which makes 65536 and generation 1; a late 65535 then is 1 behind and still gets
    // generation 0.
    const int32_t distance = static_cast<int16_t>(static_cast<uint16_t>(id - static_cast<uint16_t>(highest)));
    const int64_t full = highest + distance;
    if (distance > 0)
        highest = full;
    // A first id near 0 followed by one from before the wrap would give a negative number; it is
    // taken as generation 0.
    return full < 0 ? 0 : static_cast<uint32_t>(full >> 16);
}

void VoiceClient::onDatagram(Bytes d)
{
    if (d.size() < kServerHeader)
        return;
    // The draw has a million equally likely values, so a setting of 10,000 loses 1 in 100 on
    // average.
    if (const uint32_t loss = m_LinkLossPerMillion;
        loss != 0 && std::uniform_int_distribution<uint32_t>(0, 999'999)(spreadRandom()) < loss)
        return;
    const uint16_t id = get16(d.data() + 8);
    const uint8_t type = d[10] & 0x0F;
    if (type == kCommand && m_LoseNext)
    {
        // The first new command is picked as the victim, and then every copy of its id is lost
        // while the switch stays on. The server's resends therefore do not get through either.
        if (m_LostCommand < 0 && isNewCommand(type, id))
            m_LostCommand = id;
        if (m_LostCommand == id)
        {
            m_LostCopies.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    const uint8_t flags = d[10] & 0xF0;
    // Counted before decryption and without the lock, to keep the cost per datagram small. These
    // packets do not appear in voices() or waitForVoice().
    if (m_CountVoiceOnly && (type == kVoice || type == kWhisper))
    {
        m_CountedVoices.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Taken before the lock and the decryption, so that neither adds to a measured delay.
    const auto received = std::chrono::steady_clock::now();
    Bytes payload;
    {
        std::lock_guard lock(m_Lock);
        if ((flags & 0x80) != 0)
        {
            if (!std::equal(m_FakeMAC.begin(), m_FakeMAC.end(), d.begin()))
                return;
            payload.assign(d.begin() + kServerHeader, d.end());
        }
        else
        {
            // incomingGeneration may move the highest id forward before the packet has proved
            // genuine. The old value is put back on failure, or a damaged id could shift the
            // generation for the packets that follow.
            const int64_t before = m_HighestIn[type];
            const uint32_t generation = incomingGeneration(type, id);
            const auto kn = keyNonce(kServerToClient, type, generation, id);
            payload.resize(d.size() - kServerHeader);
            int authentic = 0;
            uint8_t sink = 0;
            // The 3 header bytes after the MAC, packet id and type, are authenticated too, against
            // the 8 bytes of tag that were sent.
            if (eax_decrypt_verify_memory(cipherIndex(), kn.data(), 16, kn.data() + 16, 16, d.data() + 8, 3,
                                          d.data() + kServerHeader, payload.size(),
                                          payload.empty() ? &sink : payload.data(), d.data(), 8,
                                          &authentic) != CRYPT_OK ||
                authentic == 0)
            {
                m_HighestIn[type] = before;
                return;
            }
        }
    }
    switch (type)
    {
    case kCommand:
    case kCommandLow:
    {
        // The next command that is new: a late copy of one taken already was acknowledged before.
        if (type == kCommand && isNewCommand(type, id) && m_LeaveNextUnacked.exchange(false))
            m_UnackedCommand = id;
        // Taken before it is acknowledged: the key exchange's answer makes the keys that the
        // acknowledgement of it is protected with.
        onCommand(type, id, flags, std::move(payload));
        if (!m_StopAcking && !(type == kCommand && m_UnackedCommand == id))
            acknowledge(type, id);
        return;
    }
    case kPing:
    {
        bool late = false;
        {
            std::lock_guard lock(m_Lock);
            ++m_Pings;
            m_Changed.notify_all();
            // With 3, the answers to pings 3, 6 and 9 are put off. The ping itself is counted at
            // once, whether or not a pong follows.
            if (m_LatePongEvery != 0 && m_Pings % m_LatePongEvery == 0)
            {
                late = true;
                m_LatePongs.emplace_back(std::chrono::steady_clock::now() + m_LatePongDelay, id);
                m_HasLatePongs = true;
            }
        }
        if (!m_StopPonging && !late)
        {
            Bytes pong(2);
            // The pong names the ping it answers in its payload; its own packet id comes from the
            // pong counter.
            put16(pong.data(), id);
            sendDatagram(build(kPong, pong, true));
        }
        return;
    }
    case kPong:
    {
        std::lock_guard lock(m_Lock);
        ++m_Pongs;
        m_Changed.notify_all();
        return;
    }
    case kAck:
    case kAckLow:
        if (payload.size() >= 2)
        {
            std::lock_guard lock(m_Lock);
            // Each kind of acknowledgement belongs to one of the two command streams, which number
            // separately. Erasing an entry that is already gone does nothing, so repeats do no
            // harm.
            m_Unacked.erase({type == kAck ? kCommand : kCommandLow, get16(payload.data())});
            m_Changed.notify_all();
        }
        return;
    case kVoice:
    case kWhisper:
    {
        std::lock_guard lock(m_Lock);
        // The number of texts so far is stored with the packet, so a test can tell which commands
        // had been delivered before this voice.
        m_Voices.push_back({d[10], std::move(payload), received, m_Texts.size()});
        m_Changed.notify_all();
        return;
    }
    default:
        return;
    }
}

void VoiceClient::acknowledge(uint8_t type, uint16_t id)
{
    {
        std::lock_guard lock(m_Lock);
        if (m_AckHold)
        {
            // A spread shifts when it counts as held from, so that it is sent that much later.
            const int64_t spread = m_AckSpreadMs;
            const auto extra = spread > 0 ? std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(
                                                0, spread)(spreadRandom()))
                                          : std::chrono::milliseconds(0);
            // A repeated copy does not replace the entry, so the hold is still counted from the
            // first arrival.
            m_HeldAcks.try_emplace({type, id}, std::chrono::steady_clock::now() + extra);
            return;
        }
    }
    sendAck(type, id);
    ++m_AcksSent;
}

void VoiceClient::sendAck(uint8_t type, uint16_t id)
{
    Bytes ack(2);
    put16(ack.data(), id);
    const bool ready = m_CryptoReady;
    // Before the login has given a client id the acknowledgement is encrypted, which for the key
    // exchange needs the keys just made.
    sendDatagram(build(type == kCommand ? kAck : kAckLow, ack, ready && m_ClientID != 0));
}

void VoiceClient::setAckHold(std::chrono::milliseconds oldestEvery, std::chrono::milliseconds upTo)
{
    {
        std::lock_guard lock(m_Lock);
        m_AckOldestEvery = oldestEvery;
        m_AckUpTo = upTo;
        m_NextOldestAck = std::chrono::steady_clock::now() + oldestEvery;
        // Both periods at 0 end the holding; the call below then sends everything that was still
        // held.
        m_AckHold = oldestEvery.count() != 0 || upTo.count() != 0;
    }
    releaseHeldAcks();
}

void VoiceClient::setLatePongs(uint32_t everyNth, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_Lock);
    m_LatePongEvery = everyNth;
    m_LatePongDelay = delay;
}

void VoiceClient::sendLatePongs()
{
    std::vector<uint16_t> due;
    {
        std::lock_guard lock(m_Lock);
        const auto now = std::chrono::steady_clock::now();
        while (!m_LatePongs.empty() && m_LatePongs.front().first <= now)
        {
            due.push_back(m_LatePongs.front().second);
            m_LatePongs.pop_front();
        }
        // Lets resendDue skip this call, and its lock, while nothing is waiting.
        m_HasLatePongs = !m_LatePongs.empty();
    }
    for (const uint16_t id : due)
    {
        // Checked again at sending time: pongs that fall due after ponging was stopped are
        // discarded.
        if (m_StopPonging)
            continue;
        Bytes pong(2);
        put16(pong.data(), id);
        sendDatagram(build(kPong, pong, true));
    }
}

void VoiceClient::stopAcknowledgingFrom(const std::string& prefix)
{
    std::lock_guard lock(m_Lock);
    // Takes effect in deliver(), which runs before the acknowledgement, so the matching command
    // itself is already left without one.
    m_StopAckingFrom = prefix;
}

void VoiceClient::releaseHeldAcks()
{
    std::vector<std::pair<uint8_t, uint16_t>> due;
    {
        std::lock_guard lock(m_Lock);
        const auto now = std::chrono::steady_clock::now();
        const bool all = !m_AckHold;
        for (auto it = m_HeldAcks.begin(); it != m_HeldAcks.end();)
        {
            if (all || (m_AckUpTo.count() != 0 && now - it->second >= m_AckUpTo))
            {
                due.push_back(it->first);
                it = m_HeldAcks.erase(it);
            }
            else
                ++it;
        }
        if (m_AckOldestEvery.count() != 0 && now >= m_NextOldestAck)
        {
            // Counted from now rather than from the missed time, so a late call releases one
            // acknowledgement and does not catch up on several.
            m_NextOldestAck = now + m_AckOldestEvery;
            (void)takeOldestHeldAck(due);
        }
    }
    // Sent after the lock is released, since building and sending a datagram take it again.
    sendAcks(due);
}

void VoiceClient::releaseOldestAcks(size_t n)
{
    std::vector<std::pair<uint8_t, uint16_t>> due;
    {
        std::lock_guard lock(m_Lock);
        while (due.size() < n && takeOldestHeldAck(due))
        {
        }
    }
    sendAcks(due);
}

size_t VoiceClient::heldAcks() const
{
    std::lock_guard lock(m_Lock);
    return m_HeldAcks.size();
}

bool VoiceClient::takeOldestHeldAck(std::vector<std::pair<uint8_t, uint16_t>>& due)
{
    // Picks by the time held from, not by id, so with a spread a later command may come first. The
    // caller must hold m_Lock.
    const auto oldest = std::min_element(m_HeldAcks.begin(), m_HeldAcks.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (oldest == m_HeldAcks.end())
        return false;
    due.push_back(oldest->first);
    m_HeldAcks.erase(oldest);
    return true;
}

void VoiceClient::sendAcks(const std::vector<std::pair<uint8_t, uint16_t>>& acks)
{
    // The entries have already left m_HeldAcks, so these acknowledgements are dropped, not kept
    // for later.
    if (m_StopAcking)
        return;
    for (const auto& [type, id] : acks)
        sendAck(type, id);
}

bool VoiceClient::isNewCommand(uint8_t type, uint16_t id) const
{
    std::lock_guard lock(m_Lock);
    const size_t index = type == kCommand ? 0 : 1;
    // The signed difference works across the wrap: with 65534 expected, id 2 is 4 ahead and new,
    // while 65530 is 4 behind and old. An id that is stored but still waits for its turn is not
    // new either.
    return static_cast<int16_t>(static_cast<uint16_t>(id - m_NextExpected[index])) >= 0 &&
           m_Stored[index].count(id) == 0;
}

void VoiceClient::onCommand(uint8_t type, uint16_t id, uint8_t flags, Bytes payload)
{
    std::lock_guard lock(m_Lock);
    const size_t index = type == kCommand ? 0 : 1;
    // Only what lies ahead of the next expected id is kept; older ones were delivered.
    if (static_cast<int16_t>(static_cast<uint16_t>(id - m_NextExpected[index])) < 0)
    {
        ++m_CommandsAgain;
        return;
    }
    // emplace keeps the piece already stored, so a second copy is counted but changes nothing.
    if (!m_Stored[index].emplace(id, std::make_pair(flags, std::move(payload))).second)
        ++m_CommandsAgain;
    deliver(type);
}

void VoiceClient::deliver(uint8_t type)
{
    const size_t index = type == kCommand ? 0 : 1;
    auto& stored = m_Stored[index];
    for (;;)
    {
        // Stops at the first gap: with 5 expected, 6 and 7 stay stored until 5 arrives, and then
        // all three are delivered in this loop.
        auto it = stored.find(m_NextExpected[index]);
        if (it == stored.end())
            return;
        Bytes body;
        uint8_t firstFlags = it->second.first;
        uint16_t last = it->first;
        if ((firstFlags & 0x10) != 0)
        {
            // A split run: complete when its closing piece (the next one with 0x10) is here.
            bool complete = false;
            for (uint16_t next = static_cast<uint16_t>(it->first + 1);; ++next)
            {
                auto piece = stored.find(next);
                if (piece == stored.end())
                    break;
                if ((piece->second.first & 0x10) != 0)
                {
                    last = next;
                    complete = true;
                    break;
                }
            }
            // Nothing has been removed yet, so the run is looked at afresh when its next piece
            // comes in.
            if (!complete)
                return;
        }
        // The last id and the first piece's flags were copied beforehand, because erasing the
        // pieces makes the iterator to the first one invalid. The 16-bit id lets a run cross the
        // wrap.
        for (uint16_t at = it->first;; ++at)
        {
            auto piece = stored.find(at);
            body.insert(body.end(), piece->second.second.begin(), piece->second.second.end());
            stored.erase(piece);
            if (at == last)
                break;
        }
        // Moved on before unpacking, so that a body that cannot be unpacked is skipped and does
        // not block the commands after it.
        m_NextExpected[index] = static_cast<uint16_t>(last + 1);
        if ((firstFlags & 0x40) != 0)
        {
            const auto header = xqj::qlzReadHeader(body.data(), body.size());
            if (!header || header->totalSize != body.size())
                continue;
            Bytes plain(header->uncompressedSize);
            if (xqj::qlzDecompress(body.data(), body.size(), plain.data(), plain.size()) != plain.size())
                continue;
            body = std::move(plain);
        }
        std::string text(body.begin(), body.end());
        // Done once, while there are no keys. It has to happen before the text is published, as
        // awaitInitIvExpand checks m_CryptoReady as soon as the text appears.
        if (!m_CryptoReady && text.rfind("initivexpand ", 0) == 0)
            (void)expandKeys(text);
        if (!m_StopAckingFrom.empty() && text.rfind(m_StopAckingFrom, 0) == 0)
            m_StopAcking = true;
        // Long texts are cut only after the client id is known, so that the login answers can be
        // read in full.
        if (m_Options.keepTextBytes != 0 && m_ClientID != 0 && text.size() > m_Options.keepTextBytes)
            text.resize(m_Options.keepTextBytes);
        m_Texts.push_back(std::move(text));
        m_Changed.notify_all();
    }
}

void VoiceClient::resendDue()
{
    // Without a receive thread nobody else empties the link, so the owner's regular call does it
    // here.
    if (!m_Options.ownReceiveThread)
        (void)takeFromLink();
    if (m_AckHold)
        releaseHeldAcks();
    if (m_HasLatePongs)
        sendLatePongs();
    std::vector<Bytes> due;
    {
        std::lock_guard lock(m_Lock);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [key, pending] : m_Unacked)
        {
            if (now - pending.sentAt >= m_Options.resendAfter)
            {
                // Restarts the wait for this command, so it goes out once per resendAfter until it
                // is acknowledged.
                pending.sentAt = now;
                due.push_back(pending.datagram);
            }
        }
    }
    // Resends use the normal way out, so the drop, duplicate and reorder switches apply to them as
    // well. The same sealed bytes go out again under the same packet id.
    for (const auto& d : due)
        sendDatagram(d);
}

// ---------------------------------------------------------------------------------------------
// Waiting

std::optional<std::string> VoiceClient::waitForText(const std::string& prefix,
                                                    std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_Lock);
    std::optional<std::string> found;
    m_Changed.wait_for(lock, timeout,
                       [&]
                       {
                           // Searches from the first text kept, so one that arrived before the
                           // call is found at once, and again on every later call. To wait for a
                           // further text with the same prefix, compare countTexts().
                           for (const auto& t : m_Texts)
                               if (t.rfind(prefix, 0) == 0)
                               {
                                   found = t;
                                   return true;
                               }
                           return false;
                       });
    return found;
}

std::vector<std::string> VoiceClient::texts() const
{
    std::lock_guard lock(m_Lock);
    return m_Texts;
}

std::optional<std::string> VoiceClient::lastText(const std::string& prefix) const
{
    std::lock_guard lock(m_Lock);
    const auto last = std::find_if(m_Texts.rbegin(), m_Texts.rend(),
                                   [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    return last != m_Texts.rend() ? std::optional<std::string>(*last) : std::nullopt;
}

size_t VoiceClient::countTexts(const std::string& prefix) const
{
    std::lock_guard lock(m_Lock);
    return static_cast<size_t>(std::count_if(m_Texts.begin(), m_Texts.end(),
                                             [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

std::vector<VoiceClient::Leave> VoiceClient::leavesIn(size_t from) const
{
    static const std::string kCommand = "notifyclientleftview ";
    // A text's parts between separators (an escaped value holds neither "|" nor a blank).
    const auto split = [](std::string_view text, char separator)
    {
        std::vector<std::string_view> parts;
        for (size_t start = 0; start <= text.size();)
        {
            const size_t end = std::min(text.find(separator, start), text.size());
            // Empty parts are left out, so "a||b" gives "a" and "b".
            if (end != start)
                parts.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return parts;
    };
    const auto keyOf = [](std::string_view token) { return token.substr(0, token.find('=')); };
    const auto find = [&](const std::vector<std::string_view>& tokens, std::string_view key) {
        return std::find_if(tokens.begin(), tokens.end(),
                            [&](std::string_view t) { return keyOf(t) == key; });
    };

    std::vector<Leave> leaves;
    size_t notice = 0;
    std::lock_guard lock(m_Lock);
    for (size_t t = from; t < m_Texts.size(); ++t)
    {
        if (m_Texts[t].rfind(kCommand, 0) != 0)
            continue;
        // One notice can report several clients, and the later entries leave out what they share
        // with the first. From "cfid=1 clid=5|clid=6" come two leaves, for 5 and 6, both with
        // "cfid=1 ".
        const auto entries = split(std::string_view(m_Texts[t]).substr(kCommand.size()), '|');
        const auto first = split(entries.empty() ? std::string_view() : entries.front(), ' ');
        for (const std::string_view entry : entries)
        {
            const auto own = split(entry, ' ');
            // The keys begin with the command name, so a prefix given to countLeaves or
            // toldLeaveOf has to begin with it too. Leaves from one command share the same notice
            // number.
            Leave leave{0, kCommand, notice};
            // The first entry's keys, each as the entry says it where it does; then its others.
            for (const std::string_view token : first)
                if (keyOf(token) != "clid")
                    leave.keys.append(find(own, keyOf(token)) != own.end() ? *find(own, keyOf(token)) : token)
                        .append(" ");
            for (const std::string_view token : own)
                if (keyOf(token) == "clid")
                    (void)std::from_chars(token.data() + std::min<size_t>(5, token.size()),
                                          token.data() + token.size(), leave.client);
                else if (find(first, keyOf(token)) == first.end())
                    leave.keys.append(token).append(" ");
            leaves.push_back(std::move(leave));
        }
        ++notice;
    }
    return leaves;
}

size_t VoiceClient::countLeaves(const std::string& keys) const
{
    // leavesIn takes the lock itself. What is counted are clients that left, so a notice naming
    // two counts twice.
    const std::vector<Leave> leaves = leavesIn();
    return static_cast<size_t>(std::count_if(
        leaves.begin(), leaves.end(), [&](const Leave& leave) { return leave.keys.rfind(keys, 0) == 0; }));
}

bool VoiceClient::toldLeaveOf(uint16_t clientID, const std::string& keys) const
{
    const std::vector<Leave> leaves = leavesIn();
    return std::any_of(leaves.begin(), leaves.end(),
                       [&](const Leave& leave)
                       { return leave.client == clientID && leave.keys.rfind(keys, 0) == 0; });
}

std::optional<VoiceClient::Voice> VoiceClient::waitForVoice(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_Lock);
    if (!m_Changed.wait_for(lock, timeout, [&] { return m_Voices.size() > m_VoicesTaken; }))
        return std::nullopt;
    // Moves a read position and removes nothing, so voices() and voicesReceived() still cover the
    // packets taken here.
    return m_Voices[m_VoicesTaken++];
}

size_t VoiceClient::voicesReceived() const
{
    std::lock_guard lock(m_Lock);
    return m_Voices.size();
}

std::vector<VoiceClient::Voice> VoiceClient::voices() const
{
    std::lock_guard lock(m_Lock);
    return m_Voices;
}

uint16_t VoiceClient::talkerOf(const Voice& voice)
{
    // The talker's id follows the 2-byte packet id, so at least 4 bytes are needed; 0 stands for a
    // payload that is too short.
    return voice.payload.size() >= 4 ? get16(voice.payload.data() + 2) : 0;
}

bool VoiceClient::waitAllAcknowledged(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_Lock);
    // Returns true at once when no command is outstanding. Acknowledgements wake it, and so does
    // each delivered text, which covers the opening settled by the key exchange.
    return m_Changed.wait_for(lock, timeout, [&] { return m_Unacked.empty(); });
}

uint32_t VoiceClient::pongsReceived() const
{
    std::lock_guard lock(m_Lock);
    return m_Pongs;
}

uint32_t VoiceClient::pingsReceived() const
{
    std::lock_guard lock(m_Lock);
    return m_Pings;
}

bool VoiceClient::waitForPings(uint32_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_Lock);
    // n counts from the creation of the client, not from this call; to wait for one more, pass
    // pingsReceived() + 1.
    return m_Changed.wait_for(lock, timeout, [&] { return m_Pings >= n; });
}

} // namespace xqjtest
