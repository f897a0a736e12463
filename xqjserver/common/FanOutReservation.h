#pragma once

#include "xqjserver/common/SendQueuePolicy.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace xqj
{

// A command's fan-out reserved with its server's policy for as long as the command runs. What
// the command queues on its thread is taken off the reservation as it is counted, so that no byte
// counts twice. Kept where it was assigned: the thread's current reservation points to it.
class FanOutReservation
{
public:
    FanOutReservation() = default;
    FanOutReservation(std::shared_ptr<SendQueuePolicy> policy, uint64_t bytes)
        : m_Policy(std::move(policy)), m_Bytes(bytes)
    {
    }
    ~FanOutReservation()
    {
        if (s_Current == this)
            s_Current = nullptr;
        if (m_Policy)
            m_Policy->release(m_Bytes);
    }
    FanOutReservation(const FanOutReservation&) = delete;
    FanOutReservation& operator=(const FanOutReservation&) = delete;
    FanOutReservation& operator=(FanOutReservation&& other) noexcept
    {
        std::swap(m_Policy, other.m_Policy);
        std::swap(m_Bytes, other.m_Bytes);
        if (m_Policy && s_Current == nullptr)
            s_Current = this;
        return *this;
    }
    // Of `bytes` counted by the policy on this thread now, what the thread's reservation held
    // for them: released from it, and returned.
    [[nodiscard]] static uint64_t consume(const SendQueuePolicy* policy, uint64_t bytes)
    {
        FanOutReservation* current = s_Current;
        if (current == nullptr || current->m_Policy.get() != policy)
            return 0;
        const uint64_t taken = std::min(bytes, current->m_Bytes);
        current->m_Bytes -= taken;
        return taken;
    }

private:
    std::shared_ptr<SendQueuePolicy> m_Policy;
    uint64_t m_Bytes = 0;
    static inline thread_local FanOutReservation* s_Current = nullptr;
};

} // namespace xqj
