#include "updater/mac_update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/root_path.h"
#include "platform/gostd/format.h"
#include "platform/gostd/multi_error.h"
#include "updater/auth_url.h"
#include "vlib/bugsnag/bugsnag.h"
#include "vlib/certpinning/certpinning.h"
#include "vlib/context/context.h"
#include "vlib/file/file.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"
#include "vlib/useragent/useragent.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::updater {

namespace fnd = platform::foundation;
namespace http = vlib::http;
namespace command = vlib::command;
using registerconfig_t = vlib::registerconfig::AgentConfig;

namespace {

constexpr std::chrono::seconds kToolLimit{60};
constexpr std::chrono::hours kBundleCommandLimit{1};
constexpr std::chrono::seconds kDownloadLimit{30};

struct Service {
    const char* executable;
    std::vector<std::string> before;
};
const std::vector<Service>& services() {
    static const std::vector<Service> list{{"TarvelonAgent", {}}, {"TarvelonUpdater", {}}, {"Tarvelon", {"daemonctl"}}};
    return list;
}

// The root folder the helper runs under ("" for the real one), handed on to what it starts.
std::string rootFolder() {
    std::string root = fnd::rootedPath("/");
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

// A tool or bundle executable with the fixed tool environment, its folders under the root.
command::Command toolCommand(std::string program, std::vector<std::string> args) {
    command::Command run{.program = std::move(program), .args = std::move(args)};
    const std::string root = rootFolder();
    if (!root.empty()) {
        run.environment = {"PATH=" + root + "/usr/bin:" + root + "/usr/sbin:" + root + "/bin:" + root + "/sbin",
                           "TARVELON_ROOT=" + root};
    }
    return run;
}

gostd::Result<std::string> runTool(command::Runner& runner, std::chrono::nanoseconds limit, const std::string& program,
                                   std::vector<std::string> args) {
    auto [context, cancel] = vlib::context::WithTimeout(vlib::context::Background(), limit);
    auto ran = runner.Run(context, toolCommand(program, std::move(args)));
    cancel();
    return ran;
}

gostd::Error systemError(std::string_view operation, const std::string& path) {
    return gostd::pathError(operation, path, errno);
}

// Go's os.MkdirTemp / os.CreateTemp patterns: "*" becomes a random text; no path separator.
gostd::Result<std::string> makeTemporary(const std::string& folder, const std::string& pattern, bool directory) {
    if (pattern.find('/') != std::string::npos) {
        return gostd::Unexpected(gostd::pathError(directory ? "mkdirtemp" : "createtemp", pattern, EINVAL));
    }
    const auto star = pattern.rfind('*');
    const std::string prefix = star == std::string::npos ? pattern : pattern.substr(0, star);
    const std::string suffix = star == std::string::npos ? "" : pattern.substr(star + 1);
    std::string path = folder + "/" + prefix + "XXXXXX" + suffix;
    if (directory) {
        if (::mkdtemp(path.data()) == nullptr) return gostd::Unexpected(systemError("mkdir", path));
        return path;
    }
    const int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return gostd::Unexpected(systemError("open", path));
    ::fchmod(fd, 0600);
    ::close(fd);
    return path;
}

std::string hex(const std::array<std::uint8_t, 32>& digest) {
    return vlib::vlib::hexText(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Opens a regular file without following a link (nor blocking on a FIFO).
gostd::Result<vlib::file::OpenFile> openRegular(const std::string& path, int flags, mode_t mode) {
    auto opened = vlib::file::Open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (!opened) return opened;
    struct stat info {};
    if (::fstat(opened->fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return gostd::Unexpected(gostd::Errorf("unable to open %s: %w", path, gostd::Error("not a regular file")));
    }
    const int current = ::fcntl(opened->fd(), F_GETFL);
    ::fcntl(opened->fd(), F_SETFL, current & ~O_NONBLOCK);
    return opened;
}

std::optional<gostd::Error> joined(std::vector<std::optional<gostd::Error>> errors) {
    std::vector<gostd::Error> present;
    for (auto& error : errors) {
        if (error) present.push_back(std::move(*error));
    }
    return gostd::joinErrors(std::move(present));
}

std::optional<gostd::Error> failure(const gostd::Result<void>& result) {
    if (result) return std::nullopt;
    return result.error();
}

}  // namespace

std::string agentDirectory() { return fnd::rootedPath("/Library/Application Support/Tarvelon/TarvelonAgent"); }
std::string bundlePath() { return fnd::rootedPath("/Applications/Tarvelon.app"); }
std::string scratchFolder() { return agentDirectory() + "/updates"; }
std::string cachePath() { return agentDirectory() + "/.TarvelonUpdateCache.zip"; }

std::string redactKey(std::string text, const std::string& apiKey) {
    if (apiKey.empty()) return text;
    for (const std::string& form : {apiKey, queryEscape(apiKey)}) {
        for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at + 10)) {
            text.replace(at, form.size(), "[REDACTED]");
        }
    }
    return text;
}

CheckOutcome check(const registerconfig_t& config) { return check(config, manifests::defaultFetchClients()); }

CheckOutcome check(const registerconfig_t& config, const manifests::FetchClients& clients) {
    CheckOutcome outcome;
    auto url =
        createAuthURL(vlib::settings::Get().updateServerBaseURL, config.AgentId, config.ApiKey, {"manifest.json"});
    if (!url) {
        outcome.code = 2;
        outcome.error = gostd::Errorf("failed to create manifest URL using update URL: %w", url.error());
        return outcome;
    }
    auto fetched = manifests::FetchPortalManifest(*url, clients);
    if (!fetched) {
        outcome.code = fetched.error().is(manifests::ErrForbidden()) ? 5 : 4;
        outcome.error = fetched.error();
        return outcome;
    }
    if (auto valid = fetched->Validate(); !valid) {
        outcome.code = 6;
        outcome.error = gostd::Errorf("invalid manifest: %w", valid.error());
        return outcome;
    }
    outcome.manifest = std::move(*fetched);
    if (manifests::CompareVersionStrings(outcome.manifest.Version, kHelperVersion) > 0) return outcome;
    outcome.code = 1;
    outcome.error = gostd::Error("no update available");
    return outcome;
}

// --- the archive ---

gostd::Result<std::string> cachingFetcher::fetch(const std::string& runFolder, const std::string& archiveURL,
                                                 const std::string& checksum) {
    if (auto prepared = prepareArtifact(runFolder, checksum); !prepared) return gostd::Unexpected(prepared.error());
    if (auto prepared = prepareCache(); !prepared) return gostd::Unexpected(prepared.error());
    if (auto created = createUpdate(archiveURL); !created) return gostd::Unexpected(created.error());
    return archive_;
}

gostd::Result<void> cachingFetcher::prepareArtifact(const std::string& runFolder, const std::string& checksum) {
    auto created = makeTemporary(runFolder, "TarvelonAgentUpdate-*.zip", false);
    if (!created) return gostd::Unexpected(created.error());
    archive_ = *created;
    if (checksum.size() != 64 || checksum.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return gostd::Unexpected(
            gostd::Errorf("unable to parse checksum: %w", gostd::Error("encoding/hex: invalid checksum")));
    }
    for (std::size_t i = 0; i < 32; ++i) {
        expected_[i] = static_cast<std::uint8_t>(std::stoi(checksum.substr(i * 2, 2), nullptr, 16));
    }
    return {};
}

gostd::Result<void> cachingFetcher::prepareCache() {
    struct stat info {};
    if (::lstat(cache_.c_str(), &info) == 0 || errno != ENOENT) return {};
    const int fd = ::open(cache_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return gostd::Unexpected(systemError("open", cache_));
    ::close(fd);
    return {};
}

gostd::Result<void> cachingFetcher::createUpdate(const std::string& archiveURL) {
    auto matched = copyAndCheck();
    if (!matched) return gostd::Unexpected(matched.error());
    if (*matched) return {};
    if (auto downloaded = downloadToCache(archiveURL); !downloaded) return downloaded;
    matched = copyAndCheck();
    if (!matched) return gostd::Unexpected(matched.error());
    if (*matched) return {};
    ::unlink(cache_.c_str());
    return gostd::Unexpected(gostd::Error(gostd::Sprintf(
        "calculated artifact checksum '%s' did not match expected checksum '%s'", hex(computed_), hex(expected_))));
}

gostd::Result<bool> cachingFetcher::copyAndCheck() {
    auto source = openRegular(cache_, O_RDONLY, 0);
    if (!source) return gostd::Unexpected(source.error());
    auto target = openRegular(archive_, O_RDWR | O_TRUNC, 0600);
    if (!target) return gostd::Unexpected(target.error());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    while (true) {
        const ssize_t got = ::read(source->fd(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return gostd::Unexpected(systemError("read", cache_));
        if (got == 0) break;
        EVP_DigestUpdate(digest.get(), buffer.data(), static_cast<std::size_t>(got));
        if (!vlib::file::writeAll(target->fd(), std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
            return gostd::Unexpected(systemError("write", archive_));
        }
    }
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), computed_.data(), &length);
    return computed_ == expected_;
}

gostd::Result<void> cachingFetcher::downloadToCache(const std::string& archiveURL) {
    auto [context, cancel] = vlib::context::WithTimeout(vlib::context::Background(), kDownloadLimit);
    // The body goes to a temporary file beside the cache, which replaces the cache only when the
    // whole answer arrived: an interrupted download never leaves a cut cache behind.
    std::string temporary = cache_ + ".download-XXXXXX";
    fnd::FileDescriptor file(::mkstemp(temporary.data()));
    if (!file.valid()) {
        return gostd::Unexpected(gostd::Errorf("failed to open cache: %w", systemError("open", temporary)));
    }
    ::fchmod(file.get(), 0600);
    struct Cleanup {
        std::string path;
        ~Cleanup() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } cleanup{temporary};
    bool writeFailed = false;
    http::Request request{.Method = "GET", .URL = archiveURL, .Context = &context};
    auto response = client_.Do(request, [&](std::string_view chunk) {
        if (vlib::file::writeAll(file.get(), chunk)) return true;
        writeFailed = true;
        return false;
    });
    cancel();
    const std::string masked = manifests::maskedURL(archiveURL);
    if (!response) {
        const auto& error = response.error();
        std::string text = error.text();
        for (auto at = text.find(archiveURL); at != std::string::npos; at = text.find(archiveURL, at + masked.size())) {
            text.replace(at, archiveURL.size(), masked);
        }
        return gostd::Unexpected(gostd::Error(text, gostd::ErrorKind::other, {error}));
    }
    if (response->StatusCode != 200) {
        return gostd::Unexpected(gostd::Error(
            gostd::Sprintf("unexpected HTTP %d response status %s", response->StatusCode, response->Status)));
    }
    if (writeFailed) {
        return gostd::Unexpected(
            gostd::Errorf("failed to write artifact to cache: %w", systemError("write", temporary)));
    }
    if (response->BodyError) {
        return gostd::Unexpected(gostd::Errorf("failed to write artifact to cache: %w", *response->BodyError));
    }
    if (::fsync(file.get()) != 0 || ::rename(temporary.c_str(), cache_.c_str()) != 0) {
        return gostd::Unexpected(gostd::Errorf("failed to write artifact to cache: %w", systemError("rename", cache_)));
    }
    cleanup.path.clear();
    return {};
}

// --- services ---

gostd::Result<std::string> runBundleCommand(command::Runner& runner, const std::string& executable,
                                            const std::vector<std::string>& args) {
    return runTool(runner, kBundleCommandLimit, bundlePath() + "/Contents/MacOS/" + executable, args);
}

std::optional<int> getExitCode(const gostd::Error& error) {
    const std::string& text = error.text();
    if (text.starts_with("exit status ")) {
        int status = 0;
        const char* begin = text.data() + 12;
        const char* end = text.data() + text.size();
        const auto [at, problem] = std::from_chars(begin, end, status);
        if (problem == std::errc() && at == end && begin != end) return status;
    }
    if (text.starts_with("signal: ")) return -1;
    for (const auto& cause : error.causes()) {
        if (auto status = getExitCode(cause)) return status;
    }
    return std::nullopt;
}

std::optional<gostd::Error> stopServices(command::Runner& runner) {
    std::vector<gostd::Error> collected;
    for (const auto& service : services()) {
        auto args = service.before;
        args.push_back("stop");
        auto ran = runBundleCommand(runner, service.executable, args);
        if (ran) continue;
        const auto status = getExitCode(ran.error());
        if (status == 2 || status == 113) continue;
        collected.push_back(ran.error());
    }
    return gostd::errorList(std::move(collected));
}

std::optional<gostd::Error> startServices(command::Runner& runner) {
    std::vector<gostd::Error> collected;
    for (const auto& service : services()) {
        auto args = service.before;
        args.push_back("install");
        if (auto ran = runBundleCommand(runner, service.executable, args); !ran) collected.push_back(ran.error());
        args.back() = "start";
        if (auto ran = runBundleCommand(runner, service.executable, args); !ran && getExitCode(ran.error()) != 37) {
            collected.push_back(ran.error());
        }
    }
    return gostd::errorList(std::move(collected));
}

gostd::Result<void> verifySignatures(command::Runner& runner, const std::string& bundle) {
    auto ran = runTool(runner, kToolLimit, fnd::rootedPath("/usr/bin/codesign"), {"--verify", "--verbose", bundle});
    if (!ran) return gostd::Unexpected(gostd::Errorf("codesign verification failed: %w", ran.error()));
    return {};
}

// --- installation ---

namespace {

// A bundle that the extraction produced: a real folder (not a link) holding the helper.
bool looksLikeBundle(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return ::lstat((path + "/Contents/MacOS/TarvelonMacUpdate").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

gostd::Result<void> renamePath(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int saved = errno;
        return gostd::Unexpected(gostd::Error("rename " + from + " " + to + ": " + gostd::errnoText(saved),
                                              gostd::errnoKind(saved), {gostd::Error::fromErrno(saved)}));
    }
    return {};
}

gostd::Result<void> installIn(const manifests::Manifest& manifest, const registerconfig_t& config,
                              const Installer& installer, const std::string& scratch) {
    const std::string runPattern = "version-" + manifest.Version + "-*";
    auto runFolder = makeTemporary(scratch, runPattern, true);
    if (!runFolder) return gostd::Unexpected(runFolder.error());

    // (1) The archive URL: https only; the credentials go only to the update server itself.
    auto parsed = ParsedURL::parse(manifest.URL);
    if (!parsed) return gostd::Unexpected(parsed.error());
    if (parsed->scheme != "https") {
        return gostd::Unexpected(
            gostd::Error("refusing archive URL " + manifests::maskedURL(manifest.URL) + ": only https is allowed"));
    }
    auto updateServer = ParsedURL::parse(vlib::settings::Get().updateServerBaseURL);
    const bool sameHost = updateServer && updateServer->host == parsed->host;
    auto archiveURL = createAuthURL(manifest.URL, sameHost ? config.AgentId : 0, sameHost ? config.ApiKey : "");
    if (!archiveURL) return gostd::Unexpected(archiveURL.error());

    std::optional<http::Client> ownClient;
    const http::Client* client = installer.download;
    if (client == nullptr) {
        http::ClientOptions options = vlib::certpinning::NewHTTPClient(false, false).Options();
        options.httpsOnly = true;
        ownClient.emplace(std::move(options));
        client = &*ownClient;
    }
    cachingFetcher fetcher(cachePath(), *client);
    auto archive = fetcher.fetch(*runFolder, *archiveURL, manifest.SHA256Checksum);
    if (!archive) return gostd::Unexpected(archive.error());

    auto extracted = runTool(installer.runner, kToolLimit, fnd::rootedPath("/usr/bin/ditto"),
                             {"-k", "-x", "--rsrc", *archive, *runFolder});
    if (!extracted) return gostd::Unexpected(gostd::Errorf("extracting ArtifactFetcher failed: %w", extracted.error()));
    const std::string newBundle = *runFolder + "/Tarvelon.app";
    const std::string backup = *runFolder + "/TarvelonBackup.app";
    // Nothing is stopped for an archive that holds no bundle.
    if (!looksLikeBundle(newBundle)) {
        return gostd::Unexpected(gostd::Error("the archive holds no application bundle Tarvelon.app"));
    }
    if (manifest.VerifySignatures) {
        if (auto verified = verifySignatures(installer.runner, newBundle); !verified) return verified;
    }

    if (auto stopped = stopServices(installer.runner)) {
        auto started = startServices(installer.runner);
        return gostd::Unexpected(*joined({stopped, started}));
    }
    if (auto moved = renamePath(bundlePath(), backup); !moved) {
        auto started = startServices(installer.runner);
        return gostd::Unexpected(*joined({moved.error(), started}));
    }
    std::optional<gostd::Error> swapFailure;
    bool newInPlace = false;
    if (auto moved = renamePath(newBundle, bundlePath()); !moved) {
        swapFailure = moved.error();
    } else {
        newInPlace = true;
        if (auto ran = runBundleCommand(installer.runner, "TarvelonMacUpdate", {"postinstall"}); !ran) {
            swapFailure = ran.error();
        }
    }
    if (swapFailure) {
        // The rejected bundle goes into the run folder, which the clean-up removes.
        std::optional<gostd::Error> restore;
        if (newInPlace) restore = failure(renamePath(bundlePath(), *runFolder + "/Rejected.app"));
        if (!restore) restore = failure(renamePath(backup, bundlePath()));
        auto started = startServices(installer.runner);
        return gostd::Unexpected(*joined({swapFailure, restore, started}));
    }
    ::unlink(cachePath().c_str());
    return {};
}

}  // namespace

gostd::Result<void> install(const manifests::Manifest& manifest, const registerconfig_t& config,
                            const Installer& installer) {
    const std::string scratch = scratchFolder();
    if (auto removed = vlib::file::RemoveAll(scratch); !removed) return removed;
    if (::mkdir(scratch.c_str(), 0700) != 0) return gostd::Unexpected(systemError("mkdir", scratch));
    auto result = installIn(manifest, config, installer, scratch);
    if (auto removed = vlib::file::RemoveAll(scratch); !removed) {
        vlib::log::Warnf("unable to remove %s: %v", scratch, removed.error());
    }
    return result;
}

// --- the program ---

int macUpdateMain(const std::vector<std::string>& arguments, std::FILE* errors) {
    vlib::settings::LoadFile();
    vlib::bugsnag::Configure("TarvelonMacUpdate", kHelperVersion, "updater crash",
                             vlib::settings::Get().errorReportingAPIKey);
    registerconfig_t config;
    const auto print = [&](const std::string& text) {
        const std::string shown = redactKey(text, config.ApiKey);
        std::fputs(shown.c_str(), errors);
        std::fflush(errors);
    };
    if (auto loaded = vlib::registerconfig::Load(config); !loaded) {
        print(gostd::Sprintf("Failed to load config: %v\n", loaded.error()));
        return 2;
    }
    vlib::useragent::Initialize("Tarvelon-Agent", kHelperVersion, "darwin");
    if (arguments.empty()) return 2;
    const std::string& verb = arguments.front();
    if (verb == "update") {
        auto checked = check(config);
        if (checked.error) {
            print(checked.error->text() + "\n");
            return checked.code;
        }
        if (auto installed = install(checked.manifest, config); !installed) {
            print(gostd::Sprintf("Installation failed: %v\n", installed.error()));
            return 7;
        }
        return 0;
    }
    if (verb == "postinstall") {
        if (auto started = startServices(command::systemRunner())) {
            print(gostd::Sprintf("start failed: %v\n", *started));
            stopServices(command::systemRunner());
            return 8;
        }
        return 0;
    }
    print(gostd::Sprintf("Unrecognized command: %s\n", verb));
    return 2;
}

}  // namespace tarvelon::updater
