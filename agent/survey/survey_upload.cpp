#include "agent/survey/survey_upload.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "agent/portal/endpoints.h"
#include "agent/portal/portal_request.h"
#include "agent/survey/survey_records.h"
#include "platform/gostd/format.h"
#include "platform/gostd/http_status.h"
#include "vlib/log/log.h"
#include "vlib/settings/settings.h"
#include "vlib/vlib/hashes.h"

namespace tarvelon::agent {

namespace json = vlib::json;
namespace log = vlib::log;
using gostd::Error;
using gostd::Result;

namespace {

// The failure count at which the API base URL goes back to the built-in default (counted before
// this failure is added: the fifth failure in a row).
constexpr std::uint32_t kFailuresBeforeURLReset = 4;

template <class Request>
Request portalRequest(const RunningConfigT& config, const AgentConfigT& settings, std::string url) {
    Request request;
    request.URL = std::move(url);
    request.AllowHttp = settings.AllowHttp;
    request.HTTPUser = settings.HTTPUsername;
    request.HTTPPassword = settings.HTTPPassword;
    request.Sleeper = config.RequestSleeper;
    return request;
}

}  // namespace

Result<void> SubmitSurvey(RunningConfigT& config, const SurveyResultsT& document, const SurveyUploadOptions& options) {
    config.LastSurveySubmitted = false;
    log::Trace("formatting survey results");
    return submitSerializedSurvey(config, json::Marshal(document), options);
}

Result<void> submitSerializedSurvey(RunningConfigT& config, const Result<std::string>& serialized,
                                    const SurveyUploadOptions& options) {
    config.LastSurveySubmitted = false;
    if (!serialized) return gostd::Unexpected(gostd::Errorf("unable to format survey results: %w", serialized.error()));

    auto submitted = submitResultsJson(config, *serialized, options);
    if (!submitted) {
        config.LastSurveyError = submitted.error().text();
        const std::string defaultURL = vlib::settings::Get().portalAPIBaseURL;
        config.UpdateConfig([&](AgentConfigT& settings) {
            if (settings.NumFailedHTTPConnections == kFailuresBeforeURLReset) settings.APIUrl = defaultURL;
            ++settings.NumFailedHTTPConnections;
        });
        return submitted;
    }
    config.UpdateConfig([](AgentConfigT& settings) { settings.NumFailedHTTPConnections = 0; });
    config.LastSurveySubmitted = true;
    config.LastSurveyError.clear();
    ++config.SurveyCounterSubmitted;
    return {};
}

Result<void> submitResultsJson(const RunningConfigT& config, std::string_view bytes,
                               const SurveyUploadOptions& options) {
    auto announced = createDirectSurveyUpload(config, bytes, vlib::vlib::Base64MD5HashOfBytes(bytes));
    if (!announced) {
        return gostd::Unexpected(gostd::Errorf("failed to create direct survey upload: %w", announced.error()));
    }

    auto storage = vlib::blobstorage::New(options.blobClientOptions);
    if (auto err =
            storage.Put(announced->PresignedUrl, bytes, {vlib::blobstorage::WithContentType("application/json")})) {
        return gostd::Unexpected(
            gostd::Errorf("failed to direct upload survey size: %d results: %w", bytes.size(), *err));
    }

    if (auto confirmed = submitDirectSurveyUploadForProcessing(config, announced->SurveyTime, announced->PresignedUrl);
        !confirmed) {
        return gostd::Unexpected(
            gostd::Errorf("failed to submit direct upload survey results for processing: %w", confirmed.error()));
    }
    return {};
}

Result<DirectSurveyUpload> createDirectSurveyUpload(const RunningConfigT& config, std::string_view bytes,
                                                    const std::string& md5) {
    log::Trace("formatting survey upload request");
    const DirectSurveyUploadRequestPresignedUrl announcement{static_cast<std::int64_t>(bytes.size()), md5};
    auto body = json::Marshal(announcement);
    if (!body) {
        return gostd::Unexpected(gostd::Errorf("unable to format survey upload request: %w: %s", body.error(),
                                               json::describe(announcement)));
    }

    const AgentConfigT settings = config.Config();
    auto request = portalRequest<PostRequestT>(config, settings, endpoints::Surveys(settings.APIUrl));
    request.Operation = "survey";
    auto reply = request.PostRequest(*body, true);
    if (!reply) {
        if (reply.error().text().find(gostd::statusLine(413)) != std::string::npos) {
            log::Logger()
                .Error()
                .Err(reply.error())
                .Str("category", "survey size")
                .Int("size", static_cast<std::int64_t>(bytes.size()))
                .Str("section_sizes", getLargestSections(bytes))
                .Msg("survey exceeds maximum size");
        }
        return gostd::Unexpected(reply.error());
    }

    log::Trace("parsing survey upload response");
    DirectSurveyUpload upload;
    if (auto decoded = json::Unmarshal(*reply, upload); !decoded) {
        // The reply body stays out of the text: it may be large and it is the portal's, not ours.
        return gostd::Unexpected(gostd::Errorf("unable to parse survey upload response: %w", decoded.error()));
    }
    return upload;
}

Result<void> submitDirectSurveyUploadForProcessing(const RunningConfigT& config, std::int64_t surveyTime,
                                                   const std::string& /*presignedUrl*/) {
    const AgentConfigT settings = config.Config();
    // The survey time is the portal's signed number, printed as it is.
    auto request = portalRequest<PutRequestT>(config, settings,
                                              endpoints::Surveys(settings.APIUrl) + "/" + std::to_string(surveyTime));
    request.UseBasicAuth = true;

    log::Trace("formatting survey upload confirmation");
    const std::map<std::string, std::int64_t> confirmation{{"survey_time", surveyTime}};
    auto body = json::Marshal(confirmation);
    if (!body) {
        return gostd::Unexpected(gostd::Errorf("unable to format survey upload confirmation: %w: %s", body.error(),
                                               json::describe(confirmation)));
    }
    // No headers of its own: the confirmation carries no content type.
    auto reply = request.PutRequest(*body, true, std::nullopt);
    if (!reply) return gostd::Unexpected(reply.error());
    return {};
}

std::string getLargestSections(std::string_view document) {
    static constexpr const char* kUnparsable = "Unable to parse survey sections";
    if (json::checkValid(document)) return kUnparsable;

    // Decoded as an object whose values stay raw text; a repeated key keeps its last value.
    std::map<std::string, std::int64_t> sizes;
    json::Decoder decoder(document);
    switch (decoder.peek()) {
        case json::Decoder::Token::null:
            break;
        case json::Decoder::Token::object: {
            decoder.beginObject();
            std::string key;
            while (decoder.nextKey(key)) sizes[key] = static_cast<std::int64_t>(decoder.readRaw().size());
            break;
        }
        default:
            return kUnparsable;
    }

    struct sec {
        std::string name;
        std::int64_t size = 0;
    };
    std::vector<sec> sections;
    sections.reserve(sizes.size());
    for (auto& [name, size] : sizes) sections.push_back({name, size});
    std::stable_sort(sections.begin(), sections.end(), [](const sec& a, const sec& b) {
        if (a.size != b.size) return a.size > b.size;
        return a.name < b.name;
    });

    std::string out;
    for (std::size_t i = 0; i < sections.size() && i < 3; ++i) {
        if (i > 0) out += ", ";
        out += sections[i].name + " (" + std::to_string(sections[i].size) + ")";
    }
    return out;
}

}  // namespace tarvelon::agent
