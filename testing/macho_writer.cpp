#include "testing/macho_writer.h"

namespace tarvelon::testing {

namespace {

void pad(std::string& bytes, std::size_t multiple) {
    while (bytes.size() % multiple != 0) bytes.push_back('\0');
}

}  // namespace

std::string u32le(std::uint32_t value) {
    return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
            static_cast<char>(value >> 24)};
}

std::string u32be(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

MachOWriter& MachOWriter::header(std::uint32_t cpuType, std::uint32_t cpuSubtype, std::uint32_t fileType,
                                 std::uint32_t flags) {
    cpuType_ = cpuType;
    cpuSubtype_ = cpuSubtype;
    fileType_ = fileType;
    flags_ = flags;
    return *this;
}

MachOWriter& MachOWriter::commandCount(std::uint32_t count) {
    countSet_ = true;
    count_ = count;
    return *this;
}

MachOWriter& MachOWriter::command(std::uint32_t type, std::string_view body) {
    return rawCommand(type, static_cast<std::uint32_t>(8 + body.size()), body);
}

MachOWriter& MachOWriter::rawCommand(std::uint32_t type, std::uint32_t declaredSize, std::string_view body) {
    commands_ += u32(type) + u32(declaredSize);
    commands_ += body;
    ++added_;
    return *this;
}

MachOWriter& MachOWriter::dylib(std::uint32_t type, std::string_view path) {
    std::string body = u32(24) + u32(2) + u32(0x00010000) + u32(0x00010000);
    body += path;
    body.push_back('\0');
    while ((body.size() + 8) % 8 != 0) body.push_back('\0');
    return command(type, body);
}

MachOWriter& MachOWriter::rpath(std::string_view path) {
    std::string body = u32(12);
    body += path;
    body.push_back('\0');
    while ((body.size() + 8) % 8 != 0) body.push_back('\0');
    return command(0x8000001C, body);
}

MachOWriter& MachOWriter::encryption(bool is64Bit, std::uint32_t cryptID) {
    std::string body = u32(0x4000) + u32(0x1000) + u32(cryptID);
    if (is64Bit) body += u32(0);
    return command(is64Bit ? 0x2C : 0x21, body);
}

MachOWriter& MachOWriter::versionMin(std::uint32_t version) { return command(0x24, u32(version) + u32(version)); }

MachOWriter& MachOWriter::buildVersion(std::uint32_t minimum) {
    return command(0x32, u32(1) + u32(minimum) + u32(minimum) + u32(0));
}

std::string MachOWriter::bytes() const {
    const std::uint32_t magic = is64Bit_ ? 0xFEEDFACF : 0xFEEDFACE;
    std::string out = u32(magic) + u32(cpuType_) + u32(cpuSubtype_) + u32(fileType_) +
                      u32(countSet_ ? count_ : added_) + u32(static_cast<std::uint32_t>(commands_.size())) +
                      u32(flags_);
    if (is64Bit_) out += u32(0);
    return out + commands_;
}

std::string fatImage(const std::vector<FatSlice>& slices, std::uint32_t alignment) {
    std::string header = u32be(0xCAFEBABE) + u32be(static_cast<std::uint32_t>(slices.size()));
    std::string body;
    std::size_t offset = 8 + 20 * slices.size();
    std::vector<std::size_t> offsets;
    for (const auto& slice : slices) {
        offset = (offset + alignment - 1) / alignment * alignment;
        offsets.push_back(offset);
        offset += slice.image.size();
    }
    for (std::size_t i = 0; i < slices.size(); ++i) {
        header += u32be(slices[i].cpuType) + u32be(slices[i].cpuSubtype) +
                  u32be(static_cast<std::uint32_t>(offsets[i])) +
                  u32be(static_cast<std::uint32_t>(slices[i].image.size())) + u32be(12);
    }
    std::string out = header;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        out.resize(offsets[i], '\0');
        out += slices[i].image;
    }
    pad(out, 4);
    return out;
}

}  // namespace tarvelon::testing
