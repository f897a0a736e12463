/*
 * Turns SIGTERM and SIGINT into something a thread can wait for, by blocking them and reading them
 * from a signalfd. WaitForStop does this on the calling thread and can watch standard input as
 * well, while TStopSignalWatcher does it on a thread of its own and calls back. Both rely on the
 * signals being blocked in every thread, or normal delivery could take them first.
 */
#include "zuvserver/platform/StopSignal.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace zuv {

namespace {

sigset_t StopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

void BlockStopSignals()
{
    const sigset_t set = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TStopReason WaitForStop(bool watchStdin)
{
    const sigset_t set = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    const int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    if (sfd < 0 && !watchStdin)
    {
        // Without a signalfd, sigwait can still take the signal, but it cannot watch standard
        // input as well.
        int sig = 0;
        sigwait(&set, &sig);
        return TStopReason::Signal;
    }
    // poll ignores a negative descriptor, so with sfd at -1 only standard input can end the wait.
    pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;)
    {
        const int n = ::poll(fds, watchStdin ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        // The signal is tested first, so it wins when a line arrives at the same moment. A failing
        // poll also ends the wait as Signal.
        if (n < 0 || (fds[0].revents & POLLIN))
            break;
        if (watchStdin && fds[1].revents)
        {
            // One line, or end-of-file or an error: either way the wait ends.
            char c = 0;
            ssize_t r;
            // Byte by byte, so nothing after the line break is taken from standard input.
            while ((r = ::read(STDIN_FILENO, &c, 1)) == 1 && c != '\n')
            {
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (sfd >= 0)
                ::close(sfd);
            return TStopReason::Enter;
        }
    }
    if (sfd >= 0)
    {
        // Reading consumes the signal, which would otherwise stay pending.
        signalfd_siginfo info;
        [[maybe_unused]] const ssize_t r = ::read(sfd, &info, sizeof info);
        ::close(sfd);
    }
    return TStopReason::Signal;
}

TStopSignalWatcher::TStopSignalWatcher(std::function<void()> onStop)
{
    const sigset_t set = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    FSignalFd = signalfd(-1, &set, SFD_CLOEXEC);
    FWakeFd = eventfd(0, EFD_CLOEXEC);
    FThread = std::thread(
        [this, onStop = std::move(onStop)]
        {
            pollfd fds[2] = {{FWakeFd, POLLIN, 0}, {FSignalFd, POLLIN, 0}};
            for (;;)
            {
                const int n = ::poll(fds, FSignalFd >= 0 ? 2 : 1, -1);
                if (n < 0 && errno == EINTR)
                    continue;
                // The wake-up is tested before the signal, so onStop is not called when both are
                // ready.
                if (n < 0 || fds[0].revents)
                    return;
                if (fds[1].revents & POLLIN)
                {
                    signalfd_siginfo info;
                    [[maybe_unused]] const ssize_t r = ::read(FSignalFd, &info, sizeof info);
                    if (onStop)
                        onStop();
                    return;
                }
            }
        });
}

TStopSignalWatcher::~TStopSignalWatcher()
{
    // Makes the eventfd readable, which ends the poll. The descriptors are closed only after the
    // join, since the thread uses them until then. A running onStop is waited for, so the watcher
    // must not be destroyed from inside it.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(FWakeFd, &one, sizeof one);
    FThread.join();
    if (FSignalFd >= 0)
        ::close(FSignalFd);
    ::close(FWakeFd);
}

} // namespace zuv
