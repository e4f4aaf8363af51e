#pragma once

// The agent's `diagnose` command: a connectivity test that an administrator runs on a machine
// where the agent cannot reach its services. It checks name resolution through the public
// resolver, the service's pinned certificate, a small test object on each of the service's
// endpoints, the host's interfaces and the route to the content-delivery host. The report goes to
// the terminal in colour and, without colour codes, appended to a log file for support:
//
//   auto diagnosed = diagnose::RunDiagnoseConsole(interruptibleContext, "tarvelon_diagnose_result.log");
//   if (!diagnosed) std::cerr << diagnosed.error().text() << std::endl;   // "diagnose failed"
//
// Every endpoint is a setting (vlib/settings). The storage containers' URLs carry signatures in
// their queries: report lines name hosts only, and a URL is cut before its "?" wherever one is
// printed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gostd/error.h"
#include "vlib/command/command.h"
#include "vlib/context/context.h"
#include "vlib/context/sleeper.h"
#include "vlib/file/json/encoding.h"
#include "vlib/log/writer.h"
#include "vlib/vlib/network.h"

namespace re2 {
class RE2;
}

namespace tarvelon::agent::diagnose {

namespace gostd = platform::gostd;

// Go's io.ErrShortWrite: "short write".
const gostd::Error& ErrShortWrite();

// Removes every ANSI colour sequence ("\x1b[...m") from each chunk before writing it on.
class ColorStripWriter final : public vlib::log::Writer {
public:
    // Compiles the colour-sequence expression; `w` must outlive the writer.
    static gostd::Result<ColorStripWriter> New(vlib::log::Writer& w);

    // The count is the chunk's length as received. A failure of the underlying writer is returned
    // as it is; fewer bytes taken than the stripped chunk holds is `ErrShortWrite()`.
    gostd::Result<std::size_t> Write(std::string_view bytes) override;

private:
    ColorStripWriter(std::shared_ptr<const re2::RE2> colorCodes, vlib::log::Writer& w)
        : colorCodes(std::move(colorCodes)), w(&w) {}

    std::shared_ptr<const re2::RE2> colorCodes;
    vlib::log::Writer* w;
};

enum class Color { cyan, green, red, white };

// Report lines, each in one colour, written to every output in order; the first output that fails
// ends that line's writing (as a multi-writer does). A line feed is added unless the text ends
// with one. Without colour, no escape sequence is written at all.
class Console {
public:
    Console(std::vector<vlib::log::Writer*> outputs, bool color) : outputs_(std::move(outputs)), color_(color) {}
    void print(Color color, const std::string& text);

private:
    std::vector<vlib::log::Writer*> outputs_;
    bool color_;
};

// Colour is on only on a terminal, with "NO_COLOR" unset or empty and "TERM" other than "dumb"
// (null: the variable is unset).
bool colorEnabled(bool terminal, const char* noColor, const char* term);
// The same for this process's standard output and environment.
bool colorEnabled();

// One entry of the fingerprints document.
struct Fingerprint {
    std::string Domain;
    std::string Fp;
    static constexpr auto jsonFields() {
        return vlib::json::fields(&Fingerprint::Domain, "domain", &Fingerprint::Fp, "fp");
    }
};

// What a run uses besides the settings; every member has a default for the real command.
struct Options {
    // The terminal copy of the report; null: standard output.
    vlib::log::Writer* terminal = nullptr;
    // None: `colorEnabled()`.
    std::optional<bool> color;
    // The pauses between tries; null: real time.
    vlib::context::Sleeper* sleeper = nullptr;
    // Empty: the system's interfaces.
    vlib::vlib::InterfaceLister interfaces;
    // Runs `traceroute`; null: real processes.
    vlib::command::Runner* runner = nullptr;
    // Sends the warning report of a failed traceroute; empty: the process-wide reporter.
    std::function<void(const std::string& category, const std::string& component, const gostd::Error& error)> warn;
};

// The steps of the report, in the order `DiagnoseConsole` runs them.
class Diagnosis {
public:
    Diagnosis(Console& console, Options options);

    // Runs every step; a failure prints the help tail and gives "diagnose failed".
    gostd::Result<void> DiagnoseConsole(const vlib::context::Context& context);
    // Fetches the URL (up to three tries, 3 s apart) and wants status 200. Pinned: the fingerprints
    // document is fetched first and the request goes through the pinned client.
    gostd::Result<void> URLConnectConsole(const vlib::context::Context& context, const std::string& url, bool pinned);
    gostd::Result<std::vector<Fingerprint>> downloadFingerprintsConsole(const vlib::context::Context& context);
    gostd::Result<void> NetworkConfigurationConsole(const vlib::context::Context& context);
    gostd::Result<void> TraceRouteConsole(const vlib::context::Context& context, const std::string& host);

private:
    void failureTail();

    Console& console_;
    Options options_;
};

// Runs the command, standard output and error together. Failures: "command execution timed out;
// output:\n<output>\n<cause>" when the context's deadline ended it, else "failed to execute command;
// output:\n<output>\n<cause>".
gostd::Result<std::string> ExecCommandOutput(const vlib::context::Context& context, vlib::command::Runner& runner,
                                             vlib::command::Command command);

// The whole command: opens (appending, created 0666 less the umask) the log file at `outputPath`,
// then runs the diagnosis with its report on the terminal and in that file.
gostd::Result<void> RunDiagnoseConsole(const vlib::context::Context& context, const std::string& outputPath,
                                       Options options = {});

}  // namespace tarvelon::agent::diagnose
