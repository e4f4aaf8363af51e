#include "vlib/update/package.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "platform/foundation/base64.h"
#include "platform/gostd/duration.h"
#include "platform/gostd/format.h"
#include "platform/gostd/http_status.h"
#include "platform/gostd/multi_error.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/context/context.h"
#include "vlib/file/file.h"
#include "vlib/http/client.h"
#include "vlib/log/log.h"
#include "vlib/resiliency/resiliency.h"
#include "vlib/useragent/useragent.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::vlib::update {

namespace {

using gostd::Error;
using gostd::Result;
using gostd::Unexpected;

constexpr auto kDownloadTimeout = std::chrono::seconds(900);
constexpr auto kCommandTimeout = std::chrono::seconds(300);
constexpr std::uint64_t kDrainLimit = std::uint64_t{1} << 30;
constexpr int kServiceAttempts = 3;
constexpr auto kServicePause = std::chrono::seconds(1);
constexpr std::size_t kChunk = 64 * 1024;

constexpr std::array<char, 7> kMetadataHeader{'I', 'U', 'U', 'D', 'F', 'V', '2'};

// The same list without repeats, each name where it first occurs.
std::vector<std::string> withoutRepeats(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& name : names) {
        if (seen.insert(name).second) out.push_back(name);
    }
    return out;
}

// Go's filepath.Dir.
std::string dirName(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return file::joinPath(path.substr(0, slash + 1), "");
}

// The path without the extension of its last element (Go's strings.TrimSuffix(p, filepath.Ext(p))).
std::string withoutExtension(const std::string& path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
    return path.substr(0, dot);
}

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Entries whose last element ends in ".udt", in any letter case, carry update details.
bool isDetailsEntry(std::string_view name) {
    const auto slash = name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const auto dot = last.rfind('.');
    return dot != std::string_view::npos && equalFold(last.substr(dot), ".udt");
}

// The name without a first element "base" in any letter case.
std::string withoutBase(const std::string& name) {
    const auto slash = name.find('/');
    const std::string_view first = std::string_view(name).substr(0, slash);
    if (!equalFold(first, "base")) return name;
    return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

std::optional<std::string> decodeHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = nibble(text[i]);
        const int low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high << 4 | low);
    }
    return out;
}

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
    std::string sum() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &size);
        return std::string(reinterpret_cast<const char*>(digest), size);
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// Reads until `size` bytes are in or the input ends; the count read.
Result<std::size_t> readFull(file::Reader& in, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        auto got = in.Read(buffer + done, size - done);
        if (!got) return Unexpected(got.error());
        if (*got == 0) break;
        done += *got;
    }
    return done;
}

// ---- download ----

// The SHA-256 of an existing package file, or none when it holds more than `limit` bytes (a
// digest of a part would vouch for bytes it never saw).
Result<std::optional<std::string>> existingDigest(file::OpenFile& package, std::int64_t limit) {
    Sha256 hash;
    std::vector<char> buffer(kChunk);
    std::int64_t total = 0;
    while (true) {
        const ssize_t got = ::read(package.fd(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return Unexpected(gostd::Errorf("unable to read %s: %w", package.path(),
                                            gostd::pathError("read", package.path(), errno)));
        }
        if (got == 0) break;
        total += got;
        if (total > limit) return std::optional<std::string>();
        hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    return std::optional<std::string>(hash.sum());
}

// The download into the open package file: up to the limit is written and hashed in one pass, the
// rest of the body is read and dropped (at most 1 GiB) so that the transfer ends cleanly.
struct Transfer {
    file::OpenFile& package;
    std::int64_t limit;
    Sha256 hash{};
    std::int64_t written = 0;
    std::uint64_t drained = 0;
    bool truncated = false;
    std::optional<Error> failure{};

    std::optional<Error> truncate() {
        if (truncated) return std::nullopt;
        truncated = true;
        log::Debugf("truncating %s", package.path());
        while (::ftruncate(package.fd(), 0) != 0) {
            if (errno != EINTR) {
                return gostd::Errorf("unable to truncate %s: %w", package.path(),
                                     gostd::pathError("truncate", package.path(), errno));
            }
        }
        return std::nullopt;
    }

    bool take(std::string_view chunk) {
        if (auto err = truncate()) {
            failure = err;
            return false;
        }
        const auto room = static_cast<std::size_t>(std::min<std::int64_t>(limit - written, chunk.size()));
        if (room > 0) {
            if (!file::writeAll(package.fd(), chunk.substr(0, room))) {
                failure = gostd::pathError("write", package.path(), errno);
                return false;
            }
            hash.update(chunk.substr(0, room));
            written += static_cast<std::int64_t>(room);
        }
        drained += chunk.size() - room;
        return room == chunk.size() || drained < kDrainLimit;
    }
};

// The error a transport failure carries: the client's own text names the request again.
Error innerCause(const Error& failure) { return failure.causes().size() == 1 ? failure.causes().front() : failure; }

// Opens (creating 0600) the package file and fills it with the offered package unless it already
// holds it. The file is handed out on success and with the sentinel.
std::optional<Error> download(const std::string& path, const Manifest& manifest, const PackageLimits& limits,
                              std::optional<file::OpenFile>& opened) {
    log::Trace("parsing checksum");
    auto expected = decodeHex(manifest.Checksum);
    if (!expected) expected = platform::foundation::base64Decode(manifest.Checksum);
    if (!expected) return Error("unable to parse checksum: " + manifest.Checksum);

    // Never through a link planted at the path, and never a FIFO or device that would hold the read.
    auto package = file::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!package) return package.error();
    auto status = file::StatOpenFile(*package);
    if (!status) return gostd::Errorf("unable to stat %s: %w", path, status.error());
    if (!status->isRegular()) return Error("unable to stat " + path + ": not a regular file");

    if (status->size() > 0) {
        log::Tracef("reading %s", path);
        auto digest = existingDigest(*package, limits.packageBytes);
        if (!digest) return digest.error();
        if (*digest && **digest == *expected) {
            log::Infof("found existing %s with expected checksum, skipping download", path);
            opened.emplace(std::move(*package));
            return errPackageAlreadyPresent();
        }
        log::Errorf("found existing %s with checksum mismatch, redownloading", path);
        log::Tracef("seek %s", path);
        if (::lseek(package->fd(), 0, SEEK_SET) < 0) {
            return gostd::Errorf("unable to seek %s: %w", path, gostd::pathError("seek", path, errno));
        }
    }

    // The package's integrity comes from the digest of the pinned offer, not from the connection.
    const http::Client client = certpinning::NewHTTPClient(false, false);
    const http::Client fallback = certpinning::NewHTTPClient(false, true);

    auto [ctx, cancel] = context::WithTimeout(context::Background(), kDownloadTimeout);
    log::Tracef("constructing request with %s timeout", gostd::formatDuration(kDownloadTimeout));
    if (auto err = unconstructibleURL(manifest.URL)) return err;
    const std::string method = "GET";
    const std::string shownURL = http::RedactedURL(manifest.URL);
    http::Request request{.Method = method, .URL = manifest.URL, .Context = &ctx};
    log::Debugf("%s %s", method, shownURL);
    request.Headers.Set("User-Agent", useragent::Get());

    auto transfer = std::make_unique<Transfer>(Transfer{*package, limits.packageBytes});
    auto send = [&](const http::Client& with) {
        transfer = std::make_unique<Transfer>(Transfer{*package, limits.packageBytes});
        return with.Do(request, [&](std::string_view chunk) { return transfer->take(chunk); });
    };
    auto response = send(client);
    if (!response && response.error().is(gostd::ErrorKind::dns)) response = send(fallback);
    if (!response) return gostd::Errorf("unable to %s %s: %w", method, shownURL, innerCause(response.error()));

    std::optional<Error> bodyFailure;
    log::Trace("draining response body");
    if (response->BodyError) {
        if (transfer->written < limits.packageBytes) {
            bodyFailure = response->BodyError;
        } else {
            log::Warnf("unable to drain response body: %v", *response->BodyError);
        }
    }
    log::Trace("closing response body");

    if (response->StatusCode != 200) {
        return gostd::Errorf("unable to %s %s: %d %s", method, shownURL, response->StatusCode,
                             std::string(gostd::StatusText(response->StatusCode)));
    }
    if (auto err = transfer->truncate()) return err;
    if (transfer->failure) return gostd::Errorf("unable to %s %s: %w", method, shownURL, *transfer->failure);
    if (bodyFailure) return gostd::Errorf("unable to %s %s: %w", method, shownURL, *bodyFailure);

    const std::string received = transfer->hash.sum();
    if (received != *expected) return Error("invalid checksum: " + vlib::hexText(received));
    opened.emplace(std::move(*package));
    return std::nullopt;
}

// ---- unpacking ----

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

// One entry open for reading; closed (with the close logged) when it goes.
class Entry final : public file::Reader {
public:
    Entry(zip_file_t* file, std::string name) : file_(file), name_(std::move(name)) {}
    ~Entry() override {
        log::Tracef("closing %s", name_);
        if (const int code = zip_fclose(file_); code != 0) {
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            log::Warnf("unable to close %s: %s", name_, zip_error_strerror(&error));
            zip_error_fini(&error);
        }
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    Result<std::size_t> Read(char* buffer, std::size_t size) override {
        const zip_int64_t got = zip_fread(file_, buffer, size);
        if (got < 0) return Unexpected(Error(zip_file_strerror(file_)));
        return static_cast<std::size_t>(got);
    }

private:
    zip_file_t* file_;
    std::string name_;
};

Result<std::unique_ptr<Entry>> openEntry(zip_t* archive, zip_uint64_t index, const std::string& name) {
    zip_file_t* opened = zip_fopen_index(archive, index, 0);
    if (!opened) return Unexpected(gostd::Errorf("unable to open %s: %w", name, Error(zip_strerror(archive))));
    return std::make_unique<Entry>(opened, name);
}

struct EntryMode {
    bool directory = false;
    mode_t permission = 0;
};

// What the archive says an entry is: Unix modes as stored, MS-DOS attributes as read-only or not,
// anything else by its name.
EntryMode entryMode(zip_t* archive, zip_uint64_t index, const std::string& name) {
    constexpr std::uint32_t kDosReadOnly = 0x01;
    constexpr std::uint32_t kDosDirectory = 0x10;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    EntryMode mode;
    const bool known = zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0;
    if (known && (system == ZIP_OPSYS_UNIX || system == ZIP_OPSYS_MACINTOSH)) {
        const auto unixMode = static_cast<mode_t>(attributes >> 16);
        mode.directory = S_ISDIR(unixMode);
        mode.permission = unixMode & 07777;
    } else if (known && (system == ZIP_OPSYS_DOS || system == ZIP_OPSYS_WINDOWS_NTFS || system == ZIP_OPSYS_VFAT)) {
        mode.directory = (attributes & kDosDirectory) != 0;
        mode.permission = mode.directory ? 0777 : 0666;
        if (attributes & kDosReadOnly) mode.permission &= ~mode_t{0222};
    } else {
        mode.permission = 0666;
    }
    if (!name.empty() && name.back() == '/') mode.directory = true;
    if (mode.directory && mode.permission == 0666) mode.permission = 0777;
    return mode;
}

// Writes one entry below the staging folder; the bytes written (at most `limit`).
Result<std::int64_t> extractEntry(zip_t* archive, zip_uint64_t index, const std::string& name,
                                  const std::string& staging, std::int64_t limit) {
    // Joined as text and cleaned: a path join would let an absolute name replace the folder.
    const std::string target = file::joinPath(staging + "/" + name, "");
    const std::string inside = file::joinPath(staging, "") + "/";
    if (target.compare(0, inside.size(), inside) != 0) return Unexpected(Error("invalid file path"));

    const EntryMode mode = entryMode(archive, index, name);
    if (mode.directory) {
        if (auto made = file::MkdirAll(target, mode.permission & 0777); !made) return Unexpected(made.error());
        return 0;
    }

    log::Tracef("opening %s", name);
    auto entry = openEntry(archive, index, name);
    if (!entry) return Unexpected(entry.error());
    if (auto made = file::MkdirAll(dirName(target), 0700); !made) return Unexpected(made.error());
    // Always a regular file: a link entry's target text becomes its content, never a link.
    auto out = file::Open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode.permission);
    if (!out) return Unexpected(out.error());

    log::Debugf("updating %s", target);
    std::vector<char> buffer(kChunk);
    std::int64_t written = 0;
    while (written < limit) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(limit - written, buffer.size()));
        auto got = (*entry)->Read(buffer.data(), want);
        if (!got) return Unexpected(gostd::Errorf("unable to update %s: %w", target, got.error()));
        if (*got == 0) break;
        if (!file::writeAll(out->fd(), std::string_view(buffer.data(), *got))) {
            return Unexpected(
                gostd::Errorf("unable to update %s: %w", target, gostd::pathError("write", target, errno)));
        }
        written += static_cast<std::int64_t>(*got);
    }
    return written;
}

Result<std::vector<std::string>> listFolder(const std::string& folder) {
    log::Tracef("listing %s", folder);
    struct DirCloser {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) {
        return Unexpected(gostd::Errorf("unable to list %s: %w", folder, gostd::pathError("open", folder, errno)));
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    if (errno != 0) {
        return Unexpected(
            gostd::Errorf("unable to list %s: %w", folder, gostd::pathError("readdirent", folder, errno)));
    }
    std::sort(names.begin(), names.end());
    return names;
}

Result<void> unpackInto(Metadata& metadata, const file::OpenFile& package, const PackageLimits& limits) {
    const std::string& path = package.path();
    log::Tracef("parsing %s", path);
    // The very file whose digest matched, not whatever the path names now.
    const int copy = ::fcntl(package.fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Unexpected(gostd::Errorf("unable to parse %s: %w", path, Error::fromErrno(errno)));
    int code = 0;
    Archive archive(zip_fdopen(copy, 0, &code));
    if (!archive) {
        ::close(copy);
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        Error cause(zip_error_strerror(&error));
        zip_error_fini(&error);
        return Unexpected(gostd::Errorf("unable to parse %s: %w", path, cause));
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count > limits.entries) {
        return Unexpected(Error(gostd::Sprintf("unable to parse %s: found %d file headers", path, count)));
    }

    std::int64_t remaining = limits.extractedBytes;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
        if (!raw) return Unexpected(gostd::Errorf("unable to parse %s: %w", path, Error(zip_strerror(archive.get()))));
        const std::string name = raw;
        if (isDetailsEntry(name)) {
            log::Infof("parsing %s", name);
            log::Tracef("opening %s", name);
            auto entry = openEntry(archive.get(), index, name);
            if (!entry) return Unexpected(entry.error());
            if (auto err = metadata.Load(**entry))
                return Unexpected(gostd::Errorf("unable to parse %s: %w", name, *err));
            continue;
        }
        const std::string stripped = withoutBase(name);
        log::Infof("extracting %s", stripped);
        auto written = extractEntry(archive.get(), index, stripped, metadata.UpdateDirectory, remaining);
        if (!written) return Unexpected(gostd::Errorf("unable to extract %s: %w", stripped, written.error()));
        remaining -= *written;
        if (remaining <= 0) {
            return Unexpected(
                Error(gostd::Sprintf("unable to extract %s: size exceeds %d bytes", stripped, limits.extractedBytes)));
        }
    }

    auto names = listFolder(metadata.UpdateDirectory);
    if (!names) return Unexpected(names.error());
    metadata.UpdateFiles = std::move(*names);
    return {};
}

Result<Metadata> unpack(const file::OpenFile& package, const PackageLimits& limits) {
    if (auto status = file::StatOpenFile(package); !status) return Unexpected(status.error());
    const std::string& path = package.path();
    Metadata metadata;
    metadata.InstallDirectory = dirName(path);
    metadata.UpdateDirectory = withoutExtension(path) + ".tmp";
    metadata.BackupDirectory = withoutExtension(path) + ".bak";

    if (auto removed = file::RemoveAll(metadata.UpdateDirectory); !removed) return Unexpected(removed.error());
    if (auto made = file::MkdirAll(metadata.UpdateDirectory, 0700); !made) return Unexpected(made.error());
    auto unpacked = unpackInto(metadata, package, limits);
    if (!unpacked) {
        if (auto removed = file::RemoveAll(metadata.UpdateDirectory); !removed) log::Warn(removed.error().text());
        return Unexpected(unpacked.error());
    }
    return metadata;
}

// ---- applying ----

class UnsupportedServiceControl final : public ServiceControl {
public:
    Result<void> Stop(const std::string&) override { return Unexpected(Error("not implemented")); }
    Result<void> Start(const std::string&) override { return Unexpected(Error("not implemented")); }
    Result<void> Delete(const std::string&) override { return Unexpected(Error("not implemented")); }
};

bool present(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

class Applier {
public:
    Applier(const Metadata& metadata, const PackageOptions& options)
        : metadata_(metadata),
          services_(options.services ? *options.services : defaultServiceControl()),
          sleeper_(options.sleeper ? *options.sleeper : context::systemSleeper()),
          runner_(options.runner ? *options.runner : command::systemRunner()) {}

    std::optional<Error> run() {
        if (auto err = backupAndUpdate()) return err;
        if (auto err = services("stopping %s service", metadata_.StopServices, &ServiceControl::Stop)) {
            auto rolledBack = rollback();
            auto restarted = services("starting %s service", metadata_.StopServices, &ServiceControl::Start);
            return joined({err, rolledBack, restarted});
        }
        if (auto err = services("starting %s service", metadata_.StartServices, &ServiceControl::Start)) {
            auto stopped = services("stopping %s service", metadata_.StartServices, &ServiceControl::Stop);
            auto rolledBack = rollback();
            auto restarted = services("starting %s service", metadata_.StopServices, &ServiceControl::Start);
            return joined({err, stopped, rolledBack, restarted});
        }
        if (auto err = commands()) return err;
        if (auto err = services("deleting %s service", metadata_.DeleteServices, &ServiceControl::Delete)) return err;
        return deleteFiles();
    }

    // False once a rollback left entries in the backup folder, which then holds their only copy.
    bool backupDisposable() const { return !rollbackFailed_; }

private:
    static std::optional<Error> joined(std::vector<std::optional<Error>> errors) {
        std::vector<Error> found;
        for (auto& err : errors) {
            if (err) found.push_back(*err);
        }
        return gostd::joinErrors(std::move(found));
    }

    std::optional<Error> backupAndUpdate() {
        if (auto err = move("backup", metadata_.InstallDirectory, metadata_.BackupDirectory, nullptr)) {
            return joined({err, rollback()});
        }
        if (auto err = move("updating", metadata_.UpdateDirectory, metadata_.InstallDirectory, &movedIn_)) {
            return joined({err, rollback()});
        }
        return std::nullopt;
    }

    // Moves the names present in `from` to `to`; the first failed rename ends the move.
    std::optional<Error> move(std::string_view verb, const std::string& from, const std::string& to,
                              std::set<std::string>* moved) {
        for (const auto& name : withoutRepeats(metadata_.UpdateFiles)) {
            const std::string source = file::joinPath(from, name);
            if (!present(source)) continue;
            log::Infof("%s %s", verb, name);
            if (auto renamed = file::Rename(source, file::joinPath(to, name)); !renamed) return renamed.error();
            if (moved) moved->insert(name);
        }
        return std::nullopt;
    }

    // Puts every backed-up entry back. An entry this update moved in goes first: a folder cannot
    // be renamed onto a non-empty one. Entries that had no earlier copy stay.
    std::optional<Error> rollback() {
        for (const auto& name : withoutRepeats(metadata_.UpdateFiles)) {
            const std::string source = file::joinPath(metadata_.BackupDirectory, name);
            if (!present(source)) continue;
            const std::string destination = file::joinPath(metadata_.InstallDirectory, name);
            log::Infof("rollback %s", name);
            if (movedIn_.count(name) != 0) {
                if (auto removed = file::RemoveAll(destination); !removed) {
                    rollbackFailed_ = true;
                    return removed.error();
                }
                movedIn_.erase(name);
            }
            if (auto renamed = file::Rename(source, destination); !renamed) {
                rollbackFailed_ = true;
                return renamed.error();
            }
        }
        return std::nullopt;
    }

    std::optional<Error> services(std::string_view format, const std::vector<std::string>& names,
                                  Result<void> (ServiceControl::*operation)(const std::string&)) {
        for (const auto& name : withoutRepeats(names)) {
            log::Infof(format, name);
            auto done = resiliency::ConstantBackoffWithContext(
                context::Background(), kServiceAttempts, kServicePause, [&]() { return (services_.*operation)(name); },
                sleeper_);
            if (!done) return done.error();
        }
        return std::nullopt;
    }

    std::optional<Error> commands() {
        for (const auto& line : withoutRepeats(metadata_.ExecuteCommands)) {
            log::Infof("executing %s", line);
            auto ran = runner_.ExecuteWithTimeout(kCommandTimeout, "sh", {"-c", line});
            if (!ran) return ran.error();
        }
        return std::nullopt;
    }

    std::optional<Error> deleteFiles() {
        for (const auto& path : withoutRepeats(metadata_.DeleteFiles)) {
            log::Infof("deleting %s", path);
            if (auto removed = file::RemoveAll(path); !removed) return removed.error();
        }
        return std::nullopt;
    }

    const Metadata& metadata_;
    ServiceControl& services_;
    context::Sleeper& sleeper_;
    command::Runner& runner_;
    std::set<std::string> movedIn_;
    bool rollbackFailed_ = false;
};

std::optional<Error> validName(const std::string& field, const std::string& value) {
    // Both become part of a file name in the install folder.
    if (value.find('/') == std::string::npos && value.find('\0') == std::string::npos) return std::nullopt;
    return Error("unable to validate manifest: invalid " + field);
}

std::optional<Error> applyManifest(const Manifest& manifest, bool acceptPresent, const PackageOptions& options) {
    log::Trace("validating manifest");
    if (manifest.Service.empty()) return Error("unable to validate manifest: missing service");
    if (manifest.Version.empty()) return Error("unable to validate manifest: missing version");
    if (manifest.URL.empty()) return Error("unable to validate manifest: missing URL");
    if (manifest.Checksum.empty()) return Error("unable to validate manifest: missing checksum");
    if (auto err = validName("service", manifest.Service)) return err;
    if (auto err = validName("version", manifest.Version)) return err;

    const std::string folder = options.installDirectory.empty() ? executableDirectory() : options.installDirectory;
    const std::string path = file::joinPath(
        folder, gostd::Sprintf("%s-%s-%s-%s.wyu", manifest.Service, manifest.Version, "darwin", "amd64"));
    const auto& service = manifest.Service;
    const auto& version = manifest.Version;

    log::Infof("downloading %s version %s", service, version);
    std::optional<file::OpenFile> package;
    if (auto err = download(path, manifest, options.limits, package)) {
        if (!(acceptPresent && err->is(errPackageAlreadyPresent()))) {
            return gostd::Errorf("unable to download %s version %s: %w", service, version, *err);
        }
    }

    log::Infof("extracting %s version %s", service, version);
    auto metadata = unpack(*package, options.limits);
    package.reset();
    if (!metadata) return gostd::Errorf("unable to extract %s version %s: %w", service, version, metadata.error());

    log::Infof("applying %s version %s", service, version);
    if (auto err = metadata->Apply(options)) {
        return gostd::Errorf("unable to apply %s version %s: %w", service, version, *err);
    }

    log::Infof("deleting update package for %s version %s", service, version);
    if (auto removed = file::Remove(path); !removed) {
        return gostd::Errorf("unable to delete update package for %s version %s: %w", service, version,
                             removed.error());
    }
    log::Info("update successful");
    return std::nullopt;
}

}  // namespace

const gostd::Error& errPackageAlreadyPresent() {
    static const Error error("checksum matches previous update attempt");
    return error;
}

ServiceControl& defaultServiceControl() {
    static UnsupportedServiceControl control;
    return control;
}

std::string executableDirectory() {
    std::array<char, 4096> buffer{};
    const ssize_t size = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (size > 0 && static_cast<std::size_t>(size) < buffer.size()) {
        return dirName(std::string(buffer.data(), static_cast<std::size_t>(size)));
    }
    auto commandLine = file::Read("/proc/self/cmdline", 1 << 16);
    if (commandLine && !commandLine->empty()) {
        const std::string first = commandLine->substr(0, commandLine->find('\0'));
        if (!first.empty()) return dirName(first);
    }
    return ".";
}

std::optional<gostd::Error> Manifest::Apply(bool acceptPresent) const { return Apply(acceptPresent, {}); }

std::optional<gostd::Error> Manifest::Apply(bool acceptPresent, const PackageOptions& options) const {
    log::Info("performing update");
    if (auto err = applyManifest(*this, acceptPresent, options)) return gostd::wrap(*err, "unable to perform update");
    return std::nullopt;
}

std::optional<gostd::Error> Metadata::Load(file::Reader& in) {
    log::Trace("reading metadata header");
    std::array<char, kMetadataHeader.size()> header{};
    auto got = readFull(in, header.data(), header.size());
    if (!got) return gostd::wrap(got.error(), "unable to read metadata header");
    if (*got == 0) return gostd::wrap(gostd::ErrEOF(), "unable to read metadata header");
    if (*got != header.size() || header != kMetadataHeader)
        return Error("unable to read metadata header: invalid header");

    std::vector<char> buffer(kChunk);
    while (true) {
        log::Trace("reading metadata tag");
        unsigned char tag = 0;
        auto tagRead = readFull(in, reinterpret_cast<char*>(&tag), 1);
        if (!tagRead) return gostd::wrap(tagRead.error(), "unable to read metadata tag");
        if (*tagRead == 0 || tag == 0xFF) return std::nullopt;

        log::Trace("reading metadata length");
        std::array<unsigned char, 4> lengthBytes{};
        auto lengthRead = readFull(in, reinterpret_cast<char*>(lengthBytes.data()), lengthBytes.size());
        if (!lengthRead) return gostd::wrap(lengthRead.error(), "unable to read metadata length");
        if (*lengthRead != lengthBytes.size()) {
            return gostd::wrap(*lengthRead == 0 ? gostd::ErrEOF() : gostd::ErrUnexpectedEOF(),
                               "unable to read metadata length");
        }
        const std::uint32_t length = lengthBytes[0] | std::uint32_t{lengthBytes[1]} << 8 |
                                     std::uint32_t{lengthBytes[2]} << 16 | std::uint32_t{lengthBytes[3]} << 24;

        log::Trace("reading metadata value");
        // Grown only by what arrives: a declared length is no promise of data.
        std::string value;
        std::uint64_t left = length;
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            auto valueRead = readFull(in, buffer.data(), want);
            if (!valueRead) return gostd::wrap(valueRead.error(), "unable to read metadata value");
            if (*valueRead < want) return gostd::wrap(gostd::ErrUnexpectedEOF(), "unable to read metadata value");
            value.append(buffer.data(), *valueRead);
            left -= *valueRead;
        }

        switch (tag) {
            case 0x32:
                StopServices.push_back(std::move(value));
                break;
            case 0x33:
                StartServices.push_back(std::move(value));
                break;
            case 0x58:
                ExecuteCommands.push_back(std::move(value));
                break;
            case 0x59:
                DeleteServices.push_back(std::move(value));
                break;
            case 0x60:
                DeleteFiles.push_back(std::move(value));
                break;
            default:
                log::Debugf("unknown metadata tag: 0x%02X", static_cast<int>(tag));
                break;
        }
    }
}

std::optional<gostd::Error> Metadata::Apply(const PackageOptions& options) {
    log::Trace("validating metadata");
    if (InstallDirectory.empty()) return Error("unable to validate metadata: missing install directory");
    if (UpdateDirectory.empty()) return Error("unable to validate metadata: missing update directory");
    if (BackupDirectory.empty()) return Error("unable to validate metadata: missing backup directory");

    if (auto removed = file::RemoveAll(BackupDirectory); !removed) return removed.error();
    if (auto made = file::MkdirAll(BackupDirectory, 0700); !made) return made.error();

    Applier applier(*this, options);
    auto err = applier.run();

    if (auto removed = file::RemoveAll(UpdateDirectory); !removed) log::Warn(removed.error().text());
    if (applier.backupDisposable()) {
        if (auto removed = file::RemoveAll(BackupDirectory); !removed) log::Warn(removed.error().text());
    } else {
        log::Warnf("keeping backup %s: the rollback could not restore every entry", BackupDirectory);
    }
    return err;
}

}  // namespace tarvelon::vlib::update
