#include "vlib/log/redact_writer.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tarvelon::vlib::log {

std::string_view replaceSecrets(std::string_view line, const std::vector<Secret>& secrets, std::string& buffer) {
    // Ranges [begin, end) of every occurrence; left empty (and unallocated) for a clean line.
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (const auto& secret : secrets) {
        const std::string& bytes = secret.bytes();
        if (bytes.empty()) continue;
        for (auto at = line.find(bytes); at != std::string_view::npos; at = line.find(bytes, at + bytes.size())) {
            found.emplace_back(at, at + bytes.size());
        }
    }
    if (found.empty()) return line;
    std::sort(found.begin(), found.end());

    buffer.clear();
    buffer.reserve(line.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < found.size();) {
        auto [begin, end] = found[i];
        // Neighbours that overlap this occurrence are part of it; occurrences that merely touch
        // are redacted one by one.
        for (++i; i < found.size() && found[i].first < end; ++i) end = std::max(end, found[i].second);
        buffer.append(line.substr(copied, begin - copied));
        buffer.append(kRedacted);
        copied = end;
    }
    buffer.append(line.substr(copied));
    return buffer;
}

RedactWriterOption WithSecretModifier(SecretModifier modifier) {
    return [modifier = std::move(modifier)](redactWriterConfig& config) { config.secretModifier = modifier; };
}

RedactWriter::RedactWriter(std::shared_ptr<Writer> destination, redactWriterConfig config)
    : secrets_(std::move(config.secrets)),
      secretModifier_(config.secretModifier ? std::move(config.secretModifier) : SecretModifier(replaceSecrets)),
      w_(std::move(destination)) {}

gostd::Result<std::size_t> RedactWriter::Write(std::string_view line) {
    std::shared_lock lock(mu_);
    std::string buffer;
    const std::string_view redacted = secretModifier_(line, secrets_, buffer);
    return w_->Write(redacted);
}

gostd::Result<std::size_t> RedactWriter::WriteLevel(Level, std::string_view line) { return Write(line); }

std::vector<Secret> RedactWriter::Secrets() const {
    std::shared_lock lock(mu_);
    return secrets_;
}

void RedactWriter::AddSecrets(const std::vector<std::string>& secrets) {
    std::unique_lock lock(mu_);
    std::vector<Secret> merged;
    merged.reserve(secrets_.size() + secrets.size());
    const auto addOnce = [&merged](const std::string& bytes) {
        if (bytes.empty()) return;
        if (std::none_of(merged.begin(), merged.end(), [&](const Secret& s) { return s.bytes() == bytes; })) {
            merged.emplace_back(bytes);
        }
    };
    for (const auto& secret : secrets_) addOnce(secret.bytes());
    for (const auto& secret : secrets) addOnce(secret);
    secrets_ = std::move(merged);
}

void RedactWriter::RemoveSecrets(const std::vector<std::string>& secrets) {
    std::unique_lock lock(mu_);
    std::erase_if(secrets_, [&](const Secret& s) {
        return std::find(secrets.begin(), secrets.end(), s.bytes()) != secrets.end();
    });
}

void RedactWriter::SetSecrets(const std::vector<std::string>& secrets) {
    std::unique_lock lock(mu_);
    secrets_.clear();
    for (const auto& secret : secrets) {
        if (!secret.empty()) secrets_.emplace_back(secret);
    }
}

void RedactWriter::Output(std::shared_ptr<Writer> destination) {
    std::unique_lock lock(mu_);
    if (auto* closer = dynamic_cast<Closer*>(w_.get())) (void)closer->Close();
    w_ = std::move(destination);
}

std::shared_ptr<RedactWriter> NewRedactWriter(std::shared_ptr<Writer> destination,
                                              const std::vector<std::string>& secrets,
                                              const std::vector<RedactWriterOption>& options) {
    redactWriterConfig config;
    for (const auto& secret : secrets) {
        if (!secret.empty()) config.secrets.emplace_back(secret);
    }
    config.secretModifier = replaceSecrets;
    for (const auto& option : options) option(config);
    return std::make_shared<RedactWriter>(std::move(destination), std::move(config));
}

}  // namespace tarvelon::vlib::log
