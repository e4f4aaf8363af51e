#include "sysext/tamper/auth_event_processor.h"

#include "platform/foundation/root_path.h"
#include "platform/foundation/source_location.h"
#include "sysext/support/es_text.h"

#ifndef TARVELON_TEAM_IDENTIFIER
#define TARVELON_TEAM_IDENTIFIER "TEAMA12345"
#endif

namespace tarvelon::sysext {

namespace es = platform::endpoint_security;
namespace fnd = platform::foundation;
namespace security = platform::security;

namespace {

enum class Signer { ownTeam, apple };

struct ApprovedParent {
    std::string_view process;
    std::string_view parent;
    Signer signer;
};

constexpr ApprovedParent kApprovedParentSigningIDs[] = {
    {"com.apple.ditto", "com.tarvelon.TarvelonMacUpdate", Signer::ownTeam},
    {"com.apple.security.codesign", "com.tarvelon.TarvelonAgent", Signer::ownTeam},
    {"com.apple.security.codesign", "com.tarvelon.TarvelonMacUpdate", Signer::ownTeam},
    {"com.apple.xpc.proxy", "com.apple.xpc.launchd", Signer::apple},
};

constexpr std::string_view kReportFile = "com_tarvelon_sysext/AuthEventProcessor";

// The text of an optional identifier, or "<none>".
std::string identifierText(const es::es_string_token_t& token) { return optionalText(token).value_or("<none>"); }

// A path decoded with ill-formed sequences replaced; empty for a null token.
std::string lenientPath(const es::es_file_t& file) { return requiredText(file.path).value_or(""); }
// A path that is empty when missing or not valid UTF-8.
std::string strictPath(const es::es_file_t& file) { return optionalText(file.path).value_or(""); }

std::shared_ptr<const security::CodeRequirement> requirementFor(Signer signer) {
    static const auto own =
        security::CodeRequirement::create(std::string("anchor apple generic and certificate leaf[subject.OU] = \"") +
                                          std::string(ownTeamIdentifier()) + "\"")
            .requirement;
    static const auto apple = security::CodeRequirement::create("anchor apple").requirement;
    return signer == Signer::ownTeam ? own : apple;
}

}  // namespace

std::vector<es::es_event_type_t> authEventTypes() {
    return {es::ES_EVENT_TYPE_AUTH_UNLINK,   es::ES_EVENT_TYPE_AUTH_RENAME, es::ES_EVENT_TYPE_AUTH_TRUNCATE,
            es::ES_EVENT_TYPE_AUTH_CREATE,   es::ES_EVENT_TYPE_AUTH_LINK,   es::ES_EVENT_TYPE_AUTH_EXCHANGEDATA,
            es::ES_EVENT_TYPE_AUTH_COPYFILE, es::ES_EVENT_TYPE_AUTH_OPEN};
}

std::string_view ownTeamIdentifier() { return TARVELON_TEAM_IDENTIFIER; }

AuthEventProcessor::AuthEventProcessor(es::EsApi& api) : AuthEventProcessor(api, Options{}) {}

AuthEventProcessor::AuthEventProcessor(es::EsApi& api, Options options)
    : protectedPathPrefixes{fnd::rootedPath("/Applications/Tarvelon.app"),
                            fnd::rootedPath("/Library/Application Support/Tarvelon")},
      protectedLaunchDaemonPlists{fnd::rootedPath("/Library/LaunchDaemons/com.tarvelon.daemon.plist"),
                                  fnd::rootedPath("/Library/LaunchDaemons/com.tarvelon.TarvelonAgent.plist"),
                                  fnd::rootedPath("/Library/LaunchDaemons/com.tarvelon.TarvelonUpdater.plist")},
      api_(api),
      identities_(options.identities ? *options.identities : security::systemCodeIdentityProvider()),
      allowedTeamIDs_(options.allowedTeamIDs.empty() ? std::vector<std::string>{std::string(ownTeamIdentifier())}
                                                     : std::move(options.allowedTeamIDs)),
      reportError_(options.reportError
                       ? std::move(options.reportError)
                       : ErrorReporter([](common::ErrorClass errorClass, std::string message, std::string file,
                                          std::string method, std::int64_t line, std::optional<float> sampleRate) {
                             common::Bugsnag::shared().reportError(errorClass, std::move(message), std::move(file),
                                                                   std::move(method), line, sampleRate);
                         })),
      noAccessConfigFiles_{fnd::rootedPath("/Library/Application Support/Tarvelon/TarvelonAgent/EDRConfig.plist")},
      noAccessLabelDirectories_{fnd::rootedPath("/Library/Application Support/Tarvelon/TarvelonAgent/labels"),
                                fnd::rootedPath("/Library/Application Support/Tarvelon/TarvelonAgent/labels_incoming")},
      systemExtensionsDirectoryPath_(fnd::rootedPath("/Applications/Tarvelon.app/Contents/Library/SystemExtensions")),
      unrecordedExecutablePaths_{fnd::rootedPath("/usr/libexec/PerfPowerServices")} {}

void AuthEventProcessor::start() { logger_.log("AuthEventProcessor is starting"); }

bool AuthEventProcessor::dependsOnParent(const es::es_process_t& process) const {
    const auto signingID = optionalText(process.signing_id);
    if (!signingID || !process.is_platform_binary) return false;
    for (const auto& row : kApprovedParentSigningIDs) {
        if (row.process == *signingID) return true;
    }
    return false;
}

bool AuthEventProcessor::isApprovedByParent(const es::es_process_t& process) const {
    const auto signingID = optionalText(process.signing_id);
    if (!signingID) return false;
    std::vector<const ApprovedParent*> candidates;
    for (const auto& row : kApprovedParentSigningIDs) {
        if (row.process == *signingID) candidates.push_back(&row);
    }
    if (candidates.empty() || !process.is_platform_binary) return false;

    security::CodeIdentity parent;
    if (identities_.codeForAuditToken(process.parent_audit_token, parent) != security::errSecSuccess ||
        !parent.signature) {
        return false;
    }
    const std::string& parentID = parent.signature->identifier;
    for (const auto* candidate : candidates) {
        const auto requirement = requirementFor(candidate->signer);
        if (!requirement || security::checkValidity(parent, *requirement) != security::errSecSuccess) continue;
        if (candidate->parent == parentID) {
            logger_.info("Approving process with signing ID %{public}s and allowed parent %{public}s ", *signingID,
                         parentID);
            return true;
        }
    }
    logger_.info("Blocking process with signing ID %{public}s and unrecognized parent %{public}s ", *signingID,
                 parentID);
    return false;
}

bool AuthEventProcessor::isNoAccessTarget(std::string_view signingID, std::string_view path) const {
    if (signingID == "com.apple.sysextd" && path == systemExtensionsDirectoryPath_ && !isExtensionUpdateInProgress) {
        return true;
    }
    for (const auto& file : noAccessConfigFiles_) {
        if (path == file) return true;
    }
    for (const auto& directory : noAccessLabelDirectories_) {
        if (path == directory) return true;
        if (path.size() > directory.size() && path.substr(0, directory.size()) == directory &&
            path[directory.size()] == '/') {
            return true;
        }
    }
    return false;
}

std::pair<std::string, std::string> AuthEventProcessor::describeEvent(const es::es_message_t& message) {
    const AuthEventType type = authEventType(message.event_type);
    std::string path;
    switch (type) {
        case AuthEventType::unlink:
            if (const auto* e = std::get_if<es::es_event_unlink_t>(&message.event)) path = lenientPath(e->target);
            break;
        case AuthEventType::rename:
            if (const auto* e = std::get_if<es::es_event_rename_t>(&message.event)) path = lenientPath(e->source);
            break;
        case AuthEventType::truncate:
            if (const auto* e = std::get_if<es::es_event_truncate_t>(&message.event)) path = lenientPath(e->target);
            break;
        case AuthEventType::create:
            if (const auto* e = std::get_if<es::es_event_create_t>(&message.event)) {
                if (e->destination_type == es::ES_DESTINATION_TYPE_NEW_PATH) {
                    path = "new path: " + lenientPath(e->destination.new_path.dir) + "/" +
                           requiredText(e->destination.new_path.filename).value_or("");
                } else if (e->destination_type == es::ES_DESTINATION_TYPE_EXISTING_FILE) {
                    path = "existing file: " + lenientPath(e->destination.existing_file);
                }
            }
            break;
        case AuthEventType::link:
            if (const auto* e = std::get_if<es::es_event_link_t>(&message.event)) {
                path = "source " + lenientPath(e->source) + " target " + lenientPath(e->target_dir);
            }
            break;
        case AuthEventType::exchangedata:
            if (const auto* e = std::get_if<es::es_event_exchangedata_t>(&message.event)) {
                path = "file1 " + lenientPath(e->file1) + " file2 " + lenientPath(e->file2);
            }
            break;
        case AuthEventType::copyfile:
            if (const auto* e = std::get_if<es::es_event_copyfile_t>(&message.event)) {
                path = "source " + strictPath(e->source) + " dest " + strictPath(e->target_dir);
            }
            break;
        case AuthEventType::open:
            if (const auto* e = std::get_if<es::es_event_open_t>(&message.event)) path = strictPath(e->file);
            break;
        case AuthEventType::readdir:
        case AuthEventType::unhandled:
            break;
    }
    return {std::string(rawValue(type)), std::move(path)};
}

std::string_view AuthEventProcessor::responseResultDescription(es::es_respond_result_t result) {
    switch (result) {
        case es::ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT:
            return "invalid argument";
        case es::ES_RESPOND_RESULT_ERR_INTERNAL:
            return "Endpoint Security internal error";
        case es::ES_RESPOND_RESULT_NOT_FOUND:
            return "message not found";
        case es::ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE:
            return "duplicate response";
        case es::ES_RESPOND_RESULT_ERR_EVENT_TYPE:
            return "inappropriate response for event type";
        default:
            return "success/other";
    }
}

void AuthEventProcessor::process(es::RetainedMessage retained) {
    const es::es_message_t& message = *retained;
    const es::es_process_t& process = message.process;
    const std::string team = identifierText(process.team_id);
    const std::string signing = identifierText(process.signing_id);
    const auto [eventText, pathText] = describeEvent(message);

    const auto teamID = optionalText(process.team_id);
    bool allowed = false;
    for (const auto& allowedTeam : allowedTeamIDs_) allowed = allowed || (teamID && *teamID == allowedTeam);
    // A parent-dependent answer must not be cached: the cache would give it to any parent.
    const bool cache = allowed || !dependsOnParent(process);
    if (!allowed) allowed = isApprovedByParent(process);

    const bool isOpen = message.event_type == es::ES_EVENT_TYPE_AUTH_OPEN;
    es::es_respond_result_t result;
    const char* decision;
    bool refused = false;
    if (allowed) {
        if (isOpen) {
            result = api_.respondFlagsResult(client, &message, kAllAccess, cache);
            decision = "returned ALL ACCESS for";
        } else {
            result = api_.respondAuthResult(client, &message, es::ES_AUTH_RESULT_ALLOW, cache);
            decision = "ALLOWED";
        }
    } else {
        refused = true;
        if (isOpen) {
            if (isNoAccessTarget(signing, pathText)) {
                result = api_.respondFlagsResult(client, &message, kNoAccess, cache);
                decision = "returned NO ACCESS (sysext or label dir) for";
            } else {
                result = api_.respondFlagsResult(client, &message, kReadOnly, cache);
                decision = "returned READ ONLY for";
            }
        } else {
            result = api_.respondAuthResult(client, &message, es::ES_AUTH_RESULT_DENY, cache);
            decision = "DENIED";
        }
    }

    logger_.info(
        "[#%llu/%llu] Auth event processor %{public}s %{public}s event for pid %d at %{public}s due to team ID "
        "%{public}s, signing ID %{public}s",
        static_cast<unsigned long long>(message.seq_num), static_cast<unsigned long long>(message.global_seq_num),
        decision, eventText, static_cast<int>(process.audit_token.pid), pathText, team, signing);

    if (result != es::ES_RESPOND_RESULT_SUCCESS) {
        const std::string resultText(responseResultDescription(result));
        logger_.error("Unexpected response from es_respond_auth_result: %{public}s for message #%{public}llu",
                      resultText, static_cast<unsigned long long>(message.global_seq_num));
        reportError_(common::ErrorClass::endpointSecurity,
                     "es_respond_auth_result returned unexpected error (" + resultText + ") for message #" +
                         std::to_string(message.global_seq_num) + " of type " + eventText + " involving path " +
                         pathText,
                     std::string(kReportFile), "queue(_:)", fnd::SourceLocation::current().line(), std::nullopt);
    }

    if (refused) {
        const auto executable = optionalText(process.executable.path);
        bool unrecorded = false;
        for (const auto& path : unrecordedExecutablePaths_)
            unrecorded = unrecorded || (executable && *executable == path);
        if (!unrecorded) blockedEventStore_.append(BlockedAuthEvent(message));
    }
    retained.release();
}

std::vector<EventWrapperRef> AuthEventProcessor::drainBlockedEvents() {
    std::vector<EventWrapperRef> envelopes;
    for (auto& event : blockedEventStore_.takeAll()) {
        const fnd::Date timestamp = event.timestamp;
        envelopes.push_back(std::make_shared<EventWrapper>(
            timestamp, EventWrapper::Contents::of(EventWrapper::ContentKind::auth,
                                                  std::make_shared<const BlockedAuthEvent>(std::move(event)))));
    }
    return envelopes;
}

void AuthEventProcessor::clearCache() {
    logger_.info("Clearing Endpoint Security cache");
    const auto result = api_.clearCache(client);
    if (result != es::ES_CLEAR_CACHE_RESULT_SUCCESS) {
        logger_.error("Unable to clear Endpoint Security cache: error code %u", static_cast<unsigned>(result));
    }
}

void configureAuthClient(es::es_client_t* client, AuthEventProcessor& processor) {
    es::EsApi& api = processor.api();
    processor.client = client;
    api.unmuteAllTargetPaths(client);
    api.invertMuting(client, es::ES_MUTE_INVERSION_TYPE_TARGET_PATH);
    api.unmuteAllTargetPaths(client);
    for (const auto& prefix : processor.protectedPathPrefixes) {
        api.mutePath(client, prefix, es::ES_MUTE_PATH_TYPE_TARGET_PREFIX);
    }
    for (const auto& plist : processor.protectedLaunchDaemonPlists) {
        api.mutePath(client, plist, es::ES_MUTE_PATH_TYPE_TARGET_LITERAL);
    }
}

std::unique_ptr<EventMonitor<AuthEventProcessor>> makeAuthEventMonitor(es::EsApi& api,
                                                                       AuthEventProcessor::Options options) {
    auto processor = std::make_shared<AuthEventProcessor>(api, std::move(options));
    return std::make_unique<EventMonitor<AuthEventProcessor>>(api, processor, authEventTypes(), configureAuthClient);
}

}  // namespace tarvelon::sysext
