#pragma once

// The arguments of an exec as a process record keeps them: packed in one allocation together with
// the command line they join into (single blanks) and that line's SHA-256. The throttle keys on the
// digest and every export writes it, so it is computed once, when the arguments are set; the line
// is read by label rules and the export without being joined again.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "sysext/support/compact_text.h"
#include "sysext/support/utility_extensions.h"

namespace tarvelon::sysext {

class ArgumentList {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        Iterator() = default;
        std::string_view operator*() const;
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

    private:
        friend class ArgumentList;
        Iterator(const ArgumentList* list, std::size_t index) : list_(list), index_(index) {}
        const ArgumentList* list_ = nullptr;
        std::size_t index_ = 0;
    };

    ArgumentList() = default;
    ArgumentList(const std::vector<std::string>& arguments);  // NOLINT: assigned from lists
    ArgumentList(std::initializer_list<std::string_view> arguments);
    explicit ArgumentList(const std::vector<std::string_view>& arguments);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    std::string_view operator[](std::size_t index) const;
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }

    // The arguments joined by single blanks.
    std::string_view commandLine() const;
    // Whether the command line is well-formed UTF-8, and so has a digest.
    bool hasCommandDigest() const;
    // The SHA-256 of the command line's bytes (meaningful when `hasCommandDigest`).
    SHA256Digest commandDigest() const;
    // The digest as the export and the throttle write it: 64 lower-case hexadecimal digits, or
    // kUnableToGetHash for a line that is not well-formed UTF-8.
    std::string commandHashText() const;

    std::vector<std::string> toVector() const;

    friend bool operator==(const ArgumentList& a, const ArgumentList& b) { return a.packed_ == b.packed_; }

private:
    void pack(const std::vector<std::string_view>& arguments);
    std::uint32_t endOf(std::size_t index) const;

    // Absent for no arguments; else the digest, a byte saying whether the line is well-formed, the
    // count and the end of each argument within the line (32 bits each, host order), then the line.
    CompactText packed_;
};

}  // namespace tarvelon::sysext
