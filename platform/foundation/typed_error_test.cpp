#include "platform/foundation/typed_error.h"

#include <gtest/gtest.h>

namespace tarvelon::platform::foundation {
namespace {

enum class DiskErrors { unableToObtainWholeDisk, other };

TEST(TypedError, UndescribedErrorsAreTheirCaseNamePlainlyAndTheGenericTextForDisplay) {
    EXPECT_EQ(genericErrorDescription("Tarvelon.ServiceProvider.Errors", 0),
              "The operation couldn\xE2\x80\x99t be completed. (Tarvelon.ServiceProvider.Errors error 0.)");

    const UndescribedError<DiskErrors> error(DiskErrors::other, "other", "Tarvelon.DADisk.Errors");
    EXPECT_STREQ(error.what(), "other");
    EXPECT_EQ(error.value(), DiskErrors::other);
    EXPECT_EQ(error.localizedDescription(),
              "The operation couldn\xE2\x80\x99t be completed. (Tarvelon.DADisk.Errors error 1.)");
}

}  // namespace
}  // namespace tarvelon::platform::foundation
