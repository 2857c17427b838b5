// Memory a machine that ended leaves for the next one. A fresh anonymous
// mapping costs a system call, then a page fault per 4 KB on first touch
// (two where it is read before written), and unmapping it costs again: runs
// of many short machines (fuzzing) spent most of their time there. Whoever
// keeps a piece hands it over in the state a fresh one would have (zeroed,
// unmarked for the sanitizer).
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace host {

// Set where the process ends with the machine running now: nothing takes
// what it leaves, so it goes back unzeroed and is not kept.
inline std::atomic<bool>& last_machine() {
    static std::atomic<bool> last{false};
    return last;
}

template <class T>
class SparePool {
public:
    explicit SparePool(size_t max) : max_(max) {}
    // Takes a kept piece that `fits`; false when there is none.
    template <class Fits>
    bool take(Fits fits, T& out) {
        std::lock_guard<std::mutex> lock(lock_);
        for (size_t i = 0; i < list_.size(); i++) {
            if (!fits(list_[i])) continue;
            out = list_[i];
            list_[i] = list_.back();
            list_.pop_back();
            return true;
        }
        return false;
    }
    // Whether a piece given to keep() would be kept: a caller zeroes it first.
    bool wanted() {
        std::lock_guard<std::mutex> lock(lock_);
        return list_.size() < max_ && !last_machine();
    }
    // False when the pool is full: the caller gives the piece back itself.
    bool keep(const T& t) {
        std::lock_guard<std::mutex> lock(lock_);
        if (list_.size() >= max_ || last_machine()) return false;
        list_.push_back(t);
        return true;
    }

private:
    std::mutex lock_;
    std::vector<T> list_;
    size_t max_;
};

}  // namespace host
