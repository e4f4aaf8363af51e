#include "platform/vision/text_recognizer.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/foundation/file_system.h"
#include "testing/temp_root.h"

namespace tarvelon::platform::vision {
namespace {

using Kind = RecognitionResult::Kind;

// Draws black lines of text with Leptonica's built-in bitmap font on white, scaled up so that the
// letters are large and clean, and writes the picture in the given format.
void drawText(const std::string& path, const std::vector<std::string>& lines, l_int32 format) {
    L_BMF* font = bmfCreate(nullptr, 10);
    ASSERT_NE(font, nullptr);
    PIX* page = pixCreate(560, 200, 32);
    pixSetAll(page);
    l_int32 baseline = 60;
    for (const auto& line : lines) {
        l_int32 width = 0;
        l_int32 overflow = 0;
        pixSetTextline(page, font, line.c_str(), 0x00000000, 12, baseline, &width, &overflow);
        baseline += 70;
    }
    PIX* scaled = pixScale(page, 2.0, 2.0);
    ASSERT_EQ(pixWrite(path.c_str(), scaled, format), 0);
    pixDestroy(&scaled);
    pixDestroy(&page);
    bmfDestroy(&font);
}

TEST(TesseractTextRecognizer, RecognisesLargeCleanTextLineByLine) {
    testing::TempRoot root;
    const TesseractTextRecognizer recognizer;
    const std::string path = root.path() + "/picture.png";
    drawText(path, {"DRAG INTO TERMINAL", "GATEKEEPER"}, IFF_PNG);
    const auto result = recognizer.recognize(path);
    ASSERT_EQ(result.kind, Kind::texts);
    std::string all;
    for (const auto& text : result.texts) {
        EXPECT_FALSE(text.ends_with('\n'));
        all += text + "|";
    }
    EXPECT_NE(all.find("TERMINAL"), std::string::npos) << all;
    EXPECT_NE(all.find("GATEKEEPER"), std::string::npos) << all;
}

TEST(TesseractTextRecognizer, RefusesWhatIsNoReadablePictureBeforeDecoding) {
    testing::TempRoot root;
    const std::string folder = root.makeDirectory("/pictures");
    // A PNG header that claims 10000 x 10000 pixels.
    std::string huge("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x27\x10\0\0\x27\x10\x08\x02\0\0\0\0\0\0\0", 33);
    foundation::writeFile(folder + "/huge.png", huge + std::string(64, '\0'));
    foundation::writeFile(folder + "/photo.heic", std::string("\0\0\0\x18"
                                                              "ftypheic",
                                                              12) +
                                                      std::string(64, 'x'));
    foundation::writeFile(folder + "/text.png", "not a picture");
    foundation::writeFile(folder + "/empty.png", "");
    drawText(folder + "/real.png", {"ANY"}, IFF_PNG);
    ASSERT_EQ(::symlink((folder + "/real.png").c_str(), (folder + "/link.png").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder + "/fifo.png").c_str(), 0644), 0);
    ::mkdir((folder + "/folder.png").c_str(), 0755);

    const TesseractTextRecognizer recognizer;
    for (const char* name :
         {"huge.png", "photo.heic", "text.png", "empty.png", "link.png", "fifo.png", "folder.png", "missing.png"}) {
        EXPECT_EQ(recognizer.recognize(folder + "/" + name).kind, Kind::loadFailed) << name;
    }
}

}  // namespace
}  // namespace tarvelon::platform::vision
