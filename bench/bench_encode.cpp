// Encoding benchmark: a host of the shared library, and the "limit" that runs only the
// encoders, the scaler and the resampler the library uses, with the same settings.
//
//   bench_encode --workload W1|W2|W3 --mode ours|limit --video RING.yuv --audio RING.pcm
//                [--size WxH] [--pictures N] [--out FILE]
//
// RING.yuv holds whole WxH pictures (default 640x480; 4:2:0, or 4:4:4 for W3) and RING.pcm 16-bit
// stereo 44100 Hz PCM; both are read into memory before the clock starts and cycled
// through for N pictures (default 1800: 60 s at 30 pictures/s). Prints one line:
//   RESULT workload=W1 mode=ours pictures=1800 wall_s=... pictures_per_s=... peak_rss_kb=...
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mp4writer.h"
#include "ffmpeg_compat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
#include <opencore-amrnb/interf_enc.h>
}

namespace {

// Times one run of picture and sound encoding over input held in memory, in one of two ways. main
// loads both rings into a Source, then times either runOurs, which drives the library through its
// exported calls, or runLimit, which calls the encoders, scaler and resampler directly. Both take
// picture i and its sound from the same Source and their settings from the same Workload row, so
// their wall times can be compared. Timers and Counts are filled by runLimit alone, which is why
// the breakdown by stage is printed for that mode only.
constexpr int kInputRate = 30;
constexpr int kInputSampleRate = 44100;
// The division must come out whole: with a rate that did not divide evenly, the lost fraction
// would make the sound fall behind the pictures.
constexpr int kSamplesPerPicture = kInputSampleRate / kInputRate;  // 1470
constexpr int kBytesPerPicture = kSamplesPerPicture * 4;
// Must match the library's scaler flags (src/common/picture_scaling.h).
constexpr int kLimitScalerFlags = SWS_BICUBIC;

// The bands the threaded library splits one picture's scale into, as its band scaler
// counts them (src/video/band_scaler.cpp): the host's thread takes one of them.
int libraryScaleBands(int width, int height) {
    // Widened to 64 bits before multiplying so that a large size cannot overflow int. 640x480 is
    // 307200 pixels, under the limit of 518400, and gives one band.
    if (int64_t{width} * height < 960 * 540) return 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs the calling thread may run on, not those of the machine. If the call fails
    // the count is 1, which leads to one band.
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cpus < 2) return 1;
    // One band per 460800 pixels, held between 1 and 4: 1280x720 gives 2, and 1920x1080 gives 4.5,
    // cut to 4.
    const int bySize = static_cast<int>(std::clamp<int64_t>(int64_t{width} * height / (1280 * 720 / 2), 1, 4));
    // The leading 1 is the host's own band. For 1920x1080, 8 CPUs give clamp(5, 1, 4) = 4 and so 5
    // bands, while 4 CPUs give 1 + 1 = 2. bySize is at least 1, as clamp needs its lower bound not
    // to exceed the upper.
    return 1 + std::clamp(cpus - 3, 1, bySize);
}

struct Workload {
    const char* name;
    int outputMode;
    int chroma;
    int outputWidth, outputHeight;
    // The denominator comes first, in the order runOurs passes it on: 30000, 1001 is a time base
    // of 1001/30000 s, about 29.97 pictures/s.
    int videoKind, videoBitRate, timeBaseDen, timeBaseNum;
    // audioRate and audioChannels describe the encoder's side and are read by runLimit; runOurs
    // passes the input's rate and two channels instead.
    int audioKind, audioBitRate, audioRate, audioChannels;
};

constexpr Workload kWorkloads[] = {
    {"W1", MP4_OUTPUT_PSP, MP4_CHROMA_420, 320, 240, MP4_CODEC_MPEG4, 768000, 30000, 1001,
     MP4_CODEC_AAC, 96000, 24000, 2},
    {"W2", MP4_OUTPUT_NARROWBAND, MP4_CHROMA_420, 176, 144, MP4_CODEC_H263, 128000, 15, 1,
     MP4_CODEC_AMRNB, 12200, 8000, 1},
    {"W3", MP4_OUTPUT_PSP, MP4_CHROMA_444, 320, 240, MP4_CODEC_MPEG4, 768000, 30000, 1001,
     MP4_CODEC_AAC, 96000, 24000, 2},
};

struct Options {
    // Points into kWorkloads, which lives as long as the program, so Options can be copied freely.
    // Null means that no name has matched yet.
    const Workload* workload = nullptr;
    std::string mode = "ours";
    std::string video, audio, out = "bench_out.mp4";
    long pictures = 1800;
    int width = 640, height = 480;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_encode: %s\n", what.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so a last argument standing alone is an error whatever its
        // name.
        if (i + 1 >= argc) fail("missing value after " + arg);
        const std::string value = argv[++i];
        if (arg == "--workload") {
            for (const Workload& w : kWorkloads)
                if (value == w.name) o.workload = &w;
        } else if (arg == "--mode") {
            o.mode = value;
        } else if (arg == "--video") {
            o.video = value;
        } else if (arg == "--audio") {
            o.audio = value;
        } else if (arg == "--out") {
            o.out = value;
        } else if (arg == "--size") {
            // Unless both numbers are read, the width becomes 0 and the check at the end refuses
            // it. "640" alone would otherwise run with the default height.
            if (std::sscanf(value.c_str(), "%dx%d", &o.width, &o.height) != 2) o.width = 0;
        } else if (arg == "--pictures") {
            o.pictures = std::atol(value.c_str());
        } else {
            fail("unknown option " + arg);
        }
    }
    // Sizes must be even because 4:2:0 chroma has half the width and half the height. A picture
    // count that is not a number comes out of atol as 0 and is refused here too.
    if (o.workload == nullptr || o.video.empty() || o.audio.empty() || o.pictures <= 0 ||
        o.width <= 0 || o.height <= 0 || o.width % 2 != 0 || o.height % 2 != 0 ||
        (o.mode != "ours" && o.mode != "limit")) {
        fail("usage: --workload W1|W2|W3 --mode ours|limit --video F --audio F "
             "[--size WxH] [--pictures N] [--out F]");
    }
    return o;
}

std::vector<uint8_t> readFile(const std::string& path) {
    // Opened at the end so that tellg gives the file's size; the seek back to 0 must come before
    // the read. A short read sets the stream's fail state and is caught below.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) fail("cannot read " + path);
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) fail("cannot read " + path);
    return bytes;
}

long peakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // A high-water mark, in kilobytes on Linux. It does not go down when memory is freed, so a
    // later reading still includes the loaded rings.
    return usage.ru_maxrss;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The host's data, in memory before timing.
struct Source {
    std::vector<uint8_t> pictures;
    std::vector<uint8_t> audio;
    size_t pictureBytes = 0;
    size_t pictureCount = 0;
    int width = 0, height = 0;

    // Points the planes into the ring without copying, so the ring must outlive their use. The
    // index wraps at pictureCount, which main has checked is not zero. For 640x480 in 4:2:0 the
    // planes start at 0, 307200 and 384000 within the picture.
    uint8_t* picture(long index, int chroma, uint8_t* planes[3]) {
        uint8_t* y = pictures.data() + (index % pictureCount) * pictureBytes;
        const size_t luma = size_t(width) * size_t(height);
        const size_t chromaPlane = chroma == MP4_CHROMA_444 ? luma : luma / 4;
        planes[0] = y;
        planes[1] = y + luma;
        planes[2] = y + luma + chromaPlane;
        return y;
    }
    // The PCM that goes with picture index, taken from the ring.
    const uint8_t* samples(long index) const {
        // A partial chunk at the end of the ring is left out. main makes sure there is at least
        // one whole chunk, or the modulo below would divide by zero.
        const size_t chunks = audio.size() / kBytesPerPicture;
        return audio.data() + (index % chunks) * kBytesPerPicture;
    }
};

struct Counts {
    long videoPackets = 0;
    long audioPackets = 0;
};

// --- ours: the library's exports, as a host calls them ---------------------------------

Counts runOurs(const Options& o, Source& source) {
    const Workload& w = *o.workload;
    MP4OutputContext* context = CreateMP4OutputContext(o.out.c_str(), "bench", w.outputMode,
                                                       o.width, o.height,
                                                       w.outputWidth, w.outputHeight);
    if (context == nullptr) fail("CreateMP4OutputContext");
    if (MP4AddVideoStream(context, w.videoKind, w.videoBitRate, w.timeBaseDen, w.timeBaseNum) != 0)
        fail("MP4AddVideoStream");
    if (MP4AddAudioStream(context, w.audioKind, kInputSampleRate, w.audioBitRate, 2) != 0)
        fail("MP4AddAudioStream");
    if (MP4CropVideoFrame(context, 0, 0, 0, 0) != 0) fail("MP4CropVideoFrame");
    MP4SetInputFPS(context, kInputRate, 1);
    // The streams, crop and input rate are all set before the header, and pictures and sound
    // follow it.
    if (MP4WriteHeader(context) != 0) fail("MP4WriteHeader");
    for (long i = 0; i < o.pictures; ++i) {
        uint8_t* planes[3];
        source.picture(i, w.chroma, planes);
        MP4GenVideoFrame(context, planes, o.width, w.chroma);
        MP4PutFrameData(context, source.samples(i), kBytesPerPicture);
    }
    // Closing happens inside main's timed span, so the time to finish the file counts towards the
    // wall time.
    CloseMP4OutputContext(context);
    return {};
}

// --- limit: the same encoders, scaler and resampler alone ------------------------------

struct Timers {
    // Sums over the whole run, one per stage. Set-up, the FIFO and clean-up are in none of them,
    // so together they come to less than the wall time.
    Clock::duration scale{}, videoEncode{}, resample{}, audioEncode{};
};

// Runs f once and adds its duration to total. The result is kept in a variable, so f must return a
// value; a lambda returning void would not compile.
template <typename F>
auto timed(Clock::duration& total, F&& f) {
    const auto start = Clock::now();
    auto result = f();
    total += Clock::now() - start;
    return result;
}

AVCodecContext* openVideoEncoder(const Workload& w) {
    const AVCodecID id = w.videoKind == MP4_CODEC_H263 ? AV_CODEC_ID_H263 : AV_CODEC_ID_MPEG4;
    const AVCodec* codec = avcodec_find_encoder(id);
    AVCodecContext* cc = avcodec_alloc_context3(codec);
    cc->bit_rate = w.videoBitRate;
    // AVRational takes the numerator first, the reverse of the order in Workload.
    cc->time_base = AVRational{w.timeBaseNum, w.timeBaseDen};
    cc->width = w.outputWidth;
    cc->height = w.outputHeight;
    cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_BITEXACT;
    // Rate-distortion macroblock decisions cost much encoding time, so changing this shifts the
    // very figure being measured.
    cc->mb_decision = FF_MB_DECISION_RD;
    cc->pix_fmt = AV_PIX_FMT_YUV420P;
    // Without B-frames the encoder has no need to hold a picture back until a later one arrives.
    cc->max_b_frames = 0;
    // The device profiles' rate control, as the library sets it.
    if (w.outputMode != MP4_OUTPUT_GENERIC) {
        // The peak rate equals the average and the buffer holds one second of it. At 768000 bit/s
        // that is 768000 bits, with 153600 bits as the initial occupancy.
        cc->rc_max_rate = w.videoBitRate;
        cc->rc_buffer_size = w.videoBitRate;
        cc->rc_initial_buffer_occupancy = w.videoBitRate / 5;
        cc->bit_rate_tolerance = w.videoBitRate;
    }
    if (avcodec_open2(cc, codec, nullptr) < 0) fail("video encoder");
    return cc;
}

// Takes packets until the encoder has none ready, either because it wants more input or because a
// flush has ended. It runs after each send, since an encoder whose output is not collected may
// refuse further frames. The packets are counted and dropped: this mode writes no file.
long drainPackets(AVCodecContext* cc, AVPacket* packet) {
    long n = 0;
    while (avcodec_receive_packet(cc, packet) == 0) {
        ++n;
        av_packet_unref(packet);
    }
    return n;
}

// Sets up one scaler, one resampler and the two encoders, puts each input picture's video and
// sound through them, then flushes both encoders so that the packets they still hold are counted.
// Everything here falls within main's wall time.
Counts runLimit(const Options& o, Source& source, Timers& t) {
    const Workload& w = *o.workload;
    Counts counts;
    const AVPixelFormat inFormat =
        w.chroma == MP4_CHROMA_444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    // Besides resizing, this converts the chroma: the output is 4:2:0 even when the input is
    // 4:4:4.
    SwsContext* scaler = sws_getContext(o.width, o.height, inFormat, w.outputWidth,
                                        w.outputHeight, AV_PIX_FMT_YUV420P, kLimitScalerFlags,
                                        nullptr, nullptr, nullptr);
    AVCodecContext* video = openVideoEncoder(w);
    AVFrame* picture = av_frame_alloc();
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = w.outputWidth;
    picture->height = w.outputHeight;
    // The format and size must be set first, as the buffer's layout is worked out from them.
    av_frame_get_buffer(picture, 0);
    AVPacket* packet = av_packet_alloc();

    // Audio: the resampler to the encoder's format, then whole encoder frames.
    const bool amr = w.audioKind == MP4_CODEC_AMRNB;
    const AVCodec* aacCodec = amr ? nullptr : avcodec_find_encoder_by_name("aac");
    const AVSampleFormat sampleFormat = amr ? AV_SAMPLE_FMT_S16 : mp4w::preferredSampleFormat(aacCodec, AV_SAMPLE_FMT_FLTP);
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, 2);
    av_channel_layout_default(&outLayout, w.audioChannels);
    SwrContext* resampler = nullptr;
    // One pass changes rate, channel count and sample format together; W2 goes from 44100 Hz
    // stereo to 8000 Hz mono.
    swr_alloc_set_opts2(&resampler, &outLayout, sampleFormat, w.audioRate, &inLayout,
                        AV_SAMPLE_FMT_S16, kInputSampleRate, 0, nullptr);
    if (swr_init(resampler) < 0) fail("resampler");
    AVCodecContext* aac = nullptr;
    void* amrState = nullptr;
    // 20 ms at 8000 Hz, the fixed AMR-NB frame. For AAC it is replaced below once the encoder is
    // open, because opening is what sets frame_size.
    int frameSize = 160;
    if (amr) {
        amrState = Encoder_Interface_init(0);
    } else {
        aac = avcodec_alloc_context3(aacCodec);
        aac->bit_rate = w.audioBitRate;
        aac->sample_rate = w.audioRate;
        aac->sample_fmt = sampleFormat;
        av_channel_layout_copy(&aac->ch_layout, &outLayout);
        aac->time_base = AVRational{1, w.audioRate};
        aac->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(aac, aacCodec, nullptr) < 0) fail("aac encoder");
        frameSize = aac->frame_size;
    }
    // Bridges two block sizes: one picture's sound becomes about 800 samples at 24000 Hz, while
    // the encoder takes only whole frames of frameSize.
    AVAudioFifo* fifo = av_audio_fifo_alloc(sampleFormat, w.audioChannels, 8192);
    AVFrame* converted = av_frame_alloc();
    converted->format = sampleFormat;
    converted->nb_samples = 4096;
    av_channel_layout_copy(&converted->ch_layout, &outLayout);
    av_frame_get_buffer(converted, 0);
    AVFrame* audioFrame = av_frame_alloc();
    audioFrame->format = sampleFormat;
    audioFrame->sample_rate = w.audioRate;
    audioFrame->nb_samples = frameSize;
    av_channel_layout_copy(&audioFrame->ch_layout, &outLayout);
    av_frame_get_buffer(audioFrame, 0);
    int64_t audioPts = 0;
    uint8_t amrOut[64];

    // Encodes one full frame, or flushes when frame is null. AMR-NB calls return each frame at
    // once and leave nothing to flush, while the AAC encoder needs the null frame to give up its
    // last packets.
    auto encodeAudio = [&](AVFrame* frame) {
        if (amr) {
            if (frame == nullptr) return;
            timed(t.audioEncode, [&] {
                // The mode is fixed at 12.2 kbit/s; the table's audioBitRate is not read on this
                // path. Such a frame takes 32 bytes, so amrOut has room for it.
                return Encoder_Interface_Encode(amrState, MR122,
                                                reinterpret_cast<int16_t*>(frame->data[0]),
                                                amrOut, 0);
            });
            ++counts.audioPackets;
            return;
        }
        counts.audioPackets += timed(t.audioEncode, [&] {
            avcodec_send_frame(aac, frame);
            return drainPackets(aac, packet);
        });
    };

    // Output frames per input picture, as the library's rate conversion counts them.
    const double ratio = static_cast<double>(int64_t{w.timeBaseDen}) /
                         static_cast<double>(int64_t{kInputRate} * w.timeBaseNum);
    uint32_t emitted = 0;
    int64_t pts = 0;
    for (long i = 0; i < o.pictures; ++i) {
        // Computed afresh from the picture number rather than added up, so rounding errors do not
        // build up. For W2 the ratio is 15 / 30 = 0.5: picture 0 gives 0.5 and no frame, picture 1
        // gives 1.0 and one frame, so every second picture is encoded.
        const double target = static_cast<double>(i + 1) * ratio;
        const int due = static_cast<int>(target - emitted);
        emitted = static_cast<uint32_t>(target);
        // A picture with no frame due is neither scaled nor encoded, but its sound still goes
        // through below.
        if (due > 0) {
            uint8_t* planes[3];
            source.picture(i, w.chroma, planes);
            const int chromaLine = w.chroma == MP4_CHROMA_444 ? o.width : o.width / 2;
            const int lines[3] = {o.width, chromaLine, chromaLine};
            timed(t.scale, [&] {
                // The encoder may still hold a reference to the last picture's buffer; this gives
                // the frame a buffer of its own before it is overwritten. The cost counts as
                // scaling.
                av_frame_make_writable(picture);
                return sws_scale(scaler, planes, lines, 0, o.height, picture->data,
                                 picture->linesize);
            });
            for (int k = 0; k < due; ++k) {
                // One tick of the time base per output frame. The value must keep rising, even
                // when the same picture is sent more than once.
                picture->pts = ++pts;
                counts.videoPackets += timed(t.videoEncode, [&] {
                    avcodec_send_frame(video, picture);
                    return drainPackets(video, packet);
                });
            }
        }
        const uint8_t* in[1] = {source.samples(i)};
        // The number of samples per channel actually produced, which can differ from picture to
        // picture because the resampler keeps some input back.
        const int got = timed(t.resample, [&] {
            return swr_convert(resampler, converted->data, converted->nb_samples, in,
                               kSamplesPerPicture);
        });
        av_audio_fifo_write(fifo, reinterpret_cast<void**>(converted->data), got);
        // Whatever is left below one frame stays in the FIFO for the next picture.
        while (av_audio_fifo_size(fifo) >= frameSize) {
            av_frame_make_writable(audioFrame);
            av_audio_fifo_read(fifo, reinterpret_cast<void**>(audioFrame->data), frameSize);
            // Counted in samples, which matches the encoder's time base of 1/audioRate.
            audioFrame->pts = audioPts;
            audioPts += frameSize;
            encodeAudio(audioFrame);
        }
    }
    // A null frame tells the encoder that no more input follows, so that it hands over what it
    // still holds.
    counts.videoPackets += timed(t.videoEncode, [&] {
        avcodec_send_frame(video, nullptr);
        return drainPackets(video, packet);
    });
    encodeAudio(nullptr);

    av_frame_free(&audioFrame);
    av_frame_free(&converted);
    av_audio_fifo_free(fifo);
    if (amrState != nullptr) Encoder_Interface_exit(amrState);
    avcodec_free_context(&aac);
    swr_free(&resampler);
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&video);
    sws_freeContext(scaler);
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    Source source;
    source.pictures = readFile(o.video);
    source.audio = readFile(o.audio);
    source.width = o.width;
    source.height = o.height;
    const size_t luma = size_t(o.width) * size_t(o.height);
    // 4:2:0 takes 1.5 bytes per pixel and 4:4:4 takes 3, so a 640x480 picture is 460800 or 921600
    // bytes.
    source.pictureBytes = o.workload->chroma == MP4_CHROMA_444 ? luma * 3 : luma * 3 / 2;
    source.pictureCount = source.pictures.size() / source.pictureBytes;
    if (source.pictureCount == 0 || source.audio.size() < size_t{kBytesPerPicture})
        fail("input rings too short");
    // Touch every page so that the host's data counts before the clock starts.
    volatile uint8_t sink = 0;
    // One read per 4096 bytes reaches each page; sink is volatile so that the compiler cannot drop
    // the loop.
    for (size_t i = 0; i < source.pictures.size(); i += 4096) sink = sink + source.pictures[i];
    const long baseRss = peakRssKb();

    Timers t;
    Counts counts;
    const auto start = Clock::now();
    counts = o.mode == "ours" ? runOurs(o, source) : runLimit(o, source, t);
    const double wall = seconds(Clock::now() - start);

    std::printf("RESULT workload=%s mode=%s pictures=%ld wall_s=%.4f pictures_per_s=%.1f "
                "peak_rss_kb=%ld base_rss_kb=%ld",
                o.workload->name, o.mode.c_str(), o.pictures, wall, o.pictures / wall,
                peakRssKb(), baseRss);
    if (o.mode == "limit") {
        // The limit scales on one thread. Dividing its time by the band count estimates the host
        // thread's share: 2.0 s over 4 bands is 0.5 s.
        const int bands = libraryScaleBands(o.width, o.height);
        std::printf(" scale_s=%.4f scale_bands=%d host_scale_s=%.4f video_encode_s=%.4f "
                    "resample_s=%.4f audio_encode_s=%.4f video_packets=%ld audio_packets=%ld",
                    seconds(t.scale), bands, seconds(t.scale) / bands, seconds(t.videoEncode),
                    seconds(t.resample),
                    seconds(t.audioEncode), counts.videoPackets, counts.audioPackets);
    }
    std::printf("\n");
    return 0;
}
