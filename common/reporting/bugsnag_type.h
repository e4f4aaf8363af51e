#pragma once

// The error-monitoring service's report payload (version 5), as the records we write. Every member
// is optional: a member without a value is left out of the JSON object and nothing is ever written
// as null. Members are declared in the service's order; the key order carries no meaning to the
// service, but keeping it makes our documents byte-for-byte reproducible.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/foundation/coding.h"
#include "platform/foundation/date.h"

namespace tarvelon::common::BugsnagType {

using platform::foundation::Date;
using platform::foundation::field;

struct Notifier {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> url;
    std::optional<std::vector<Notifier>> dependencies;

    static constexpr auto codingFields() {
        return std::tuple{field("name", &Notifier::name), field("version", &Notifier::version),
                          field("url", &Notifier::url), field("dependencies", &Notifier::dependencies)};
    }
};

struct Stackframe {
    std::optional<std::string> file;
    std::optional<std::int64_t> lineNumber;
    std::optional<std::int64_t> columnNumber;
    std::optional<std::string> method;
    std::optional<bool> inProject;
    std::optional<std::map<std::string, std::string>> code;
    std::optional<std::string> frameAddress;
    std::optional<std::string> loadAddress;
    std::optional<bool> isLR;
    std::optional<bool> isPC;
    std::optional<std::string> symbolAddress;
    std::optional<std::string> machoFile;
    std::optional<std::string> machoLoadAddress;
    std::optional<std::string> machoUUID;
    std::optional<std::string> machoVMAddress;
    std::optional<std::string> codeIdentifier;

    static constexpr auto codingFields() {
        return std::tuple{
            field("file", &Stackframe::file),
            field("lineNumber", &Stackframe::lineNumber),
            field("columnNumber", &Stackframe::columnNumber),
            field("method", &Stackframe::method),
            field("inProject", &Stackframe::inProject),
            field("code", &Stackframe::code),
            field("frameAddress", &Stackframe::frameAddress),
            field("loadAddress", &Stackframe::loadAddress),
            field("isLR", &Stackframe::isLR),
            field("isPC", &Stackframe::isPC),
            field("symbolAddress", &Stackframe::symbolAddress),
            field("machoFile", &Stackframe::machoFile),
            field("machoLoadAddress", &Stackframe::machoLoadAddress),
            field("machoUUID", &Stackframe::machoUUID),
            field("machoVMAddress", &Stackframe::machoVMAddress),
            field("codeIdentifier", &Stackframe::codeIdentifier),
        };
    }

    friend bool operator==(const Stackframe&, const Stackframe&) = default;
};

struct Exception {
    std::optional<std::string> errorClass;
    std::optional<std::string> message;
    std::optional<std::vector<Stackframe>> stacktrace;
    std::optional<std::string> type;

    static constexpr auto codingFields() {
        return std::tuple{field("errorClass", &Exception::errorClass), field("message", &Exception::message),
                          field("stacktrace", &Exception::stacktrace), field("type", &Exception::type)};
    }
};

struct MetaData {
    // Host details the service can show; declared for the service's form, never filled.
    struct AgentExtended {
        std::optional<std::string> ipv4_addr;
        std::optional<bool> is_vm;
        std::optional<std::int64_t> uptime_minutes;
        std::optional<std::string> last_shutdown_time;
        std::optional<std::string> macos_build_version;
        std::optional<std::string> macos_kernel_version;
        std::optional<std::string> major_version;
        std::optional<std::string> minor_version;
        std::optional<std::string> net_setup_status;
        std::optional<std::string> os_string;
        std::optional<std::string> patch_version;
        std::optional<bool> public_dns;

        static constexpr auto codingFields() {
            return std::tuple{
                field("ipv4_addr", &AgentExtended::ipv4_addr),
                field("is_vm", &AgentExtended::is_vm),
                field("uptime_minutes", &AgentExtended::uptime_minutes),
                field("last_shutdown_time", &AgentExtended::last_shutdown_time),
                field("macos_build_version", &AgentExtended::macos_build_version),
                field("macos_kernel_version", &AgentExtended::macos_kernel_version),
                field("major_version", &AgentExtended::major_version),
                field("minor_version", &AgentExtended::minor_version),
                field("net_setup_status", &AgentExtended::net_setup_status),
                field("os_string", &AgentExtended::os_string),
                field("patch_version", &AgentExtended::patch_version),
                field("public_dns", &AgentExtended::public_dns),
            };
        }
    };

    // The enrolment values that let operators find the agent. Never the enrolment's API key or
    // account key: reports leave the machine for a third party.
    struct Agent {
        std::optional<std::string> apiUrl;
        std::optional<std::int64_t> agentID;
        std::optional<std::string> architecture;
        std::optional<std::string> organizationKey;

        static constexpr auto codingFields() {
            return std::tuple{field("APIUrl", &Agent::apiUrl), field("AgentID", &Agent::agentID),
                              field("Architecture", &Agent::architecture),
                              field("OrganizationKey", &Agent::organizationKey)};
        }
    };

    std::optional<Agent> agent;
    std::optional<AgentExtended> agentExtended;

    static constexpr auto codingFields() {
        return std::tuple{field("Agent", &MetaData::agent), field("AgentExtended", &MetaData::agentExtended)};
    }
};

struct Breadcrumb {
    std::optional<Date> timestamp;
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<MetaData> metaData;

    static constexpr auto codingFields() {
        return std::tuple{field("timestamp", &Breadcrumb::timestamp), field("name", &Breadcrumb::name),
                          field("type", &Breadcrumb::type), field("metaData", &Breadcrumb::metaData)};
    }
};

struct Request {
    std::optional<std::string> clientIP;
    std::optional<MetaData> headers;
    std::optional<std::string> httpMethod;
    std::optional<std::string> url;
    std::optional<std::string> referer;

    static constexpr auto codingFields() {
        return std::tuple{field("clientIp", &Request::clientIP), field("headers", &Request::headers),
                          field("httpMethod", &Request::httpMethod), field("url", &Request::url),
                          field("referer", &Request::referer)};
    }
};

struct Thread {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<bool> errorReportingThread;
    std::optional<std::vector<Stackframe>> stacktrace;
    std::optional<std::string> state;
    std::optional<std::string> type;

    static constexpr auto codingFields() {
        return std::tuple{field("id", &Thread::id),
                          field("name", &Thread::name),
                          field("errorReportingThread", &Thread::errorReportingThread),
                          field("stacktrace", &Thread::stacktrace),
                          field("state", &Thread::state),
                          field("type", &Thread::type)};
    }
};

struct Attributes {
    std::optional<std::string> errorType;
    std::optional<std::string> level;
    std::optional<std::string> signalType;
    std::optional<std::string> violationType;
    std::optional<std::string> errorClass;
    std::optional<std::string> framework;
    std::optional<std::string> exceptionClass;

    static constexpr auto codingFields() {
        return std::tuple{
            field("errorType", &Attributes::errorType),          field("level", &Attributes::level),
            field("signalType", &Attributes::signalType),        field("violationType", &Attributes::violationType),
            field("errorClass", &Attributes::errorClass),        field("framework", &Attributes::framework),
            field("exceptionClass", &Attributes::exceptionClass)};
    }
};

struct SeverityReason {
    std::optional<std::string> type;
    std::optional<Attributes> attributes;
    std::optional<bool> unhandledOverridden;

    static constexpr auto codingFields() {
        return std::tuple{field("type", &SeverityReason::type), field("attributes", &SeverityReason::attributes),
                          field("unhandledOverridden", &SeverityReason::unhandledOverridden)};
    }
};

struct User {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> email;

    static constexpr auto codingFields() {
        return std::tuple{field("id", &User::id), field("name", &User::name), field("email", &User::email)};
    }
};

struct Events {
    std::optional<std::int64_t> handled;
    std::optional<std::int64_t> unhandled;

    static constexpr auto codingFields() {
        return std::tuple{field("handled", &Events::handled), field("unhandled", &Events::unhandled)};
    }
};

struct Session {
    std::optional<std::string> id;
    std::optional<std::string> startedAt;
    std::optional<Events> events;

    static constexpr auto codingFields() {
        return std::tuple{field("id", &Session::id), field("startedAt", &Session::startedAt),
                          field("events", &Session::events)};
    }
};

struct FeatureFlag {
    std::optional<std::string> featureFlag;
    std::optional<std::string> variant;

    static constexpr auto codingFields() {
        return std::tuple{field("featureFlag", &FeatureFlag::featureFlag), field("variant", &FeatureFlag::variant)};
    }
};

struct App {
    std::optional<std::string> id;
    std::optional<std::string> version;
    std::optional<std::int64_t> versionCode;
    std::optional<std::string> bundleVersion;
    std::optional<std::string> codeBundleID;
    std::optional<std::string> buildUUID;
    std::optional<std::string> releaseStage;
    std::optional<std::string> type;
    std::optional<std::vector<std::string>> dsymUUIDs;
    std::optional<std::int64_t> duration;
    std::optional<std::int64_t> durationInForeground;
    std::optional<bool> inForeground;
    std::optional<bool> isLaunching;
    std::optional<std::string> binaryArch;
    std::optional<bool> runningOnRosetta;

    static constexpr auto codingFields() {
        return std::tuple{
            field("id", &App::id),
            field("version", &App::version),
            field("versionCode", &App::versionCode),
            field("bundleVersion", &App::bundleVersion),
            field("codeBundleId", &App::codeBundleID),
            field("buildUUID", &App::buildUUID),
            field("releaseStage", &App::releaseStage),
            field("type", &App::type),
            field("dsymUUIDs", &App::dsymUUIDs),
            field("duration", &App::duration),
            field("durationInForeground", &App::durationInForeground),
            field("inForeground", &App::inForeground),
            field("isLaunching", &App::isLaunching),
            field("binaryArch", &App::binaryArch),
            field("runningOnRosetta", &App::runningOnRosetta),
        };
    }
};

struct Device {
    std::optional<std::string> hostname;
    std::optional<std::string> id;
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
    std::optional<std::string> modelNumber;
    std::optional<std::string> osName;
    std::optional<std::string> osVersion;
    std::optional<std::int64_t> freeMemory;
    std::optional<std::int64_t> totalMemory;
    std::optional<std::int64_t> freeDisk;
    std::optional<std::string> browserName;
    std::optional<std::string> browserVersion;
    std::optional<bool> jailbroken;
    std::optional<std::string> orientation;
    std::optional<std::string> time;
    std::optional<std::vector<std::string>> cpuABI;
    std::optional<std::map<std::string, std::string>> runtimeVersions;
    std::optional<std::string> macCatalystiOSVersion;

    static constexpr auto codingFields() {
        return std::tuple{
            field("hostname", &Device::hostname),
            field("id", &Device::id),
            field("manufacturer", &Device::manufacturer),
            field("model", &Device::model),
            field("modelNumber", &Device::modelNumber),
            field("osName", &Device::osName),
            field("osVersion", &Device::osVersion),
            field("freeMemory", &Device::freeMemory),
            field("totalMemory", &Device::totalMemory),
            field("freeDisk", &Device::freeDisk),
            field("browserName", &Device::browserName),
            field("browserVersion", &Device::browserVersion),
            field("jailbroken", &Device::jailbroken),
            field("orientation", &Device::orientation),
            field("time", &Device::time),
            field("cpuAbi", &Device::cpuABI),
            field("runtimeVersions", &Device::runtimeVersions),
            field("macCatalystiOSVersion", &Device::macCatalystiOSVersion),
        };
    }
};

struct Event {
    std::optional<std::vector<Exception>> exceptions;
    std::optional<std::vector<Breadcrumb>> breadcrumbs;
    std::optional<Request> request;
    std::optional<std::vector<Thread>> threads;
    std::optional<std::string> context;
    std::optional<std::string> groupingHash;
    std::optional<bool> unhandled;
    std::optional<std::string> severity;
    std::optional<SeverityReason> severityReason;
    std::optional<std::vector<std::string>> projectPackages;
    std::optional<User> user;
    std::optional<App> app;
    std::optional<Device> device;
    std::optional<Session> session;
    std::optional<std::vector<FeatureFlag>> featureFlags;
    std::optional<MetaData> metaData;

    static constexpr auto codingFields() {
        return std::tuple{
            field("exceptions", &Event::exceptions),
            field("breadcrumbs", &Event::breadcrumbs),
            field("request", &Event::request),
            field("threads", &Event::threads),
            field("context", &Event::context),
            field("groupingHash", &Event::groupingHash),
            field("unhandled", &Event::unhandled),
            field("severity", &Event::severity),
            field("severityReason", &Event::severityReason),
            field("projectPackages", &Event::projectPackages),
            field("user", &Event::user),
            field("app", &Event::app),
            field("device", &Event::device),
            field("session", &Event::session),
            field("featureFlags", &Event::featureFlags),
            field("metaData", &Event::metaData),
        };
    }
};

// The document itself: one report.
struct BugsnagInfo {
    std::optional<std::string> apiKey;
    std::optional<std::string> payloadVersion;
    std::optional<Notifier> notifier;
    std::optional<std::vector<Event>> events;

    static constexpr auto codingFields() {
        return std::tuple{field("apiKey", &BugsnagInfo::apiKey), field("payloadVersion", &BugsnagInfo::payloadVersion),
                          field("notifier", &BugsnagInfo::notifier), field("events", &BugsnagInfo::events)};
    }
};

}  // namespace tarvelon::common::BugsnagType
