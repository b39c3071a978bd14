// Registering the host's current picture: pointers and line sizes only, no pixels.
#include "platform/platform.h"
#include "video/video_track.h"

namespace mp4w {

int VideoTrack::registerPicture(unsigned char** planes, int lineSize, int chroma) {
    int chromaLineSize;
    switch (static_cast<ChromaFormat>(chroma)) {
        case ChromaFormat::Chroma420:
            inputPixelFormat = AV_PIX_FMT_YUV420P;
            chromaLineSize = lineSize / 2;
            break;
        case ChromaFormat::Chroma444:
            inputPixelFormat = AV_PIX_FMT_YUV444P;
            chromaLineSize = lineSize;
            break;
        default:
            platform::showError("Dont support chroma format currently!");
            inputPixelFormat = -1;
            return 0;
    }
    for (int i = 0; i < 3; ++i) inputPicture.data[i] = planes[i];
    inputPicture.linesize[0] = lineSize;
    inputPicture.linesize[1] = chromaLineSize;
    inputPicture.linesize[2] = chromaLineSize;
    return 1;
}

}  // namespace mp4w
