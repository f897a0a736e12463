#include "xqjserver/common/SendQueueBudget.h"

namespace xqj
{

std::atomic<uint64_t> SendQueueBudget::s_ProcessQueued{0};
std::atomic<uint64_t> SendQueueBudget::s_ProcessLimit{SendQueueBudget::MAX_PER_PROCESS};

void SendQueueBudget::add(uint64_t bytes)
{
    m_Queued.fetch_add(bytes, std::memory_order_relaxed);
    s_ProcessQueued.fetch_add(bytes, std::memory_order_relaxed);
}

void SendQueueBudget::remove(uint64_t bytes)
{
    m_Queued.fetch_sub(bytes, std::memory_order_relaxed);
    s_ProcessQueued.fetch_sub(bytes, std::memory_order_relaxed);
}

void SendQueueBudget::setProcessLimitForTest(uint64_t limit)
{
    s_ProcessLimit = limit != 0 ? limit : MAX_PER_PROCESS;
}

} // namespace xqj
