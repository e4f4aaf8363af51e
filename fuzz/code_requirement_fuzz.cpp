// Code requirements as texts: those the portal sends in filter rules and those we form.

#include "fuzz/fuzz_target.h"
#include "platform/security/code_signing.h"

using namespace tarvelon::platform::security;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const CodeRequirement::Compilation compiled = CodeRequirement::create(tarvelon::fuzz::bytesOf(data, size));
    tarvelon::fuzz::require((compiled.status == errSecSuccess) == (compiled.requirement != nullptr));
    if (!compiled.requirement) return 0;
    SigningInformation apple;
    apple.identifier = "com.apple.ls";
    apple.anchor = SigningInformation::Anchor::apple;
    SigningInformation developer;
    developer.identifier = "com.example.tool";
    developer.teamIdentifier = "ABCDE12345";
    developer.anchor = SigningInformation::Anchor::appleGeneric;
    developer.leafSubject = {{"OU", "ABCDE12345"}, {"CN", "Developer ID Application: Example"}};
    compiled.requirement->isSatisfiedBy(apple);
    compiled.requirement->isSatisfiedBy(developer);
    checkValidity(CodeIdentity{"/bin/ls", std::nullopt}, *compiled.requirement);
    checkValidity(CodeIdentity{"/usr/bin/tool", developer}, *compiled.requirement);
    return 0;
}
