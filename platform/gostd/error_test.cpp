#include "platform/gostd/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/gostd/format.h"
#include "platform/gostd/http_status.h"
#include "platform/gostd/multi_error.h"
#include "testing/matchers.h"

namespace tarvelon::platform::gostd {
namespace {

TEST(GoError, SystemErrorsUseGosLowerCaseTexts) {
    const std::pair<int, const char*> cases[] = {
        {ENOENT, "no such file or directory"},
        {EACCES, "permission denied"},
        {EPERM, "operation not permitted"},
        {EEXIST, "file exists"},
        {ENOTDIR, "not a directory"},
        {EISDIR, "is a directory"},
        {ENOTEMPTY, "directory not empty"},
        {EINVAL, "invalid argument"},
        {ETIMEDOUT, "connection timed out"},
        {ECONNREFUSED, "connection refused"},
        {EIO, "input/output error"},
        {0, "errno 0"},
        {4000, "errno 4000"},
    };
    for (const auto& [errnum, text] : cases) {
        EXPECT_EQ(errnoText(errnum), text) << errnum;
        EXPECT_EQ(Error::fromErrno(errnum).text(), text);
    }
}

TEST(GoError, KindsAreFoundThroughTheWholeChain) {
    const Error missing = pathError("open", "/x/AgentConfig.plist", ENOENT);
    EXPECT_EQ(missing.text(), "open /x/AgentConfig.plist: no such file or directory");

    const Error wrapped = wrap(wrap(missing, "unable to read config"), "unable to start");
    EXPECT_EQ(wrapped.text(),
              "unable to start: unable to read config: open /x/AgentConfig.plist: no such file or directory");
    EXPECT_TRUE(wrapped.is(ErrorKind::notExist));
    EXPECT_FALSE(wrapped.is(ErrorKind::permission));
    EXPECT_EQ(wrapped.systemErrno(), ENOENT);
    EXPECT_EQ(wrapped.kind(), ErrorKind::other);

    // Go's errno kinds: both EACCES and EPERM are permission failures, ENOTEMPTY counts as exist.
    EXPECT_TRUE(Error::fromErrno(EPERM).is(ErrorKind::permission));
    EXPECT_TRUE(Error::fromErrno(EACCES).is(ErrorKind::permission));
    EXPECT_TRUE(Error::fromErrno(ENOTEMPTY).is(ErrorKind::exist));
    EXPECT_TRUE(Error::fromErrno(ETIMEDOUT).is(ErrorKind::timeout));
    EXPECT_EQ(Error::fromErrno(ENOTDIR).kind(), ErrorKind::other);
    EXPECT_EQ(Error("plain").systemErrno(), 0);
}

TEST(GoError, SentinelsCompareByIdentityAndKind) {
    const Error wrapped = Errorf("unable to read header: %w", ErrUnexpectedEOF());
    EXPECT_EQ(wrapped.text(), "unable to read header: unexpected EOF");
    EXPECT_TRUE(wrapped.is(ErrUnexpectedEOF()));
    EXPECT_TRUE(wrapped.is(ErrorKind::unexpectedEOF));
    EXPECT_FALSE(wrapped.is(ErrEOF()));
    // A different error with the same text is not the sentinel.
    EXPECT_FALSE(Error("unexpected EOF").is(ErrUnexpectedEOF()));

    EXPECT_EQ(ErrEOF().text(), "EOF");
    EXPECT_EQ(Canceled().text(), "context canceled");
    EXPECT_EQ(DeadlineExceeded().text(), "context deadline exceeded");
    EXPECT_TRUE(DeadlineExceeded().is(ErrorKind::timeout));
    EXPECT_EQ(ErrNotExist().text(), "file does not exist");
    EXPECT_EQ(ErrExist().text(), "file already exists");
    EXPECT_EQ(ErrPermission().text(), "permission denied");
    EXPECT_EQ(ErrInvalid().text(), "invalid argument");
}

TEST(GoError, ErrorfWrapsOnlyWhatItPrintsWithW) {
    const Error cause = Error::fromErrno(EACCES);
    const Error wrapped = Errorf("unable to %s %s: %w", "write", "/tmp/x", cause);
    EXPECT_EQ(wrapped.text(), "unable to write /tmp/x: permission denied");
    EXPECT_TRUE(wrapped.is(ErrorKind::permission));
    EXPECT_TRUE(wrapped.is(cause));

    const Error printed = Errorf("unable to write: %v", cause);
    EXPECT_EQ(printed.text(), "unable to write: permission denied");
    EXPECT_FALSE(printed.is(ErrorKind::permission));

    const Error two = Errorf("%w and %w", Error::fromErrno(ENOENT), ErrEOF());
    EXPECT_TRUE(two.is(ErrorKind::notExist));
    EXPECT_TRUE(two.is(ErrEOF()));
}

TEST(GoError, ResultCarriesAValueOrAnError) {
    const auto parse = [](int v) -> Result<int> {
        if (v < 0) return Unexpected(Errorf("negative value %d", v));
        return v * 2;
    };
    EXPECT_EQ(parse(2).value(), 4);
    EXPECT_THAT(parse(-1), testing::FailsWith("negative value -1"));
}

TEST(GoMultiError, ListsJoinsAndPrefixesFailures) {
    EXPECT_FALSE(errorList({}).has_value());
    EXPECT_EQ(errorList({Error("a")})->text(), "1 error occurred:\n\t* a\n\n");
    const auto list = errorList({Error("a"), Error::fromErrno(ENOENT), Error("c")});
    EXPECT_EQ(list->text(), "3 errors occurred:\n\t* a\n\t* no such file or directory\n\t* c\n\n");
    EXPECT_TRUE(list->is(ErrorKind::notExist));

    EXPECT_FALSE(joinErrors({}).has_value());
    EXPECT_EQ(joinErrors({Error("a")})->text(), "a");
    const auto joined = joinErrors({Error("a"), ErrEOF()});
    EXPECT_EQ(joined->text(), "a\nEOF");
    EXPECT_TRUE(joined->is(ErrEOF()));

    EXPECT_EQ(prefixedErrors("GetResourceStats() failed: ", {Error("a"), Error("b")}).text(),
              "GetResourceStats() failed: a; b");
    EXPECT_EQ(prefixedErrors("p: ", {}).text(), "p: ");
}

TEST(GoHTTPStatus, ReasonPhrasesAreGos) {
    EXPECT_EQ(statusLine(413), "413 Request Entity Too Large");
    EXPECT_EQ(statusLine(200), "200 OK");
    EXPECT_EQ(statusLine(404), "404 Not Found");
    EXPECT_EQ(statusLine(418), "418 I'm a teapot");
    EXPECT_EQ(statusLine(500), "500 Internal Server Error");
    EXPECT_EQ(StatusText(203), "Non-Authoritative Information");
    EXPECT_EQ(StatusText(414), "Request URI Too Long");
    EXPECT_EQ(StatusText(416), "Requested Range Not Satisfiable");
    EXPECT_EQ(StatusText(422), "Unprocessable Entity");
    EXPECT_EQ(StatusText(505), "HTTP Version Not Supported");
    EXPECT_EQ(StatusText(599), "");
    EXPECT_EQ(statusLine(599), "599 ");
}

}  // namespace
}  // namespace tarvelon::platform::gostd
