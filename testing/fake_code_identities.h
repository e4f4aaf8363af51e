#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "platform/security/code_signing.h"

namespace tarvelon::testing {

// A signature under Apple's root (or, with `anchor` none, outside it) for a team: the identifier, the
// team identifier and the leaf certificate's subject OU, as a Developer ID signature carries them.
// Without a team, neither team identifier nor OU.
platform::security::SigningInformation teamSignature(std::string identifier, std::optional<std::string> team,
                                                     platform::security::SigningInformation::Anchor anchor =
                                                         platform::security::SigningInformation::Anchor::appleGeneric);

// Code identities of processes by pid, as the signing database would give them; any other pid is no
// process at all, and no executable is found on disk. Set identities before sharing the provider
// with other threads; lookups may then come from any thread.
class FakeCodeIdentities final : public platform::security::CodeIdentityProvider {
public:
    void set(pid_t pid, platform::security::CodeIdentity code) { processes_[pid] = std::move(code); }
    // The process runs signed code at "/test/<pid>".
    void setSigned(pid_t pid, platform::security::SigningInformation signature);
    // The process runs unsigned code.
    void setUnsigned(pid_t pid);
    // How many process lookups were answered so far (found or not).
    int lookups() const { return lookups_.load(); }

    platform::security::OSStatus codeForProcess(pid_t pid, platform::security::CodeIdentity& code) const override;
    platform::security::OSStatus staticCodeForPath(const std::string& path,
                                                   platform::security::CodeIdentity& code) const override;

private:
    std::map<pid_t, platform::security::CodeIdentity> processes_;
    mutable std::atomic<int> lookups_{0};
};

}  // namespace tarvelon::testing
