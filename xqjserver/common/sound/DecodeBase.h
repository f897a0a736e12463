#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace xqj
{

class IncomingPacket;

// One period of audio that a decoder gives the voice streamer.
struct DecodedPeriod
{
    // Signed 16-bit mono samples: frameCount frames of the codec's bytes per frame.
    std::vector<int16_t> samples;
    uint32_t sampleRate = 0;
    uint32_t frameCount = 1;
    bool silence = false;      // nothing was decoded: zeros, concealment or prebuffering
    bool bufferEmpty = false;  // the jitter buffer holds nothing more to play
    bool prebuffering = false; // still filling the jitter buffer before the first decode
    bool ended = false;        // the talk spurt's end marker was played and nothing follows
};

// One talking client's voice: packets in (any worker thread), periods of PCM out (the voice
// streamer's thread).
class DecodeBase
{
public:
    virtual ~DecodeBase() = default;
    // Takes the packet whatever the answer; false when the decoder refused it.
    virtual bool putPacket(std::unique_ptr<IncomingPacket> packet) = 0;
    virtual DecodedPeriod getAudio() = 0;
    virtual void setRemainingSpan(uint32_t span) = 0;
    // Milliseconds of voice waiting in the jitter buffer; 0 when nothing is buffered.
    [[nodiscard]] virtual uint32_t getBufferedTime() = 0;
    [[nodiscard]] virtual uint32_t getPrebufferTime() const = 0;
    virtual void setEndOfStream() = 0;
};

} // namespace xqj
