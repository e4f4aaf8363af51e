#include "testing/system_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/config/agent_config.h"
#include "common/locations/shared_locations.h"
#include "common/xpc/daemon_to_extension.h"
#include "common/zstd/zstd.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/property_list.h"
#include "platform/network_extension/filter_provider_host.h"
#include "platform/security/code_signing.h"
#include "testing/system_extensions.h"

extern char** environ;

namespace tarvelon::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(20);

void installExecutable(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

std::string readWhole(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

SystemProcess::SystemProcess(std::string name, const std::vector<std::string>& arguments, std::string logPath,
                             const std::vector<std::string>& environment)
    : name_(std::move(name)), logPath_(std::move(logPath)) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) variables.emplace_back(*entry);
    for (const std::string& added : environment) {
        const std::string key = added.substr(0, added.find('=') + 1);
        std::erase_if(variables, [&](const std::string& existing) { return existing.starts_with(key); });
        variables.push_back(added);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    const int error = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("Unable to start " + name_ + ": " + std::strerror(error));
}

SystemProcess::~SystemProcess() {
    if (running()) stop(SIGKILL);
}

std::string SystemProcess::log() const { return readWhole(logPath_); }

bool SystemProcess::waitForLog(std::string_view text, std::chrono::seconds deadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (!running() || Clock::now() >= end) return log().find(text) != std::string::npos;
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool SystemProcess::running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

int SystemProcess::stop(int signal, std::chrono::seconds deadline) {
    if (!running()) return *status_;
    ::kill(pid_, signal);
    const auto end = Clock::now() + deadline;
    while (running()) {
        if (Clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return *status_;
}

SystemRoot::SystemRoot(const TempRoot& root, SystemExecutables executables)
    : root_(root), executables_(std::move(executables)) {
    bundle_.build(root_);
    installExecutable(executables_.tarvelon, bundle_.executablePath(root_));
    installExecutable(executables_.extension, *bundle_.systemExtensionExecutablePath(root_));
    installExecutable(executables_.velmora, bundle_.velmoraExecutablePath(root_));
    bundle_.signAsOneTeam(root_);
    root_.makeDirectory("/bin");
    // A root laid out again (a demo's kept one) replaces its link.
    fs::remove(root_("/bin/launchctl"));
    fs::create_symlink(executables_.launchctl, root_("/bin/launchctl"));
    root_.makeDirectory("/var/log");
    // Installed, enabled and approved, at the bundle's version: the daemon's updater leaves it be.
    writeSystemExtensionsState(platform::system_extensions::SystemExtensionsState{
        {},
        {platform::system_extensions::ExtensionCopy{*bundle_.systemExtension->identifier,
                                                    *bundle_.systemExtension->shortVersion, true, false, false}}});
    // A readable file here is what grants the extension Full Disk Access.
    root_.writeFile("/Library/Preferences/com.apple.TimeMachine.plist",
                    platform::foundation::writePropertyList(platform::foundation::Value::object()));
    fs::create_directories(common::agentDirectory().path());
    // Lets the tests and the demo offer flows to the extension's content filter.
    const std::string flowSetting = platform::network_extension::FlowTestSocket::settingPath();
    fs::create_directories(fs::path(flowSetting).parent_path());
    platform::foundation::writeFileAtomically(flowSetting, std::string(R"({"enabled": true})"));
    ::chmod(flowSetting.c_str(), 0644);
}

SystemRoot::~SystemRoot() {
    endUploaders();
    // The newest first.
    for (auto process = processes_.rbegin(); process != processes_.rend(); ++process) (*process)->stop(SIGKILL);
}

void SystemRoot::enrol(const std::string& apiURL) const {
    common::AgentConfig agent;
    agent.agentVersion = "4.5.6";
    agent.apiURLString = apiURL;
    agent.apiKey = "key";
    agent.agentID = 42;
    platform::foundation::writeFileAtomically(
        common::agentDirectory().appendingPathComponent("AgentConfig.plist").path(),
        platform::foundation::encodePropertyList(agent));
}

SystemProcess* SystemRoot::startDaemon() {
    processes_.push_back(std::make_unique<SystemProcess>(
        "daemon", std::vector<std::string>{bundle_.executablePath(root_), "daemonctl", "run"}, root_("/daemon.log")));
    SystemProcess* daemon = processes_.back().get();
    if (!daemon->waitForLog("GRPC server is listening.")) {
        ADD_FAILURE() << "The daemon does not serve:\n" << daemon->log();
        return nullptr;
    }
    return daemon;
}

SystemProcess* SystemRoot::startExtension(const std::optional<std::string>& replayPath) {
    processes_.push_back(std::make_unique<SystemProcess>(
        "extension", std::vector<std::string>{*bundle_.systemExtensionExecutablePath(root_)}, root_("/extension.log"),
        std::vector<std::string>{"TARVELON_ES_REPLAY=" + replayPath.value_or("")}));
    SystemProcess* extension = processes_.back().get();
    const auto connection = common::ExtensionConnection::forApplication(
        platform::foundation::Bundle(root_(bundle_.path)), platform::security::systemCodeIdentityProvider());
    const auto end = Clock::now() + kSystemDeadline;
    for (;;) {
        try {
            connection.checkTamperProtection();
            return extension;
        } catch (const std::exception& error) {
            if (!extension->running() || Clock::now() >= end) {
                ADD_FAILURE() << "The extension does not serve: " << error.what() << "\n" << extension->log();
                return nullptr;
            }
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

ProcessResult SystemRoot::callDaemon(const std::string& method, const std::string& request) const {
    std::vector<std::string> arguments{executables_.sysextCall, method};
    if (!request.empty()) arguments.push_back(request);
    return runProcess(arguments);
}

std::vector<pid_t> SystemRoot::uploaderProcesses() const {
    const fs::path program = bundle_.velmoraExecutablePath(root_);
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto running = fs::read_symlink(entry.path() / "exe", error);
        if (!error && running == program) found.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return found;
}

void SystemRoot::endUploaders() const {
    for (const pid_t pid : uploaderProcesses()) ::kill(pid, SIGKILL);
    const auto end = Clock::now() + kSystemDeadline;
    while (!uploaderProcesses().empty() && Clock::now() < end) std::this_thread::sleep_for(kPollInterval);
}

std::string SystemRoot::eventsFolder() const {
    return common::agentDirectory().appendingPathComponent("events", true).path();
}

std::vector<std::string> SystemRoot::payloadFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(eventsFolder(), error)) {
        const std::string name = entry.path().filename();
        if (name.ends_with(".json.zst")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void serveEventSync(TestPortal& portal, const std::string& settings, const std::string& version) {
    auto syncTime = std::make_shared<std::atomic<std::int64_t>>(1000);
    auto blobs = std::make_shared<std::atomic<int>>(0);
    const nlohmann::json config = {{"Config", nlohmann::json::parse(settings)}};
    portal.setResponder(
        TestPortal::Route::sync, [&portal, syncTime, blobs, config, version](const TestPortal::Recorded& request) {
            std::size_t uploads = 0;
            try {
                const auto body = nlohmann::json::parse(request.body);
                if (body.contains("uploads") && body["uploads"].is_array()) uploads = body["uploads"].size();
            } catch (const nlohmann::json::exception&) {
                return TestPortal::Reply{400, "malformed sync request"};
            }
            nlohmann::json urls = nlohmann::json::array();
            for (std::size_t i = 0; i < uploads; ++i) {
                urls.push_back(portal.storageURL("batch-" + std::to_string(++*blobs), "X-Amz-Signature=secret"));
            }
            // Room for every notice of this sync before the next one's identifiers begin.
            const std::int64_t time = syncTime->fetch_add(1000);
            const nlohmann::json reply = {
                {"time", time}, {"presigned_urls", urls}, {"override_config", config}, {"override_version", version}};
            return TestPortal::Reply{200, reply.dump()};
        });
}

std::vector<std::string> storedEvents(const TestPortal& portal) {
    std::vector<std::string> events;
    for (const auto& put : portal.journal(TestPortal::Route::storage)) {
        if (put.method != "PUT") continue;
        std::string batch;
        try {
            batch = common::ZStd::decompress(put.body);
        } catch (const common::ZStdError& error) {
            ADD_FAILURE() << put.path << " is not one zstd frame: " << error.what();
            continue;
        }
        const auto document = nlohmann::json::parse(batch, nullptr, false);
        if (!document.is_object()) {
            ADD_FAILURE() << put.path << " holds no JSON document: " << batch.substr(0, 200);
            continue;
        }
        for (const auto& [key, list] : document.items()) {
            if (key != "events" && !key.ends_with("_events")) continue;
            if (!list.is_array()) continue;
            for (const auto& event : list) events.push_back(event.dump());
        }
    }
    return events;
}

std::string offerFlow(const std::string& name, const std::string& host, const std::string& port) {
    const std::string path = platform::network_extension::FlowTestSocket::defaultSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const platform::foundation::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int fd = socket.get();
    // The verdict comes back at once; a filter that never answers must not hang the caller.
    const timeval limit{static_cast<time_t>(kSystemDeadline.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
    }
    const nlohmann::json request = {{"newFlow",
                                     {{"name", name},
                                      {"local", {{"hostname", "127.0.0.1"}, {"port", "50000"}}},
                                      {"remote", {{"hostname", host}, {"port", port}}},
                                      {"family", AF_INET},
                                      {"type", SOCK_STREAM},
                                      {"protocol", IPPROTO_TCP},
                                      {"direction", 2},
                                      {"pid", static_cast<int>(::getpid())}}}};
    const std::string line = request.dump() + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("Unable to offer the flow through " + path);
    }
    std::string reply;
    char chunk[512];
    while (reply.find('\n') == std::string::npos) {
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) throw std::runtime_error("No verdict from " + path + " (see the extension's log)");
        reply.append(chunk, static_cast<std::size_t>(count));
    }
    const auto parsed = nlohmann::json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
    if (!parsed.is_object() || !parsed.contains("verdict") || !parsed["verdict"].is_string()) {
        throw std::runtime_error("A malformed verdict from " + path + ": " + reply);
    }
    return parsed["verdict"].get<std::string>();
}

}  // namespace tarvelon::testing
