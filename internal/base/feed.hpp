#pragma once
// A feed: the list of subscriber queues of one kind of change. Publishing
// offers a copy to every queue without waiting; a full queue misses the item.
// The feed's lock is always the innermost lock.
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/sync.hpp"

namespace base {

template <typename T>
class Feed {
public:
    using Queue = DropQueue<T>;
    struct Subscription {
        std::shared_ptr<Queue> queue;
        std::function<void()> unsubscribe;  // removes and closes the queue; later calls do nothing
    };

    explicit Feed(std::size_t capacity) : cap_(capacity) {}

    Subscription Subscribe() {
        auto q = std::make_shared<Queue>(cap_);
        {
            std::lock_guard lk(mu_);
            queues_.push_back(q);
        }
        std::weak_ptr<Queue> wq = q;
        return {q, [this, wq] {
                    auto q = wq.lock();
                    if (!q)
                        return;
                    std::lock_guard lk(mu_);
                    auto it = std::find(queues_.begin(), queues_.end(), q);
                    if (it == queues_.end())
                        return;
                    queues_.erase(it);
                    q->Close();
                }};
    }

    void Broadcast(const T& item) {
        std::lock_guard lk(mu_);
        for (auto& q : queues_)
            q->TryPush(item);
    }

    std::size_t Subscribers() const {
        std::lock_guard lk(mu_);
        return queues_.size();
    }

private:
    const std::size_t cap_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Queue>> queues_;
};

}  // namespace base
