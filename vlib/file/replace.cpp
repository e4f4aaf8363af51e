#include "vlib/file/replace.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <vector>

#include "platform/gostd/format.h"
#include "vlib/file/file.h"
#include "vlib/file/rewrite.h"
#include "vlib/log/log.h"

namespace tarvelon::vlib::file {

namespace {

constexpr std::size_t kBufferSize = 16 * 1024;

// Replaces every occurrence in `text`; true when there was one.
bool replaceAll(std::string& text, std::string_view newBytes,
                const std::boyer_moore_horspool_searcher<std::string_view::const_iterator>& searcher) {
    const std::string_view view = text;
    auto [first, last] = searcher(view.begin(), view.end());
    if (first == view.end()) return false;
    std::string replaced;
    replaced.reserve(text.size() + 16 * newBytes.size());
    auto from = view.begin();
    while (first != view.end()) {
        replaced.append(from, first);
        replaced.append(newBytes);
        from = last;
        std::tie(first, last) = searcher(from, view.end());
    }
    replaced.append(from, view.end());
    text.swap(replaced);
    return true;
}

}  // namespace

ReplaceResult ReplaceStream(Reader& reader, Writer& writer, std::size_t bufferSize, std::string_view oldBytes,
                            std::string_view newBytes) {
    ReplaceResult result;
    if (oldBytes.size() >= bufferSize) {
        result.error = gostd::Error("insufficient buffer size");
        return result;
    }
    const std::boyer_moore_horspool_searcher searcher(oldBytes.begin(), oldBytes.end());
    const std::size_t keep = oldBytes.size() + 1;
    std::vector<char> buffer(bufferSize);
    std::string pending;
    pending.reserve(bufferSize + keep);
    for (;;) {
        auto n = reader.Read(buffer.data(), buffer.size());
        if (!n) {
            result.error = n.error();
            return result;
        }
        if (*n == 0) break;
        pending.append(buffer.data(), *n);
        // Empty old bytes would match between every two bytes: there is nothing to replace.
        if (!oldBytes.empty() && replaceAll(pending, newBytes, searcher)) result.found = true;
        if (pending.size() > keep) {
            const std::size_t ready = pending.size() - keep;
            if (auto written = writer.Write(std::string_view(pending).substr(0, ready)); !written) {
                result.error = written.error();
                return result;
            }
            pending.erase(0, ready);
        }
    }
    if (!pending.empty()) {
        if (auto written = writer.Write(pending); !written) result.error = written.error();
    }
    return result;
}

ReplaceResult Replace(const std::string& path, std::string_view oldBytes, std::string_view newBytes) {
    ReplaceResult result;
    auto opened = rewrite::openTarget(path);
    if (!opened) {
        result.error = opened.error();
        return result;
    }
    if (!*opened) return result;
    OpenFile& target = **opened;

    auto temporary = rewrite::TemporaryFile::create(path);
    if (!temporary) {
        result.error = temporary.error();
        return result;
    }

    log::Debugf("updating %s", temporary->name());
    DescriptorReader source(target.fd(), path);
    DescriptorWriter sink(temporary->fd(), temporary->name());
    result = ReplaceStream(source, sink, rewrite::bufferSizeFor(oldBytes), oldBytes, newBytes);
    if (result.error) {
        result.error = gostd::Errorf("unable to update %s: %w", temporary->name(), *result.error);
        return result;
    }
    if (!result.found) return result;

    Result<void> step = rewrite::rewind(temporary->fd(), temporary->name());
    if (step) step = rewrite::rewind(target.fd(), path);
    if (step) step = rewrite::empty(target.fd(), path);
    if (!step) {
        result.error = step.error();
        return result;
    }
    log::Debugf("updating %s", path);
    DescriptorReader copy(temporary->fd(), temporary->name());
    DescriptorWriter back(target.fd(), path);
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto n = copy.Read(buffer.data(), buffer.size());
        if (!n) {
            result.error = gostd::Errorf("unable to update %s: %w", path, n.error());
            break;
        }
        if (*n == 0) break;
        if (auto written = back.Write(std::string_view(buffer.data(), *n)); !written) {
            result.error = gostd::Errorf("unable to update %s: %w", path, written.error());
            break;
        }
    }
    return result;
}

Result<void> Redact(const std::string& path, std::string_view secret) {
    return rewrite::redact(path, Replace(path, secret, kRedacted));
}

namespace rewrite {

Result<std::optional<OpenFile>> openTarget(const std::string& path) {
    // Root rewrites these files: never through a link, and never a FIFO or device put in their place.
    auto opened = Open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK, 0);
    if (!opened) {
        if (opened.error().is(gostd::ErrorKind::notExist)) return std::optional<OpenFile>();
        return gostd::Unexpected(opened.error());
    }
    struct stat st {};
    if (::fstat(opened->fd(), &st) != 0) {
        return gostd::Unexpected(gostd::Errorf("unable to stat %s: %w", path, Error::fromErrno(errno)));
    }
    if (!S_ISREG(st.st_mode)) {
        return gostd::Unexpected(gostd::Errorf("unable to open %s: %w", path, Error("not a regular file")));
    }
    const int flags = ::fcntl(opened->fd(), F_GETFL);
    if (flags >= 0) ::fcntl(opened->fd(), F_SETFL, flags & ~O_NONBLOCK);
    return std::optional<OpenFile>(std::move(*opened));
}

Result<TemporaryFile> TemporaryFile::create(const std::string& path) {
    log::Debug("creating temporary file");
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // The base name is shortened so that the temporary name stays within a file name's limit.
    std::string name = folder + baseName(path).substr(0, 200) + ".tmp.XXXXXX";
    foundation::FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return gostd::Unexpected(gostd::Errorf("unable to create temporary file: %w", Error::fromErrno(errno)));
    }
    return TemporaryFile(std::move(fd), std::move(name));
}

TemporaryFile::~TemporaryFile() {
    if (name_.empty()) return;
    if (file_.valid()) {
        if (auto closed = Close(file_, name_); !closed) log::Warn(closed.error());
    }
    if (auto removed = Remove(name_); !removed) log::Warn(removed.error());
}

std::size_t bufferSizeFor(std::string_view oldBytes) {
    return oldBytes.size() >= kBufferSize ? 2 * oldBytes.size() : kBufferSize;
}

Result<void> rewind(int fd, const std::string& name) {
    log::Tracef("seek %s", name);
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        return gostd::Unexpected(gostd::Errorf("unable to seek %s: %w", name, Error::fromErrno(errno)));
    }
    return {};
}

Result<void> empty(int fd, const std::string& name) {
    log::Debugf("truncating %s", name);
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) {
            return gostd::Unexpected(gostd::Errorf("unable to truncate %s: %w", name, Error::fromErrno(errno)));
        }
    }
    return {};
}

Result<void> redact(const std::string& path, const ReplaceResult& replaced) {
    if (!replaced.error) return {};
    if (!replaced.found) return gostd::Unexpected(*replaced.error);
    // The secret was seen and the rewrite failed: the file must not keep it.
    log::Warn(*replaced.error);
    auto removed = Remove(path);
    if (removed) return {};
    log::Warn(removed.error());
    return Truncate(path, 0);
}

}  // namespace rewrite

}  // namespace tarvelon::vlib::file
