#pragma once

// An optional text in one allocation of its length and bytes: 8 bytes where a
// std::optional<std::string> takes 40. Process records hold several texts each (signing and team
// identifiers, working directory, ...) and thousands of records are tracked at once, so their
// fixed size counts. It reads like the optional it replaces: test it, then take its text as a view.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvelon::sysext {

class CompactText {
public:
    CompactText() = default;
    CompactText(std::nullopt_t) {}                          // NOLINT: absent, as an optional
    CompactText(std::string_view text) { assign(text); }    // NOLINT: present
    CompactText(const std::string& text) { assign(text); }  // NOLINT
    CompactText(const char* text) { assign(text); }         // NOLINT
    CompactText(const std::optional<std::string>& text) {   // NOLINT
        if (text) assign(*text);
    }
    CompactText(const CompactText& other) {
        if (other) assign(*other);
    }
    CompactText(CompactText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    CompactText& operator=(const CompactText& other) {
        if (this != &other) {
            CompactText copy(other);
            swap(copy);
        }
        return *this;
    }
    CompactText& operator=(CompactText&& other) noexcept {
        CompactText moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~CompactText() { delete[] block_; }

    bool has_value() const { return block_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    // The text; empty when absent.
    std::string_view operator*() const {
        if (!block_) return {};
        std::uint32_t size = 0;
        std::memcpy(&size, block_, sizeof size);
        return std::string_view(block_ + sizeof size, size);
    }
    std::string value_or(std::string_view fallback) const { return std::string(has_value() ? **this : fallback); }
    std::optional<std::string> toOptional() const {
        if (!has_value()) return std::nullopt;
        return std::string(**this);
    }

    friend bool operator==(const CompactText& a, const CompactText& b) {
        return a.has_value() == b.has_value() && *a == *b;
    }
    friend bool operator==(const CompactText& a, std::nullopt_t) { return !a.has_value(); }
    // Present and equal.
    friend bool operator==(const CompactText& a, std::string_view b) { return a.has_value() && *a == b; }
    friend bool operator==(const CompactText& a, const char* b) { return a == std::string_view(b); }
    friend bool operator==(const CompactText& a, const std::optional<std::string>& b) {
        return a.has_value() == b.has_value() && (!b || *a == *b);
    }

private:
    void assign(std::string_view text) {
        if (text.size() > UINT32_MAX) throw std::length_error("text too long");
        const auto size = static_cast<std::uint32_t>(text.size());
        block_ = new char[sizeof size + text.size()];
        std::memcpy(block_, &size, sizeof size);
        std::memcpy(block_ + sizeof size, text.data(), text.size());
    }
    void swap(CompactText& other) noexcept {
        char* held = block_;
        block_ = other.block_;
        other.block_ = held;
    }

    char* block_ = nullptr;  // the length (32 bits, host order), then the bytes; null: absent
};

// A text in one allocation of its length and bytes, 8 bytes where a std::string takes 32; the
// empty text holds no allocation. For a record's always-present texts (its executable path): it
// reads as a std::string_view and compares as one.
class CompactString {
public:
    CompactString() = default;
    CompactString(std::string_view text) { assign(text); }    // NOLINT: reads as the text it holds
    CompactString(const std::string& text) { assign(text); }  // NOLINT
    CompactString(const char* text) { assign(text); }         // NOLINT
    CompactString(const CompactString& other) = default;
    CompactString(CompactString&& other) noexcept = default;
    CompactString& operator=(const CompactString& other) = default;
    CompactString& operator=(CompactString&& other) noexcept = default;
    ~CompactString() = default;

    std::string_view view() const { return *text_; }
    operator std::string_view() const { return view(); }  // NOLINT: a text wherever a view is read
    std::string str() const { return std::string(view()); }
    std::size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }

    friend bool operator==(const CompactString& a, const CompactString& b) { return a.view() == b.view(); }
    friend bool operator==(const CompactString& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const CompactString& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const CompactString& a, const char* b) { return a.view() == b; }

private:
    void assign(std::string_view text) {
        if (!text.empty()) text_ = CompactText(text);
    }

    CompactText text_;  // absent when empty
};

}  // namespace tarvelon::sysext
