#pragma once

// Code signing, standing in for the platform's Security framework.
//
// On Linux an executable carries no signature, so a root-owned signing database under the root
// folder says what the signature of each executable would be (`SigningDatabase`). The identity of a
// running process is its executable (`/proc/<pid>/exe`) looked up there; a process whose executable
// is not listed counts as unsigned. Requirements are compiled from the subset of the platform's
// requirement language that the system uses:
//
//     anchor apple                                 Apple's own code
//     anchor apple generic                         anything signed under Apple's root
//     identifier "com.example.app"                 the signing identifier (also `identifier = x`)
//     certificate leaf[subject.OU] = "TEAMID"      a subject field of the leaf certificate
//     certificate 1[field.1.2.3] exists           an extension (by OID) of a certificate of the
//                                                  chain: `leaf` or 0, its issuer 1, ...
//     !r    r and r    r or r    ( r )             in rising order of binding: or, and, !
//
// Failures are reported as the platform's status codes, with its message texts.

#include <sys/types.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/audit_token.h"

struct stat;

namespace tarvelon::platform::security {

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSInvalidAttributeValues = -67066;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSReqFailed = -67050;

// The platform's message for a status, or none for a status it has no message for.
std::optional<std::string> copyErrorMessageString(OSStatus status);

// What the signature of an executable says: one record of the signing database.
struct SigningInformation {
    // `apple`: Apple's own code; `appleGeneric`: signed under Apple's root (Developer ID, App
    // Store); `none`: any other signature (ad hoc, another root).
    enum class Anchor { none, appleGeneric, apple };

    std::string identifier;
    std::optional<std::string> teamIdentifier;
    Anchor anchor = Anchor::none;
    // Subject fields of the leaf certificate by attribute name ("CN", "OU", "O").
    std::map<std::string, std::string> leafSubject;
    // Common names of the signing chain, leaf first, as the signature report lists them.
    std::vector<std::string> authorities;
    // The extensions (by dotted OID) that each certificate of the chain carries, leaf first, such as
    // Apple's Developer ID markers; a certificate beyond the list carries none.
    std::vector<std::vector<std::string>> certificateFields;
    // Subject summaries of the certificate chain, leaf first, as the platform's
    // SecCertificateCopySubjectSummary gives them ("Developer ID Application: Name (TEAMID)").
    // Empty for ad-hoc or unsigned code.
    std::vector<std::string> certificateSummaries;
    // The code-directory hash of the signed file (20 bytes), none when the database gives none.
    std::optional<std::vector<std::uint8_t>> cdHash;

    friend bool operator==(const SigningInformation&, const SigningInformation&) = default;
};

// Code: an executable on disk, or the executable of a running process.
struct CodeIdentity {
    std::string path;
    std::optional<SigningInformation> signature;  // none: unsigned

    friend bool operator==(const CodeIdentity&, const CodeIdentity&) = default;
};

// The executable file a running process runs, as /proc shows it: the path the process names it by
// (in its own view of the file system) and the file itself, by device and inode, with its
// modification and change times (a rename, a new link or a write changes the change time). Two
// equal values stand for the same code under the same signing database.
struct RunningExecutable {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};

    // Read through `procFolder`, a descriptor of the process's /proc folder (or AT_FDCWD with
    // `folder` "/proc/<pid>"); none when the process has ended, cannot be inspected, or execs while
    // it is read.
    static std::optional<RunningExecutable> read(int procFolder, const char* folder = ".");
    // The same file (device and inode), whatever its path and times.
    bool isFile(const struct stat& file) const;

    friend bool operator==(const RunningExecutable& a, const RunningExecutable& b) {
        return a.device == b.device && a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
               a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
               a.changed.tv_nsec == b.changed.tv_nsec && a.path == b.path;
    }
};

// A compiled requirement; immutable, so one instance may be evaluated from any thread.
class CodeRequirement {
public:
    struct Compilation {
        OSStatus status = errSecSuccess;
        std::shared_ptr<const CodeRequirement> requirement;  // set exactly when status is success
        std::string errorDetail;                             // where the text went wrong
    };

    // Compiles requirement text: success, or errSecCSReqInvalid with a description of the error.
    static Compilation create(std::string_view text);

    const std::string& text() const { return text_; }
    bool isSatisfiedBy(const SigningInformation& signature) const;

    struct Node;
    ~CodeRequirement();

private:
    CodeRequirement(std::string text, std::vector<Node> nodes);

    std::string text_;
    std::vector<Node> nodes_;  // the expression tree; its root is the last node
};

// Checks code against a requirement: errSecSuccess, errSecCSUnsigned for unsigned code, or
// errSecCSReqFailed.
OSStatus checkValidity(const CodeIdentity& code, const CodeRequirement& requirement);

// Where identities come from. The system's provider reads /proc and the signing database; tests
// implement `codeForProcess` and `staticCodeForPath` with fixed identities.
class CodeIdentityProvider {
public:
    virtual ~CodeIdentityProvider() = default;

    // The code of a running process; errSecCSNoSuchCode when there is no such process.
    virtual OSStatus codeForProcess(pid_t pid, CodeIdentity& code) const = 0;
    // Checks the code a running process runs against a requirement, as codeForProcess and
    // checkValidity would, and names its path in `path` when known. `executable`, when given, is
    // what the caller read the process to run: that is judged rather than /proc read again, so that
    // what is judged is what the caller records. This one ignores it and looks the pid up.
    virtual OSStatus checkProcess(pid_t pid, const RunningExecutable* executable, const CodeRequirement& requirement,
                                  std::string& path) const;
    // The code of an executable on disk (symbolic links resolved); unsigned when not listed,
    // errSecCSStaticCodeNotFound when there is no such file.
    virtual OSStatus staticCodeForPath(const std::string& path, CodeIdentity& code) const = 0;

    // The code of the process an audit token names; errSecCSInvalidAttributeValues when the bytes
    // are not an audit token.
    OSStatus codeForAuditToken(std::span<const std::uint8_t> token, CodeIdentity& code) const;
    // The system's provider also refuses (errSecCSNoSuchCode) a token whose process image is gone,
    // so that a reused pid never lends its code to an older token.
    virtual OSStatus codeForAuditToken(const AuditToken& token, CodeIdentity& code) const;
};

// The signing database: a JSON object from real executable paths (as /proc/<pid>/exe shows them)
// to records {"identifier", "teamIdentifier", "anchor": "apple" | "apple generic", "leafSubject":
// {"OU": ...}, "authorities": ["<leaf>", ..., "<root>"], "certificateFields": [["<oid>", ...], ...],
// "certificateSummaries": ["<leaf>", ...], "cdHash": "<40 lower-case hex digits>"}; absent optional
// members mean none.
namespace SigningDatabase {

using Entries = std::map<std::string, SigningInformation>;

// rootedPath("/var/db/tarvelon/codesign.json").
std::string defaultPath();
// Reads the database. Only a regular file that no one but root or this process's user can write
// is trusted; anything else fails with a runtime_error, as does a malformed file. A missing file
// holds no entries.
Entries read(const std::string& path = defaultPath());
// Replaces the database atomically (creating its folder), with every key's symbolic links resolved.
// For installers and tests.
void write(const Entries& entries, const std::string& path = defaultPath());

}  // namespace SigningDatabase

// /proc/<pid>/exe looked up in the signing database. The database is re-read whenever the file
// changes; an unreadable or untrusted database is logged and counts as empty, so every process
// is unsigned. Safe to use from any thread.
class SystemCodeIdentityProvider : public CodeIdentityProvider {
public:
    // An empty path stands for the default path, taken anew on every lookup.
    explicit SystemCodeIdentityProvider(std::string databasePath = {});
    ~SystemCodeIdentityProvider() override;

    OSStatus codeForProcess(pid_t pid, CodeIdentity& code) const override;
    // Remembers which requirements each running executable (path and file) satisfied under the
    // current database, so that repeated checks of one program cost a look at the database file and
    // no lookup or evaluation.
    OSStatus checkProcess(pid_t pid, const RunningExecutable* executable, const CodeRequirement& requirement,
                          std::string& path) const override;
    OSStatus staticCodeForPath(const std::string& path, CodeIdentity& code) const override;
    using CodeIdentityProvider::codeForAuditToken;
    OSStatus codeForAuditToken(const AuditToken& token, CodeIdentity& code) const override;

private:
    struct Cache;
    std::unique_ptr<Cache> cache_;
};

// The process's system provider (over the default database path).
const CodeIdentityProvider& systemCodeIdentityProvider();

}  // namespace tarvelon::platform::security
