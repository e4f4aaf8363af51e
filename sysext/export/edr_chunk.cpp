#include "sysext/export/edr_chunk.h"

namespace tarvelon::sysext {

namespace {

using Kind = EventWrapper::ContentKind;

void writeEnvelopes(EventJSONWriter& writer, std::string_view key, const std::vector<EventWrapperRef>& events) {
    writer.key(key);
    writer.beginArray();
    for (const auto& event : events) event->writeJSON(writer);
    writer.endArray();
}

void writeTextMap(EventJSONWriter& writer, std::string_view key, const std::map<std::string, std::string>& map) {
    writer.key(key);
    writer.beginObject();
    for (const auto& [name, value] : map) writer.member(name, value);
    writer.endObject();
}

}  // namespace

void EDRChunk::add(std::span<const EventWrapperRef> events) {
    for (const auto& event : events) {
        switch (event->contents.kind()) {
            case Kind::process:
                processEvents.push_back(event);
                break;
            case Kind::xpMalwareDetected:
            case Kind::xpMalwareRemediated:
                xprotectEvents.push_back(event);
                break;
            case Kind::auth:
                tamperProtectionStatus.blockedEvents.push_back(event);
                break;
            case Kind::file:
                fileEvents.push_back(event);
                break;
            case Kind::mount:
                mountEvents.push_back(event);
                break;
            case Kind::openSSHLogin:
                openSSHLoginEvents.push_back(event);
                break;
            case Kind::gatekeeperUserOverride:
                gatekeeperUserOverrideEvents.push_back(event);
                break;
            case Kind::btmLaunchItemAdd:
                btmLaunchItemAddEvents.push_back(event);
                break;
            case Kind::btmLaunchItemRemove:
                btmLaunchItemRemoveEvents.push_back(event);
                break;
            case Kind::ptyGrant:
                ptyGrantEvents.push_back(event);
                break;
            case Kind::loginLogin:
                loginLoginEvents.push_back(event);
                break;
            case Kind::deleteExtAttr:
                deleteExtAttrEvents.push_back(event);
                break;
            case Kind::setExtAttr:
                setExtAttrEvents.push_back(event);
                break;
        }
    }
    eventCount += events.size();
}

void EDRChunk::writeJSON(EventJSONWriter& writer) const {
    writer.beginObject();
    writer.member("version", version);
    writer.memberInteger("checkin_count", checkInCount);
    writer.memberInteger("checkin_failure_count", checkInFailureCount);
    writer.member("beacon_id", beaconID);
    writer.memberNumber("time_delta", timeDelta);
    writer.memberNumber("uptime", uptime);
    writer.memberDate("time", time);
    if (stats) {
        writer.key("metrics");
        stats->writeJSON(writer);
    }
    writeTextMap(writer, "additional_fields", additionalFields);
    writeEnvelopes(writer, "events", processEvents);
    writeEnvelopes(writer, "xprotect_events", xprotectEvents);
    writeEnvelopes(writer, "file_events", fileEvents);
    writeEnvelopes(writer, "mount_events", mountEvents);
    writeEnvelopes(writer, "openssh_login_events", openSSHLoginEvents);
    writeEnvelopes(writer, "gatekeeper_user_override_events", gatekeeperUserOverrideEvents);
    writeEnvelopes(writer, "btm_launch_item_add_events", btmLaunchItemAddEvents);
    writeEnvelopes(writer, "btm_launch_item_remove_events", btmLaunchItemRemoveEvents);
    writeEnvelopes(writer, "pty_grant_events", ptyGrantEvents);
    writeEnvelopes(writer, "login_login_events", loginLoginEvents);
    writeEnvelopes(writer, "delete_extattr_events", deleteExtAttrEvents);
    writeEnvelopes(writer, "set_extattr_events", setExtAttrEvents);
    writer.key("tamper_protection");
    writer.beginObject();
    writer.memberBool("is_enabled", tamperProtectionStatus.isEnabled);
    writeEnvelopes(writer, "blocked_events", tamperProtectionStatus.blockedEvents);
    writer.endObject();
    writer.member("os", operatingSystem);
    writer.member("system_extension_version", systemExtensionVersion);
    if (labelConfigHash) writer.member("label_config", *labelConfigHash);
    if (labelRulesetHashes) writeTextMap(writer, "label_configs", *labelRulesetHashes);
    writer.endObject();
}

}  // namespace tarvelon::sysext
