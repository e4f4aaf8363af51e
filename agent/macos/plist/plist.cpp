#include "agent/macos/plist/plist.h"

#include <exception>

#include "platform/foundation/base64.h"
#include "platform/foundation/property_list.h"
#include "platform/gostd/format.h"
#include "platform/gostd/time_format.h"
#include "vlib/file/io.h"

namespace tarvelon::agent::plist {

namespace fnd = platform::foundation;
namespace gostd = platform::gostd;

gostd::Result<std::string> readUpTo(vlib::file::OpenFile& file, std::int64_t limit) {
    vlib::file::DescriptorReader reader(file.fd(), file.path());
    std::string bytes;
    std::size_t filled = 0;
    const auto max = static_cast<std::size_t>(limit);
    while (filled < max) {
        // Grow in steps so that a small file never costs the whole limit.
        if (bytes.size() == filled) bytes.resize(std::min(max, std::max<std::size_t>(filled * 2, 64 * 1024)));
        auto read = reader.Read(bytes.data() + filled, bytes.size() - filled);
        if (!read) return gostd::Unexpected(read.error());
        if (*read == 0) break;
        filled += *read;
    }
    bytes.resize(filled);
    return bytes;
}

gostd::Result<fnd::Value> decodeDictionary(std::string_view bytes) {
    fnd::Value tree;
    try {
        tree = fnd::parsePropertyList(bytes);
    } catch (const std::exception& error) {
        return gostd::Unexpected(gostd::Error(error.what()));
    }
    if (!tree.isObject()) {
        return gostd::Unexpected(gostd::Error(
            gostd::Sprintf("plist: cannot decode %s into a dictionary", fnd::Value::describe(tree.kind()))));
    }
    return tree;
}

std::string valueText(const fnd::Value& value) {
    switch (value.kind()) {
        case fnd::Value::Kind::boolean:
            return value.asBool() ? "true" : "false";
        case fnd::Value::Kind::integer:
            return std::to_string(value.asInteger());
        case fnd::Value::Kind::unsignedInteger:
            return std::to_string(value.asUnsignedInteger());
        case fnd::Value::Kind::real:
            return gostd::Sprintf("%v", value.asReal());
        case fnd::Value::Kind::string:
            return value.asString();
        default:
            return gostd::Sprintf("<%s>", fnd::Value::describe(value.kind()));
    }
}

vlib::json::Value toJSON(const fnd::Value& value) {
    using Kind = fnd::Value::Kind;
    switch (value.kind()) {
        case Kind::null:
            return nullptr;
        case Kind::boolean:
            return value.asBool();
        case Kind::integer:
            return value.asInteger();
        case Kind::unsignedInteger:
            return value.asUnsignedInteger();
        case Kind::real:
            return value.asReal();
        case Kind::string:
            return value.asString();
        case Kind::data: {
            const auto& data = value.asData();
            return fnd::base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        }
        case Kind::date:
            return gostd::formatRFC3339Nano(gostd::Time::fromDate(value.asDate()).inUTC());
        case Kind::array: {
            auto array = vlib::json::Value::array();
            for (const auto& element : value.asArray()) array.push_back(toJSON(element));
            return array;
        }
        case Kind::object: {
            auto object = vlib::json::Value::object();
            for (const auto& [key, member] : value.asObject()) object[key] = toJSON(member);
            return object;
        }
    }
    return nullptr;
}

}  // namespace tarvelon::agent::plist
