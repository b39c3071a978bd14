#include "cover/cover_input.h"

#include <cstring>

namespace mp4w::cover {
namespace {

constexpr const char* kQuickTime = "mov,mp4,m4a,3gp,3g2,mj2";

// Each read from its one byte stream; none opens, lists or refers to other inputs.
// Left out on purpose, among others: concat, dash, hls, imf, image2 (sequences of
// numbered files), sdp, rtp, rtsp, sap, webm_dash_manifest, vobsub (opens its .sub).
constexpr const char* kSingleFileDemuxers[] = {
    // Containers
    kQuickTime, "matroska,webm", "avi", "mpeg", "mpegts", "mpegtsraw", "flv", "asf", "asf_o",
    "ogg", "nut", "dv", "rm", "mxf", "gxf", "wtv", "nuv", "nsv", "swf", "ivf", "mtv", "pmp",
    "pva", "ty", "smjpeg", "mpjpeg", "mxg", "cine", "lxf", "thp", "roq", "smk", "bink", "flic",
    "film_cpk", "xmv", "vividas", "vivo", "wc3movie", "vmd", "4xm", "mvi", "tmv", "yop", "dxa",
    // Raw video streams
    "h261", "h263", "h264", "hevc", "vvc", "evc", "m4v", "mpegvideo", "cavsvideo", "dirac",
    "dnxhd", "vc1", "av1", "obu", "avs2", "avs3", "mjpeg", "mjpeg_2000", "ipu", "ingenient",
    "rawvideo", "yuv4mpegpipe",
    // Animations and single pictures read from one stream
    "gif", "apng", "image2pipe", "bmp_pipe", "dpx_pipe", "exr_pipe", "gif_pipe", "j2k_pipe",
    "jpeg_pipe", "jpegls_pipe", "jpegxl_pipe", "pam_pipe", "pbm_pipe", "pcx_pipe", "pgm_pipe",
    "pgmyuv_pipe", "png_pipe", "ppm_pipe", "psd_pipe", "qoi_pipe", "sgi_pipe", "sunrast_pipe",
    "tiff_pipe", "webp_pipe", "xbm_pipe", "xpm_pipe", "xwd_pipe",
};

// The file behind url through the file protocol only.
[[nodiscard]] int openByteStream(const std::string& url, IoContextPtr& file);

// The demuxer is chosen here, from the file's bytes, and only one on the list is given
// the file: the others never see its header. AVERROR(EPERM) for a demuxer not on the
// list, or a QuickTime file that refers to others.
[[nodiscard]] int chooseDemuxer(AVIOContext* file, const std::string& url, const AVInputFormat*& format);

// format's demuxer reading file, with every other open it asks for refused.
[[nodiscard]] int openDemuxer(AVIOContext* file, const std::string& url, const AVInputFormat& format,
                              InputContextPtr& context);

// Every file a demuxer asks for beyond the one opened here.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

enum class Scan { Clean, Refers, Stop };

// The boxes from here to end, depth levels below the file. Stops after the
// movie box, which holds every reference: the boxes after it are the media.
Scan scanBoxes(AVIOContext* file, int64_t end, int depth);

// The entries of a data reference box whose body starts here: each says by its flag
// whether the samples are in this file.
Scan scanReferences(AVIOContext* file, int64_t end);

// Boxes that hold the data references, down from the movie box.
bool leadsToReferences(uint32_t type);

constexpr uint32_t tag(const char (&name)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 | static_cast<uint8_t>(name[3]);
}

}  // namespace

int SingleFileInput::open(const std::string& url) {
    close();
    int result = openByteStream(url, file_);
    if (result < 0) return result;
    const AVInputFormat* format = nullptr;
    result = chooseDemuxer(file_.get(), url, format);
    if (result < 0) return result;
    return openDemuxer(file_.get(), url, *format, context_);
}

void SingleFileInput::close() {
    context_.reset();
    file_.reset();
}

std::span<const char* const> singleFileDemuxers() { return kSingleFileDemuxers; }

bool takesDemuxer(const AVInputFormat& format) {
    if (format.name == nullptr || (format.flags & AVFMT_NOFILE) != 0) return false;
    for (const char* name : kSingleFileDemuxers) {
        if (std::strcmp(format.name, name) == 0) return true;
    }
    return false;
}

bool refersToOtherFiles(AVIOContext* file) {
    // The movie box may come after the media: only a file that seeks can be checked.
    if ((file->seekable & AVIO_SEEKABLE_NORMAL) == 0) return true;
    const int64_t size = avio_size(file);
    if (size < 0 || avio_seek(file, 0, SEEK_SET) < 0) return true;
    const Scan found = scanBoxes(file, size, 0);
    return avio_seek(file, 0, SEEK_SET) < 0 || found == Scan::Refers;
}

namespace {

int openByteStream(const std::string& url, IoContextPtr& file) {
    AVDictionary* rawOptions = nullptr;
    int result = av_dict_set(&rawOptions, "protocol_whitelist", "file", 0);
    if (result < 0) {
        av_dict_free(&rawOptions);
        return result;
    }
    DictionaryPtr options(rawOptions);
    AVIOContext* rawFile = nullptr;
    rawOptions = options.release();
    result = avio_open2(&rawFile, url.c_str(), AVIO_FLAG_READ, nullptr, &rawOptions);
    options.reset(rawOptions);
    if (result < 0) return result;
    file.reset(rawFile);
    return 0;
}

int chooseDemuxer(AVIOContext* file, const std::string& url, const AVInputFormat*& format) {
    int result = av_probe_input_buffer2(file, &format, url.c_str(), nullptr, 0, 0);
    if (result < 0) return result;
    if (format == nullptr) return AVERROR_INVALIDDATA;
    // A single picture's name makes the image sequence reader win; by its bytes alone
    // the picture goes to the reader of its one stream.
    if (std::strcmp(format->name, "image2") == 0) {
        format = nullptr;
        result = av_probe_input_buffer2(file, &format, nullptr, nullptr, 0, 0);
        if (result < 0) return result;
    }
    if (format == nullptr || !takesDemuxer(*format)) return AVERROR(EPERM);
    if (std::strcmp(format->name, kQuickTime) == 0 && refersToOtherFiles(file)) return AVERROR(EPERM);
    return 0;
}

int openDemuxer(AVIOContext* file, const std::string& url, const AVInputFormat& format,
                InputContextPtr& context) {
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return AVERROR(ENOMEM);
    // The context reads file and leaves it open when it is closed (custom I/O).
    raw->pb = file;
    raw->io_open = refuseNestedOpen;
    raw->protocol_whitelist = av_strdup("file");
    if (raw->protocol_whitelist == nullptr) {
        avformat_free_context(raw);
        return AVERROR(ENOMEM);
    }
    // QuickTime's own switches for references, at their safe settings whatever a later
    // FFmpeg's defaults.
    AVDictionary* demuxerOptions = nullptr;
    if (std::strcmp(format.name, kQuickTime) == 0) {
        int set = av_dict_set(&demuxerOptions, "enable_drefs", "0", 0);
        if (set >= 0) set = av_dict_set(&demuxerOptions, "use_absolute_path", "0", 0);
        if (set < 0) {
            av_dict_free(&demuxerOptions);
            avformat_free_context(raw);
            return set;
        }
    }
    // On failure avformat_open_input frees the context itself.
    const int result = avformat_open_input(&raw, url.c_str(), &format, &demuxerOptions);
    av_dict_free(&demuxerOptions);
    if (result < 0) return result;
    context.reset(raw);
    return 0;
}

int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

Scan scanBoxes(AVIOContext* file, int64_t end, int depth) {
    while (avio_tell(file) + 8 <= end) {
        const int64_t start = avio_tell(file);
        int64_t size = avio_rb32(file);
        const uint32_t type = avio_rb32(file);
        int64_t header = 8;
        if (size == 1) {
            size = static_cast<int64_t>(avio_rb64(file));
            header = 16;
        } else if (size == 0) {
            size = end - start;
        }
        if (file->error < 0 || avio_feof(file)) return depth == 0 ? Scan::Stop : Scan::Refers;
        if (size < header || size > end - start) {
            // A file cut short ends in a box that does not fit; inside the movie box
            // nothing may be left unread.
            return depth == 0 ? Scan::Stop : Scan::Refers;
        }
        Scan found = Scan::Clean;
        if (depth == 0 && type == tag("moov")) {
            found = scanBoxes(file, start + size, 1);
            if (found == Scan::Clean) found = Scan::Stop;
        } else if (depth > 0 && type == tag("rmra")) {
            found = Scan::Refers;  // a reference movie: its media are other files
        } else if (depth > 0 && type == tag("dref")) {
            found = scanReferences(file, start + size);
        } else if (depth > 0 && depth < 6 && leadsToReferences(type)) {
            found = scanBoxes(file, start + size, depth + 1);
        }
        if (found != Scan::Clean) return found;
        if (avio_seek(file, start + size, SEEK_SET) < 0) return depth == 0 ? Scan::Stop : Scan::Refers;
    }
    return Scan::Clean;
}

Scan scanReferences(AVIOContext* file, int64_t end) {
    avio_rb32(file);  // version and flags
    const uint32_t entries = avio_rb32(file);
    for (uint32_t i = 0; i < entries; ++i) {
        const int64_t start = avio_tell(file);
        if (start + 12 > end) return Scan::Refers;
        const uint32_t size = avio_rb32(file);
        avio_rb32(file);  // url , urn , alis, rsrc, ...
        const uint32_t flags = avio_rb32(file) & 0xFFFFFF;
        if ((flags & 1) == 0) return Scan::Refers;  // not self-contained
        if (size < 12 || start + size > end || avio_seek(file, start + size, SEEK_SET) < 0) {
            return Scan::Refers;
        }
    }
    return Scan::Clean;
}

bool leadsToReferences(uint32_t type) {
    return type == tag("trak") || type == tag("mdia") || type == tag("minf") || type == tag("dinf");
}
}  // namespace
}  // namespace mp4w::cover
