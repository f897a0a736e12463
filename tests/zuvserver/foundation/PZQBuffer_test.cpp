/*
 * Pins down the byte layout, position handling and failure behaviour of a packet buffer. Writes
 * move Position and Size forward together, while reads start at Position and must end within Size.
 * A write leaves the position at the end, so tests that read back rewind with SetPosition first.
 * The capacity given to the constructor is a separate, outer limit. Calls that would cross a limit
 * must throw EPZQBufferError and leave the state as it was.
 */
#include "zuvserver/foundation/PZQBuffer.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

using zuv::EPZQBufferError;
using zuv::TPZQBuffer;

namespace {

std::vector<uint8_t> Bytes(const TPZQBuffer& b) { return {b.Buffer(), b.Buffer() + b.Size()}; }

} // namespace

TEST(PZQBuffer, TypedWritesAreLittleEndianAndReadBack)
{
    TPZQBuffer b(64);
    // The header takes 12 bytes: two for MessageId, two for Size and eight for ClientId. Size
    // 0x1011 therefore appears as 0x11, 0x10.
    b.WriteHeader({-1, 0x1011, 0x0102030405060708ull});
    b.WriteInt8(-2);
    b.WriteBool(true);
    b.WriteUInt16(0x1234);
    b.WriteInt32(-2);
    b.WriteUInt32(0xA1B2C3D4u);
    b.WriteUInt64(0x1122334455667788ull);
    const std::vector<uint8_t> expected = {
        0xFF, 0xFF, 0x11, 0x10, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // header
        0xFE, 0x01, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xD4, 0xC3, 0xB2, 0xA1,
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(Bytes(b), expected);
    EXPECT_EQ(b.Position(), b.Size());

    b.SetPosition(0);
    const auto h = b.ReadHeader();
    EXPECT_EQ(h.MessageId, -1);
    EXPECT_EQ(h.Size, 0x1011);
    EXPECT_EQ(h.ClientId, 0x0102030405060708ull);
    EXPECT_EQ(b.ReadInt8(), -2);
    EXPECT_TRUE(b.ReadBool());
    EXPECT_EQ(b.ReadUInt16(), 0x1234);
    EXPECT_EQ(b.ReadInt32(), -2);
    EXPECT_EQ(b.ReadUInt32(), 0xA1B2C3D4u);
    EXPECT_EQ(b.ReadUInt64(), 0x1122334455667788ull);
    EXPECT_EQ(b.Remaining(), 0);
}

TEST(PZQBuffer, StringsAreNulTerminated)
{
    TPZQBuffer b(32);
    b.WriteAnsiString("");
    b.WriteAnsiString("Room 1");
    // The empty string costs one byte for its NUL and "Room 1" costs 6 + 1, so 1 + 7 = 8.
    EXPECT_EQ(b.Size(), 8);
    EXPECT_EQ(b.Buffer()[0], 0);
    b.SetPosition(0);
    EXPECT_EQ(b.ReadAnsiString(), "");
    EXPECT_EQ(b.Position(), 1);
    EXPECT_EQ(b.ReadAnsiString(), "Room 1");
    EXPECT_EQ(b.Position(), 8);
}

TEST(PZQBuffer, ReadsPastThePacketFailAndMoveNothing)
{
    // A 5-byte packet in a large buffer whose stale bytes after Size are not NUL.
    TPZQBuffer b(64);
    b.Write("\xAA\xAA\xAA\xAA\xAA\xAA\xAA\xAA", 8);
    b.SetSize(5);
    const std::pair<const char*, std::function<void()>> reads[] = {
        {"uint16 at 4", [&] { b.SetPosition(4); (void)b.ReadUInt16(); }},
        {"int32 at 2", [&] { b.SetPosition(2); (void)b.ReadInt32(); }},
        {"uint64 at 0", [&] { b.SetPosition(0); (void)b.ReadUInt64(); }},
        {"header at 0", [&] { b.SetPosition(0); (void)b.ReadHeader(); }},
        {"string without NUL", [&] { b.SetPosition(1); (void)b.ReadAnsiString(); }},
        {"byte at Size", [&] { b.SetPosition(5); (void)b.ReadUInt8(); }},
        {"position past Size", [&] { b.SetPosition(7); (void)b.ReadAnsiString(); }},
    };
    for (const auto& [name, read] : reads)
        EXPECT_THROW(read(), EPZQBufferError) << name;
    // Two bytes remain at position 3, too few for an int32 but enough for a uint16. The second
    // read succeeding shows that the failed one consumed nothing.
    b.SetPosition(3);
    EXPECT_THROW((void)b.ReadInt32(), EPZQBufferError);
    EXPECT_EQ(b.Position(), 3);
    EXPECT_EQ(b.ReadUInt16(), 0xAAAA);
}

TEST(PZQBuffer, WritesPastCapacityAreRefusedWhole)
{
    TPZQBuffer b(8);
    b.WriteUInt32(0x01020304);
    EXPECT_THROW(b.WriteUInt64(1), EPZQBufferError);
    EXPECT_THROW(b.WriteAnsiString("abcd"), EPZQBufferError); // 4 bytes + NUL do not fit in 4
    EXPECT_EQ(b.Size(), 4);
    EXPECT_EQ(b.Position(), 4);
    // Byte 4 is where "abcd" would have started; zero there shows that no part of the refused
    // writes was stored.
    EXPECT_EQ(b.Buffer()[4], 0);
    b.WriteAnsiString("abc");
    EXPECT_EQ(b.Size(), 8);
    EXPECT_THROW(b.WriteUInt8(0), EPZQBufferError);
    EXPECT_THROW(b.SetPosition(9), EPZQBufferError);
    EXPECT_THROW(b.SetSize(9), EPZQBufferError);
}

TEST(PZQBuffer, ClearZeroesEverything)
{
    TPZQBuffer b(16);
    b.WriteUInt64(~0ull);
    b.Clear();
    EXPECT_EQ(b.Size(), 0);
    EXPECT_EQ(b.Position(), 0);
    // Looks at the whole capacity, beyond the eight bytes that were written and beyond Size, which
    // is now 0.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(b.Buffer()[i], 0);
}
