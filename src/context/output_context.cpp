// Creating an output (container choice, file opening), writing its header, and
// closing it.
#include "context/output_context.h"

#include <array>
#include <new>
#include <strings.h>

#include "mp4writer.h"
#include "platform/platform.h"
#include "streams/amrnb_encoder.h"

namespace {

// Encoders put their global headers into the container only for these muxers.
bool takesGlobalHeaders(const char* muxerName) {
    static constexpr std::array<const char*, 4> names = {"mp4", "mov", "3gp", "psp"};
    for (const char* name : names) {
        if (strcasecmp(muxerName, name) == 0) return true;
    }
    return false;
}

// The text after the first '.', dots and separators included; empty without one.
std::string extensionText(const std::string& path) {
    const auto dot = path.find('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

}  // namespace

MP4OutputContext::MP4OutputContext(const char* path, const char* title, int mode, int inW,
                                   int inH, int outW, int outH)
    : fileName(path != nullptr ? path : ""),
      outputMode(mode),
      inputWidth(inW),
      inputHeight(inH),
      outputWidth(outW),
      outputHeight(outH) {
    const std::string extension = extensionText(fileName);
    const AVOutputFormat* format =
        outputMode == static_cast<int>(OutputMode::Psp)
            ? av_guess_format("psp", nullptr, nullptr)
            : av_guess_format(extension.c_str(), fileName.c_str(), nullptr);
    if (format == nullptr) {
        mp4w::platform::showError("Dont support this file format!");
        mp4w::platform::exitProcess(-1);
    }
    if (takesGlobalHeaders(format->name)) {
        audioCodecFlags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        videoCodecFlags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }

    AVFormatContext* created = nullptr;
    if (avformat_alloc_output_context2(&created, format, nullptr, fileName.c_str()) < 0 ||
        created == nullptr) {
        mp4w::platform::showError("No Memory");
        mp4w::platform::exitProcess(-1);
    }
    formatContext.reset(created);
    if (title != nullptr &&
        av_dict_set(&formatContext->metadata, "title",
                    mp4w::platform::hostTextToUtf8(title).c_str(), 0) < 0) {
        mp4w::platform::showError("No Memory");
        formatContext.reset();
        return;
    }

    if ((format->flags & AVFMT_NOFILE) == 0) {
        const std::string url = mp4w::platform::fileUrl(fileName.c_str());
        if (avio_open(&formatContext->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) {
            mp4w::platform::showError("Open File fails");
            formatContext.reset();
            return;
        }
    }
}

MP4OutputContext::~MP4OutputContext() {
    if (!formatContext) return;  // failed state: the record holds nothing else

    // Everything handed in reaches the file before the trailer; the trailer needs
    // the encoders' last packets and a written header.
    if (headerWritten) {
        finishStreams();
        av_write_trailer(formatContext.get());
    }
    // The trailer comes before the encoders go; the file is closed before the muxer
    // context is freed, since the context owns the byte stream record.
    audioCodecContext.reset();
    amrNbEncoder.reset();
    videoCodecContext.reset();
    if ((formatContext->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&formatContext->pb);
    audioResampler.reset();
    if (frameScaler) {
        scaledPicture.release();
        frameScaler.reset();
        scalingEnabled = 0;
    }
    chromaConverter.reset();
    audioSampleBuffer.reset();
    audioPacketBuffer.reset();
    audioFifo.reset();
    videoPacketBuffer.reset();
    convertedPicture.release();
    formatContext.reset();  // frees the streams with it
}

int MP4OutputContext::WriteHeader() {
    // A second attempt after a failure is refused too: FFmpeg's muxers do not expect one
    // (the AVI muxer would allocate its stream records again and lose the first ones).
    if (!formatContext || headerTried) return AVERROR(EINVAL);
    headerTried = true;
    const int result = avformat_write_header(formatContext.get(), nullptr);
    headerWritten = result >= 0;
    return result;
}

extern "C" {

MP4WRITER_API MP4OutputContext* MP4WRITER_CALL CreateMP4OutputContext(
    const char* fileName, const char* title, int outputMode, int inputWidth, int inputHeight,
    int outputWidth, int outputHeight) {
    try {
        return new MP4OutputContext(fileName, title, outputMode, inputWidth, inputHeight,
                                    outputWidth, outputHeight);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

MP4WRITER_API int MP4WRITER_CALL MP4WriteHeader(MP4OutputContext* context) {
    return context->WriteHeader();
}

MP4WRITER_API void MP4WRITER_CALL CloseMP4OutputContext(MP4OutputContext* context) {
    delete context;
}

}  // extern "C"
