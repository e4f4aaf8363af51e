#pragma once

// Text recognition in a picture, standing in for the platform's on-device text recognition.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvelon::platform::vision {

struct RecognitionResult {
    enum class Kind { texts, loadFailed, renderFailed, requestFailed };
    Kind kind = Kind::texts;
    // One recognised line per entry, in reading order (kind texts).
    std::vector<std::string> texts;
    // Why the request failed (kind requestFailed).
    std::string message;

    static RecognitionResult recognised(std::vector<std::string> texts) { return {Kind::texts, std::move(texts), {}}; }
    static RecognitionResult failure(Kind kind, std::string message = {}) { return {kind, {}, std::move(message)}; }
};

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    // Recognises the text of the picture file at `path`; runs on the calling thread.
    virtual RecognitionResult recognize(const std::string& path) const = 0;
};

// Limits for pictures from untrusted disk images, checked before decoding.
inline constexpr std::size_t kMaximumPictureBytes = 32u << 20;
inline constexpr std::uint64_t kMaximumPicturePixels = 40'000'000;

// Tesseract (English, LSTM engine), one observation per text line. Leptonica reads png, jpeg, tiff,
// gif, bmp and webp; anything else, a file that is no regular file (opened without following a
// link or waiting on a FIFO), or one beyond the limits is a load failure. Converting the picture to
// 8 or 32 bits per pixel is the render step. A failed start of the engine or a failed recognition
// is a request failure.
class TesseractTextRecognizer : public TextRecognizer {
public:
    TesseractTextRecognizer();
    RecognitionResult recognize(const std::string& path) const override;
};

}  // namespace tarvelon::platform::vision
