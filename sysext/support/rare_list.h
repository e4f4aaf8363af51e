#pragma once

// A list that is empty for most of its holders: one pointer until its first element, where a
// std::vector takes 24 bytes. Process records keep the runs of identical processes folded into
// them in one, and few records ever have any.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace tarvelon::sysext {

template <class T>
class RareList {
public:
    std::size_t size() const { return items_ ? items_->size() : 0; }
    bool empty() const { return size() == 0; }
    void push_back(T item) {
        if (!items_) items_ = std::make_unique<std::vector<T>>();
        items_->push_back(std::move(item));
    }
    const T& operator[](std::size_t index) const { return (*items_)[index]; }
    const T* begin() const { return items_ ? items_->data() : nullptr; }
    const T* end() const { return items_ ? items_->data() + items_->size() : nullptr; }

private:
    std::unique_ptr<std::vector<T>> items_;
};

}  // namespace tarvelon::sysext
