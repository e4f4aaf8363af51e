#pragma once

// The subject of the certificate that signed an executable ("Developer ID Application: Name
// (TEAMID)" gives Name), read through the code-signing services and cached by the executable's
// code-directory hash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/endpoint_security/es_types.h"
#include "platform/foundation/bounded_cache.h"
#include "platform/security/code_signing.h"

namespace tarvelon::sysext {

// The 20-byte code-directory hash of an executable.
struct CdHash {
    std::array<std::uint8_t, 20> value{};

    bool isZero() const;
    // 40 lower-case hexadecimal digits.
    std::string text() const;
    friend bool operator==(const CdHash&, const CdHash&) = default;
};

struct CdHashHasher {
    std::size_t operator()(const CdHash& hash) const noexcept;
};

// Why no subject was obtained.
struct CodeSigningHelperError {
    enum class Kind { extractionError, genericCodeSigningError };
    Kind kind = Kind::extractionError;
    std::int32_t status = 0;  // extractionError: the services' status (0: nothing usable delivered)
    std::string summary;      // genericCodeSigningError: the summary without ":" or "("

    // "Error with status: N" or "Generic: S".
    std::string description() const;
    friend bool operator==(const CodeSigningHelperError&, const CodeSigningHelperError&) = default;
};

using SubjectOutcome = std::variant<std::string, CodeSigningHelperError>;

class CodeSigningHelper {
public:
    static constexpr std::size_t kCacheCountLimit = 5000;

    // The process-wide helper over the system's code identities; created on first use, never
    // destroyed.
    static CodeSigningHelper& shared();

    explicit CodeSigningHelper(const platform::security::CodeIdentityProvider& provider);

    // The subject for the executable and its hash as the message reports them: the cached outcome
    // for the hash, else read from the file. A subject is accepted only when the file's own
    // code-directory hash is the message's (a file swapped since the exec must not lend its signer
    // to the hash); such a mismatch, and the all-zero hash of unsigned code, are never cached.
    std::optional<std::string> subjectName(const std::string& path, const CdHash& cdHash);
    // The executable path and hash of a process description looked up as above.
    std::optional<std::string> signingSubjectName(const platform::endpoint_security::es_process_t& process);

    // The outcome for the file at `path`, from its leaf certificate's subject summary.
    SubjectOutcome readSubjectName(const std::string& path) const;
    // The text after the first ":" up to the last "(", with blanks and tabs trimmed; an error
    // carrying the summary when either is missing or "(" stands before ":".
    static SubjectOutcome subjectFromSummary(std::string_view summary);

    platform::foundation::BoundedCache<CdHash, SubjectOutcome, CdHashHasher>& cache() { return cache_; }

private:
    const platform::security::CodeIdentityProvider& provider_;
    platform::foundation::BoundedCache<CdHash, SubjectOutcome, CdHashHasher> cache_{kCacheCountLimit};
};

}  // namespace tarvelon::sysext
