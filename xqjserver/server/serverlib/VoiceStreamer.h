#pragma once

#include "xqjserver/common/CustomTime.h"
#include "xqjserver/server/serverlib/PlaybackBase.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The host's callback record, from xqjserver_api.h.
struct ServerLibFunctions;

namespace xqj
{

class DecodeManager;

// The voice output's clock: its own time-critical thread takes a 20 ms period of PCM from every
// stream, hands it to the host's voice-data callback, and ends a stream once its decoder is
// empty and has either played its end marker or been silent for 80 ms. The host hears start and
// stop events for each stream.
class VoiceStreamer : public PlaybackBase
{
public:
    static constexpr uint64_t PERIOD_MS = 20;
    static constexpr uint64_t SILENCE_END_MS = 80;
    static constexpr uint32_t PASS_INTERVAL_MS = 10;

    // Copies the record and starts the thread.
    explicit VoiceStreamer(const ::ServerLibFunctions& functions);
    // Stops and joins the thread; the decoders stay with the decode manager.
    ~VoiceStreamer() override;
    VoiceStreamer(const VoiceStreamer&) = delete;
    VoiceStreamer& operator=(const VoiceStreamer&) = delete;

    // Set once, right after both are made; the thread needs it when a stream ends.
    void setDecodeManager(DecodeManager* decodeManager) { m_pDecodeManager = decodeManager; }

    // Always takes the stream; the start-talking event goes out on the calling thread.
    bool addStream(void* target, uint64_t serverID, int32_t streamKey, float level, bool firstFlag,
                   std::shared_ptr<DecodeBase> decoder, bool secondFlag, int32_t value) override;

private:
    struct Stream
    {
        std::shared_ptr<DecodeBase> decoder;
        uint64_t serverID = 0;
        int32_t key = 0;
        ElapsedTimer period;
        ElapsedTimer silence;
        bool finished = false;
    };

    void run();
    // One pass: a period from every stream whose turn it is, to the host; ends what has ended.
    void processStreams();

    std::atomic<DecodeManager*> m_pDecodeManager{nullptr};
    std::atomic<bool> m_Stop{false};
    std::recursive_mutex m_Lock; // guards m_Streams
    std::vector<Stream> m_Streams;
    std::unique_ptr<const ::ServerLibFunctions> m_Functions;
    std::mutex m_WakeLock; // pairs with m_Wake, so that a stop ends the pause between passes at once
    std::condition_variable m_Wake;
    std::thread m_Thread; // last: it starts when everything above exists
};

} // namespace xqj
