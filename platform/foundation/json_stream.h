#pragma once

// A streaming JSON writer for records written in a fixed key order: no tree is built, members go
// straight into one output string. Strings are escaped as `writeJSON` escapes them; ill-formed
// UTF-8 is replaced, never refused, so writing never throws for bad text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelon::platform::foundation {

class JSONStreamWriter {
public:
    explicit JSONStreamWriter(std::string& out, bool escapeSlashes = true) : out_(out), escapeSlashes_(escapeSlashes) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // The key of the next member of the open object.
    void key(std::string_view name);

    void string(std::string_view text);
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void boolean(bool value);
    void null();
    // A real number as `writeJSON` writes it; NaN and infinity throw EncodingError before anything
    // is written.
    void number(double value);

    // key() followed by the value.
    void member(std::string_view name, std::string_view text) {
        key(name);
        string(text);
    }
    void memberInteger(std::string_view name, std::int64_t value) {
        key(name);
        integer(value);
    }
    void memberBool(std::string_view name, bool value) {
        key(name);
        boolean(value);
    }
    void memberNumber(std::string_view name, double value) {
        key(name);
        number(value);
    }

    std::string& output() { return out_; }

private:
    void beforeValue();

    std::string& out_;
    bool escapeSlashes_;
    // One entry per open container: true until its first element is written.
    std::vector<bool> first_;
    bool afterKey_ = false;
};

}  // namespace tarvelon::platform::foundation
