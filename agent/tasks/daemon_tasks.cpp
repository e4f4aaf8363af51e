#include "agent/tasks/daemon_tasks.h"

#include <memory>

#include "agent/macos/sysex/client.h"
#include "agent/macos/sysex/network_extension_driver.h"
#include "platform/gostd/format.h"
#include "tarvelon/agent/darwin/v1/sysext_service.pb.h"
#include "vlib/log/log.h"

namespace tarvelon::agent {

namespace json = vlib::json;
namespace log = vlib::log;
using gostd::Error;
using gostd::Result;

namespace {

template <class P>
Result<void> daemonTaskDecode(const TaskT& task, P& params) {
    log::Trace("parsing task parameters");
    if (auto decoded = json::Unmarshal(task.Params.bytes, params); !decoded) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse task parameters: %w: %s", decoded.error(), task.Params.bytes));
    }
    return {};
}

std::string daemonTaskJoinErrors(const std::vector<Error>& errors) {
    std::string text;
    for (const auto& error : errors) {
        if (!text.empty()) text += "\n";
        text += error.text();
    }
    return text;
}

// Closes the driver on every way out of a task.
struct driverCloser {
    sysex::NetworkExtensionDriver* driver;
    ~driverCloser() {
        if (driver) driver->Close();
    }
};

Result<void> daemonTaskStatus(const std::optional<Error>& failure) {
    if (failure) return gostd::Unexpected(*failure);
    return {};
}

// Creates a driver, runs one of its operations and closes it.
Result<void> withDriver(const std::function<std::optional<Error>(sysex::NetworkExtensionDriver&)>& operation) {
    auto driver = sysex::NewNetworkExtensionDriver();
    if (!driver) return gostd::Unexpected(driver.error());
    driverCloser closer{driver->get()};
    return daemonTaskStatus(operation(**driver));
}

Result<void> storeResults(TaskT& task, const auto& record) { return task.SetResults(record); }

}  // namespace

containHostWithResults getFirewallResults(const FirewallProbes& probes) {
    containHostWithResults results;
    results.Firewall = GetFirewall(probes);
    results.FirewallErrors = daemonTaskJoinErrors(results.Firewall.Errors);
    return results;
}

Result<void> containHostWithNetworkExtensionTask::Process(RunningConfigT&) {
    // A daemon that cannot be reached shows in the snapshot: fail before anything else.
    const Firewall before = GetFirewall(probes_);
    if (!before.Errors.empty()) return gostd::Unexpected(Error(daemonTaskJoinErrors(before.Errors)));

    auto driver = sysex::NewNetworkExtensionDriver();
    if (!driver) return gostd::Unexpected(driver.error());
    driverCloser closer{driver->get()};

    containHostParams params;
    if (auto decoded = daemonTaskDecode(task_, params); !decoded) return decoded;
    if (params.Action == "isolate") {
        log::Info("isolating host from network");
        const sysex::NetworkExtensionRuleSet rules(params.Rules.bytes);
        if (auto failed = (*driver)->IsolateWithRules(rules)) {
            return gostd::Unexpected(gostd::Errorf("unable to isolate host from network: %w", *failed));
        }
    } else if (params.Action == "release") {
        log::Info("releasing host from network isolation");
        const sysex::NetworkExtensionRuleSet rules(params.Rules.bytes);
        if (auto failed = (*driver)->ReleaseWithRules(rules)) {
            return gostd::Unexpected(gostd::Errorf("unable to release host from network isolation: %w", *failed));
        }
    } else {
        return gostd::Unexpected(gostd::Errorf("unexpected action parameter: %s", params.Action));
    }
    return storeResults(task_, getFirewallResults(probes_));
}

Result<void> enableEDRTask::Process(RunningConfigT&) {
    return withDriver([](sysex::NetworkExtensionDriver& driver) { return driver.EnableEDR(); });
}

Result<void> disableEDRTask::Process(RunningConfigT&) {
    return withDriver([](sysex::NetworkExtensionDriver& driver) { return driver.DisableEDR(); });
}

Result<void> preauthorizeNetworkFilterTask::Process(RunningConfigT&) {
    return withDriver([](sysex::NetworkExtensionDriver& driver) { return driver.PreauthorizeNetworkFilter(); });
}

Result<void> installSystemExtensionTask::Process(RunningConfigT&) {
    InstallSystemExtensionParams params;
    if (auto decoded = daemonTaskDecode(task_, params); !decoded) return decoded;
    return withDriver(
        [&](sysex::NetworkExtensionDriver& driver) { return driver.InstallSysext(params.PreauthorizeNetworkFilter); });
}

Result<void> unmountVolumeTask::Process(RunningConfigT&) {
    unmountVolumeTaskParams params;
    if (auto decoded = json::Unmarshal(task_.Params.bytes, params); !decoded) return decoded;

    auto client = sysex::NewSystemExtensionClient();
    if (!client) return gostd::Unexpected(client.error());
    struct clientCloser {
        sysex::SystemExtensionClient* client;
        ~clientCloser() { client->Close(); }
    } closer{client->get()};

    auto reply = (*client)->UnmountVolume(params.VolumePath);
    if (!reply) return gostd::Unexpected(reply.error());
    // A present error fails the task even when its text is empty.
    if (reply->has_error()) return gostd::Unexpected(Error(reply->error()));

    const std::string bytes = reply->has_remediation_results() ? reply->remediation_results() : std::string();
    json::Value remediation;
    auto decoded = json::Unmarshal(bytes, remediation);
    if (decoded && !remediation.is_object() && !remediation.is_null()) {
        decoded = gostd::Unexpected(Error("json: cannot unmarshal " +
                                          std::string(remediation.is_array()     ? "array"
                                                      : remediation.is_string()  ? "string"
                                                      : remediation.is_boolean() ? "bool"
                                                                                 : "number") +
                                          " into Go value of type map[string]interface {}"));
    }
    if (!decoded) {
        return gostd::Unexpected(gostd::Errorf("error unmarshaling remediation results: %w", decoded.error()));
    }
    // Written again with sorted keys, as the portal has always received it.
    task_.Results = json::Value::object();
    task_.Results["remediation_results"] = json::Value::parse(json::Marshal(remediation).value_or("null"));
    return {};
}

void addDaemonTasks(TaskFactories& factories) {
    factories.platform["contain_host_with_network_extension"] = [](TaskT task) {
        return std::make_shared<containHostWithNetworkExtensionTask>(std::move(task));
    };
    factories.platform["enable_macos_edr"] = [](TaskT task) {
        return std::make_shared<enableEDRTask>(std::move(task));
    };
    factories.platform["disable_macos_edr"] = [](TaskT task) {
        return std::make_shared<disableEDRTask>(std::move(task));
    };
    factories.platform["preauthorize_network_filter"] = [](TaskT task) {
        return std::make_shared<preauthorizeNetworkFilterTask>(std::move(task));
    };
    factories.platform["install_system_extension"] = [](TaskT task) {
        return std::make_shared<installSystemExtensionTask>(std::move(task));
    };
    factories.platform["unmount_volume"] = [](TaskT task) {
        return std::make_shared<unmountVolumeTask>(std::move(task));
    };
}

}  // namespace tarvelon::agent
