// Creating an output (container choice, file opening), writing its header, and
// closing it.
#include "context/output_context.h"

#include <array>
#include <new>
#include <cstring>
#include <strings.h>

#include "context/h263_level.h"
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

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// How a muxer measures its title field, and the most it holds.
enum class TitleUnit { Bytes, Characters, Utf16Units };
struct TitleLimit {
    const char* muxer;
    TitleUnit unit;
    size_t most;
};
constexpr TitleLimit kTitleLimits[] = {
    {"psp", TitleUnit::Characters, 32761},  // (characters + 1) x 2 + 10 in 16 bits
    {"mov", TitleUnit::Bytes, 65535},       // the byte count in 16 bits
    {"asf", TitleUnit::Utf16Units, 32766},  // UTF-16 bytes with the terminator in 16 bits
    {"asf_stream", TitleUnit::Utf16Units, 32766},
    {"mpegts", TitleUnit::Bytes, 254},      // the service name, 8 bits with its marker
    {"nut", TitleUnit::Bytes, 1023},        // FFmpeg's reader drops longer values
};

// The title cut, before a UTF-8 character, to what the container's title field holds;
// the other containers take any length.
std::string fittingTitle(const char* muxerName, const std::string& title) {
    for (const TitleLimit& limit : kTitleLimits) {
        if (strcmp(muxerName, limit.muxer) != 0) continue;
        size_t used = 0;
        for (size_t i = 0; i < title.size();) {
            size_t next = i + 1;
            while (next < title.size() && continuationByte(title[next])) ++next;
            const size_t cost = limit.unit == TitleUnit::Bytes        ? next - i
                                : limit.unit == TitleUnit::Characters ? 1
                                : static_cast<unsigned char>(title[i]) >= 0xF0 ? 2 : 1;
            if (used + cost > limit.most) return title.substr(0, i);
            used += cost;
            i = next;
        }
    }
    return title;
}

// The muxer's only way to files: the host's own name through the file protocol. Muxers
// that open their outputs themselves (image sequences, playlists, segments, tee) are
// refused every other name, so nothing but the host's file is ever written.
int openOnlyTheOutput(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                      AVDictionary** options) {
    const auto* self = static_cast<const MP4OutputContext*>(s->opaque);
    if (self == nullptr || url == nullptr || self->outputUrl != url) return AVERROR(EPERM);
    AVDictionary* raw = nullptr;
    if (options != nullptr) av_dict_copy(&raw, *options, 0);
    if (av_dict_set(&raw, "protocol_whitelist", "file", 0) < 0) {
        av_dict_free(&raw);
        return AVERROR(ENOMEM);
    }
    const int result = avio_open2(pb, url, flags, &s->interrupt_callback, &raw);
    av_dict_free(&raw);
    return result;
}

// Whether the container can carry the codec so that readers find it. Muxers that do not
// say carry their own default codecs; MPEG-TS has stream types for MPEG-4 video and AAC
// (H.263 and AMR-NB would go in as private data no reader decodes); MPEG program
// streams carry MPEG-4 video, which readers find by its start codes.
bool carries(const AVOutputFormat* format, AVCodecID codec) {
    const int answer = avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL);
    if (answer >= 0) return answer > 0;
    if (codec == format->video_codec || codec == format->audio_codec) return true;
    if (strcmp(format->name, "mpegts") == 0) {
        return codec == AV_CODEC_ID_MPEG4 || codec == AV_CODEC_ID_AAC;
    }
    if (strcmp(format->name, "mpeg") == 0) return codec == AV_CODEC_ID_MPEG4;
    return false;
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
    // Every name the muxer uses is the file protocol's: no network, no other process.
    outputUrl = mp4w::platform::fileUrl(fileName.c_str());
    av_freep(&formatContext->url);
    formatContext->url = av_strdup(outputUrl.c_str());
    formatContext->protocol_whitelist = av_strdup("file");
    formatContext->opaque = this;
    formatContext->io_open = openOnlyTheOutput;
    if (formatContext->url == nullptr || formatContext->protocol_whitelist == nullptr ||
        (title != nullptr &&
         av_dict_set(&formatContext->metadata, "title",
                     fittingTitle(format->name, mp4w::platform::hostTextToUtf8(title)).c_str(), 0) < 0)) {
        mp4w::platform::showError("No Memory");
        formatContext.reset();
        return;
    }

    if ((format->flags & AVFMT_NOFILE) == 0 &&
        formatContext->io_open(formatContext.get(), &formatContext->pb, outputUrl.c_str(),
                               AVIO_FLAG_WRITE, nullptr) < 0) {
        mp4w::platform::showError("Open File fails");
        formatContext.reset();
        return;
    }
}

void MP4OutputContext::noteWrite(int result) {
    if (result < 0 && writeError == 0) writeError = result;
}

// The encoders' last packets, the trailer and the last bytes of the file; false when
// any part of the file could not be written.
bool MP4OutputContext::finishFile() {
    // Tried also after a failed write: a file that lost a packet may still be readable.
    finishStreams();
    noteWrite(av_write_trailer(formatContext.get()));
    if (writeError == 0 && videoCodecContext && videoCodecContext->codec_id == AV_CODEC_ID_H263) {
        noteWrite(mp4w::signalH263Level(formatContext.get(), outputUrl, videoCodecContext->level));
    }
    AVIOContext* pb = formatContext->pb;
    if (pb != nullptr) {
        avio_flush(pb);
        noteWrite(pb->error);
    }
    return writeError == 0;
}

MP4OutputContext::~MP4OutputContext() {
    if (!formatContext) return;  // failed state: the record holds nothing else

    // Everything handed in reaches the file before the trailer; the trailer needs
    // the encoders' last packets and a written header.
    bool written = !headerWritten || finishFile();
    // The trailer comes before the encoders go; the file is closed before the muxer
    // context is freed, since the context owns the byte stream record.
    audioCodecContext.reset();
    amrNbEncoder.reset();
    videoCodecContext.reset();
    if ((formatContext->oformat->flags & AVFMT_NOFILE) == 0 &&
        avio_closep(&formatContext->pb) < 0 && headerWritten) {
        written = false;
    }
    // The host's only sign that its file is incomplete.
    if (!written) mp4w::platform::showError("Write File fails");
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
    for (unsigned i = 0; i < formatContext->nb_streams; ++i) {
        if (!carries(formatContext->oformat, formatContext->streams[i]->codecpar->codec_id)) {
            return AVERROR(EINVAL);
        }
    }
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
    if (context == nullptr) return AVERROR(EINVAL);
    return context->WriteHeader();
}

MP4WRITER_API void MP4WRITER_CALL CloseMP4OutputContext(MP4OutputContext* context) {
    delete context;
}

}  // extern "C"
