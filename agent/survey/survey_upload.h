#pragma once

// The road of a survey document to the portal: announce its size and MD5 (POST <api>/surveys,
// 201 with a survey time and a presigned storage URL), store the bytes at that URL, confirm the
// survey time (PUT <api>/surveys/<time>, 200). The portal alone knows how large a survey may be;
// its refusal (413) is logged once with the three largest top-level sections.
//
// The bookkeeping in the running record feeds the next survey: the last error, whether the last
// upload succeeded, the count of uploads, and the configuration's count of failures in a row (on
// the fifth the API base URL goes back to the built-in default).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/agent_config.h"
#include "platform/gostd/error.h"
#include "vlib/blobstorage/blobstorage.h"
#include "vlib/file/json/encoding.h"

namespace tarvelon::agent {

struct SurveyResultsT;

// Announcement body.
struct DirectSurveyUploadRequestPresignedUrl {
    std::int64_t Size = 0;
    std::string Md5;  // standard base64 of the MD5 of the document's bytes
    static constexpr auto jsonFields() {
        return vlib::json::fields(&DirectSurveyUploadRequestPresignedUrl::Size, "size",
                                  &DirectSurveyUploadRequestPresignedUrl::Md5, "md5");
    }
};

// Announcement reply.
struct DirectSurveyUpload {
    std::int64_t SurveyTime = 0;
    std::string PresignedUrl;
    static constexpr auto jsonFields() {
        return vlib::json::fields(&DirectSurveyUpload::SurveyTime, "survey_time", &DirectSurveyUpload::PresignedUrl,
                                  "presigned_url");
    }
};

// How the upload reaches storage; empty in the service (tests trust the test portal's root here).
struct SurveyUploadOptions {
    std::vector<vlib::blobstorage::ClientOption> blobClientOptions;
};

// Serialises the document and uploads it; updates the bookkeeping.
gostd::Result<void> SubmitSurvey(RunningConfigT& config, const SurveyResultsT& document,
                                 const SurveyUploadOptions& options = {});
// The same for a document already serialised (or its serialisation's failure).
gostd::Result<void> submitSerializedSurvey(RunningConfigT& config, const gostd::Result<std::string>& serialized,
                                           const SurveyUploadOptions& options = {});

// Announcement, storage, confirmation.
gostd::Result<void> submitResultsJson(const RunningConfigT& config, std::string_view bytes,
                                      const SurveyUploadOptions& options = {});
// The announcement: the reply's survey time and presigned URL.
gostd::Result<DirectSurveyUpload> createDirectSurveyUpload(const RunningConfigT& config, std::string_view bytes,
                                                           const std::string& md5);
// The confirmation of the survey time (the URL is not used).
gostd::Result<void> submitDirectSurveyUploadForProcessing(const RunningConfigT& config, std::int64_t surveyTime,
                                                          const std::string& presignedUrl);

// The three largest top-level sections of a document as "name (size), ..." (size: the byte length
// of the section's raw JSON value; ties by name), or "Unable to parse survey sections".
std::string getLargestSections(std::string_view document);

}  // namespace tarvelon::agent
