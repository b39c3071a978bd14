// Registering the host's current picture: pointers and line sizes only, no pixels.
#include <cstdint>
#include <cstdlib>

#include "context/output_context.h"
#include "mp4writer.h"
#include "platform/platform.h"

int MP4OutputContext::GenVideoFrame(unsigned char** planes, int lineSize, int chroma) {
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
    if (format < 0 || !planesGiven || std::llabs(int64_t{lineSize}) < inputWidth) {
        mp4w::platform::showError("Dont support chroma format currently!");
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

extern "C" MP4WRITER_API int MP4WRITER_CALL MP4GenVideoFrame(MP4OutputContext* context,
                                                             unsigned char** planes,
                                                             int lineSize, int chroma) {
    return context->GenVideoFrame(planes, lineSize, chroma);
}
