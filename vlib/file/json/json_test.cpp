#include "vlib/file/json/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"

namespace tarvelon::vlib::json {
namespace {

namespace fnd = platform::foundation;

struct Offer {
    std::string Version;
    double Score = 0;
    static constexpr auto jsonFields() { return fields(&Offer::Version, "version", &Offer::Score, "score"); }
};

class JSONFiles : public ::testing::Test {
protected:
    tarvelon::testing::TempRoot root;
    std::string path = root.makeDirectory("/agent") + "/offer.json";
};

TEST_F(JSONFiles, WriteAndReadBack) {
    ASSERT_TRUE(Write(path, Offer{"1.2.3", 0.5}, 0640, true));
    EXPECT_EQ(fnd::readFile(path), "{\n\t\"version\": \"1.2.3\",\n\t\"score\": 0.5\n}");
    ASSERT_TRUE(Write(path, Offer{"<4>", 1}, 0640, false));
    EXPECT_EQ(fnd::readFile(path), R"({"version":"\u003c4\u003e","score":1})");
    Offer read;
    ASSERT_TRUE(Read(path, read, 1024));
    EXPECT_EQ(read.Version, "<4>");
}

TEST_F(JSONFiles, FailuresNameThePathAndWhatWasRead) {
    Offer offer{"kept", 2};
    EXPECT_EQ(Read(path, offer, 1024).error().text(), "unable to open " + path + ": no such file or directory");

    fnd::writeFile(path, R"({"version": "9", "score": 1)");
    EXPECT_EQ(Read(path, offer, 1024).error().text(),
              "unable to parse " + path + R"(: unexpected end of JSON input: {"version": "9", "score": 1)");
    fnd::writeFile(path, "");
    EXPECT_EQ(Read(path, offer, 1024).error().text(), "unable to parse " + path + ": unexpected end of JSON input: ");
    EXPECT_EQ(offer.Version, "kept");

    // A long document is quoted up to 4,096 bytes.
    const std::string big = R"({"version": ")" + std::string(10000, 'v') + "\", x}";
    fnd::writeFile(path, big);
    EXPECT_EQ(Read(path, offer, 1 << 20).error().text(),
              "unable to parse " + path +
                  ": invalid character 'x' looking for beginning of object key string: " + big.substr(0, 4096) + "...");
    // The limit cuts the document, which then fails to decode.
    EXPECT_EQ(Read(path, offer, 20).error().text(),
              "unable to parse " + path + ": unexpected end of JSON input: " + big.substr(0, 20));

    auto unformattable = Write(path, Offer{"v", NAN}, 0600, true);
    EXPECT_EQ(unformattable.error().text(),
              "unable to format " + path + ": json: unsupported value: NaN: {version:v score:NaN}");
    EXPECT_EQ(fnd::readFile(path), big);
}

}  // namespace
}  // namespace tarvelon::vlib::json
