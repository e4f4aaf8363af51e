#include "velmora/portal_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/locations/shared_locations.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/file_system.h"
#include "platform/foundation/json.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/utf8.h"

namespace tarvelon::velmora {

namespace fnd = platform::foundation;
using common::EventPayload;
using url_session::Request;

const platform::oslog::Logger& portalServerLogger() {
    static const platform::oslog::Logger instance("edr-server");
    return instance;
}

namespace {

bool isValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = fnd::utf8SequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The payload folders the uploader may send from: root sends these files to the network, so a
// payload record naming anything else (a link, a device, a file elsewhere) is refused.
void checkPayloadFile(const EventPayload& payload) {
    using Error = PortalServer::Error;
    const auto fail = [&](const std::string& why) {
        return Error(PortalServer::Errors::unsafePayload,
                     "Payload " + payload.url.absoluteString() + " cannot be uploaded: " + why);
    };
    if (!payload.url.isFileURL()) throw fail("not a file URL");
    const std::string path = payload.url.path();
    const std::string folder = payload.url.deletingLastPathComponent().path();
    const fnd::URL agent = common::agentDirectory();
    if (folder != agent.appendingPathComponent("events", true).path() &&
        folder != agent.appendingPathComponent("siem_events", true).path()) {
        throw fail("not in a payload folder");
    }
    fnd::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) throw fail(std::strerror(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw fail("not a regular file");
}

}  // namespace

fnd::URL UploadStorageSettings::fileURL() {
    return common::supportDirectory().appendingPathComponent("UploadStorage.plist");
}

UploadStorageSettings UploadStorageSettings::read() {
    const auto& logger = portalServerLogger();
    const std::string path = fileURL().path();
    fnd::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        if (errno != ENOENT)
            logger.error("Unable to read upload storage settings from %{public}s: %{public}s", path,
                         std::strerror(errno));
        return {};
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_uid != 0 && status.st_uid != ::geteuid()) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        logger.error(
            "Ignoring upload storage settings in %{public}s: not a regular file that only its owner (root) can write",
            path);
        return {};
    }
    try {
        // Read through the checked descriptor, so the file cannot be swapped in between.
        return fnd::decodePropertyList<UploadStorageSettings>(
            fnd::readFile("/proc/self/fd/" + std::to_string(file.get())));
    } catch (const std::exception& e) {
        logger.error("Ignoring upload storage settings in %{public}s: %{public}@", path, e);
        return {};
    }
}

bool UploadStorageSettings::wantsBlockBlobHeader(std::string_view urlText) const {
    const auto contains = [&](const std::string& needle) {
        return !needle.empty() && urlText.find(needle) != std::string_view::npos;
    };
    return contains(azureBlobStorageSuffix) || contains(ingestHost);
}

PortalServer::Error PortalServer::presignedURLCountMismatch(std::size_t requested, std::size_t returned) {
    return Error(Errors::presignedURLCountMismatch, "Requested presigned URLs for " + std::to_string(requested) +
                                                        " payloads but sync response returned " +
                                                        std::to_string(returned));
}

PortalServer::PortalServer(common::AgentConfig agentConfig, std::optional<common::EDRConfig> edrConfig,
                           UploadRetrier* uploadRetrier, Options options)
    : agentConfig_(std::move(agentConfig)),
      edrConfig_(std::move(edrConfig)),
      uploadRetrier_(uploadRetrier),
      options_(std::move(options)),
      storage_(options_.storage ? *options_.storage : UploadStorageSettings::read()) {}

Request PortalServer::apiURLRequest(std::string_view path, std::string method, const std::vector<QueryItem>& queryItems,
                                    std::optional<std::string> body) const {
    const auto invalid = [] {
        // The record's URL text is not repeated: it is the enrolment record's, not the portal's.
        return Error(Errors::invalidAPIURL, "The API URL of the enrolment record is not a valid URL");
    };
    const auto base = fnd::URL::parse(agentConfig_.apiURLString);
    if (!base) throw invalid();
    const std::string& text = base->absoluteString();
    const std::size_t schemeEnd = text.find("://");
    if (schemeEnd == std::string::npos) throw invalid();
    // The base's own query and fragment are not part of the request URL.
    const std::string withoutQuery = text.substr(0, text.find_first_of("?#"));
    std::size_t pathStart = withoutQuery.find('/', schemeEnd + 3);
    if (pathStart == std::string::npos) pathStart = withoutQuery.size();
    std::string joined = withoutQuery;
    while (joined.size() > pathStart && joined.back() == '/') joined.pop_back();
    const std::size_t first = path.find_first_not_of('/');
    joined += "/";
    if (first != std::string_view::npos) joined += path.substr(first);
    if (!queryItems.empty()) {
        joined += "?";
        for (std::size_t i = 0; i < queryItems.size(); ++i) {
            if (i > 0) joined += "&";
            joined += queryItems[i].first + "=" + queryItems[i].second;
        }
    }
    if (!fnd::URL::parse(joined)) throw invalid();

    Request request(std::move(method), std::move(joined));
    request.headers.emplace_back("Content-Type", "application/json");
    const std::string credentials = std::to_string(agentConfig_.agentID) + ":" + agentConfig_.apiKey;
    request.headers.emplace_back("Authorization", isValidUTF8(credentials) ? "Basic " + fnd::base64Encode(credentials)
                                                                           : std::string("<unauthorized>"));
    if (body) {
        if (request.method == "GET") {
            portalServerLogger().error("apiURLRequest received HTTP body for a GET request, ignoring");
        } else {
            request.body = std::move(*body);
        }
    }
    return request;
}

Request PortalServer::storeUploadRequest(const fnd::URL& url, const EventPayload& payload) const {
    Request request("PUT", url.absoluteString());
    request.headers.emplace_back("Content-MD5", payload.signature);
    request.headers.emplace_back("Content-Type", payload.isCompressed ? "application/zstd" : "application/json");
    if (storage_.wantsBlockBlobHeader(url.absoluteString()))
        request.headers.emplace_back("X-Ms-Blob-Type", "BlockBlob");
    return request;
}

void PortalServer::storeUpload(const EventPayload& payload, const fnd::URL& url, std::int64_t retries) {
    Request request = storeUploadRequest(url, payload);
    portalServerLogger().notice("Trying to upload chunk to store");
    const std::string scheme = url.scheme();
    if (scheme != "http" && scheme != "https") {
        throw Error(Errors::unsupportedStorageURL,
                    "Storage URL " + url_session::withoutQuery(url.absoluteString()) + " is not http or https");
    }
    checkPayloadFile(payload);
    request.body = url_session::FileBody{payload.url.path()};
    data(sending(std::move(request), options_.retry.stop), retries, requestRetryInterval, options_.retry);
    portalServerLogger().notice("Upload to store successful!");
}

SyncRequest PortalServer::makeSyncBody(const std::vector<EventPayload>& payloads) const {
    std::optional<common::EDRConfig> config = edrConfig_;
    if (config && !config->localLabelRules) {
        std::erase_if(config->labelHashesByRuleset,
                      [](const auto& entry) { return !common::EDRConfig::rulesetArchiveExists(entry.first); });
    }
    std::vector<Upload> uploads;
    uploads.reserve(payloads.size());
    for (const auto& payload : payloads) {
        uploads.push_back({payload.eventCount, payload.size, payload.signature, payload.isCompressed});
    }
    return SyncRequest(agentConfig_.agentVersion, config, std::move(uploads));
}

SyncResponse PortalServer::sync(EventUploading& strategy, const std::vector<EventPayload>& payloads) {
    Request request = strategy.syncRequest(makeSyncBody(payloads));
    const auto reply =
        data(sending(std::move(request), options_.retry.stop), syncRetries, requestRetryInterval, options_.retry);
    return fnd::decodeJSON<SyncResponse>(reply.body);
}

common::UploadResults PortalServer::uploadChunks(EventUploading& strategy, const std::vector<EventPayload>& payloads,
                                                 const SyncResponse& syncResponse) {
    const auto& logger = portalServerLogger();
    const std::vector<fnd::URL> urls = syncResponse.presignedURLs();
    if (urls.size() != payloads.size()) throw presignedURLCountMismatch(payloads.size(), urls.size());

    common::UploadResults results;
    std::vector<EventPayload> stored;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const EventPayload& payload = payloads[i];
        // The query of a presigned URL is its credential.
        logger.notice("Uploading chunk with %ld events to URL: %{public}s", payload.eventCount,
                      url_session::withoutQuery(urls[i].absoluteString()));
        try {
            storeUpload(payload, urls[i], storeRetries);
            logger.notice("Upload successful!");
            stored.push_back(payload);
        } catch (const std::exception& e) {
            logger.error("Unable to upload chunk: %{public}@", e);
            results.insert_or_assign(payload, EventPayload::UploadAttempt::failedToUpload(e.what()));
        }
    }
    logger.notice("Done uploading to S3; %ld of %ld chunks were successful", stored.size(), urls.size());

    for (std::size_t index = 0; index < stored.size(); ++index) {
        const EventPayload& payload = stored[index];
        logger.notice("Notifying portal of successful upload chunk %ld", index);
        std::optional<Request> request;
        std::optional<fnd::URL> noticeURL;
        try {
            request = strategy.notifyRequest(payload, static_cast<std::int64_t>(index), syncResponse);
            noticeURL = fnd::URL::parse(request->url);
            data(sending(*request, options_.retry.stop), noticeRetries, strategy.retryInterval(), options_.retry);
            logger.notice("Notifying portal of upload succeeded!");
            results.insert_or_assign(payload, EventPayload::UploadAttempt::completed());
        } catch (const std::exception& e) {
            logger.error("Failed to notify portal of upload: %@", e);
            results.insert_or_assign(payload, EventPayload::UploadAttempt::failedToNotifyPortal(e.what(), noticeURL));
            if (request && uploadRetrier_ != nullptr) uploadRetrier_->enqueue(std::move(*request));
        }
    }
    return results;
}

}  // namespace tarvelon::velmora
