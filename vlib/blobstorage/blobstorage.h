#pragma once

// Uploads one byte buffer to a presigned storage URL handed out by the portal: one PUT of the whole
// buffer, retried on transient failures, with an MD5 of the body that the store must echo. Azure
// Blob Storage and S3-style stores are told apart by the host.
//
//   auto client = blobstorage::New();
//   if (auto err = client.Put(url, survey, {blobstorage::WithContentType("application/json")})) ...
//
// The query of a presigned URL is its signature: no log line or error of this package shows it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/context/sleeper.h"
#include "vlib/http/client.h"

namespace tarvelon::vlib::blobstorage {

namespace gostd = platform::gostd;

// A parsed storage URL with what one upload sends to it.
class BlobStoreURL {
public:
    // "azure" or "s3".
    const std::string& blobType() const { return blobType_; }
    const std::string& contentType() const { return contentType_; }
    bool contentIntegrity() const { return contentIntegrity_; }
    // The URL as given, and without its query and fragment (the text shown in logs and errors).
    const std::string& url() const { return url_; }
    const std::string& shortURL() const { return shortURL_; }

    // "X-Ms-Blob-Type" for Azure, "Content-MD5" with integrity on, "Content-Type" when set.
    void SetHeaders(http::Header& header, const std::string& md5Base64) const;
    // None when integrity is off, there is no reply header, or the reply echoes the MD5 (S3: the
    // ETag holds its lower-case hexadecimal text; Azure: "Content-MD5" holds its base64 text).
    std::optional<gostd::Error> CheckHeaderHash(const http::Header* header, std::string_view md5) const;

private:
    friend gostd::Result<BlobStoreURL> NewBlobStoreURL(const std::string& text);
    friend struct UploadOptionAccess;
    std::string blobType_;
    std::string contentType_;
    bool contentIntegrity_ = true;
    std::string url_;
    std::string shortURL_;
};

// Parses the URL (the parser's error when it does not parse) and picks the blob type.
gostd::Result<BlobStoreURL> NewBlobStoreURL(const std::string& text);

using UploadOption = std::function<void(BlobStoreURL&)>;
UploadOption WithContentType(std::string contentType);
UploadOption WithoutContentIntegrity();

// The retrying client behind `Put`: at most `retryMax` retries, waits of `waitMin` doubled per
// retry and capped at `waitMax`, or the Retry-After of a 429 or 503 reply.
struct RetryClient {
    int retryMax = 3;
    std::chrono::seconds waitMin{1};
    std::chrono::seconds waitMax{30};
    http::Client client;
    // Where connections go once a name lookup has failed: the library's fallback dialer.
    http::Dialer fallbackDialer;
    bool onFallback = false;
    // Null: the system sleeper.
    context::Sleeper* sleeper = nullptr;
};

class BlobStorageClient {
public:
    // Sends `body` (held by the caller and sent again from there on every attempt). None when the
    // store accepted it and, with integrity on, echoed its MD5.
    std::optional<gostd::Error> Put(const std::string& url, std::string_view body,
                                    const std::vector<UploadOption>& options = {});

    RetryClient retryClient;
};

using ClientOption = std::function<void(BlobStorageClient&)>;

BlobStorageClient New(const std::vector<ClientOption>& options = {});

}  // namespace tarvelon::vlib::blobstorage
