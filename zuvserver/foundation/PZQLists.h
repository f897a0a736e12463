#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace zuv
{

// An object list whose every operation, reads included, runs under the list's own
// re-entrant lock. A caller that walks or changes the list in several steps holds
// Lock()/Unlock() (or LockList()) around them. An owning list deletes the objects
// it removes or clears.
template <typename T> class TPZQSyncObjectList
{
public:
    explicit TPZQSyncObjectList(bool ownsObjects = true) : FOwnsObjects(ownsObjects) {}
    virtual ~TPZQSyncObjectList() { Clear(); }
    TPZQSyncObjectList(const TPZQSyncObjectList&) = delete;
    TPZQSyncObjectList& operator=(const TPZQSyncObjectList&) = delete;

    // Appends; returns the new index. An owning list takes the object over.
    int Add(std::unique_ptr<T> object) { return Add(object.release()); }
    int Add(T* object)
    {
        std::lock_guard lock(FCS);
        FItems.push_back(object);
        return static_cast<int>(FItems.size()) - 1;
    }

    // Removes the first occurrence (deleting it when owning); its former index, or -1.
    int Remove(const T* object)
    {
        T* victim = nullptr;
        int index;
        {
            std::lock_guard lock(FCS);
            index = IndexOfLocked(object);
            if (index < 0)
                return -1;
            victim = FItems[static_cast<size_t>(index)];
            FItems.erase(FItems.begin() + index);
        }
        if (FOwnsObjects)
            delete victim;
        return index;
    }

    // Removes the first occurrence without deleting it and hands it to the caller.
    std::unique_ptr<T> Extract(const T* object)
    {
        std::lock_guard lock(FCS);
        const int index = IndexOfLocked(object);
        if (index < 0)
            return nullptr;
        T* item = FItems[static_cast<size_t>(index)];
        FItems.erase(FItems.begin() + index);
        return std::unique_ptr<T>(item);
    }

    // Empties the list, deleting the objects when owning.
    virtual void Clear()
    {
        std::vector<T*> old;
        {
            std::lock_guard lock(FCS);
            old.swap(FItems);
        }
        if (FOwnsObjects)
            for (T* item : old)
                delete item;
    }

    [[nodiscard]] int Count() const
    {
        std::lock_guard lock(FCS);
        return static_cast<int>(FItems.size());
    }
    // The object at index, or nullptr when index is out of range.
    [[nodiscard]] T* Items(int index) const
    {
        std::lock_guard lock(FCS);
        return index >= 0 && static_cast<size_t>(index) < FItems.size() ? FItems[static_cast<size_t>(index)]
                                                                        : nullptr;
    }
    [[nodiscard]] int IndexOf(const T* object) const
    {
        std::lock_guard lock(FCS);
        return IndexOfLocked(object);
    }
    // A copy of the current pointers, for a walk that calls out while others change the list.
    [[nodiscard]] std::vector<T*> Snapshot() const
    {
        std::lock_guard lock(FCS);
        return FItems;
    }

    void Lock() const { FCS.lock(); }
    void Unlock() const { FCS.unlock(); }
    [[nodiscard]] std::unique_lock<std::recursive_mutex> LockList() const
    {
        return std::unique_lock<std::recursive_mutex>(FCS);
    }

    [[nodiscard]] bool OwnsObjects() const { return FOwnsObjects; }

protected:
    int IndexOfLocked(const T* object) const
    {
        const auto it = std::find(FItems.begin(), FItems.end(), object);
        return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
    }

    mutable std::recursive_mutex FCS; // guards FItems
    std::vector<T*> FItems;

private:
    const bool FOwnsObjects;
};

} // namespace zuv
