#pragma once

// gmock matchers for the failure shapes that the suites check again and again. Each one says in its
// description what it wanted and, on a mismatch, what came instead, so a test needs no hand-written
// try/catch with ADD_FAILURE:
//
//   EXPECT_THAT([&] { decodeJSON<Sample>(json); }, ThrowsDecodingErrorAt(Kind::keyNotFound, {"name"}));
//   EXPECT_THAT([&] { client.send(route); }, ThrowsXPCError(XPCErrorKind::peerRejected));
//   EXPECT_THAT([&] { manager.load(); }, ThrowsErrorCase(FilterManagerErrorCode::configurationInvalid));
//   EXPECT_THAT(writer->Write("x"), FailsWith("disk on fire"));

#include <gmock/gmock.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/foundation/coding.h"
#include "platform/foundation/typed_error.h"
#include "platform/gostd/error.h"
#include "platform/xpc/xpc_error.h"

namespace tarvelon::testing {

namespace matchers_detail {

namespace fnd = platform::foundation;

inline std::string_view decodingKindName(fnd::DecodingError::Kind kind) {
    switch (kind) {
        case fnd::DecodingError::Kind::typeMismatch:
            return "typeMismatch";
        case fnd::DecodingError::Kind::valueNotFound:
            return "valueNotFound";
        case fnd::DecodingError::Kind::keyNotFound:
            return "keyNotFound";
        case fnd::DecodingError::Kind::dataCorrupted:
            return "dataCorrupted";
    }
    return "unknown";
}

class DecodingErrorMatcher {
public:
    using is_gtest_matcher = void;

    DecodingErrorMatcher(fnd::DecodingError::Kind kind, std::optional<fnd::CodingPath> path,
                         ::testing::Matcher<const std::string&> description)
        : kind_(kind), path_(std::move(path)), description_(std::move(description)) {}

    bool MatchAndExplain(const fnd::DecodingError& error, std::ostream* out) const {
        if (out != nullptr) {
            *out << "which is " << decodingKindName(error.kind()) << " at \""
                 << fnd::describeCodingPath(error.codingPath()) << "\": " << error.debugDescription();
        }
        return error.kind() == kind_ && (!path_ || error.codingPath() == *path_) &&
               description_.Matches(error.debugDescription());
    }
    void DescribeTo(std::ostream* out) const {
        *out << "is of kind " << decodingKindName(kind_);
        if (path_) *out << " at \"" << fnd::describeCodingPath(*path_) << "\"";
        *out << " whose description ";
        description_.DescribeTo(out);
    }
    void DescribeNegationTo(std::ostream* out) const {
        *out << "not (";
        DescribeTo(out);
        *out << ")";
    }

private:
    fnd::DecodingError::Kind kind_;
    std::optional<fnd::CodingPath> path_;
    ::testing::Matcher<const std::string&> description_;
};

// The case of a TypedError, printed as its number (the enumerations have no common way to name
// their cases), with the error's text beside it on a mismatch.
MATCHER_P(HasErrorCase, value,
          std::string(negation ? "whose case is not " : "whose case is ") +
              std::to_string(static_cast<long long>(value))) {
    *result_listener << "whose case is " << static_cast<long long>(arg.value()) << " (\"" << arg.what() << "\")";
    return arg.value() == value;
}

// The text of an exception (its what()).
MATCHER_P(WhatMatches, matcher, "whose text " + ::testing::DescribeMatcher<const std::string&>(matcher)) {
    return ::testing::ExplainMatchResult(matcher, std::string(arg.what()), result_listener);
}

}  // namespace matchers_detail

// A DecodingError of `kind` (at any coding path) whose debug description matches.
inline ::testing::Matcher<const platform::foundation::DecodingError&> IsDecodingError(
    platform::foundation::DecodingError::Kind kind, ::testing::Matcher<const std::string&> description = ::testing::_) {
    return matchers_detail::DecodingErrorMatcher(kind, std::nullopt, std::move(description));
}
// A DecodingError of `kind` at exactly `path` whose debug description matches.
inline ::testing::Matcher<const platform::foundation::DecodingError&> IsDecodingErrorAt(
    platform::foundation::DecodingError::Kind kind, platform::foundation::CodingPath path,
    ::testing::Matcher<const std::string&> description = ::testing::_) {
    return matchers_detail::DecodingErrorMatcher(kind, std::move(path), std::move(description));
}
// A callable that throws such a DecodingError.
inline auto ThrowsDecodingError(platform::foundation::DecodingError::Kind kind,
                                ::testing::Matcher<const std::string&> description = ::testing::_) {
    return ::testing::Throws<platform::foundation::DecodingError>(IsDecodingError(kind, std::move(description)));
}
inline auto ThrowsDecodingErrorAt(platform::foundation::DecodingError::Kind kind, platform::foundation::CodingPath path,
                                  ::testing::Matcher<const std::string&> description = ::testing::_) {
    return ::testing::Throws<platform::foundation::DecodingError>(
        IsDecodingErrorAt(kind, std::move(path), std::move(description)));
}

// An XPCError of `kind` whose detail (the text after "<kind>: ") matches.
MATCHER_P2(IsXPCError, kind, detail,
           std::string(negation ? "is not" : "is") + " of kind " + std::string(platform::xpc::xpcErrorKindName(kind)) +
               " whose detail " + ::testing::DescribeMatcher<const std::string&>(detail)) {
    *result_listener << "which is \"" << arg.what() << "\"";
    return arg.value() == kind && ::testing::Matches(detail)(arg.detail());
}
// A callable that throws an XPCError of `kind` whose detail matches.
inline auto ThrowsXPCError(platform::xpc::XPCErrorKind kind,
                           ::testing::Matcher<const std::string&> detail = ::testing::_) {
    return ::testing::Throws<platform::xpc::XPCError>(IsXPCError(kind, std::move(detail)));
}

// A callable that throws a TypedError<E> (or a subclass) of the case `value` whose text matches.
template <class E>
auto ThrowsErrorCase(E value, ::testing::Matcher<const std::string&> text = ::testing::_) {
    return ::testing::Throws<platform::foundation::TypedError<E>>(
        ::testing::AllOf(matchers_detail::HasErrorCase(value), matchers_detail::WhatMatches(std::move(text))));
}

// A gostd::Error whose full text matches.
MATCHER_P(ErrorText, text, "is an error whose text " + ::testing::DescribeMatcher<const std::string&>(text)) {
    *result_listener << "whose text is \"" << arg.text() << "\"";
    return ::testing::Matches(text)(arg.text());
}
// A gostd::Result<T> that failed with an error whose full text matches.
MATCHER_P(FailsWith, text, "fails with an error whose text " + ::testing::DescribeMatcher<const std::string&>(text)) {
    if (arg.has_value()) {
        *result_listener << "which succeeded";
        return false;
    }
    *result_listener << "which failed with \"" << arg.error().text() << "\"";
    return ::testing::Matches(text)(arg.error().text());
}

}  // namespace tarvelon::testing
