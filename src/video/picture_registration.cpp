// Registering the host's current picture: pointers and line sizes only, no pixels.
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"
#include "video/video_track.h"

namespace mp4w {

int VideoTrack::registerPicture(unsigned char** planes, int lineSize, int chroma) {
    int format;
    int chromaLineSize;
    switch (static_cast<ChromaFormat>(chroma)) {
        case ChromaFormat::Chroma420:
            format = AV_PIX_FMT_YUV420P;
            chromaLineSize = lineSize / 2;
            break;
        case ChromaFormat::Chroma444:
            format = AV_PIX_FMT_YUV444P;
            chromaLineSize = lineSize;
            break;
        default:
            format = -1;
            break;
    }
    // Rows shorter than the picture, or planes that are not there, would make every
    // later step read outside the host's memory: refused like an unknown layout. A
    // negative line size (rows bottom-up) is fine when each row is a whole row.
    const bool planesGiven =
        planes != nullptr && planes[0] != nullptr && planes[1] != nullptr && planes[2] != nullptr;
    // The scaler steps from row to row in int: a plane it cannot address is refused too.
    const int64_t span = std::llabs(int64_t{lineSize}) * inputHeight;
    if (format < 0 || !planesGiven || std::llabs(int64_t{lineSize}) < inputWidth ||
        span > INT_MAX) {
        platform::showError("Dont support chroma format currently!");
        inputPixelFormat = -1;
        return 0;
    }
    inputPixelFormat = format;
    for (int i = 0; i < 3; ++i) inputPicture.data[i] = planes[i];
    inputPicture.linesize[0] = lineSize;
    inputPicture.linesize[1] = chromaLineSize;
    inputPicture.linesize[2] = chromaLineSize;
    return 1;
}

}  // namespace mp4w
