/*
 * Opens a media file with FFmpeg, probes its streams and builds one line of text from what it
 * finds. Each stream becomes a part joined by " + ", then length, size in bytes and title follow
 * where they are known. Only a file that cannot be opened or probed, or has no streams, gives
 * nothing, which describeWritten turns into a failed write.
 */
#include "output/media_summary.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/ffmpeg_helpers.h"

namespace cli {
namespace {

// A picture file (a cover): FFmpeg's image readers make up a rate and a length for it.
bool isPictureFile(const AVFormatContext& input) {
    const std::string name = input.iformat->name;
    // The length test keeps the subtraction from wrapping below zero: "png_pipe" has 8 characters,
    // so the compare starts at 3.
    return name == "image2" || (name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0);
}

std::string describeStream(const AVStream& stream, bool picture) {
    const AVCodecParameters& par = *stream.codecpar;
    char text[128];
    const char* codec = avcodec_get_name(par.codec_id);
    if (par.codec_type == AVMEDIA_TYPE_VIDEO) {
        // An unset rate of 0/0 divides to NaN, which also fails the test below, so only the size
        // is printed.
        const double fps = picture ? 0 : av_q2d(stream.avg_frame_rate);
        if (fps > 0)
            std::snprintf(text, sizeof text, "%s %dx%d %.4g fps", codec, par.width, par.height, fps);
        else
            std::snprintf(text, sizeof text, "%s %dx%d", codec, par.width, par.height);
    } else if (par.codec_type == AVMEDIA_TYPE_AUDIO) {
        const int channels = par.ch_layout.nb_channels;
        const std::string layout = channels == 1 ? "mono" : channels == 2 ? "stereo"
                                                   : std::to_string(channels) + " channels";
        std::snprintf(text, sizeof text, "%s %d Hz %s", codec, par.sample_rate, layout.c_str());
    } else {
        std::snprintf(text, sizeof text, "%s", codec);
    }
    return text;
}

}  // namespace

std::optional<std::string> describeFile(const std::string& path) {
    AVFormatContext* opened = nullptr;
    if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    InputContextPtr input(opened);
    if (avformat_find_stream_info(input.get(), nullptr) < 0 || input->nb_streams == 0)
        return std::nullopt;

    std::string text;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (i > 0) text += " + ";
        text += describeStream(*input->streams[i], isPictureFile(*input));
    }
    // FFmpeg marks an unknown duration with a negative value, so it is left out; 10010000 units of
    // AV_TIME_BASE print as 10.01 s.
    if (input->duration > 0 && !isPictureFile(*input)) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, ", %.2f s", input->duration / double(AV_TIME_BASE));
        text += seconds;
    }
    // With an error code the size query does not throw, and a failure only drops the byte count.
    std::error_code error;
    const auto bytes = std::filesystem::file_size(path, error);
    if (!error) text += ", " + std::to_string(bytes) + " bytes";
    // The title as a reader finds it in the file, not as it was asked for.
    if (const AVDictionaryEntry* title = av_dict_get(input->metadata, "title", nullptr, 0))
        text += ", title \"" + std::string(title->value) + "\"";
    return text;
}

}  // namespace cli
