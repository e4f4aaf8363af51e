#pragma once

// A count-limited in-memory cache, standing in for the platform's purgeable object cache: at most
// `countLimit` entries (0: no limit); when full, inserting drops the least recently used entry.
// `purge()` is the hook for memory pressure: it drops everything. Safe for concurrent use.

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tarvelon::platform::foundation {

template <class Key, class Value, class Hash = std::hash<Key>>
class BoundedCache {
public:
    explicit BoundedCache(std::size_t countLimit) : countLimit_(countLimit) {}

    std::optional<Value> get(const Key& key) {
        std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) return std::nullopt;
        order_.splice(order_.begin(), order_, found->second);
        return found->second->second;
    }

    void set(const Key& key, Value value) {
        std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found != index_.end()) {
            found->second->second = std::move(value);
            order_.splice(order_.begin(), order_, found->second);
            return;
        }
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
        while (countLimit_ != 0 && index_.size() > countLimit_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    void remove(const Key& key) {
        std::lock_guard lock(mutex_);
        const auto found = index_.find(key);
        if (found == index_.end()) return;
        order_.erase(found->second);
        index_.erase(found);
    }

    // Memory pressure: every entry goes.
    void purge() {
        std::lock_guard lock(mutex_);
        index_.clear();
        order_.clear();
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return index_.size();
    }
    std::size_t countLimit() const { return countLimit_; }

private:
    using Entry = std::pair<Key, Value>;

    const std::size_t countLimit_;
    mutable std::mutex mutex_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace tarvelon::platform::foundation
