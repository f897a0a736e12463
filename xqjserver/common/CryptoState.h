#pragma once

#include "xqjserver/common/ErrorCodes.h"
#include "xqjserver/common/PacketCipher.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace xqj
{

// The direction byte that goes into every derived packet key.
enum class CryptoDirection : uint8_t
{
    ClientToServer = 0x31,
    ServerToClient = 0x30,
};

// One connection's packet protection state: the 20-byte IV block that the "clientinitiv"
// handshake fills, whether the handshake is complete, the fake MAC that tags unencrypted
// packets, the client's public key text, and per direction and packet type the key material
// of the two most recent generations.
//
// It has no lock of its own: the connection that owns it calls every operation under the
// connection's lock.
class CryptoState
{
public:
    static constexpr size_t IV_LENGTH = 20;
    static constexpr size_t IV_HALF_LENGTH = 10;
    static constexpr size_t FAKE_MAC_LENGTH = 8;
    using FakeMAC = std::array<uint8_t, FAKE_MAC_LENGTH>;

    enum class IVHalf
    {
        First,  // the client's "alpha"
        Second, // the server's "beta"
    };

    // Stores 10 bytes into one half of the IV block. Refused once the handshake is complete: a
    // repeated "clientinitiv" must not change the keys of a running connection.
    [[nodiscard]] ErrorCode setIVPart(const uint8_t* part, IVHalf half);

    // Completes the handshake: XORs the SHA-1 of the shared secret into the IV block, keeps the
    // client's public key text and makes the fake MAC (first 8 bytes of the SHA-1 of the IV
    // block). Refused when the handshake is already complete.
    [[nodiscard]] ErrorCode initCrypto(const uint8_t* sharedSecret, size_t length,
                                       const std::string& clientPublicKey);

    // The key and nonce of one packet. The first command of each side (packet id 0, COMMAND,
    // generation 0) uses the default ones; every other packet needs the completed handshake and
    // gets derived ones. Empty when the packet cannot be protected yet.
    [[nodiscard]] std::optional<PacketKeyNonce>
    getPacketKeyNonce(CryptoDirection direction, uint16_t packetID, uint8_t packetType, uint32_t generation);

    [[nodiscard]] bool isCryptoInitComplete() const { return m_cryptoInitComplete; }
    // Zero until the handshake completes.
    [[nodiscard]] const FakeMAC& getFakeMAC() const { return m_FakeMAC; }
    [[nodiscard]] const std::string& getClientPublicKey() const { return m_ClientPublicKey; }
    [[nodiscard]] const std::array<uint8_t, IV_LENGTH>& getIVBlock() const { return m_IV; }

    static constexpr size_t MATERIAL_LENGTH = PACKET_KEY_LENGTH + PACKET_NONCE_LENGTH;
    using KeyMaterial = std::array<uint8_t, MATERIAL_LENGTH>;
    // Key then nonce of one direction, type and generation for packet id 0: the SHA-256 of the
    // direction byte, the type, the generation (big-endian) and the IV block.
    [[nodiscard]] static KeyMaterial deriveKeyMaterial(CryptoDirection direction, uint8_t packetType,
                                                       uint32_t generation,
                                                       const std::array<uint8_t, IV_LENGTH>& iv);

private:
    struct CachedMaterial
    {
        uint32_t generation = 0;
        KeyMaterial material{};
    };
    // At most two generations per type: older first. A fixed array, so a lookup and a
    // replacement never allocate.
    struct TypeCache
    {
        std::array<CachedMaterial, 2> entries{};
        uint8_t count = 0;
    };

    std::array<uint8_t, IV_LENGTH> m_IV{};
    bool m_cryptoInitComplete = false;
    FakeMAC m_FakeMAC{};
    std::string m_ClientPublicKey;
    std::array<std::array<TypeCache, 8>, 2> m_KeyCache{}; // [client to server, server to client][type]
};

} // namespace xqj
