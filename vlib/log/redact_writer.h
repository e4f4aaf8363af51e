#pragma once

// The writer between the logger and its destination that replaces every registered secret (the
// agent's API key above all) by "[REDACTED]" before a line leaves the process. Matching is on the
// raw bytes of the finished line: a secret whose characters the JSON encoding escapes is not found
// in its escaped form.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vlib/log/writer.h"

namespace tarvelon::vlib::log {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// A secret as a byte string. Its text form is one "*" per byte, so printing it never shows it.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
    const std::string& bytes() const { return bytes_; }
    std::string String() const { return std::string(bytes_.size(), '*'); }
    friend bool operator==(const Secret&, const Secret&) = default;

private:
    std::string bytes_;
};

// Turns a line into the line to write. It returns `line` itself when nothing changes, or a view of
// `buffer` after writing the changed line there, so an unchanged line is never copied.
using SecretModifier =
    std::function<std::string_view(std::string_view line, const std::vector<Secret>& secrets, std::string& buffer)>;

// The default modifier: every occurrence of every secret becomes "[REDACTED]". Occurrences of
// different secrets that overlap (or one inside another) are replaced as one, so no fragment of a
// longer secret stays visible beside a shorter one.
std::string_view replaceSecrets(std::string_view line, const std::vector<Secret>& secrets, std::string& buffer);

// Construction settings; options change them, in order, before the writer is built.
struct redactWriterConfig {
    std::vector<Secret> secrets;
    SecretModifier secretModifier;
};
using RedactWriterOption = std::function<void(redactWriterConfig&)>;
RedactWriterOption WithSecretModifier(SecretModifier modifier);

class RedactWriter : public LevelWriter {
public:
    RedactWriter(std::shared_ptr<Writer> destination, redactWriterConfig config);

    // Redacts the line with the current secrets and hands it to the destination in one call; the
    // count is that of the redacted bytes written.
    gostd::Result<std::size_t> Write(std::string_view line) override;
    // As Write; the level does not matter here.
    gostd::Result<std::size_t> WriteLevel(Level level, std::string_view line) override;

    std::vector<Secret> Secrets() const;
    // The union of the current secrets and the non-empty given ones, each value once.
    void AddSecrets(const std::vector<std::string>& secrets);
    // Removes every secret equal to one of the given strings.
    void RemoveSecrets(const std::vector<std::string>& secrets);
    // Replaces the list by the non-empty given strings, in their order.
    void SetSecrets(const std::vector<std::string>& secrets);
    // Closes the current destination when it can be closed (its failure is ignored), then writes
    // to the new one.
    void Output(std::shared_ptr<Writer> destination);

private:
    std::vector<Secret> secrets_;
    SecretModifier secretModifier_;
    std::shared_ptr<Writer> w_;
    mutable std::shared_mutex mu_;  // guards the three fields above (shared while writing)
};

// The non-empty strings become the secrets, in order (duplicates stay); the default modifier is
// installed before the options run.
std::shared_ptr<RedactWriter> NewRedactWriter(std::shared_ptr<Writer> destination,
                                              const std::vector<std::string>& secrets,
                                              const std::vector<RedactWriterOption>& options = {});

}  // namespace tarvelon::vlib::log
