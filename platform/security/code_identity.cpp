#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/foundation/coding.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/root_path.h"
#include "platform/oslog/logger.h"
#include "platform/security/code_signing.h"

namespace fnd = tarvelon::platform::foundation;
using tarvelon::platform::security::SigningInformation;

template <>
struct fnd::Codable<SigningInformation::Anchor> {
    static SigningInformation::Anchor decode(const Decoder& d) {
        return decodeRawValue<SigningInformation::Anchor>(
            d, "Anchor",
            {{"apple", SigningInformation::Anchor::apple},
             {"apple generic", SigningInformation::Anchor::appleGeneric}});
    }
    static Value encode(SigningInformation::Anchor anchor) {
        return Value(anchor == SigningInformation::Anchor::apple ? "apple" : "apple generic");
    }
};

namespace {

// 40 lower-case hexadecimal digits; anything else is a malformed database.
std::vector<std::uint8_t> cdHashFromHex(const std::string& hex) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (hex.size() != 40) throw std::runtime_error("cdHash is not 40 lower-case hexadecimal digits");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) throw std::runtime_error("cdHash is not 40 lower-case hexadecimal digits");
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::string cdHashHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

}  // namespace

template <>
struct fnd::Codable<SigningInformation> {
    static SigningInformation decode(const Decoder& d) {
        const auto keyed = d.keyed();
        SigningInformation out;
        out.identifier = keyed.decode<std::string>("identifier");
        out.teamIdentifier = keyed.decodeIfPresent<std::string>("teamIdentifier");
        out.anchor =
            keyed.decodeIfPresent<SigningInformation::Anchor>("anchor").value_or(SigningInformation::Anchor::none);
        out.leafSubject = keyed.decodeIfPresent<std::map<std::string, std::string>>("leafSubject")
                              .value_or(std::map<std::string, std::string>{});
        out.authorities =
            keyed.decodeIfPresent<std::vector<std::string>>("authorities").value_or(std::vector<std::string>{});
        out.certificateFields = keyed.decodeIfPresent<std::vector<std::vector<std::string>>>("certificateFields")
                                    .value_or(std::vector<std::vector<std::string>>{});
        out.certificateSummaries = keyed.decodeIfPresent<std::vector<std::string>>("certificateSummaries")
                                       .value_or(std::vector<std::string>{});
        if (const auto hex = keyed.decodeIfPresent<std::string>("cdHash")) out.cdHash = cdHashFromHex(*hex);
        return out;
    }
    static Value encode(const SigningInformation& info) {
        KeyedEncoder e;
        e.encode("identifier", info.identifier);
        e.encodeIfPresent("teamIdentifier", info.teamIdentifier);
        if (info.anchor != SigningInformation::Anchor::none) e.encode("anchor", info.anchor);
        if (!info.leafSubject.empty()) e.encode("leafSubject", info.leafSubject);
        if (!info.authorities.empty()) e.encode("authorities", info.authorities);
        if (!info.certificateFields.empty()) e.encode("certificateFields", info.certificateFields);
        if (!info.certificateSummaries.empty()) e.encode("certificateSummaries", info.certificateSummaries);
        if (info.cdHash) e.encode("cdHash", cdHashHex(*info.cdHash));
        return std::move(e).finish();
    }
};

namespace tarvelon::platform::security {

namespace {

const oslog::Logger& logger() {
    static const oslog::Logger instance("code-signing");
    return instance;
}

std::string systemError(int error) { return std::strerror(error); }

}  // namespace

OSStatus CodeIdentityProvider::codeForAuditToken(std::span<const std::uint8_t> token, CodeIdentity& code) const {
    const auto audit = AuditToken::fromBytes(token);
    if (!audit) return errSecCSInvalidAttributeValues;
    return codeForAuditToken(*audit, code);
}

OSStatus CodeIdentityProvider::codeForAuditToken(const AuditToken& token, CodeIdentity& code) const {
    return codeForProcess(token.pid, code);
}

OSStatus CodeIdentityProvider::checkProcess(pid_t pid, const RunningExecutable*, const CodeRequirement& requirement,
                                            std::string& path) const {
    CodeIdentity code;
    OSStatus status = codeForProcess(pid, code);
    path = code.path;
    if (status == errSecSuccess) status = checkValidity(code, requirement);
    return status;
}

std::optional<RunningExecutable> RunningExecutable::read(int procFolder, const char* folder) {
    const std::string exe = std::string(folder) + "/exe";
    struct stat before;
    if (::fstatat(procFolder, exe.c_str(), &before, 0) != 0) return std::nullopt;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(procFolder, exe.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
    // The path and the file are two reads: an exec between them would pair the path of one program
    // with the file of another.
    struct stat after;
    if (::fstatat(procFolder, exe.c_str(), &after, 0) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino) {
        return std::nullopt;
    }
    return RunningExecutable{std::string(target, static_cast<std::size_t>(n)), before.st_dev, before.st_ino,
                             before.st_mtim, before.st_ctim};
}

bool RunningExecutable::isFile(const struct stat& file) const { return file.st_dev == device && file.st_ino == inode; }

namespace SigningDatabase {

std::string defaultPath() { return foundation::rootedPath("/var/db/tarvelon/codesign.json"); }

Entries read(const std::string& path) {
    // Non-blocking, so a FIFO planted at the path cannot stall the reader; never through a link.
    foundation::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) return {};
        throw std::runtime_error("Unable to open the signing database " + path + ": " + systemError(errno));
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0) {
        throw std::runtime_error("Unable to inspect the signing database " + path + ": " + systemError(errno));
    }
    // The database decides which code is trusted, so only its owner may be able to change it.
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw std::runtime_error("The signing database " + path + " is not a regular file writable by its owner only");
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Unable to read the signing database " + path + ": " + systemError(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    try {
        return foundation::decodeJSON<Entries>(bytes);
    } catch (const foundation::DecodingError& e) {
        throw std::runtime_error("The signing database " + path + " is malformed: " + e.what());
    }
}

void write(const Entries& entries, const std::string& path) {
    Entries resolved;
    for (const auto& [executable, info] : entries) resolved[foundation::resolvingSymlinks(executable)] = info;
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) foundation::createDirectories(path.substr(0, slash));
    foundation::writeFileAtomically(path, foundation::encodeJSON(resolved), 0644);
}

}  // namespace SigningDatabase

struct SystemCodeIdentityProvider::Cache {
    // What identifies one version of the database file.
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Stamp& o) const {
            return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
                   modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
                   changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
        }
    };

    std::string fixedPath;  // empty: the default path, looked up on every use
    std::mutex mutex;       // guards the four fields below; `fixedPath` never changes
    bool loaded = false;
    std::string path;
    Stamp stamp;
    std::shared_ptr<const SigningDatabase::Entries> entries = std::make_shared<SigningDatabase::Entries>();

    std::shared_ptr<const SigningDatabase::Entries> current() {
        std::string wanted = fixedPath.empty() ? SigningDatabase::defaultPath() : fixedPath;
        Stamp now;
        struct stat st;
        if (::stat(wanted.c_str(), &st) == 0) {
            now = {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
        }
        std::lock_guard lock(mutex);
        if (loaded && now == stamp && wanted == path) return entries;
        path = std::move(wanted);
        // The file is small and read rarely (only when it changed), so it is read under the lock:
        // concurrent callers wait for one reader instead of all reading it.
        try {
            entries = std::make_shared<const SigningDatabase::Entries>(SigningDatabase::read(path));
        } catch (const std::exception& e) {
            logger().error("Ignoring the signing database: %{public}s", e.what());
            entries = std::make_shared<const SigningDatabase::Entries>();
        }
        loaded = true;
        stamp = now;
        satisfied.clear();
        return entries;
    }

    // Executables known to satisfy a requirement (by its text) under `entries`; forgotten when the
    // database changes. Guarded by `mutex`.
    struct Satisfied {
        std::string requirement;
        RunningExecutable executable;
    };
    std::vector<Satisfied> satisfied;
    static constexpr std::size_t kMaximumSatisfied = 64;

    bool knownToSatisfy(const std::string& requirement, const RunningExecutable& executable,
                        const std::shared_ptr<const SigningDatabase::Entries>& under) {
        std::lock_guard lock(mutex);
        if (under != entries) return false;
        for (const auto& known : satisfied) {
            if (known.executable == executable && known.requirement == requirement) return true;
        }
        return false;
    }

    void rememberSatisfied(const std::string& requirement, const RunningExecutable& executable,
                           const std::shared_ptr<const SigningDatabase::Entries>& under) {
        std::lock_guard lock(mutex);
        // A verdict reached under a database that has changed since is not kept.
        if (under != entries) return;
        if (satisfied.size() >= kMaximumSatisfied) satisfied.clear();
        satisfied.push_back({requirement, executable});
    }

    CodeIdentity identify(std::string executable) { return identify(std::move(executable), *current()); }

    static CodeIdentity identify(std::string executable, const SigningDatabase::Entries& all) {
        CodeIdentity code;
        code.path = std::move(executable);
        if (const auto it = all.find(code.path); it != all.end()) code.signature = it->second;
        return code;
    }
};

SystemCodeIdentityProvider::SystemCodeIdentityProvider(std::string databasePath) : cache_(std::make_unique<Cache>()) {
    cache_->fixedPath = std::move(databasePath);
}

SystemCodeIdentityProvider::~SystemCodeIdentityProvider() = default;

OSStatus SystemCodeIdentityProvider::codeForProcess(pid_t pid, CodeIdentity& code) const {
    if (pid <= 0) return errSecCSNoSuchCode;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // A vanished process, a kernel thread or one we may not inspect: there is no code to name.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return errSecCSNoSuchCode;
    std::string path(target, static_cast<std::size_t>(n));
    // The link's text is the path in the process's own view of the file system: a process in a
    // mount namespace of its own can run any file under a signed executable's path. Only a path
    // that leads here to the very file the process runs names its code; otherwise it is unsigned.
    // (An executable replaced or removed since the process started reads "<path> (deleted)" and
    // fails the same way.)
    struct stat running;
    if (::stat(link.c_str(), &running) != 0) return errSecCSNoSuchCode;
    struct stat named;
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != running.st_dev || named.st_ino != running.st_ino) {
        code = CodeIdentity{std::move(path), std::nullopt};
        return errSecSuccess;
    }
    code = cache_->identify(std::move(path));
    return errSecSuccess;
}

OSStatus SystemCodeIdentityProvider::checkProcess(pid_t pid, const RunningExecutable* executable,
                                                  const CodeRequirement& requirement, std::string& path) const {
    std::optional<RunningExecutable> read;
    if (executable == nullptr) {
        if (pid <= 0) return errSecCSNoSuchCode;
        read = RunningExecutable::read(AT_FDCWD, ("/proc/" + std::to_string(pid)).c_str());
        if (!read) return errSecCSNoSuchCode;
        executable = &*read;
    }
    path = executable->path;
    const auto entries = cache_->current();
    if (cache_->knownToSatisfy(requirement.text(), *executable, entries)) return errSecSuccess;
    // As in codeForProcess: only a path that leads here to the very file the process runs names
    // its code.
    struct stat named;
    const bool signedPath = ::stat(executable->path.c_str(), &named) == 0 && executable->isFile(named);
    const CodeIdentity code =
        signedPath ? Cache::identify(executable->path, *entries) : CodeIdentity{executable->path, std::nullopt};
    const OSStatus status = checkValidity(code, requirement);
    if (status == errSecSuccess) cache_->rememberSatisfied(requirement.text(), *executable, entries);
    return status;
}

OSStatus SystemCodeIdentityProvider::codeForAuditToken(const AuditToken& token, CodeIdentity& code) const {
    // Checked on both sides of the lookup: the pid may be taken by a new process meanwhile.
    if (!token.namesLiveProcess()) return errSecCSNoSuchCode;
    CodeIdentity found;
    const OSStatus status = codeForProcess(token.pid, found);
    if (status != errSecSuccess) return status;
    if (!token.namesLiveProcess()) return errSecCSNoSuchCode;
    code = std::move(found);
    return errSecSuccess;
}

OSStatus SystemCodeIdentityProvider::staticCodeForPath(const std::string& path, CodeIdentity& code) const {
    if (!foundation::fileExists(path)) return errSecCSStaticCodeNotFound;
    code = cache_->identify(foundation::resolvingSymlinks(path));
    return errSecSuccess;
}

const CodeIdentityProvider& systemCodeIdentityProvider() {
    static const SystemCodeIdentityProvider provider;
    return provider;
}

}  // namespace tarvelon::platform::security
