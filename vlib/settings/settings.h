#pragma once

// The library's settings: the values its packages leave to the build (public hosts the probes
// reach, the fallback resolver, ...). One record, set at most a few times at start (executables
// from their configuration, test suites to loopback before any test runs) and read-only
// afterwards. Add a field here for each new value; the default is the production value.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvelon::vlib::settings {

struct Settings {
    // A public host name that the name-resolution probe resolves through the system's resolver.
    std::string probeHostName = "google.com";
    // The well-known public DNS resolver (an IP address): the fallback resolver sends its queries
    // to port 53 here, and the connectivity probe connects to port 80 of it.
    std::string publicResolverAddress = "1.1.1.1";
    // The UDP port of that resolver that the fallback resolver queries (tests point it at a stub).
    int publicResolverDNSPort = 53;
    // The pinned public key of the maker's servers: the SHA-256 of a SubjectPublicKeyInfo in the
    // servers' chains, as 64 hexadecimal digits. The default is the key of the ISRG Root X1 authority.
    std::string pinnedFingerprint = "0b9fa5a59eed715c26c1020c711b4f6ec42d58b0015e14337a39dad301c5afc3";
    // The PEM file of the authorities that TLS peers are verified against; empty: the system's
    // trust store.
    std::string trustedCertificates;
    // The error-reporting service: where reports and start-up sessions go, and the project's API
    // key (32 hexadecimal digits, left to the build; empty: reports are only logged).
    std::string errorReportingNotifyEndpoint = "https://notify.bugsnag.com";
    std::string errorReportingSessionsEndpoint = "https://sessions.bugsnag.com";
    std::string errorReportingAPIKey;
    // The limit of one send to that service. Reports are sent under the reporter's lock, so a hung
    // endpoint must not hold every reporting thread for longer than this.
    std::chrono::milliseconds errorReportingSendTimeout{30'000};
    // The code signature that Microsoft Defender's command-line client must carry before it is run:
    // its signing identifier and the Apple team identifier Microsoft signs Defender with.
    std::string mdatpSigningIdentifier = "com.microsoft.wdav.daemonclient";
    std::string mdatpTeamIdentifier = "UBF8T346G9";
    // The portal's API base URL and the check-in URL an agent starts with (and that its first
    // configuration names when the command line gives none).
    std::string portalAPIBaseURL = "https://api.tarvelon.com/api/v1";
    std::string checkInURL = "https://nuvo.tarvelon.com/phone_home";
    // The portal's domain, which the public-DNS check resolves through the public resolver.
    std::string portalDomain = "api.tarvelon.com";
    // Storage hosts that take an upload as an Azure block blob: a host containing the public suffix
    // of Azure Blob Storage, or the maker's own ingestion host. Every other host is S3-style.
    std::string azureBlobHostSuffix = ".blob.core.windows.net";
    std::string ingestionHostName = "ingest.tarvelon.com";
    // The update server's base URL, from which the update helper fetches "manifest.json" (pinned).
    std::string updateServerBaseURL = "https://updates.tarvelon.com/updates";
    // The maker's public web address, which the network diagnostic reaches with the pinned client.
    std::string makerWebURL = "https://www.tarvelon.com";
    // The TCP port on 127.0.0.1 of the updater's local health endpoint (0: any free port).
    int updaterHealthPort = 24799;
    // The connectivity test of the agent's `diagnose` command: the twenty service endpoints it
    // fetches the test object from, in order. The storage containers' URLs need their read-only
    // signatures as the query; those are secrets, so an installation's settings file gives the
    // signed list and the built-in one carries none. Then the pinned certificate test, the
    // fingerprints document, the host the traceroute goes to, and where support takes the report.
    std::vector<std::string> diagnoseProbeURLs = {
        "https://www.bugsnag.com",
        "https://nuvo.tarvelon.com/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelon-installers.s3.amazonaws.com/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelonedr.blob.core.windows.net/tarvelon-installers/agent/connectivity/"
        "96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelon-oxa.s3.amazonaws.com/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelonedr.blob.core.windows.net/tarvelon-oxa/agent/connectivity/"
        "96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelon-survey-results.s3.amazonaws.com/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelonedr.blob.core.windows.net/tarvelon-survey-results/agent/connectivity/"
        "96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelon-updates.s3.amazonaws.com/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelonedr.blob.core.windows.net/tarvelon-updates/agent/connectivity/"
        "96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelon-uploads.s3.us-west-2.amazonaws.com/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelonedr.blob.core.windows.net/tarvelon-uploads/agent/connectivity/"
        "96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelon-user-uploads.s3.amazonaws.com/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelonedr.blob.core.windows.net/tarvelon-user-uploads/agent/connectivity/"
        "96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelon.com/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://api.tarvelon.com/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://cdn.tarvelon.com/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://updates.tarvelon.com/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelon-log-uploads.s3.amazonaws.com/agent/connectivity/96bca0cef10f45a8f7cf68c4485f23a4.txt",
        "https://tarvelonsiem.blob.core.windows.net/tarvelon-log-uploads/agent/connectivity/"
        "96bca0cef10f45a8f7cf68c4485f23a4.txt",
    };
    std::string diagnoseCertificateTestURL = "https://tarvelon.com";
    std::string diagnoseFingerprintsURL = "https://cdn.tarvelon.com/agent/connectivity/fingerprints.json";
    std::string diagnoseTraceRouteHost = "cdn.tarvelon.com";
    std::string supportEmailAddress = "support@tarvelon.com";
};

// The current settings. The reference stays valid for the life of the process, also after a later
// `Configure`: replaced records are kept, never freed, so a reader never sees a torn record.
const Settings& Get();

// Replaces the settings. Call at start, before the threads that read them.
void Configure(Settings settings);

// The installation's settings file: a JSON object whose keys are the field names above (the send
// limit as "errorReportingSendTimeoutMilliseconds"); absent keys keep their defaults.
std::string defaultFilePath();

// Reads the settings file once at start and, when it is trusted, configures its values over the
// defaults. A missing file is silent. The file decides where the agent connects and which keys it
// pins, so it is trusted only as a regular file owned by root or this process's user and writable
// by its owner alone (as the signing database is); anything else (untrusted, unreadable,
// malformed, a key of the wrong type) is ignored whole with one warning line. True when applied.
bool LoadFile(const std::string& path = defaultFilePath());

}  // namespace tarvelon::vlib::settings
