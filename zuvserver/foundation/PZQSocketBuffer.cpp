/*
 * Turns the packet in the buffer into framed bytes for a socket and rebuilds packets from what a
 * socket delivers. Sends meet in FramedSend: Frame writes length and trailer into the buffer, a
 * callable passes the bytes on, and AfterSend clears or restores the buffer. The blocking reads
 * and the peek end in FinishRead, which sets size, position and CRC result together.
 * GatherFromSocket instead keeps its progress in FSize from call to call and goes through
 * FinishRead once a packet is whole. Nothing here takes a lock, so a buffer needs one user at a
 * time.
 */
#include "zuvserver/foundation/PZQSocketBuffer.h"

#include "zuvserver/foundation/crc32.h"
#include "zuvserver/platform/Clock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <thread>

namespace zuv {

namespace {

// Runs in the constructor's initialiser list, before the base is built, so a size that 16 bits
// cannot hold throws instead of wrapping: 65536 would become 0.
uint16_t CheckedSize(int bufSize)
{
    if (bufSize < 0 || bufSize > 0xFFFF)
        throw std::invalid_argument("Packet buffer size out of range: " + std::to_string(bufSize));
    return static_cast<uint16_t>(bufSize);
}

using Clock = std::chrono::steady_clock;

// Clamped at 0 because TBaseSocket::Select takes a negative timeout as no limit; a deadline that
// has passed must give a poll that returns at once.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

TPZQSocketBuffer::TPZQSocketBuffer(TCustomIpClient* socket, int headerSizePos, int bufSize)
    : TPZQBuffer(CheckedSize(bufSize)), FSocket(socket), FHeaderSizePos(headerSizePos)
{
}

void TPZQSocketBuffer::Frame(bool calcCRC, int& startPos, int& count)
{
    const int trailer = calcCRC ? PZQCRCSize : 0;
    // Both checks come before the first write, so a refused packet is left as it was.
    if (FSize + trailer > FMaxSize || (FHeaderSizePos >= 0 && FHeaderSizePos + 2 > FMaxSize))
        throw EPZQBufferError("Packet of " + std::to_string(FSize) + " bytes does not fit its frame in " +
                              std::to_string(FMaxSize));
    // The length goes in before the CRC is computed because the CRC covers it. It counts the
    // trailer too: 100 bytes with a 4-byte CRC announce 104.
    if (FHeaderSizePos >= 0)
        PutLE16(FBuffer.get() + FHeaderSizePos, static_cast<uint16_t>(FSize + trailer));
    if (calcCRC)
    {
        // The trailer always follows the packet, wherever a reader left Position.
        uint8_t crc[PZQCRCSize];
        PutLE32(crc, CRC32(FBuffer.get(), FSize));
        FBufPos = FSize;
        Write(crc, sizeof crc);
        // The CRC covers the packet from offset 0, so a tail sent alone could not be checked by
        // the receiver.
        startPos = 0;
    }
    else if (startPos < 0)
        startPos = 0;
    // Write has grown FSize by the trailer, so count includes it. A startPos at or past the end
    // gives zero or less, which FramedSend turns into no send.
    count = FSize - startPos;
}

void TPZQSocketBuffer::AfterSend(bool clearAfterSend, bool calcCRC)
{
    if (clearAfterSend)
        Clear();
    else if (calcCRC)
    {
        // Takes the trailer off and zeroes its bytes, so 104 bytes are 100 again and the next
        // Frame appends at the right place. The length field needs no reset, as Frame rewrites it.
        FSize = static_cast<uint16_t>(FSize - PZQCRCSize);
        std::memset(FBuffer.get() + FSize, 0, PZQCRCSize);
        FBufPos = FSize;
    }
}

int TPZQSocketBuffer::Send(bool clearAfterSend, bool calcCRC, int startPos)
{
    return Send(FSocket, clearAfterSend, calcCRC, startPos);
}

template <typename SendCall>
int TPZQSocketBuffer::FramedSend(bool clearAfterSend, bool calcCRC, int startPos, SendCall&& send)
{
    if (FSize == 0)
        return 0;
    int count = 0;
    // A packet that cannot be framed is dropped too when clearing was asked for; otherwise it
    // would still sit in the buffer when the next one is built.
    try
    {
        Frame(calcCRC, startPos, count);
    }
    catch (...)
    {
        if (clearAfterSend)
            Clear();
        throw;
    }
    const int sent = count > 0 ? send(FBuffer.get() + startPos, count) : 0;
    // Runs whatever the send returned: with clearAfterSend the buffer is empty after a failed send
    // as well.
    AfterSend(clearAfterSend, calcCRC);
    return sent;
}

int TPZQSocketBuffer::Send(TCustomIpClient* socket, bool clearAfterSend, bool calcCRC, int startPos)
{
    if (socket == nullptr)
        return 0;
    return FramedSend(clearAfterSend, calcCRC, startPos,
                      [socket](const uint8_t* bytes, int count) { return socket->SendBuf(bytes, count, 0); });
}

int TPZQSocketBuffer::SendTo(const sockaddr_in& sockAddrTo, bool clearAfterSend, bool calcCRC, int startPos)
{
    return SendTo(FSocket, sockAddrTo, clearAfterSend, calcCRC, startPos);
}

int TPZQSocketBuffer::SendTo(TCustomIpClient* socket, const sockaddr_in& sockAddrTo, bool clearAfterSend,
                             bool calcCRC, int startPos)
{
    if (socket == nullptr)
        return 0;
    return FramedSend(clearAfterSend, calcCRC, startPos, [socket, &sockAddrTo](const uint8_t* bytes, int count)
                      { return socket->SendTo(bytes, count, sockAddrTo, 0); });
}

std::string TPZQSocketBuffer::TakeFramed(bool calcCRC)
{
    std::string bytes;
    (void)FramedSend(true, calcCRC, 0, [&bytes](const uint8_t* data, int count) {
        // Copies instead of sending. The copy is needed because AfterSend clears the buffer as
        // soon as this callable returns.
        bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
        return count;
    });
    return bytes;
}

// An error leaves Size 0 while the -1 itself goes back to the caller. Without calcCRC, FCRCPassed
// keeps the result of an earlier receive.
int TPZQSocketBuffer::FinishRead(int count, bool calcCRC)
{
    FSize = static_cast<uint16_t>(count > 0 ? count : 0);
    FBufPos = 0;
    if (calcCRC)
        FCRCPassed = count > 0 && TrailerCRCPassed(FBuffer.get(), static_cast<size_t>(count));
    return count;
}

int TPZQSocketBuffer::ReadStream(TCustomIpClient& socket, int size)
{
    // Without a length field there is no telling where a packet ends: one receive.
    if (FHeaderSizePos < 0 || FHeaderSizePos + 2 > size)
        return socket.ReceiveBuf(FBuffer.get(), size, 0);

    const int lengthEnd = FHeaderSizePos + 2;
    int target = lengthEnd; // first up to the length field, then up to what it announces
    bool knowLength = false;
    int got = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(FReadTimeout);
    for (;;)
    {
        // Skipped before the first byte: that receive follows the socket's own blocking mode.
        if (got > 0)
        {
            bool readable = false;
            if (!socket.Select(&readable, nullptr, nullptr, MsLeft(deadline)) || !readable)
                return got; // timed out with part of a packet: the caller sees a short count
        }
        const int n = socket.ReceiveBuf(FBuffer.get() + got, target - got, 0);
        // Bytes already received are given up here, since FinishRead sets Size to 0 for -1.
        if (n < 0)
            return -1;
        if (n == 0)
            return got;
        got += n;
        if (got < target)
            continue;
        if (knowLength)
            return got;
        knowLength = true;
        const int announced = GetLE16(FBuffer.get() + FHeaderSizePos);
        if (announced <= got)
            return got;
        // With the field at offset 4 the first target is 6. If it announces 40, the target becomes
        // 40, or 32 when size is 32.
        target = announced < size ? announced : size;
        // Happens when size ends right behind the length field; going on would wait for bytes that
        // may not be taken.
        if (target <= got)
            return got;
    }
}

int TPZQSocketBuffer::ReadFromSocket(TCustomIpClient* socket, int size, bool calcCRC)
{
    if (size < 0 || size > FMaxSize)
        size = FMaxSize;
    if (socket == nullptr)
        return FinishRead(-1, calcCRC);
    // A datagram arrives whole in one receive, so only streams need the staged read.
    if (socket->SockType() == stStream)
        return FinishRead(ReadStream(*socket, size), calcCRC);
    return FinishRead(socket->ReceiveBuf(FBuffer.get(), size, 0), calcCRC);
}

int TPZQSocketBuffer::ReadFromSocket(TCustomIpClient* socket, sockaddr_in& sockAddrIn, int size, bool calcCRC)
{
    if (size < 0 || size > FMaxSize)
        size = FMaxSize;
    if (socket == nullptr)
        return FinishRead(-1, calcCRC);
    socklen_t len = sizeof sockAddrIn;
    return FinishRead(socket->ReceiveFrom(FBuffer.get(), size, sockAddrIn, len, 0), calcCRC);
}

int TPZQSocketBuffer::ReadFromSocket(sockaddr_in& sockAddrIn, int size, bool calcCRC)
{
    return ReadFromSocket(FSocket, sockAddrIn, size, calcCRC);
}

TPZQSocketBuffer::TGather TPZQSocketBuffer::GatherFromSocket(TCustomIpClient* socket, int size, bool calcCRC)
{
    // The first stage collects just the header, so a length field outside it would be read before
    // it had arrived.
    if (FHeaderSizePos < 0 || FHeaderSizePos + 2 > PZQPacketHeaderSize || FMaxSize < PZQPacketHeaderSize)
        throw std::logic_error("Gathering needs a length field inside the packet header");
    // A size below the header is raised to FMaxSize as well, so the target can never fall under
    // the header's size.
    if (size < PZQPacketHeaderSize || size > FMaxSize)
        size = FMaxSize;
    if (socket == nullptr)
        return TGather::Failed;
    for (;;)
    {
        // Worked out afresh from the buffer on each pass, so no stage flag has to survive between
        // calls. With a 12-byte header, an announced 5 gives 12, and 300 with size 256 gives 256.
        int target = PZQPacketHeaderSize;
        if (FSize >= PZQPacketHeaderSize)
        {
            const int announced = GetLE16(FBuffer.get() + FHeaderSizePos);
            target =
                announced < PZQPacketHeaderSize ? PZQPacketHeaderSize : (announced < size ? announced : size);
            if (FSize >= target)
            {
                // A caller that does not Clear gets the same packet reported as Whole again,
                // without a receive.
                FinishRead(FSize, calcCRC);
                return TGather::Whole;
            }
        }
        // target is above FSize here, so at least one byte is asked for and a result of 0 can only
        // mean a closed peer.
        const int n = socket->ReceiveBuf(FBuffer.get() + FSize, target - FSize, MSG_DONTWAIT);
        // CheckResult restores errno after the error handler has run, so this still sees the value
        // recv left.
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? TGather::Partial : TGather::Failed;
        if (n == 0)
            return TGather::Closed;
        // The clock starts with the packet's first byte and later segments do not move it, so a
        // slow trickle cannot extend GatherDeadline.
        if (FSize == 0)
            FGatherStartMs = GetTickMs64();
        FSize = static_cast<uint16_t>(FSize + n);
        FBufPos = 0;
        if (FSize < target)
            return TGather::Partial; // the rest has not come yet
    }
}

int TPZQSocketBuffer::PeekFromSocket(TCustomIpClient* socket, int size)
{
    if (size < 0 || size > FMaxSize)
        size = FMaxSize;
    if (socket == nullptr)
        return FinishRead(-1, false);
    // Each peek starts at the head of the queue again, so n is the full count so far and replaces
    // the previous one.
    int n = socket->PeekBuf(FBuffer.get(), size);
    const auto deadline = Clock::now() + std::chrono::milliseconds(FReadTimeout);
    // The bytes stay queued, so readiness says nothing new: look again after short naps.
    while (n > 0 && n < size && MsLeft(deadline) > 0)
    {
        // Asked before the next peek, so bytes that came just ahead of the close are still picked
        // up before the loop ends.
        const bool closed = socket->PeerClosed();
        if (!closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        n = socket->PeekBuf(FBuffer.get(), size);
        if (closed)
            break;
    }
    return FinishRead(n, false);
}

} // namespace zuv
