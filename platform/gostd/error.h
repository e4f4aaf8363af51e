#pragma once

// Errors of the agent side are values. An `Error` carries the text that ends up in logs, reports and
// portal documents, a kind that callers test through the whole chain of wrapped causes, the system
// errno when one caused it, and its causes. Texts follow Go's conventions, because the portal and
// the updater's log scan match on them: wrapping reads "<context>: <cause>", and system errors use
// Go's lower-case texts ("no such file or directory"), never glibc's capitalised strerror.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tarvelon::platform::gostd {

// What a caller can test for, wherever in the wrap chain the failure sits. Grow the list as callers
// need new tests; `other` is every failure without a kind of its own.
enum class ErrorKind {
    other,
    notExist,         // ENOENT, "file does not exist"
    permission,       // EACCES, EPERM
    exist,            // EEXIST, ENOTEMPTY
    invalidArgument,  // EINVAL, "invalid argument"
    dns,              // a failed name lookup
    eof,              // "EOF": the input ended where an end is allowed
    unexpectedEOF,    // "unexpected EOF": the input ended inside a record
    timeout,          // ETIMEDOUT, EAGAIN, "context deadline exceeded", client time limits
    canceled,         // "context canceled"
};

const char* errorKindName(ErrorKind kind);

class Error {
public:
    explicit Error(std::string text, ErrorKind kind = ErrorKind::other);
    Error(std::string text, ErrorKind kind, std::vector<Error> causes);

    // A system error with Go's text for the errno ("permission denied") and the errno's kind.
    static Error fromErrno(int errnum);

    // The full text, causes included, as Go's Error() gives it.
    const std::string& text() const { return node_->text; }
    // This link's own kind (not the causes').
    ErrorKind kind() const { return node_->kind; }
    // The errno of this link, or 0.
    int errnum() const { return node_->errnum; }
    // The wrapped causes (one for a plain wrap, several for joined errors).
    const std::vector<Error>& causes() const { return node_->causes; }

    // True when this error or any cause, at any depth, has the kind.
    bool is(ErrorKind kind) const;
    // True when this error or any cause is the very same error value as `target` (a sentinel such
    // as `ErrEOF()`), as Go's errors.Is compares sentinels.
    bool is(const Error& target) const;
    // The first system errno found in the chain (depth first), or 0.
    int systemErrno() const;

    friend std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }

private:
    struct Node {
        std::string text;
        ErrorKind kind = ErrorKind::other;
        int errnum = 0;
        std::vector<Error> causes;
    };
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

    std::shared_ptr<const Node> node_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Unexpected = tl::unexpected<Error>;

// "<context>: <cause text>", keeping the cause for `is`.
Error wrap(const Error& cause, std::string_view context);

// Go's text of a system errno: "no such file or directory", "permission denied"; "errno 200" for a
// number without a text.
std::string errnoText(int errnum);
// The kind that Go's errors.Is gives a system errno.
ErrorKind errnoKind(int errnum);

// Go's path error: "<operation> <path>: <errno text>" ("open /x: no such file or directory"), with
// the errno's kind and the errno itself as the cause.
Error pathError(std::string_view operation, std::string_view path, int errnum);

// Sentinels with Go's texts. Each call returns the same value, so `is(ErrEOF())` works by identity.
// Go's io.EOF (named ErrEOF here: EOF is a C macro).
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();
const Error& ErrNotExist();
const Error& ErrExist();
const Error& ErrPermission();
const Error& ErrInvalid();
const Error& Canceled();
const Error& DeadlineExceeded();

}  // namespace tarvelon::platform::gostd
