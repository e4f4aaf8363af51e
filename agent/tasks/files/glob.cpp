#include "agent/tasks/files/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "agent/tasks/files/file_info.h"
#include "platform/gostd/quote.h"

namespace tarvelon::agent {

using gostd::Error;
using gostd::Result;

const Error& ErrBadPattern() {
    static const Error error("syntax error in pattern", gostd::ErrorKind::invalidArgument);
    return error;
}

namespace {

struct Chunk {
    bool star = false;
    std::string_view chunk;
    std::string_view rest;
};

// Splits off the leading stars and the text up to the next star outside a class.
Chunk scanChunk(std::string_view pattern) {
    Chunk out;
    while (!pattern.empty() && pattern.front() == '*') {
        pattern.remove_prefix(1);
        out.star = true;
    }
    bool inRange = false;
    std::size_t i = 0;
    for (; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 < pattern.size()) ++i;
        } else if (c == '[') {
            inRange = true;
        } else if (c == ']') {
            inRange = false;
        } else if (c == '*' && !inRange) {
            break;
        }
    }
    out.chunk = pattern.substr(0, i);
    out.rest = pattern.substr(i);
    return out;
}

// One (possibly escaped) character of a class.
bool getEsc(std::string_view& chunk, char32_t& rune) {
    if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return false;
    if (chunk.front() == '\\') {
        chunk.remove_prefix(1);
        if (chunk.empty()) return false;
    }
    const auto decoded = gostd::decodeRune(chunk);
    rune = decoded.rune;
    chunk.remove_prefix(decoded.width);
    if (decoded.rune == gostd::kRuneError && decoded.width == 1) return false;
    return !chunk.empty();
}

struct ChunkMatch {
    bool ok = false;
    std::string_view rest;
};

// Matches the chunk against the start of `s`; the whole chunk is always checked for syntax.
Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
    bool failed = false;
    while (!chunk.empty()) {
        if (!failed && s.empty()) failed = true;
        switch (chunk.front()) {
            case '[': {
                char32_t rune = 0;
                if (!failed) {
                    const auto decoded = gostd::decodeRune(s);
                    rune = decoded.rune;
                    s.remove_prefix(decoded.width);
                }
                chunk.remove_prefix(1);
                bool negated = false;
                if (!chunk.empty() && chunk.front() == '^') {
                    negated = true;
                    chunk.remove_prefix(1);
                }
                bool match = false;
                int ranges = 0;
                for (;;) {
                    if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
                        chunk.remove_prefix(1);
                        break;
                    }
                    char32_t lo = 0;
                    if (!getEsc(chunk, lo)) return gostd::Unexpected(ErrBadPattern());
                    char32_t hi = lo;
                    if (chunk.front() == '-') {
                        chunk.remove_prefix(1);
                        if (!getEsc(chunk, hi)) return gostd::Unexpected(ErrBadPattern());
                    }
                    if (lo <= rune && rune <= hi) match = true;
                    ++ranges;
                }
                if (match == negated) failed = true;
                break;
            }
            case '?':
                if (!failed) {
                    if (s.front() == '/') failed = true;
                    s.remove_prefix(gostd::decodeRune(s).width);
                }
                chunk.remove_prefix(1);
                break;
            case '\\':
                chunk.remove_prefix(1);
                if (chunk.empty()) return gostd::Unexpected(ErrBadPattern());
                [[fallthrough]];
            default:
                if (!failed) {
                    if (chunk.front() != s.front()) failed = true;
                    s.remove_prefix(1);
                }
                chunk.remove_prefix(1);
                break;
        }
    }
    if (failed) return ChunkMatch{};
    return ChunkMatch{true, s};
}

bool hasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

// Adds the names of `dir` that match `pattern` (one component).
Result<void> globDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& matches) {
    if (auto valid = globMatch(pattern, ""); !valid) return gostd::Unexpected(valid.error());
    struct stat status {};
    if (::stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), &::closedir);
    if (!handle) return {};
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        auto matched = globMatch(pattern, name);
        if (!matched) return gostd::Unexpected(matched.error());
        if (*matched) matches.push_back(cleanPath(dir + "/" + name));
    }
    return {};
}

}  // namespace

Result<bool> globMatch(std::string_view pattern, std::string_view name) {
    while (!pattern.empty()) {
        const Chunk scanned = scanChunk(pattern);
        pattern = scanned.rest;
        if (scanned.star && scanned.chunk.empty()) return name.find('/') == std::string_view::npos;
        auto first = matchChunk(scanned.chunk, name);
        if (first && first->ok && (first->rest.empty() || !pattern.empty())) {
            name = first->rest;
            continue;
        }
        if (!first) return gostd::Unexpected(first.error());
        bool advanced = false;
        if (scanned.star) {
            for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
                auto later = matchChunk(scanned.chunk, name.substr(i + 1));
                if (later && later->ok) {
                    if (pattern.empty() && !later->rest.empty()) continue;
                    name = later->rest;
                    advanced = true;
                    break;
                }
                if (!later) return gostd::Unexpected(later.error());
            }
        }
        if (advanced) continue;
        // No match: still refuse a malformed remainder.
        while (!pattern.empty()) {
            const Chunk next = scanChunk(pattern);
            pattern = next.rest;
            if (auto checked = matchChunk(next.chunk, ""); !checked) return gostd::Unexpected(checked.error());
        }
        return false;
    }
    return name.empty();
}

Result<std::vector<std::string>> globFiles(const std::string& pattern) {
    if (auto valid = globMatch(pattern, ""); !valid) return gostd::Unexpected(valid.error());
    std::vector<std::string> matches;
    if (!hasMeta(pattern)) {
        struct stat status {};
        if (::lstat(pattern.c_str(), &status) == 0) matches.push_back(pattern);
        return matches;
    }
    const std::size_t slash = pattern.rfind('/');
    // The folder part without its final separator: "." when there is none, "/" for the root.
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : pattern.substr(0, slash);
    const std::string file = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (!hasMeta(dir)) {
        if (auto found = globDir(dir, file, matches); !found) return gostd::Unexpected(found.error());
        return matches;
    }
    if (dir == pattern) return gostd::Unexpected(ErrBadPattern());
    auto folders = globFiles(dir);
    if (!folders) return folders;
    for (const auto& folder : *folders) {
        if (auto found = globDir(folder, file, matches); !found) return gostd::Unexpected(found.error());
    }
    return matches;
}

}  // namespace tarvelon::agent
