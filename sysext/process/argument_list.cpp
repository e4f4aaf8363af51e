#include "sysext/process/argument_list.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/labels/canonical_text.h"

namespace tarvelon::sysext {

namespace {

constexpr std::size_t kDigestAt = 0;
constexpr std::size_t kWellFormedAt = kDigestAt + sizeof(SHA256Digest);
constexpr std::size_t kCountAt = kWellFormedAt + 4;
constexpr std::size_t kEndsAt = kCountAt + sizeof(std::uint32_t);
// A thread keeps its packing buffer up to this size; an outsized list's is freed after packing.
constexpr std::size_t kMaxKeptBuffer = 64 * 1024;

// The digest of the empty line, which every list without arguments has.
const SHA256Digest& emptyLineDigest() {
    static const SHA256Digest digest = sha256({});
    return digest;
}

std::uint32_t readU32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

}  // namespace

ArgumentList::ArgumentList(const std::vector<std::string>& arguments) {
    pack(std::vector<std::string_view>(arguments.begin(), arguments.end()));
}

ArgumentList::ArgumentList(const std::vector<std::string_view>& arguments) { pack(arguments); }

ArgumentList::ArgumentList(std::initializer_list<std::string_view> arguments) {
    pack(std::vector<std::string_view>(arguments));
}

void ArgumentList::pack(const std::vector<std::string_view>& arguments) {
    packed_ = CompactText();
    if (arguments.empty()) return;
    std::size_t lineSize = arguments.size() - 1;
    for (const auto argument : arguments) lineSize += argument.size();
    if (lineSize > std::numeric_limits<std::uint32_t>::max() ||
        arguments.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("argument list too long");
    }
    const std::size_t lineAt = kEndsAt + arguments.size() * sizeof(std::uint32_t);
    // Packed in a reused buffer, then copied once into the list's allocation of its exact size.
    thread_local std::string packing;
    packing.resize(lineAt + lineSize);
    char* const line = packing.data() + lineAt;
    std::size_t end = 0;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i != 0) line[end++] = ' ';
        std::memcpy(line + end, arguments[i].data(), arguments[i].size());
        end += arguments[i].size();
        const auto packedEnd = static_cast<std::uint32_t>(end);
        std::memcpy(packing.data() + kEndsAt + i * sizeof packedEnd, &packedEnd, sizeof packedEnd);
    }
    const auto count = static_cast<std::uint32_t>(arguments.size());
    std::memcpy(packing.data() + kCountAt, &count, sizeof count);
    const std::string_view joined(line, lineSize);
    const bool wellFormed = common::isWellFormedUTF8(joined);
    packing[kWellFormedAt] = wellFormed ? 1 : 0;
    packing[kWellFormedAt + 1] = packing[kWellFormedAt + 2] = packing[kWellFormedAt + 3] = 0;
    const SHA256Digest digest = wellFormed ? sha256(joined) : SHA256Digest{};
    std::memcpy(packing.data() + kDigestAt, digest.data(), digest.size());
    packed_ = CompactText(std::string_view(packing));
    if (packing.capacity() > kMaxKeptBuffer) std::string().swap(packing);
}

std::size_t ArgumentList::size() const { return !packed_.has_value() ? 0 : readU32(*packed_, kCountAt); }

std::uint32_t ArgumentList::endOf(std::size_t index) const {
    return readU32(*packed_, kEndsAt + index * sizeof(std::uint32_t));
}

std::string_view ArgumentList::operator[](std::size_t index) const {
    const std::string_view line = commandLine();
    const std::size_t start = index == 0 ? 0 : endOf(index - 1) + 1;
    return line.substr(start, endOf(index) - start);
}

std::string_view ArgumentList::Iterator::operator*() const { return (*list_)[index_]; }

std::string_view ArgumentList::commandLine() const {
    if (!packed_.has_value()) return {};
    const std::size_t lineAt = kEndsAt + size() * sizeof(std::uint32_t);
    return (*packed_).substr(lineAt);
}

bool ArgumentList::hasCommandDigest() const { return !packed_.has_value() || (*packed_)[kWellFormedAt] != 0; }

SHA256Digest ArgumentList::commandDigest() const {
    if (!packed_.has_value()) return emptyLineDigest();
    SHA256Digest digest;
    std::memcpy(digest.data(), (*packed_).data() + kDigestAt, digest.size());
    return digest;
}

std::string ArgumentList::commandHashText() const {
    if (!hasCommandDigest()) return std::string(kUnableToGetHash);
    return hexString(commandDigest());
}

std::vector<std::string> ArgumentList::toVector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (const auto argument : *this) out.emplace_back(argument);
    return out;
}

}  // namespace tarvelon::sysext
