#pragma once

// The labels (matching process rules) of a process record: a set that costs one pointer until its
// first label. Most tracked processes match no rule, and an empty std::unordered_set takes 56 bytes
// in each of thousands of records. It behaves as the set it holds: the same operations give the
// same elements in the same order, and a cleared set keeps its buckets as the set's own clear does.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <unordered_set>

#include "common/labels/label_rule.h"

namespace tarvelon::sysext {

class LabelSet {
public:
    using Set = std::unordered_set<common::ProcessRule>;

    LabelSet() = default;
    LabelSet(std::initializer_list<common::ProcessRule> rules) {  // NOLINT: assigned from lists as the set is
        if (rules.size() != 0) set_ = std::make_unique<Set>(rules);
    }
    LabelSet(const LabelSet& other) : set_(other.set_ ? std::make_unique<Set>(*other.set_) : nullptr) {}
    LabelSet(LabelSet&&) noexcept = default;
    LabelSet& operator=(const LabelSet& other) {
        if (this == &other) return *this;
        if (!other.set_) {
            if (set_) *set_ = noLabels();
        } else if (set_) {
            *set_ = *other.set_;
        } else {
            set_ = std::make_unique<Set>(*other.set_);
        }
        return *this;
    }
    LabelSet& operator=(LabelSet&&) noexcept = default;
    LabelSet& operator=(std::initializer_list<common::ProcessRule> rules) {
        made() = rules;
        return *this;
    }
    ~LabelSet() = default;

    // The set itself (an empty one shared by every empty LabelSet when none was made).
    const Set& set() const { return set_ ? *set_ : noLabels(); }
    operator const Set&() const { return set(); }  // NOLINT: read where a set is expected

    Set::const_iterator begin() const { return set().begin(); }
    Set::const_iterator end() const { return set().end(); }
    std::size_t size() const { return set_ ? set_->size() : 0; }
    bool empty() const { return size() == 0; }
    bool contains(const common::ProcessRule& rule) const { return set_ && set_->contains(rule); }

    void insert(const common::ProcessRule& rule) { made().insert(rule); }
    template <class Iterator>
    void insert(Iterator first, Iterator last) {
        if (first != last) made().insert(first, last);
    }
    void clear() {
        if (set_) set_->clear();
    }

    friend bool operator==(const LabelSet& a, const LabelSet& b) { return a.set() == b.set(); }
    friend bool operator==(const LabelSet& a, const Set& b) { return a.set() == b; }

private:
    static const Set& noLabels() {
        static const Set none;
        return none;
    }
    Set& made() {
        if (!set_) set_ = std::make_unique<Set>();
        return *set_;
    }

    std::unique_ptr<Set> set_;
};

}  // namespace tarvelon::sysext
