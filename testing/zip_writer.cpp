#include "testing/zip_writer.h"

#include <zip.h>

#include <stdexcept>

namespace tarvelon::testing {

namespace {

[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
    throw std::runtime_error("ZipWriter: " + what + ": " + zip_error_strerror(error));
}

}  // namespace

ZipWriter& ZipWriter::addFile(std::string path, std::string bytes, Compression compression) {
    entries_.push_back(Entry{std::move(path), std::move(bytes), false, compression, std::nullopt});
    return *this;
}

ZipWriter& ZipWriter::addDirectory(std::string path) {
    entries_.push_back(Entry{std::move(path), {}, true, Compression::store, std::nullopt});
    return *this;
}

ZipWriter& ZipWriter::addEntry(std::string path, std::string bytes, std::uint8_t system, std::uint32_t attributes,
                               Compression compression) {
    entries_.push_back(Entry{std::move(path), std::move(bytes), false, compression, std::pair{system, attributes}});
    return *this;
}

std::string ZipWriter::finish() const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) fail("buffer", &error);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        zip_source_free(buffer);
        fail("open", &error);
    }
    zip_source_keep(buffer);  // read back after closing the archive

    for (const Entry& entry : entries_) {
        zip_int64_t index = -1;
        if (entry.directory) {
            index = zip_dir_add(archive, entry.path.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
            index = data != nullptr ? zip_file_add(archive, entry.path.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
            if (index < 0) zip_source_free(data);
        }
        if (index < 0) fail("add " + entry.path, zip_get_error(archive));
        const auto at = static_cast<zip_uint64_t>(index);
        if (entry.compression == Compression::store && zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) != 0) {
            fail("compression", zip_get_error(archive));
        }
        if (entry.attributes &&
            zip_file_set_external_attributes(archive, at, 0, entry.attributes->first, entry.attributes->second) != 0) {
            fail("attributes", zip_get_error(archive));
        }
    }
    if (zip_close(archive) != 0) {
        const std::string message = zip_error_strerror(zip_get_error(archive));
        zip_discard(archive);
        zip_source_free(buffer);
        throw std::runtime_error("ZipWriter: close: " + message);
    }

    zip_stat_t stat;
    zip_stat_init(&stat);
    std::string bytes;
    if (zip_source_stat(buffer, &stat) == 0 && zip_source_open(buffer) == 0) {
        bytes.resize(stat.size);
        const zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
        zip_source_close(buffer);
        if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) bytes.clear();
    }
    zip_source_free(buffer);
    if (bytes.empty()) throw std::runtime_error("ZipWriter: could not read the archive back");
    return bytes;
}

}  // namespace tarvelon::testing
