#include "vlib/mdatp/mdatp.h"

#include <chrono>

#include "platform/foundation/root_path.h"
#include "vlib/file/file.h"
#include "vlib/file/json/json.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"

namespace tarvelon::vlib::mdatp {

namespace {

constexpr auto kRunLimit = std::chrono::hours(1);
constexpr std::int64_t kConfigLimit = 8 * 1024 * 1024;

// Apple's Developer ID markers: the certification authority (on the first intermediate) and the
// application certificate (on the leaf).
constexpr std::string_view kDeveloperIDAuthorityOID = "1.2.840.113635.100.6.2.6";
constexpr std::string_view kDeveloperIDApplicationOID = "1.2.840.113635.100.6.1.13";

std::string requirementString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += arg;
    }
    return out;
}

// The client exists and its signature satisfies the requirement.
Result<void> verifyClient(command::Runner& runner) {
    const std::string client = ClientPath();
    if (auto status = file::Stat(client); !status) {
        if (status.error().is(gostd::ErrorKind::notExist)) return gostd::Unexpected(ErrMdatpNotFound());
        return gostd::Unexpected(status.error());
    }
    std::string requirement = ClientRequirement();
    if (!requirement.starts_with("=")) requirement.insert(0, "=");
    auto checked = runner.ExecuteWithTimeout(kRunLimit, "codesign", {"--verify", "-R", requirement, client});
    if (!checked) return gostd::Unexpected(checked.error());
    return {};
}

}  // namespace

bool Equals(const std::optional<ReadinessStatus>& a, const std::optional<ReadinessStatus>& b) {
    if (!a || !b) return !a && !b;
    return a->Equals(*b);
}

const Error& ErrMdatpNotFound() {
    static const Error error("mdatp not found");
    return error;
}

std::string ClientPath() {
    return platform::foundation::rootedPath(
        "/Applications/Microsoft Defender.app/Contents/Resources/Tools/wdavdaemonclient");
}

std::string ConfigPath() {
    return platform::foundation::rootedPath("/Library/Application Support/Microsoft/Defender/wdavcfg");
}

std::string ClientRequirement() {
    const auto& current = settings::Get();
    return "identifier " + requirementString(current.mdatpSigningIdentifier) +
           " and anchor apple generic and certificate 1[field." + std::string(kDeveloperIDAuthorityOID) +
           "] exists and certificate leaf[field." + std::string(kDeveloperIDApplicationOID) +
           "] exists and certificate leaf[subject.OU] = " + requirementString(current.mdatpTeamIdentifier);
}

Result<std::string> CommandOutput(const std::vector<std::string>& args, command::Runner& runner) {
    if (auto verified = verifyClient(runner); !verified) return gostd::Unexpected(verified.error());
    // The same path that was checked; the folder is one only an administrator can change.
    return runner.ExecuteWithTimeout(kRunLimit, ClientPath(), args);
}

namespace detail {

Result<std::string> jsonQuery(std::vector<std::string>& args, command::Runner& runner) {
    args.emplace_back("--output");
    args.emplace_back("json");
    auto output = CommandOutput(args, runner);
    if (!output) {
        if (output.error().text().find("no such file or directory") != std::string::npos) {
            return gostd::Unexpected(ErrMdatpNotFound());
        }
        return gostd::Unexpected(output.error());
    }
    log::Tracef("parsing %s", joined(args));
    return output;
}

Error parseError(const std::vector<std::string>& args, const Error& cause) {
    return gostd::Errorf("unable to parse %s: %w", joined(args), cause);
}

}  // namespace detail

Result<void> GetHealth(HealthStatus& health, command::Runner& runner) {
    auto result = execAndUnmarshalJSON({"health"}, health, runner);
    if (!result && result.error().is(ErrMdatpNotFound())) return {};
    return result;
}

Result<void> GetReadinessAndHealth(ReadinessStatus& readiness, HealthStatus& health, command::Runner& runner) {
    if (auto result = execAndUnmarshalJSON({"health"}, health, runner); !result) {
        if (!result.error().is(ErrMdatpNotFound())) return result;
        readiness = ReadinessStatus{};
        return {};
    }
    readiness.Installed = true;
    readiness.Licensed = health.Licensed;
    readiness.FullDiskAccessEnabled = health.FullDiskAccessEnabled;
    SystemExtensionHealthStatus extensions;
    if (auto result = execAndUnmarshalJSON({"health", "--details", "system_extensions"}, extensions, runner); !result) {
        return result;
    }
    readiness.EndpointSecurityExtensionInstalled =
        extensions.EndpointSecurityExtensionInstalled && extensions.EndpointSecurityExtensionReady;
    readiness.NetworkExtensionInstalled = extensions.NetworkExtensionInstalled && extensions.NetworkExtensionEnabled;
    return {};
}

Result<void> GetConfig(Config& config) { return json::Read(ConfigPath(), config, kConfigLimit); }

}  // namespace tarvelon::vlib::mdatp
