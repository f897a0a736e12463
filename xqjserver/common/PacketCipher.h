#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace xqj
{

constexpr size_t PACKET_KEY_LENGTH = 16;
constexpr size_t PACKET_NONCE_LENGTH = 16;

// The AES-128 key and EAX nonce of one datagram, held by value.
struct PacketKeyNonce
{
    std::array<uint8_t, PACKET_KEY_LENGTH> key{};
    std::array<uint8_t, PACKET_NONCE_LENGTH> nonce{};

    [[nodiscard]] bool operator==(const PacketKeyNonce&) const = default;
};

// Key then nonce of each side's first command (packet id 0, generation 0), which carries the
// handshake. Every client speaks these, so they are part of the protocol, not a secret.
constexpr char DEFAULT_PACKET_KEY[] = "E:\\Games\\Arcade\\";
constexpr char DEFAULT_PACKET_NONCE[] = "bin\\Settings.ini";
static_assert(sizeof DEFAULT_PACKET_KEY - 1 == PACKET_KEY_LENGTH);
static_assert(sizeof DEFAULT_PACKET_NONCE - 1 == PACKET_NONCE_LENGTH);

[[nodiscard]] PacketKeyNonce defaultPacketKeyNonce();

// AES-128-EAX with an 8-byte tag over one datagram: bytes headerSize to the end are encrypted
// in place, bytes 8 to headerSize - 1 are the associated data, and the tag goes to bytes 0-7.
// Returns libtomcrypt's result code; anything but CRYPT_OK is a failure of the cipher itself.
[[nodiscard]] int eaxEncryptPacket(const PacketKeyNonce& keyNonce, uint8_t* data, size_t size,
                                   size_t headerSize);

// The reverse: decrypts in place and checks the tag in bytes 0-7. authentic is false when the
// tag does not match, which is a result, not a failure (the return code is CRYPT_OK then).
// The payload is left undefined when the tag does not match.
[[nodiscard]] int eaxDecryptPacket(const PacketKeyNonce& keyNonce, uint8_t* data, size_t size,
                                   size_t headerSize, bool& authentic);

} // namespace xqj
