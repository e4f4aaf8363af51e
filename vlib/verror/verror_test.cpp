#include "vlib/verror/verror.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/gostd/format.h"

namespace tarvelon::vlib::verror {
namespace {

TEST(OSError, IsCountsEINVALAsDoesNotExist) {
    const auto wrapped = [](int errnum) {
        return gostd::Errorf("unable to stat %s: %w", "/x", gostd::pathError("lstat", "/x", errnum));
    };
    struct Case {
        std::optional<gostd::Error> error;
        const gostd::Error& target;
        bool is;
    };
    const Case cases[] = {
        {wrapped(EINVAL), gostd::ErrNotExist(), true},
        {wrapped(EINVAL), gostd::ErrInvalid(), true},
        {wrapped(EINVAL), gostd::ErrPermission(), false},
        {wrapped(EINVAL), gostd::ErrExist(), false},
        {wrapped(ENOENT), gostd::ErrNotExist(), false},
        {wrapped(EACCES), gostd::ErrPermission(), false},
        {gostd::Error::fromErrno(EINVAL), gostd::ErrNotExist(), true},
        {gostd::Error("invalid argument"), gostd::ErrNotExist(), false},
        {std::nullopt, gostd::ErrNotExist(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OSError{c.error}.Is(c.target), c.is)
            << (c.error ? c.error->text() : "<nil>") << " is " << c.target.text();
    }
}

TEST(OSError, ErrorAndUnwrapGiveTheWrappedError) {
    const auto inner = gostd::pathError("remove", "/x", EACCES);
    OSError error{inner};
    EXPECT_EQ(error.Error(), "remove /x: permission denied");
    ASSERT_TRUE(error.Unwrap());
    EXPECT_TRUE(error.Unwrap()->is(gostd::ErrorKind::permission));
    EXPECT_EQ(OSError{}.Error(), "");
    EXPECT_FALSE(OSError{}.Unwrap());
}

}  // namespace
}  // namespace tarvelon::vlib::verror
