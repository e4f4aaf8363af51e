#include "platform/foundation/property_list.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace tarvelon::platform::foundation {

namespace {

struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

[[noreturn]] void corrupted(const std::string& why) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The given data was not a valid property list. " + why);
}

Value toValue(plist_t node, int depth) {
    if (depth > 512) corrupted("Nesting is too deep.");
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return Value(static_cast<long long>(static_cast<std::int64_t>(u)));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(d);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            char* s = nullptr;
            if (plist_get_node_type(node) == PLIST_STRING) {
                plist_get_string_val(node, &s);
            } else {
                plist_get_key_val(node, &s);
            }
            std::string text = s ? s : "";
            std::free(s);
            return Value(std::move(text));
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            std::uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            Value::Data data(bytes, bytes + length);
            std::free(bytes);
            return Value(std::move(data));
        }
        case PLIST_DATE: {
            std::int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return Value(Date{static_cast<double>(sec) + static_cast<double>(usec) / 1e6});
        }
        case PLIST_ARRAY: {
            Value::Array items;
            const std::uint32_t n = plist_array_get_size(node);
            items.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) items.push_back(toValue(plist_array_get_item(node, i), depth + 1));
            return Value(std::move(items));
        }
        case PLIST_DICT: {
            Value object = Value::object();
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, it, &key, &item);
                if (item == nullptr) {
                    std::free(key);
                    break;
                }
                std::string k = key ? key : "";
                std::free(key);
                object.set(std::move(k), toValue(item, depth + 1));
            }
            std::free(it);
            return object;
        }
        case PLIST_UID: {
            std::uint64_t u = 0;
            plist_get_uid_val(node, &u);
            return Value(static_cast<unsigned long long>(u));
        }
        case PLIST_NONE:
            break;
    }
    corrupted("Unknown node type.");
}

plist_t fromValue(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::null:
            throw EncodingError("A property list cannot hold a null value.");
        case Value::Kind::boolean:
            return plist_new_bool(v.asBool() ? 1 : 0);
        case Value::Kind::integer:
            return plist_new_uint(static_cast<std::uint64_t>(v.asInteger()));
        case Value::Kind::unsignedInteger:
            return plist_new_uint(v.asUnsignedInteger());
        case Value::Kind::real:
            return plist_new_real(v.asReal());
        case Value::Kind::string:
            return plist_new_string(v.asString().c_str());
        case Value::Kind::data: {
            const auto& d = v.asData();
            return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
        }
        case Value::Kind::date: {
            // libplist keeps whole seconds and microseconds.
            const double t = v.asDate().timeIntervalSinceReferenceDate;
            if (!std::isfinite(t) || std::fabs(t) > 2e9) throw EncodingError("Date out of property-list range.");
            const double whole = std::floor(t);
            return plist_new_date(static_cast<std::int32_t>(whole),
                                  static_cast<std::int32_t>(std::llround((t - whole) * 1e6)));
        }
        case Value::Kind::array: {
            PlistPtr array(plist_new_array());
            for (const auto& item : v.asArray()) plist_array_append_item(array.get(), fromValue(item));
            return array.release();
        }
        case Value::Kind::object: {
            PlistPtr dict(plist_new_dict());
            for (const auto& [key, item] : v.asObject()) {
                plist_dict_set_item(dict.get(), key.c_str(), fromValue(item));
            }
            return dict.release();
        }
    }
    throw EncodingError("Unknown value kind.");
}

}  // namespace

Value parsePropertyList(std::string_view bytes, PropertyListFormat* detectedFormat) {
    if (bytes.empty()) corrupted("The data is empty.");
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) corrupted("The data is too large.");
    const auto length = static_cast<std::uint32_t>(bytes.size());
    const bool binary = plist_is_binary(bytes.data(), length) != 0;
    plist_t root = nullptr;
    if (binary) {
        plist_from_bin(bytes.data(), length, &root);
    } else {
        // libplist's XML reader wants to see a property-list document, not arbitrary text.
        if (bytes.find("<plist") == std::string_view::npos) corrupted("No property-list document found.");
        plist_from_xml(bytes.data(), length, &root);
    }
    if (root == nullptr) corrupted(binary ? "Invalid binary property list." : "Invalid XML property list.");
    PlistPtr owner(root);
    if (detectedFormat) *detectedFormat = binary ? PropertyListFormat::binary : PropertyListFormat::xml;
    return toValue(root, 0);
}

std::string writePropertyList(const Value& value, PropertyListFormat format) {
    PlistPtr root(fromValue(value));
    char* out = nullptr;
    std::uint32_t length = 0;
    if (format == PropertyListFormat::binary) {
        plist_to_bin(root.get(), &out, &length);
    } else {
        plist_to_xml(root.get(), &out, &length);
    }
    if (out == nullptr) throw EncodingError("Unable to write the property list.");
    std::string bytes(out, length);
    if (format == PropertyListFormat::binary) {
        plist_to_bin_free(out);
    } else {
        plist_to_xml_free(out);
    }
    return bytes;
}

}  // namespace tarvelon::platform::foundation
