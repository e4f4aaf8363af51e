#include "testing/fake_code_identities.h"

namespace tarvelon::testing {

namespace sec = platform::security;

sec::SigningInformation teamSignature(std::string identifier, std::optional<std::string> team,
                                      sec::SigningInformation::Anchor anchor) {
    sec::SigningInformation info;
    info.identifier = std::move(identifier);
    info.teamIdentifier = team;
    info.anchor = anchor;
    if (team) info.leafSubject["OU"] = *team;
    return info;
}

void FakeCodeIdentities::setSigned(pid_t pid, sec::SigningInformation signature) {
    processes_[pid] = sec::CodeIdentity{"/test/" + std::to_string(pid), std::move(signature)};
}

void FakeCodeIdentities::setUnsigned(pid_t pid) { processes_[pid] = sec::CodeIdentity{"/test/unsigned", std::nullopt}; }

sec::OSStatus FakeCodeIdentities::codeForProcess(pid_t pid, sec::CodeIdentity& code) const {
    ++lookups_;
    const auto it = processes_.find(pid);
    if (it == processes_.end()) return sec::errSecCSNoSuchCode;
    code = it->second;
    return sec::errSecSuccess;
}

sec::OSStatus FakeCodeIdentities::staticCodeForPath(const std::string&, sec::CodeIdentity&) const {
    return sec::errSecCSStaticCodeNotFound;
}

}  // namespace tarvelon::testing
