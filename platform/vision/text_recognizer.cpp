#include "platform/vision/text_recognizer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "platform/foundation/file_descriptor.h"

namespace tarvelon::platform::vision {

namespace {

struct PixDeleter {
    void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPointer = std::unique_ptr<PIX, PixDeleter>;

// The bytes of a regular file within the size limit; none for anything else. Never follows a link
// at the last component and never waits on a FIFO or device.
std::optional<std::string> readPictureFile(const std::string& path) {
    foundation::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (status.st_size <= 0 || static_cast<std::uint64_t>(status.st_size) > kMaximumPictureBytes) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

bool isReadableFormat(l_int32 format) {
    switch (format) {
        case IFF_BMP:
        case IFF_JFIF_JPEG:
        case IFF_PNG:
        case IFF_GIF:
        case IFF_WEBP:
            return true;
        default:
            return L_FORMAT_IS_TIFF(format);
    }
}

PixPointer loadPicture(const std::string& path) {
    const auto bytes = readPictureFile(path);
    if (!bytes) return nullptr;
    const auto* data = reinterpret_cast<const l_uint8*>(bytes->data());
    l_int32 format = 0, width = 0, height = 0, bitsPerSample = 0, samplesPerPixel = 0, colormap = 0;
    if (pixReadHeaderMem(data, bytes->size(), &format, &width, &height, &bitsPerSample, &samplesPerPixel, &colormap) !=
        0) {
        return nullptr;
    }
    // The header's size decides before any decoding, so a crafted header cannot make us allocate.
    if (!isReadableFormat(format) || width <= 0 || height <= 0 ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaximumPicturePixels) {
        return nullptr;
    }
    PixPointer pix(pixReadMem(data, bytes->size()));
    if (pix && static_cast<std::uint64_t>(pixGetWidth(pix.get())) * pixGetHeight(pix.get()) > kMaximumPicturePixels) {
        return nullptr;
    }
    return pix;
}

PixPointer render(PIX* picture) {
    const l_int32 depth = pixGetDepth(picture);
    if ((depth == 8 && pixGetColormap(picture) == nullptr) || depth == 32) return PixPointer(pixClone(picture));
    return PixPointer(pixConvertTo32(picture));
}

}  // namespace

TesseractTextRecognizer::TesseractTextRecognizer() {
    // Once per process: one recognition is one thread, and the library's own messages stay off
    // standard error. Where Tesseract is built with OpenMP, its runtime read OMP_THREAD_LIMIT when
    // the process started, so the limit comes from allowing no active parallel level instead (its
    // worker threads would otherwise spin against every other recognition on a busy machine).
    static const bool configured = [] {
        using SetLevels = void (*)(int);
        if (auto* setMaxActiveLevels =
                reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"))) {
            setMaxActiveLevels(0);
        }
        setMsgSeverity(L_SEVERITY_NONE);
        return true;
    }();
    (void)configured;
}

RecognitionResult TesseractTextRecognizer::recognize(const std::string& path) const {
    using Kind = RecognitionResult::Kind;
    const PixPointer picture = loadPicture(path);
    if (!picture) return RecognitionResult::failure(Kind::loadFailed);
    const PixPointer rendered = render(picture.get());
    if (!rendered) return RecognitionResult::failure(Kind::renderFailed);

    tesseract::TessBaseAPI api;
    api.SetVariable("debug_file", "/dev/null");
    if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
        return RecognitionResult::failure(Kind::requestFailed, "Unable to load the English recognition model");
    }
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(rendered.get());
    if (api.Recognize(nullptr) != 0) {
        api.End();
        return RecognitionResult::failure(Kind::requestFailed, "Text recognition failed");
    }
    std::vector<std::string> texts;
    if (std::unique_ptr<tesseract::ResultIterator> lines(api.GetIterator()); lines) {
        do {
            std::unique_ptr<char[]> text(lines->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!text) continue;
            std::string line(text.get());
            while (!line.empty() && line.back() == '\n') line.pop_back();
            texts.push_back(std::move(line));
        } while (lines->Next(tesseract::RIL_TEXTLINE));
    }
    api.End();
    return RecognitionResult::recognised(std::move(texts));
}

}  // namespace tarvelon::platform::vision
