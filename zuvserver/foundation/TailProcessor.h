#pragma once

#include "zuvserver/platform/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zuv
{

class TTailProcessor;

// Called on the tail thread with each piece of new text.
using TTailProcessorOnDataEvent = std::function<void(TTailProcessor& sender, const std::string& data)>;

// Follows a growing text file (the server's log): every 100 ms it reads what was
// appended since the last look and writes it to the console, when the process has
// one, or hands it to OnData. Text that was in the file when the follower was made is never
// reported; when the file shrinks (emptied or replaced) reading goes on from its new end.
//
// The file is read as UTF-8. A piece holds whole lines only: an unfinished last line,
// with any unfinished character, waits for the next look (unless it grows beyond
// MaxHeldBack, then it is passed on up to its last whole character). Invalid bytes
// become U+FFFD, so every piece is valid UTF-8.
class TTailProcessor : public TThread
{
public:
    static constexpr size_t MaxHeldBack = 64 * 1024;

    // params is the file name. A missing file is created empty when createIfNotExists,
    // else std::runtime_error " ERROR: File '<name>' does not exist."; a file that
    // cannot be created throws as well. Not started: set OnData, then Start.
    TTailProcessor(const std::string& params, bool createIfNotExists);
    ~TTailProcessor() override;

    [[nodiscard]] std::string Filename() const;
    // The next look reads the new file (created when missing) from the current read
    // position: from its end when it is shorter.
    void SetFilename(const std::string& value);
    void SetOnData(TTailProcessorOnDataEvent handler);
    // False: the text goes to OnData even in a process with a console (an owner that
    // prints through its own stream). Set before Start.
    void SetUseConsole(bool value) { FUseConsole = value; }
    // Looks finished since the start: a caller can wait for the reader to have seen a
    // change instead of sleeping.
    [[nodiscard]] uint64_t Looks() const { return FLooks.load(); }

protected:
    void Execute() override;

private:
    void Look();
    void Deliver(const std::string& bytes);

    mutable std::mutex FCS; // guards FFilename and FOnData
    std::string FFilename;
    TTailProcessorOnDataEvent FOnData;
    std::atomic<bool> FUseConsole{true};

    // Used by the tail thread only.
    int64_t FPosition = -1; // read position in bytes; -1 until known (the first look)
    std::string FHeldBack;  // the unfinished end of the last piece
    std::atomic<uint64_t> FLooks{0};
};

} // namespace zuv
