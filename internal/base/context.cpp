/*
 * A context ends once, when cancel() stores the first reason in err_; its hooks then carry the end
 * down to its children. A child links itself to its parent by registering a hook there, and one
 * timer thread ends contexts whose deadline has come. Parents, the timer and cancel functions
 * refer to a context weakly, so its holders decide how long it lives. The reason and the hooks are
 * guarded by the context's own mutex, which is released before a hook runs, because a hook may
 * call back into the same context.
 */
#include "base/context.hpp"

#include <thread>
#include <vector>

namespace base {

// Never destroyed: a thread still ending its work at exit may compare with them.
const Error& Canceled() {
    static const Error* e = new Error("context canceled");
    return *e;
}

const Error& DeadlineExceeded() {
    static const Error* e = new Error("context deadline exceeded");
    return *e;
}

// One thread for every deadline of the process, so a context with a deadline
// costs a map entry rather than a thread.
class DeadlineTimer {
public:
    static DeadlineTimer& instance() {
        static DeadlineTimer t;
        return t;
    }

    // Entries are keyed by time and then id, so contexts with equal deadlines stay apart, and
    // byId_ leads from the id back to the full key. With entries at 5 s and 9 s, adding 7 s needs
    // no wake-up, while 3 s must cut the current wait short. Ids start at 1, which leaves 0 to
    // mean no timer.
    std::uint64_t add(Clock::time_point at, std::weak_ptr<Context> ctx) {
        std::lock_guard lk(mu_);
        std::uint64_t id = ++nextId_;
        bool earliest = entries_.empty() || at < entries_.begin()->first.first;
        entries_.emplace(std::make_pair(at, id), std::move(ctx));
        byId_.emplace(id, at);
        if (earliest)
            cv_.notify_one();
        return id;
    }

    std::size_t size() {
        std::lock_guard lk(mu_);
        return byId_.size();
    }

    // An id that has fired or was removed before is ignored, so callers need not know whether the
    // timer got there first. The thread is not woken: at worst it wakes at the old time and waits
    // again.
    void remove(std::uint64_t id) {
        std::lock_guard lk(mu_);
        auto it = byId_.find(id);
        if (it == byId_.end())
            return;
        entries_.erase(std::make_pair(it->second, id));
        byId_.erase(it);
    }

    ~DeadlineTimer() {
        {
            // Set under the lock, so run() cannot miss it between testing stop_ and starting to
            // wait.
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

private:
    DeadlineTimer() : thread_([this] { run(); }) {}

    void run() {
        std::unique_lock lk(mu_);
        while (!stop_) {
            if (entries_.empty()) {
                cv_.wait(lk);
                continue;
            }
            // A copy: the entry may be erased while we wait.
            Clock::time_point at = entries_.begin()->first.first;
            if (Clock::now() < at) {
                // May end early for a nearer deadline or a spurious wake-up, so the loop reads the
                // first entry again.
                cv_.wait_until(lk, at);
                continue;
            }
            std::vector<std::shared_ptr<Context>> due;
            auto now = Clock::now();
            while (!entries_.empty() && entries_.begin()->first.first <= now) {
                auto it = entries_.begin();
                byId_.erase(it->first.second);
                if (auto c = it->second.lock())
                    due.push_back(std::move(c));
                entries_.erase(it);
            }
            // cancel() calls remove(), which locks mu_; holding it here would deadlock.
            lk.unlock();
            for (auto& c : due)
                c->cancel(DeadlineExceeded());
            // Cleared before locking again: this may drop the last reference, and ~Context calls
            // remove() too.
            due.clear();
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::weak_ptr<Context>> entries_;
    std::map<std::uint64_t, Clock::time_point> byId_;
    std::uint64_t nextId_ = 0;
    bool stop_ = false;
    // Declared last, so the members run() uses exist before the thread starts.
    std::thread thread_;
};

// Lets go of the hook held so far, then leaves o with id 0, so its destructor removes nothing.
CancelHook& CancelHook::operator=(CancelHook&& o) noexcept {
    if (this != &o) {
        reset();
        ctx_ = std::move(o.ctx_);
        id_ = o.id_;
        o.id_ = 0;
    }
    return *this;
}

// Id 0 marks an empty handle. If the context is gone, its hooks went with it; otherwise this may
// block in removeHook() while the hook runs elsewhere.
void CancelHook::reset() {
    if (id_ == 0)
        return;
    if (auto c = ctx_.lock())
        c->removeHook(id_);
    ctx_.reset();
    id_ = 0;
}

ContextPtr Context::Background() {
    static ContextPtr bg = std::make_shared<Context>(Tag{});
    return bg;
}

// Without this, the entry of a dropped context would stay in the timer until its deadline.
Context::~Context() {
    if (timerId_)
        DeadlineTimer::instance().remove(timerId_);
}

bool Context::Done() const {
    std::lock_guard lk(mu_);
    return err_.has_value();
}

std::optional<Error> Context::Err() const {
    std::lock_guard lk(mu_);
    return err_;
}

std::optional<Clock::duration> Context::Remaining() const {
    if (!deadline_)
        return std::nullopt;
    auto left = *deadline_ - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

void Context::Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return err_.has_value(); });
}

bool Context::WaitFor(Clock::duration d) const {
    auto now = Clock::now();
    // A wait too long to add to now (duration::max()) is a wait without end.
    if (d > Clock::time_point::max() - now) {
        Wait();
        return true;
    }
    return WaitUntil(now + d);
}

bool Context::WaitUntil(Clock::time_point t) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [&] { return err_.has_value(); });
}

// err_ is tested and fn stored under one lock, so a hook is either found by the loop in cancel()
// or run here.
CancelHook Context::OnCancel(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    if (err_) {
        lk.unlock();
        fn();
        return {};
    }
    std::uint64_t id = nextHook_++;
    hooks_.emplace(id, std::move(fn));
    return CancelHook(weak_from_this(), id);
}

std::size_t Context::HookCount() const {
    std::lock_guard lk(mu_);
    return hooks_.size();
}

// A hook still waiting is erased, and one running on another thread is waited for. One that drops
// itself from its own thread returns at once, as waiting would deadlock.
void Context::removeHook(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    // Declared after dropped, so the lock is released before the captures are destroyed.
    std::unique_lock lk(mu_);
    auto it = hooks_.find(id);
    if (it != hooks_.end()) {
        dropped = std::move(it->second);
        hooks_.erase(it);
        return;
    }
    // Running on another thread: its owner may go away once we return.
    if (runningHook_ == id && hookThread_ != std::this_thread::get_id())
        cv_.wait(lk, [&] { return runningHook_ != id; });
}

// The first caller's reason stays; later calls return early. Callers hold a shared_ptr throughout,
// since a hook may drop the last other reference.
void Context::cancel(const Error& why) {
    CancelHook parent;
    std::uint64_t timer = 0;
    {
        std::lock_guard lk(mu_);
        if (err_)
            return;
        err_ = why;
        // Moved out here but reset without the lock: the reset may wait for the parent's running
        // hook, which itself needs this mu_ to enter cancel().
        parent = std::move(parentHook_);
        timer = timerId_;
        timerId_ = 0;
    }
    // Bookkeeping first, so whoever wakes finds the parent and timer let go.
    if (timer)
        DeadlineTimer::instance().remove(timer);
    parent.reset();
    cv_.notify_all();
    // One hook at a time, each taken out under the lock: a hook dropped before
    // its turn never runs, and one dropped during its run is waited for.
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lk(mu_);
            if (hooks_.empty())
                break;
            // Ids grow with registration, so hooks run in the order they were added.
            auto it = hooks_.begin();
            runningHook_ = it->first;
            hookThread_ = std::this_thread::get_id();
            fn = std::move(it->second);
            hooks_.erase(it);
        }
        fn();
        // Destroys the captures before runningHook_ is cleared, so a waiting removeHook() returns
        // after they are gone.
        fn = nullptr;
        {
            std::lock_guard lk(mu_);
            runningHook_ = 0;
        }
        cv_.notify_all();
    }
}

// Copies the parent's values and registers the hook that passes on its reason. The captures are
// weak, so the parent does not keep the child alive. If the parent has ended already, the hook
// runs inside OnCancel() and this context ends here.
void Context::attach(const ContextPtr& parent) {
    if (!parent)
        return;
    values_ = parent->values_;
    std::weak_ptr<Context> self = weak_from_this();
    auto hook = parent->OnCancel([self, parent = std::weak_ptr<Context>(parent)] {
        auto s = self.lock();
        auto p = parent.lock();
        if (s)
            s->cancel(p && p->Err() ? *p->Err() : Canceled());
    });
    std::lock_guard lk(mu_);
    // If the context ended meanwhile, cancel() has already taken parentHook_; hook is then dropped
    // after lk, which was declared later.
    if (!err_)
        parentHook_ = std::move(hook);
}

// The deadline is copied for Deadline() and Remaining(), but no timer entry is made: the parent's
// hook brings the end.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
    auto ctx = std::make_shared<Context>(Context::Tag{});
    if (parent)
        ctx->deadline_ = parent->deadline_;
    ctx->attach(parent);
    std::weak_ptr<Context> w = ctx;
    return {ctx, [w] {
                if (auto c = w.lock())
                    c->cancel(Canceled());
            }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
    // The parent ends first or at the same time, so its deadline serves for both.
    if (parent && parent->deadline_ && *parent->deadline_ <= deadline)
        return WithCancel(parent);
    auto ctx = std::make_shared<Context>(Context::Tag{});
    ctx->deadline_ = deadline;
    ctx->attach(parent);
    if (deadline <= Clock::now()) {
        ctx->cancel(DeadlineExceeded());
    } else {
        auto id = DeadlineTimer::instance().add(deadline, ctx);
        std::lock_guard lk(ctx->mu_);
        // The context may have ended between add() and this lock, when cancel() still saw timerId_
        // as 0, so the entry is removed here.
        if (ctx->err_)
            DeadlineTimer::instance().remove(id);
        else
            ctx->timerId_ = id;
    }
    std::weak_ptr<Context> w = ctx;
    return {ctx, [w] {
                if (auto c = w.lock())
                    c->cancel(Canceled());
            }};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
    auto now = Clock::now();
    // A deadline past the clock's range is no deadline; added blindly it
    // would wrap into the past.
    if (timeout > Clock::time_point::max() - now)
        return WithCancel(parent);
    if (timeout < Clock::duration::zero())
        timeout = Clock::duration::zero();
    return WithDeadline(parent, now + timeout);
}

// Both tests avoid computing now + d first. For max() the first one holds once the clock is past
// its epoch.
Clock::time_point DeadlineAfter(Clock::duration d) {
    auto now = Clock::now();
    if (d > Clock::time_point::max() - now)
        return Clock::time_point::max();
    // min() + since-epoch cannot overflow where min() - now would.
    if (d < Clock::duration::min() + now.time_since_epoch())
        return Clock::time_point::min();
    return now + d;
}

// The bound is moved by b before comparing, so the test itself cannot overflow: for a = max() and
// b = 1 tick, max() > max() - 1 holds and max() is returned. Operands of opposite sign cannot
// overflow.
Clock::duration AddDurations(Clock::duration a, Clock::duration b) {
    if (b > Clock::duration::zero() && a > Clock::duration::max() - b)
        return Clock::duration::max();
    if (b < Clock::duration::zero() && a < Clock::duration::min() - b)
        return Clock::duration::min();
    return a + b;
}

std::optional<Clock::duration> ExactSeconds(std::int64_t secs) {
    // With nanosecond ticks this is 9223372036, so one second more gives none.
    constexpr std::int64_t kMax = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count();
    if (secs > kMax || secs < -kMax)
        return std::nullopt;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs));
}

Clock::duration SaturatedSeconds(std::int64_t secs) {
    return ExactSeconds(secs).value_or(secs < 0 ? Clock::duration::min() : Clock::duration::max());
}

// Adds to a copy of the map, so the parent and its other children do not see the key, and a
// repeated key is replaced for this branch alone.
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<const void> value) {
    auto ctx = WithCancel(parent).first;
    auto m = ctx->values_ ? std::make_shared<std::map<const void*, std::shared_ptr<const void>>>(*ctx->values_)
                          : std::make_shared<std::map<const void*, std::shared_ptr<const void>>>();
    (*m)[key] = std::move(value);
    ctx->values_ = std::move(m);
    return ctx;
}

// No walk up the parents is needed, as attach() took over their whole map.
std::shared_ptr<const void> Context::Value(const void* key) const {
    if (!values_)
        return nullptr;
    auto it = values_->find(key);
    return it == values_->end() ? nullptr : it->second;
}

std::size_t PendingDeadlines() {
    return DeadlineTimer::instance().size();
}

// ctx must not be null. A context that has already ended gives false at once, even for a zero d.
bool SleepFor(const ContextPtr& ctx, Clock::duration d) {
    return !ctx->WaitFor(d);
}

}  // namespace base
