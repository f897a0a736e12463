#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zuv::test
{

// Polls done every few milliseconds until it holds or timeoutMs has passed; true when
// it held. Tests wait for a condition this way instead of sleeping a fixed time.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace zuv::test
