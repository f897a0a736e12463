#pragma once

namespace zuv {

// SIGTERM and SIGINT end the server's run modes cleanly. They are blocked in every
// thread (BlockStopSignals, before the first thread starts: threads inherit the mask)
// and taken synchronously by the one thread that waits in WaitForStop.
void BlockStopSignals();

enum class TStopReason
{
    Signal, // SIGTERM or SIGINT
    Enter,  // a line, or end-of-file, on standard input
};

// Waits for a stop signal, or with watchStdin also for Enter on standard input
// (end-of-file counts as Enter, so a run without a terminal never hangs).
TStopReason WaitForStop(bool watchStdin);

} // namespace zuv
