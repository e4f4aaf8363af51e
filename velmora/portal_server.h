#pragma once

// The uploader's client of the portal for one request of the daemon: a sync that returns one
// presigned storage URL per payload, the PUT of each payload file to its URL, then one notice per
// stored file. What differs between EDR and SIEM payloads comes from an `EventUploading` strategy.
// Every send goes through the retrying `data(...)`, strictly one at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/config/agent_config.h"
#include "common/config/edr_config.h"
#include "common/payloads/event_payload.h"
#include "platform/foundation/coding.h"
#include "platform/foundation/typed_error.h"
#include "platform/foundation/url.h"
#include "platform/oslog/logger.h"
#include "platform/url_session/url_session.h"
#include "velmora/sync_records.h"
#include "velmora/upload_retrier.h"
#include "velmora/url_request_retries.h"

namespace tarvelon::velmora {

// Where the blob-type header goes: storage URLs whose whole text contains the Azure Blob Storage
// suffix or the portal's own ingest host. Read from the root-owned property list
// <support directory>/UploadStorage.plist (keys "AzureBlobStorageSuffix", "IngestHost", each
// optional); an empty value matches no URL.
struct UploadStorageSettings {
    std::string azureBlobStorageSuffix = ".blob.core.windows.net";
    std::string ingestHost;

    static constexpr auto codingFields() {
        using platform::foundation::defaulted;
        return std::tuple{defaulted("AzureBlobStorageSuffix", &UploadStorageSettings::azureBlobStorageSuffix),
                          defaulted("IngestHost", &UploadStorageSettings::ingestHost)};
    }

    static platform::foundation::URL fileURL();
    // The file's values over the defaults. A missing file gives the defaults; one that is not a
    // regular file writable by its owner (root) alone, or that does not decode, is logged and gives
    // the defaults too.
    static UploadStorageSettings read();
    // Whether a storage URL's text gets "X-Ms-Blob-Type: BlockBlob".
    bool wantsBlockBlobHeader(std::string_view urlText) const;

    friend bool operator==(const UploadStorageSettings&, const UploadStorageSettings&) = default;
};

// One query item, name and value already percent-encoded.
using QueryItem = std::pair<std::string, std::string>;

class PortalServer;

// The EDR- or SIEM-specific part of the portal's requests.
class EventUploading {
public:
    virtual ~EventUploading() = default;
    virtual platform::url_session::Request syncRequest(const SyncRequest& body) = 0;
    virtual platform::url_session::Request notifyRequest(const common::EventPayload& payload, std::int64_t index,
                                                         const SyncResponse& syncResponse) = 0;
    // Seconds of the first wait between notice attempts.
    virtual std::int64_t retryInterval() const = 0;
};

struct PortalServerOptions {
    // Where the retry waits happen and what cancels the sends.
    RetryContext retry{};
    // None: read from the settings file when the client is made.
    std::optional<UploadStorageSettings> storage;
};

class PortalServer {
public:
    enum class Errors { presignedURLCountMismatch, invalidAPIURL, unsafePayload, unsupportedStorageURL };

    // A failure of this client with its readable text.
    class Error : public platform::foundation::TypedError<Errors> {
    public:
        using TypedError::TypedError;
        const char* localizedDescription() const { return what(); }
    };
    static Error presignedURLCountMismatch(std::size_t requested, std::size_t returned);

    using Options = PortalServerOptions;

    static constexpr std::int64_t syncRetries = 4;
    static constexpr std::int64_t storeRetries = 3;
    static constexpr std::int64_t noticeRetries = 5;
    static constexpr std::int64_t requestRetryInterval = 5;

    PortalServer(common::AgentConfig agentConfig, std::optional<common::EDRConfig> edrConfig,
                 UploadRetrier* uploadRetrier, Options options = {});

    const common::AgentConfig& agentConfig() const { return agentConfig_; }
    const std::optional<common::EDRConfig>& edrConfig() const { return edrConfig_; }

    // Throws the strategy's error, the send's last failure or the reply's DecodingError.
    SyncResponse sync(EventUploading& strategy, const std::vector<common::EventPayload>& payloads);
    // One attempt per payload. Throws only `presignedURLCountMismatch`, before anything is sent.
    common::UploadResults uploadChunks(EventUploading& strategy, const std::vector<common::EventPayload>& payloads,
                                       const SyncResponse& syncResponse);
    // Throws the send's last failure, or `unsafePayload` / `unsupportedStorageURL` without a send.
    void storeUpload(const common::EventPayload& payload, const platform::foundation::URL& url, std::int64_t retries);

    // The path joined to the API base URL's path with exactly one slash. Throws `invalidAPIURL`
    // when the enrolment record's URL, or the joined one, does not parse.
    platform::url_session::Request apiURLRequest(std::string_view path, std::string method,
                                                 const std::vector<QueryItem>& queryItems,
                                                 std::optional<std::string> body) const;
    platform::url_session::Request storeUploadRequest(const platform::foundation::URL& url,
                                                      const common::EventPayload& payload) const;
    SyncRequest makeSyncBody(const std::vector<common::EventPayload>& payloads) const;

private:
    const common::AgentConfig agentConfig_;
    const std::optional<common::EDRConfig> edrConfig_;
    UploadRetrier* const uploadRetrier_;
    const Options options_;
    const UploadStorageSettings storage_;
};

// The portal client's log, shared by every instance.
const platform::oslog::Logger& portalServerLogger();

}  // namespace tarvelon::velmora
