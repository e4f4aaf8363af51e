#include "platform/foundation/property_list.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/utf8.h"

namespace tarvelon::platform::foundation {

namespace {

struct PlistDeleter {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

[[noreturn]] void corrupted(const std::string& why) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "The given data was not a valid property list. " + why);
}

// libplist keeps a date as the double of the file but hands it out as whole seconds truncated
// toward zero and the magnitude of the fraction truncated to microseconds: a date before 2001
// would lose the sign of its fraction, and a date we wrote could lose a microsecond on each round
// trip. The double itself is read from the date's own binary form: "bplist00", then the date
// object (0x33 and the big-endian double).
Date readDate(plist_t node) {
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(node, &out, &length);
    std::unique_ptr<char, decltype(&plist_to_bin_free)> owner(out, &plist_to_bin_free);
    if (out != nullptr && length >= 17 && static_cast<unsigned char>(out[8]) == 0x33) {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<unsigned char>(out[9 + i]);
        double seconds = 0;
        static_assert(sizeof seconds == sizeof bits);
        std::memcpy(&seconds, &bits, sizeof seconds);
        return Date{seconds};
    }
    std::int32_t sec = 0, usec = 0;
    plist_get_date_val(node, &sec, &usec);
    return Date{static_cast<double>(sec) + static_cast<double>(usec) / 1e6};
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
        case PLIST_STRING: {
            // With its length: whatever holds U+0000 was refused before libplist read it, and a text
            // that held one could not be written again.
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            const std::string_view view = text ? std::string_view(text, static_cast<std::size_t>(length)) : "";
            if (view.find('\0') != std::string_view::npos) corrupted("A text holds the character U+0000.");
            return Value(replacingInvalidUTF8(view));
        }
        case PLIST_KEY: {
            // Keys only occur inside dictionaries, which are read below; both checks before libplist
            // have refused keys holding U+0000.
            char* key = nullptr;
            plist_get_key_val(node, &key);
            std::string text = replacingInvalidUTF8(key ? key : "");
            std::free(key);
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
        case PLIST_DATE:
            return Value(readDate(node));
        case PLIST_ARRAY: {
            Value::Array items;
            const std::uint32_t n = plist_array_get_size(node);
            items.reserve(n);
            for (std::uint32_t i = 0; i < n; ++i) items.push_back(toValue(plist_array_get_item(node, i), depth + 1));
            return Value(std::move(items));
        }
        case PLIST_DICT: {
            // A key that repeats (a binary list can name one key twice; libplist's XML reader keeps
            // the last value) keeps its first place and its last value, as lookups and the writers
            // see it: the tree then saves and reads back as it loaded. The members are reserved up
            // front, so the index's views of their keys stay valid.
            Value object = Value::object();
            auto& members = object.asObject();
            members.reserve(plist_dict_get_size(node));
            std::unordered_map<std::string_view, std::size_t> seen;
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
                std::string k = replacingInvalidUTF8(key ? key : "");
                std::free(key);
                Value value = toValue(item, depth + 1);
                if (const auto found = seen.find(k); found != seen.end()) {
                    members[found->second].second = std::move(value);
                } else {
                    if (members.size() == members.capacity()) {
                        // More entries than counted: grow, and index the moved keys again.
                        members.reserve(2 * members.size() + 1);
                        seen.clear();
                        for (std::size_t i = 0; i < members.size(); ++i) seen.emplace(members[i].first, i);
                    }
                    members.emplace_back(std::move(k), std::move(value));
                    seen.emplace(members.back().first, members.size() - 1);
                }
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

// libplist takes texts as C strings: a NUL would cut the text (and could make two keys one).
// Ill-formed UTF-8 is replaced as the JSON writer replaces it.
std::string writableText(const std::string& text) {
    if (text.find('\0') != std::string::npos) {
        throw EncodingError("A property list cannot hold a text or key with a NUL character.");
    }
    return replacingInvalidUTF8(text);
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
            // libplist writes every integer as a signed one: this value would read back negative.
            throw EncodingError("A property list cannot hold the integer " + std::to_string(v.asUnsignedInteger()) +
                                ", which is larger than " + std::to_string(std::numeric_limits<std::int64_t>::max()) +
                                ".");
        case Value::Kind::real:
            return plist_new_real(v.asReal());
        case Value::Kind::string:
            return plist_new_string(writableText(v.asString()).c_str());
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
                // The key first: an item made before a refused key would be lost.
                const std::string text = writableText(key);
                plist_dict_set_item(dict.get(), text.c_str(), fromValue(item));
            }
            return dict.release();
        }
    }
    throw EncodingError("Unknown value kind.");
}

// ---- Binary property lists --------------------------------------------------------------------
//
// libplist 2.2 reads binary lists recursively, copies every shared reference anew and keeps its
// assertions: before it sees the bytes, one pass over the objects reachable from the root refuses
// nesting deeper than the other readers allow, more objects (counting each reference as the copy
// libplist makes) or more text and data than a bound, and texts or keys holding U+0000: in UTF-16
// form they fail an assertion in libplist, in one-byte form libplist cuts them at the NUL (two
// keys could become one), and no writer of ours writes them.

constexpr std::uint64_t kMaximumNesting = 512;  // arrays and dictionaries, as the other readers allow
constexpr std::uint64_t kMaximumObjects = 1'000'000;
constexpr std::uint64_t kMaximumExpandedBytes = 256ull * 1024 * 1024;
constexpr std::size_t kTrailerSize = 32;
constexpr std::size_t kHeaderSize = 8;  // "bplist00"

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

class BinaryListCheck {
public:
    explicit BinaryListCheck(std::string_view bytes) : bytes_(bytes) {}

    void run() {
        if (bytes_.size() < kHeaderSize + kTrailerSize) corrupted("The binary property list is truncated.");
        const std::size_t trailer = bytes_.size() - kTrailerSize;
        offsetSize_ = static_cast<unsigned char>(bytes_[trailer + 6]);
        refSize_ = static_cast<unsigned char>(bytes_[trailer + 7]);
        const std::uint64_t count = bigEndian(bytes_, trailer + 8, 8);
        const std::uint64_t root = bigEndian(bytes_, trailer + 16, 8);
        const std::uint64_t tableOffset = bigEndian(bytes_, trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
            corrupted("Invalid sizes in the binary property list's trailer.");
        }
        if (count == 0 || count > kMaximumObjects) corrupted("Too many objects in the binary property list.");
        if (root >= count) corrupted("Invalid root object in the binary property list.");
        if (tableOffset < kHeaderSize || tableOffset > trailer || (trailer - tableOffset) / offsetSize_ < count) {
            corrupted("Invalid offset table in the binary property list.");
        }
        tableOffset_ = static_cast<std::size_t>(tableOffset);
        nodes_.assign(static_cast<std::size_t>(count), Node{});
        walk(static_cast<std::size_t>(root));
    }

private:
    enum class State : std::uint8_t { unseen, open, done };

    struct Node {
        State state = State::unseen;
        std::size_t refs = 0;        // where the references of a container begin
        std::uint64_t refCount = 0;  // keys and values of a dictionary
        std::uint64_t height = 0;    // containers on the longest path down, this one included
        std::uint64_t objects = 1;   // objects libplist builds for it, shared references copied
        std::uint64_t expandedBytes = 0;
    };

    struct Frame {
        std::size_t index;
        std::uint64_t next = 0;
    };

    std::size_t objectOffset(std::size_t index) const {
        const std::uint64_t offset = bigEndian(bytes_, tableOffset_ + index * offsetSize_, offsetSize_);
        if (offset < kHeaderSize || offset >= tableOffset_)
            corrupted("Invalid object offset in the binary property list.");
        return static_cast<std::size_t>(offset);
    }

    // The count in a marker's low bits, or in the integer after it when those are all set.
    std::uint64_t objectLength(std::size_t& at) const {
        const unsigned info = static_cast<unsigned char>(bytes_[at]) & 0x0F;
        ++at;
        if (info != 0x0F) return info;
        if (at >= tableOffset_) corrupted("Truncated object in the binary property list.");
        const auto marker = static_cast<unsigned char>(bytes_[at]);
        const std::size_t size = std::size_t{1} << (marker & 0x0F);
        if ((marker & 0xF0) != 0x10 || size > 8 || tableOffset_ - at - 1 < size) {
            corrupted("Invalid object length in the binary property list.");
        }
        const std::uint64_t length = bigEndian(bytes_, at + 1, size);
        at += 1 + size;
        return length;
    }

    // Reads a node's own bytes the first time it is reached.
    void open(std::size_t index) {
        Node& node = nodes_[index];
        std::size_t at = objectOffset(index);
        const unsigned type = static_cast<unsigned char>(bytes_[at]) >> 4;
        const std::size_t end = tableOffset_;
        switch (type) {
            case 0x4:    // data
            case 0x5: {  // ASCII text
                const std::uint64_t length = objectLength(at);
                if (length > end - at) corrupted("Truncated object in the binary property list.");
                if (type == 0x5 && std::string_view(bytes_.data() + at, length).find('\0') != std::string_view::npos) {
                    corrupted("A text holds the character U+0000.");
                }
                node.expandedBytes = length;
                break;
            }
            case 0x6: {  // UTF-16 text
                const std::uint64_t units = objectLength(at);
                if (units > (end - at) / 2) corrupted("Truncated object in the binary property list.");
                for (std::uint64_t i = 0; i < units; ++i) {
                    if (bytes_[at + 2 * i] == 0 && bytes_[at + 2 * i + 1] == 0) {
                        corrupted("A text holds the character U+0000.");
                    }
                }
                node.expandedBytes = 3 * units;
                break;
            }
            case 0xA:    // array
            case 0xC:    // set
            case 0xD: {  // dictionary
                const std::uint64_t length = objectLength(at);
                const std::uint64_t refs = type == 0xD ? 2 * length : length;
                if (length > end || refs > (end - at) / refSize_)
                    corrupted("Truncated object in the binary property list.");
                node.refs = at;
                node.refCount = refs;
                node.height = 1;
                break;
            }
            default:
                break;  // fixed-size values: libplist checks them itself
        }
        node.state = State::open;
    }

    std::size_t child(const Node& node, std::uint64_t i) const {
        const std::uint64_t ref = bigEndian(bytes_, node.refs + i * refSize_, refSize_);
        if (ref >= nodes_.size()) corrupted("Invalid object reference in the binary property list.");
        return static_cast<std::size_t>(ref);
    }

    // Depth first without recursion; each object is read once and its totals kept for the other
    // references to it.
    void walk(std::size_t root) {
        std::vector<Frame> stack;
        open(root);
        stack.push_back(Frame{root});
        while (!stack.empty()) {
            const std::size_t index = stack.back().index;
            Node& node = nodes_[index];
            if (stack.back().next < node.refCount) {
                const std::uint64_t i = stack.back().next++;
                const std::size_t childIndex = child(node, i);
                Node& next = nodes_[childIndex];
                switch (next.state) {
                    case State::open:
                        corrupted("An object contains itself in the binary property list.");
                    case State::unseen:
                        open(childIndex);
                        stack.push_back(Frame{childIndex});
                        break;
                    case State::done:
                        add(node, next);
                        break;
                }
                continue;
            }
            node.state = State::done;
            stack.pop_back();
            if (!stack.empty()) add(nodes_[stack.back().index], node);
        }
    }

    void add(Node& parent, const Node& child) {
        parent.height = std::max(parent.height, child.height + 1);
        parent.objects += child.objects;
        parent.expandedBytes += child.expandedBytes;
        if (parent.height > kMaximumNesting) corrupted("Nesting is too deep.");
        if (parent.objects > kMaximumObjects) corrupted("Too many objects in the binary property list.");
        if (parent.expandedBytes > kMaximumExpandedBytes)
            corrupted("Too much text and data in the binary property list.");
    }

    std::string_view bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::size_t tableOffset_ = 0;
    std::vector<Node> nodes_;
};

void checkBinaryPropertyList(std::string_view bytes) { BinaryListCheck(bytes).run(); }

// libplist's XML reader, and the freeing of what it built, recurse once per nested element too:
// the nesting of arrays and dictionaries is counted in the text first. Comments, CDATA sections,
// processing instructions and the document type are skipped; a malformed document is left to
// libplist. A raw NUL, which XML allows nowhere, is refused too: libplist keeps it in a text (which
// no writer can then write again, as with the binary form) and cuts a key at it.
void checkXMLPropertyList(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) corrupted("A text holds the character U+0000.");
    std::uint64_t depth = 0;
    const auto skipPast = [&](std::size_t& at, std::string_view end) {
        const std::size_t found = text.find(end, at);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    for (std::size_t at = text.find('<'); at < text.size(); at = text.find('<', at)) {
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("<!--")) {
            skipPast(at, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast(at, "]]>");
        } else if (rest.starts_with("<?")) {
            skipPast(at, "?>");
        } else if (rest.starts_with("<!")) {
            skipPast(at, ">");
        } else {
            const bool closing = rest.starts_with("</");
            const std::size_t nameStart = closing ? 2 : 1;
            const std::size_t nameEnd = rest.find_first_of(" \t\r\n/>", nameStart);
            const std::string_view name = rest.substr(
                nameStart, nameEnd == std::string_view::npos ? std::string_view::npos : nameEnd - nameStart);
            const std::size_t tagEnd = rest.find('>');
            const bool selfClosing = tagEnd != std::string_view::npos && tagEnd > 0 && rest[tagEnd - 1] == '/';
            if (name == "array" || name == "dict") {
                if (closing) {
                    if (depth > 0) --depth;
                } else {
                    // An empty "<array/>" is one level too, as in the other forms.
                    if (depth + 1 > kMaximumNesting) corrupted("Nesting is too deep.");
                    if (!selfClosing) ++depth;
                }
            }
            at = tagEnd == std::string_view::npos ? text.size() : at + tagEnd + 1;
        }
    }
}

}  // namespace

Value parsePropertyList(std::string_view bytes, PropertyListFormat* detectedFormat) {
    if (bytes.empty()) corrupted("The data is empty.");
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) corrupted("The data is too large.");
    const auto length = static_cast<std::uint32_t>(bytes.size());
    const bool binary = plist_is_binary(bytes.data(), length) != 0;
    plist_t root = nullptr;
    if (binary) {
        checkBinaryPropertyList(bytes);
        plist_from_bin(bytes.data(), length, &root);
    } else {
        // libplist's XML reader wants to see a property-list document, not arbitrary text.
        if (bytes.find("<plist") == std::string_view::npos) corrupted("No property-list document found.");
        checkXMLPropertyList(bytes);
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
