#include "platform/gostd/error.h"

#include <locale.h>
#include <string.h>

#include <cerrno>

namespace tarvelon::platform::gostd {

namespace {

// Texts in the C locale, whatever the process's locale is: they are matched on, not read.
locale_t cLocale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

const char* errorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::other:
            return "other";
        case ErrorKind::notExist:
            return "not exist";
        case ErrorKind::permission:
            return "permission";
        case ErrorKind::exist:
            return "exist";
        case ErrorKind::invalidArgument:
            return "invalid argument";
        case ErrorKind::dns:
            return "dns";
        case ErrorKind::eof:
            return "eof";
        case ErrorKind::unexpectedEOF:
            return "unexpected eof";
        case ErrorKind::timeout:
            return "timeout";
        case ErrorKind::canceled:
            return "canceled";
    }
    return "other";
}

Error::Error(std::string text, ErrorKind kind)
    : node_(std::make_shared<const Node>(Node{std::move(text), kind, 0, {}})) {}

Error::Error(std::string text, ErrorKind kind, std::vector<Error> causes)
    : node_(std::make_shared<const Node>(Node{std::move(text), kind, 0, std::move(causes)})) {}

Error Error::fromErrno(int errnum) {
    return Error(std::make_shared<const Node>(Node{errnoText(errnum), errnoKind(errnum), errnum, {}}));
}

bool Error::is(ErrorKind kind) const {
    if (node_->kind == kind) return true;
    for (const auto& cause : node_->causes) {
        if (cause.is(kind)) return true;
    }
    return false;
}

bool Error::is(const Error& target) const {
    if (node_ == target.node_) return true;
    for (const auto& cause : node_->causes) {
        if (cause.is(target)) return true;
    }
    return false;
}

int Error::systemErrno() const {
    if (node_->errnum != 0) return node_->errnum;
    for (const auto& cause : node_->causes) {
        if (const int found = cause.systemErrno(); found != 0) return found;
    }
    return 0;
}

Error wrap(const Error& cause, std::string_view context) {
    std::string text;
    text.reserve(context.size() + 2 + cause.text().size());
    text.append(context).append(": ").append(cause.text());
    return Error(std::move(text), ErrorKind::other, {cause});
}

std::string errnoText(int errnum) {
    // Go's tables are glibc's texts with the first letter lowered when the second is lower case
    // ("No such file or directory" -> "no such file or directory", "RFS specific error" stays).
    const char* text = errnum > 0 ? ::strerror_l(errnum, cLocale()) : nullptr;
    if (text == nullptr || std::string_view(text).starts_with("Unknown error")) {
        return "errno " + std::to_string(errnum);
    }
    std::string result(text);
    if (result.size() >= 2 && result[0] >= 'A' && result[0] <= 'Z' && result[1] >= 'a' && result[1] <= 'z') {
        result[0] = static_cast<char>(result[0] - 'A' + 'a');
    }
    return result;
}

ErrorKind errnoKind(int errnum) {
    switch (errnum) {
        case ENOENT:
            return ErrorKind::notExist;
        case EACCES:
        case EPERM:
            return ErrorKind::permission;
        case EEXIST:
        case ENOTEMPTY:
            return ErrorKind::exist;
        case EINVAL:
            return ErrorKind::invalidArgument;
        case ETIMEDOUT:
        case EAGAIN:
            return ErrorKind::timeout;
        default:
            return ErrorKind::other;
    }
}

Error pathError(std::string_view operation, std::string_view path, int errnum) {
    Error cause = Error::fromErrno(errnum);
    std::string text;
    text.append(operation).append(" ").append(path).append(": ").append(cause.text());
    return Error(std::move(text), cause.kind(), {cause});
}

const Error& ErrEOF() {
    static const Error error("EOF", ErrorKind::eof);
    return error;
}

const Error& ErrUnexpectedEOF() {
    static const Error error("unexpected EOF", ErrorKind::unexpectedEOF);
    return error;
}

const Error& ErrNotExist() {
    static const Error error("file does not exist", ErrorKind::notExist);
    return error;
}

const Error& ErrExist() {
    static const Error error("file already exists", ErrorKind::exist);
    return error;
}

const Error& ErrPermission() {
    static const Error error("permission denied", ErrorKind::permission);
    return error;
}

const Error& ErrInvalid() {
    static const Error error("invalid argument", ErrorKind::invalidArgument);
    return error;
}

const Error& Canceled() {
    static const Error error("context canceled", ErrorKind::canceled);
    return error;
}

const Error& DeadlineExceeded() {
    static const Error error("context deadline exceeded", ErrorKind::timeout);
    return error;
}

}  // namespace tarvelon::platform::gostd
