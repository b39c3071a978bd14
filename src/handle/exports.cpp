// The eleven exports: each forwards to the handle, the cover's to the cover cutter.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "cover/cover_picture.h"
#include "handle/output_context.h"
#include "mp4writer.h"
#include "platform/cancellation.h"

extern "C" {

MP4WRITER_API MP4OutputContext* MP4WRITER_CALL CreateMP4OutputContext(
    const char* fileName, const char* title, int outputMode, int inputWidth, int inputHeight,
    int outputWidth, int outputHeight) {
    mp4w::platform::CancellationDeferred deferred;
    // The handle's memory comes from malloc, checked: when memory has run out for good, a
    // bad_alloc cannot be thrown either (the C++ runtime's emergency reserve sits behind a
    // lock that itself needs memory the first time on Windows), so the first allocation
    // must fail without a throw.
    static_assert(alignof(MP4OutputContext) <= alignof(std::max_align_t));
    void* memory = std::malloc(sizeof(MP4OutputContext));
    if (memory == nullptr) return nullptr;
    try {
        return new (memory) MP4OutputContext(fileName, title, outputMode, inputWidth, inputHeight,
                                             outputWidth, outputHeight);
    } catch (const std::bad_alloc&) {
        std::free(memory);
        return nullptr;
    }
}

MP4WRITER_API int MP4WRITER_CALL MP4WriteHeader(MP4OutputContext* context) {
    if (context == nullptr) return AVERROR(EINVAL);
    mp4w::platform::CancellationDeferred deferred;
    return context->WriteHeader();
}

MP4WRITER_API int MP4WRITER_CALL MP4SetRecoveryInterval(MP4OutputContext* context, int milliseconds) {
    if (context == nullptr) return -1;
    return context->SetRecoveryInterval(milliseconds);
}

MP4WRITER_API void MP4WRITER_CALL CloseMP4OutputContext(MP4OutputContext* context) {
    if (context == nullptr) return;
    mp4w::platform::CancellationDeferred deferred;
    context->~MP4OutputContext();
    std::free(context);
}

MP4WRITER_API int MP4WRITER_CALL MP4AddVideoStream(MP4OutputContext* context, int codecKind,
                                                   int bitRate, int timeBaseDen,
                                                   int timeBaseNum) {
    if (context == nullptr) return -1;
    return context->AddVideoStream(codecKind, bitRate, timeBaseDen, timeBaseNum);
}

MP4WRITER_API int MP4WRITER_CALL MP4AddAudioStream(MP4OutputContext* context, int codecKind,
                                                   int inputSampleRate, int bitRate,
                                                   int inputChannels) {
    if (context == nullptr) return -1;
    return context->AddAudioStream(codecKind, inputSampleRate, bitRate, inputChannels);
}

MP4WRITER_API int MP4WRITER_CALL MP4SetInputFPS(MP4OutputContext* context, int fpsNum,
                                                int fpsDen) {
    if (context == nullptr) return 0;
    return context->SetInputFPS(fpsNum, fpsDen);
}

MP4WRITER_API int MP4WRITER_CALL MP4GenVideoFrame(MP4OutputContext* context,
                                                  unsigned char** planes, int lineSize,
                                                  int chroma) {
    if (context == nullptr) return 0;
    return context->GenVideoFrame(planes, lineSize, chroma);
}

MP4WRITER_API int MP4WRITER_CALL MP4CropVideoFrame(MP4OutputContext* context, int top,
                                                   int bottom, int left, int right) {
    if (context == nullptr) return -1;
    return context->CropVideoFrame(top, bottom, left, right);
}

MP4WRITER_API int MP4WRITER_CALL MP4PutFrameData(MP4OutputContext* context, const void* samples,
                                                 int byteCount) {
    if (context == nullptr) return 0;
    mp4w::platform::CancellationDeferred deferred;
    return context->PutFrameData(samples, byteCount);
}

MP4WRITER_API int MP4WRITER_CALL MP4GenPSPCoverPicture(const char* inputFile, int seconds,
                                                     const char* outputFile) {
    // A cancellation of the calling thread waits for the call's end: unwinding from
    // inside FFmpeg would skip its clean-up and end the process at our catch.
    mp4w::platform::CancellationDeferred deferred;
    // Nothing may cross the C boundary; running out of memory is just another failure.
    try {
        return mp4w::cover::generateCover(inputFile, seconds, outputFile) < 0 ? -1 : 0;
    } catch (...) {
        return -1;
    }
}

}  // extern "C"
