#pragma once

#include "zuvserver/foundation/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zuv {

// Raised when a packet is read past its end or written past the buffer's capacity.
// Packet readers let it reach the connection's loop, which drops that connection.
class EPZQBufferError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The 12-byte header that starts every framed packet, little-endian on the wire.
struct TPZQPacketHeader
{
    int16_t MessageId = 0;
    uint16_t Size = 0; // whole packet on the wire, trailer included; filled in by the send
    uint64_t ClientId = 0;
};

constexpr uint16_t PZQPacketHeaderSize = 12;
constexpr uint16_t PZQCRCSize = 4;

// Whether a received packet of size bytes ends in the CRC of the bytes before its
// trailer. False when it is too short to hold one.
[[nodiscard]] bool TrailerCRCPassed(const uint8_t* packet, size_t size);

// A fixed-capacity byte buffer with a read/write position and typed little-endian
// reads and writes. Size is the number of valid bytes: reads never pass it, writes
// never pass MaxSize; either raises EPZQBufferError and leaves the buffer as it was.
class TPZQBuffer
{
public:
    explicit TPZQBuffer(uint16_t bufSize);
    virtual ~TPZQBuffer();
    TPZQBuffer(const TPZQBuffer&) = delete;
    TPZQBuffer& operator=(const TPZQBuffer&) = delete;

    // Zero-fills the storage; Position and Size 0.
    void Clear();

    void Write(const void* buf, size_t size);
    void Read(void* buf, size_t size);

    // The bytes and one terminating NUL.
    void WriteAnsiString(std::string_view value);
    // The bytes up to the next NUL, which is consumed; a string without a NUL
    // before Size is malformed.
    std::string ReadAnsiString();

    void WriteInt8(int8_t value);
    void WriteUInt8(uint8_t value);
    void WriteBool(bool value);
    void WriteInt16(int16_t value);
    void WriteUInt16(uint16_t value);
    void WriteInt32(int32_t value);
    void WriteUInt32(uint32_t value);
    void WriteInt64(int64_t value);
    void WriteUInt64(uint64_t value);

    [[nodiscard]] int8_t ReadInt8();
    [[nodiscard]] uint8_t ReadUInt8();
    [[nodiscard]] bool ReadBool();
    [[nodiscard]] int16_t ReadInt16();
    [[nodiscard]] uint16_t ReadUInt16();
    [[nodiscard]] int32_t ReadInt32();
    [[nodiscard]] uint32_t ReadUInt32();
    [[nodiscard]] int64_t ReadInt64();
    [[nodiscard]] uint64_t ReadUInt64();

    // The 12-byte header as one block at Position.
    void WriteHeader(const TPZQPacketHeader& header);
    [[nodiscard]] TPZQPacketHeader ReadHeader();

    [[nodiscard]] uint8_t* Buffer() { return FBuffer.get(); }
    [[nodiscard]] const uint8_t* Buffer() const { return FBuffer.get(); }
    [[nodiscard]] uint16_t Position() const { return FBufPos; }
    void SetPosition(uint16_t value);
    [[nodiscard]] uint16_t MaxSize() const { return FMaxSize; }
    [[nodiscard]] uint16_t Size() const { return FSize; }
    void SetSize(uint16_t value);
    // Bytes left to read before Size.
    [[nodiscard]] uint16_t Remaining() const { return FBufPos < FSize ? FSize - FBufPos : 0; }

protected:
    std::unique_ptr<uint8_t[]> FBuffer;
    uint16_t FBufPos = 0;
    uint16_t FMaxSize = 0;
    uint16_t FSize = 0;
};

} // namespace zuv
