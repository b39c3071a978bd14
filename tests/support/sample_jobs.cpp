/*
 * Describes encoding jobs and runs one of them through the library's calls, from creating the
 * context to closing it. The two list functions start from base jobs and change a few fields per
 * case, so that profiles, codecs, rates, chroma layouts, crops and line sizes meet in many
 * combinations. writeSampleJob makes the pictures and the sound itself, and for each picture hands
 * over the video first and the sound after it. The first step that fails is reported and ends the
 * loop, but the context is still closed.
 */
#include "support/sample_jobs.h"

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "mp4writer.h"
#include "support/test_media.h"

namespace testing_support {

std::vector<SampleJob> sampleJobs() {
    std::vector<SampleJob> jobs;
    auto add = [&](SampleJob job) { jobs.push_back(std::move(job)); };
    // One job for each sound rate, named STEM_RATE.EXTENSION.
    auto addRates = [&](const SampleJob& base, const std::string& stem, const std::string& extension,
                        std::initializer_list<int> rates) {
        for (int rate : rates) {
            // A copy for each rate, so the base stays unchanged for the jobs derived from it
            // later.
            SampleJob job = base;
            job.name = stem + "_" + std::to_string(rate) + extension;
            job.inputSampleRate = rate;
            add(job);
        }
    };

    SampleJob psp;
    psp.profile = MP4_OUTPUT_PSP;
    psp.inputWidth = 352, psp.inputHeight = 288, psp.outputWidth = 320, psp.outputHeight = 240;
    psp.outputRateNum = 30000, psp.outputRateDen = 1001, psp.inputFpsNum = 30;
    psp.audioCodec = MP4_CODEC_AAC;
    psp.audioBitRate = 96000;
    addRates(psp, "psp", ".mp4", {44100, 24000, 22050, 48000});  // down, none, up
    {
        SampleJob job = psp;
        job.name = "psp_444.mp4";
        job.chroma = MP4_CHROMA_444;
        add(job);
        // add takes its job by value, so changing the object afterwards does not touch the entry
        // in the list. This one keeps 4:4:4 from the job before; the assignment from psp further
        // down starts afresh.
        job.name = "psp_444_crop.mp4";
        job.cropTop = 8, job.cropBottom = 8, job.cropLeft = 16, job.cropRight = 0;
        add(job);
        job = psp;
        job.name = "psp_crop_odd_blocks.psp";
        job.cropTop = 4, job.cropBottom = 12, job.cropLeft = 6, job.cropRight = 2;
        // Bytes per call, used in turn and then from the start again. A sample is 2 bytes, so 7,
        // 12345, 3 and 4411 cut one in two, and 0 makes a call without sound.
        job.audioBlockBytes = {4, 1000, 7, 12345, 0, 3, 65536, 4411};
        add(job);
    }

    // Sets no picture sizes, so the defaults of SampleJob hold.
    SampleJob nb;
    nb.profile = MP4_OUTPUT_NARROWBAND;
    nb.videoCodec = MP4_CODEC_H263;
    nb.videoBitRate = 128000;
    nb.audioCodec = MP4_CODEC_AMRNB;
    nb.audioBitRate = 12200;
    nb.inputFpsNum = 30;  // rate conversion down
    addRates(nb, "nb_amr", ".3gp", {44100, 8000, 24000});
    {
        SampleJob job = nb;
        job.name = "nb_aac.3gp";
        job.audioCodec = MP4_CODEC_AAC;
        job.audioBitRate = 24000;
        job.chroma = MP4_CHROMA_444;
        add(job);
        job = nb;
        job.name = "nb_amr_odd_blocks.mov";
        job.audioBlockBytes = {2, 640, 6, 9999, 321};
        job.inputFpsNum = 10;  // rate conversion up
        add(job);
    }

    SampleJob generic;
    generic.audioCodec = MP4_CODEC_AAC;
    generic.inputSampleRate = 48000;
    for (const char* name : {"generic.mp4", "generic.mov", "generic.3gp", "generic.avi"}) {
        SampleJob job = generic;
        job.name = name;
        add(job);
    }
    {
        SampleJob job = generic;
        job.name = "generic_444.mov";
        job.chroma = MP4_CHROMA_444;
        add(job);
        job = generic;
        job.name = "generic_h263.3gp";
        job.videoCodec = MP4_CODEC_H263;
        job.inputSampleRate = 22050;
        add(job);
        job = generic;
        job.name = "generic_up_25_from_10.mp4";
        job.outputRateNum = 25, job.inputFpsNum = 10;
        add(job);
        job = generic;
        job.name = "generic_down_10_from_30.mp4";
        job.outputRateNum = 10, job.inputFpsNum = 30;
        add(job);
        job = generic;
        job.name = "generic_odd_linesize.mp4";
        job.inputWidth = job.outputWidth = 178;
        job.inputHeight = job.outputHeight = 146;
        // Rows of 181 bytes for a width of 178 leave 3 bytes of padding, and neither 178 nor 146
        // is a multiple of 16.
        job.lineSize = 181;
        add(job);
        job = generic;
        job.name = "generic_slideshow_one_in_5s.mp4";  // 75 repeats: a picture in several tickets
        // Each input picture lasts 5 seconds, so the 4 pictures span 20 seconds.
        job.inputFpsNum = 1, job.inputFpsDen = 5;
        job.pictures = 4;
        add(job);
        job = generic;
        job.name = "generic_odd_blocks.mp4";
        job.inputSampleRate = 44100;
        job.audioBlockBytes = {4, 4096, 8, 12, 20000, 0, 4412};
        add(job);
    }
    // audioCodec is not set here; writeSampleJob adds a sound stream only when it is 0 or more.
    for (int chroma : {MP4_CHROMA_420, MP4_CHROMA_444}) {
        SampleJob job;
        job.name = std::string("video_only_") + (chroma == MP4_CHROMA_420 ? "420" : "444") + ".mp4";
        job.chroma = chroma;
        job.inputWidth = 320, job.inputHeight = 240;
        job.pictures = 40;
        add(job);
    }
    return jobs;
}

std::vector<SampleJob> hdSampleJobs() {
    std::vector<SampleJob> jobs;
    SampleJob base;
    // Has fillDetailed draw the pictures, so that a misplaced row or band shows in the output.
    base.detailed = true;
    base.pictures = 3;
    base.videoBitRate = 4000000;
    base.audioCodec = MP4_CODEC_AAC;
    base.inputSampleRate = 48000;
    base.outputRateNum = 30, base.inputFpsNum = 30;
    auto add = [&](const char* name, int profile, int inW, int inH, int outW, int outH, int chroma,
                   int lineSize, std::initializer_list<int> crop = {0, 0, 0, 0}) {
        SampleJob job = base;
        job.name = name;
        job.profile = profile;
        job.inputWidth = inW, job.inputHeight = inH, job.outputWidth = outW, job.outputHeight = outH;
        job.chroma = chroma;
        job.lineSize = lineSize;
        // Read by position as top, bottom, left, right, so a list passed in must hold four values.
        const int* c = crop.begin();
        job.cropTop = c[0], job.cropBottom = c[1], job.cropLeft = c[2], job.cropRight = c[3];
        // Replaces the codecs, bit rates and output rate taken from the base; the input rate stays
        // at 30.
        if (profile == MP4_OUTPUT_NARROWBAND) {
            job.videoCodec = MP4_CODEC_H263;
            job.videoBitRate = 128000;
            job.audioCodec = MP4_CODEC_AMRNB;
            job.audioBitRate = 12200;
            job.outputRateNum = 15;
        }
        jobs.push_back(job);
    };
    const int psp = MP4_OUTPUT_PSP, nb = MP4_OUTPUT_NARROWBAND, generic = MP4_OUTPUT_GENERIC;
    const int c420 = MP4_CHROMA_420, c444 = MP4_CHROMA_444;
    // Output heights that no band count divides evenly: 272, 240, 144, 480, 720, 1080.
    add("hd_psp_720_420.mp4", psp, 1280, 720, 480, 272, c420, 0);
    add("hd_psp_1080_444.mp4", psp, 1920, 1080, 320, 240, c444, 0);
    // The crop takes 16 off each axis and leaves 1264x704, which is then scaled to 480x272.
    add("hd_psp_720_444_crop.mp4", psp, 1280, 720, 480, 272, c444, 0, {6, 10, 14, 2});
    // A line size of -1 means bottom-up with rows as long as the picture is wide. Lower values
    // also give the row length: -1928 further down is 8 bytes more than the width of 1920.
    add("hd_psp_1080_420_bottom_up.mp4", psp, 1920, 1080, 480, 272, c420, -1);
    add("hd_nb_720_420.3gp", nb, 1280, 720, 176, 144, c420, 0);
    add("hd_nb_1080_444_bottom_up.3gp", nb, 1920, 1080, 176, 144, c444, -1928);
    add("hd_generic_720_444_converted.mp4", generic, 1280, 720, 1280, 720, c444, 0);
    add("hd_generic_1080_444_converted_bottom_up.mp4", generic, 1920, 1080, 1920, 1080, c444, -1920);
    add("hd_generic_1080_420_crop.mp4", generic, 1920, 1080, 1280, 720, c420, 1936, {2, 6, 10, 4});
    add("hd_generic_720_420_crop_bottom_up.mp4", generic, 1280, 720, 1280, 720, c420, -1288, {1, 1, 3, 1});
    // Cropped to the output size: the scaler copies the planes, in bands of 16 rows.
    add("hd_generic_1080_420_crop_unscaled.mp4", generic, 1920, 1080, 1888, 1040, c420, 0, {20, 20, 16, 16});
    add("hd_generic_1080_444_to_480.mp4", generic, 1920, 1080, 720, 480, c444, 0);
    // An output height off the scaler's band alignment: scaled whole.
    add("hd_generic_720_420_odd_height.mp4", generic, 1280, 720, 640, 361, c420, 0);
    return jobs;
}

// Every plane varies along both axes and from picture to picture, so that a row or a
// band in the wrong place changes the file.
void fillDetailed(HostPicture& picture, int width, int height, int number) {
    const bool sub = picture.chroma() == MP4_CHROMA_420;
    for (int i = 0; i < 3; ++i) {
        // Rounds up, so odd sizes get their last chroma column and row filled too.
        const int w = i == 0 || !sub ? width : (width + 1) / 2;
        const int h = i == 0 || !sub ? height : (height + 1) / 2;
        const int stride = i == 0 ? picture.lineSize() : picture.chromaLineSize();
        uint8_t* plane = picture.plane(i);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // A ramp from 0 to 159 plus 60 on every other 8x8 square. That is at most 219, so
                // the result stays within 16 to 235. For plane 0, x 10, y 4, picture 1: 30 + 20 +
                // 7 is 57, the square adds 60, and 16 more gives 133.
                const int v = (x * (3 + i) + y * (5 + 2 * i) + number * 7) % 160 + ((x / 8 + y / 8) % 2) * 60;
                plane[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(16 + v % 224);
            }
        }
    }
}

// Keeps to a fixed order: create, add streams, crop, input rate, header, pictures with their
// sound, close. Returns an empty string or the name of the first step that failed.
std::string writeSampleJob(const SampleJob& job, const std::string& path,
                           const std::function<void()>& afterPicture) {
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), "sample", job.profile, job.inputWidth,
                                                   job.inputHeight, job.outputWidth, job.outputHeight);
    if (ctx == nullptr) return "no handle";
    std::string error;
    // Keeps only the first error. The set-up calls still run after a failure, but the picture loop
    // and the last sound are skipped once error is set.
    auto check = [&](bool ok, const char* what) {
        if (!ok && error.empty()) error = what;
        return ok;
    };
    check(MP4AddVideoStream(ctx, job.videoCodec, job.videoBitRate, job.outputRateNum, job.outputRateDen) == 0,
          "video stream");
    if (job.audioCodec >= 0) {
        check(MP4AddAudioStream(ctx, job.audioCodec, job.inputSampleRate, job.audioBitRate, 2) == 0,
              "audio stream");
    }
    check(MP4CropVideoFrame(ctx, job.cropTop, job.cropBottom, job.cropLeft, job.cropRight) == 0, "crop");
    MP4SetInputFPS(ctx, job.inputFpsNum, job.inputFpsDen);
    check(MP4WriteHeader(ctx) == 0, "header");

    // A negative line size hands the same rows in bottom-up: each plane from its last row.
    const bool bottomUp = job.lineSize < 0;
    // -1 becomes inputWidth, -1928 becomes 1928, and 0 or more goes to HostPicture as it is.
    const int rowBytes = job.lineSize == -1 ? job.inputWidth : job.lineSize < 0 ? -job.lineSize : job.lineSize;
    HostPicture picture(job.inputWidth, job.inputHeight, job.chroma, rowBytes);
    unsigned char* planes[3];
    for (int i = 0; i < 3; ++i) {
        const int stride = i == 0 ? picture.lineSize() : picture.chromaLineSize();
        const int rows = i == 0 ? job.inputHeight : picture.chromaHeight();
        // Bottom-up, the pointer starts at the last row and the negative line size steps back
        // through memory. For 720 rows of 1280 bytes the offset is 719 * 1280 = 920320.
        planes[i] = picture.plane(i) + (bottomUp ? static_cast<ptrdiff_t>(rows - 1) * stride : 0);
    }
    // Taken from the picture, not the job, whose value may be 0 or -1 and so not a real row
    // length.
    const int lineSize = bottomUp ? -picture.lineSize() : picture.lineSize();
    ToneSource tone(job.inputSampleRate, 440);
    std::vector<uint8_t> pending;  // the sound stream as bytes, cut into the job's blocks
    size_t block = 0;
    for (int n = 0; error.empty() && n < job.pictures; ++n) {
        if (job.detailed) {
            fillDetailed(picture, job.inputWidth, job.inputHeight, n);
        } else {
            picture.fillPattern(n);
        }
        // The frame calls report success as 1, the set-up calls above as 0.
        check(MP4GenVideoFrame(ctx, planes, lineSize, job.chroma) == 1, "picture");
        int bytes = 0;
        if (job.audioCodec >= 0) {
            const auto sound = tone.next(
                audioFramesForPicture(n, job.inputSampleRate, job.inputFpsNum, job.inputFpsDen));
            const auto* raw = reinterpret_cast<const uint8_t*>(sound.data());
            // A picture's worth of sound goes in, but the block size decides how much leaves, so
            // the difference is carried over to later pictures.
            pending.insert(pending.end(), raw, raw + sound.size() * sizeof(int16_t));
            // Without a block list the picture's whole sound is handed over. Otherwise block
            // counts on across pictures, so with eight sizes the ninth picture uses the first
            // again.
            bytes = job.audioBlockBytes.empty()
                        ? static_cast<int>(sound.size() * sizeof(int16_t))
                        : job.audioBlockBytes[block++ % job.audioBlockBytes.size()];
            // A block larger than what is waiting shrinks to fit, which also keeps the erase below
            // within the vector.
            if (static_cast<size_t>(bytes) > pending.size()) bytes = static_cast<int>(pending.size());
        }
        // Called for video-only jobs as well, then with null and 0 bytes.
        check(MP4PutFrameData(ctx, bytes > 0 ? pending.data() : nullptr, bytes) == 1, "frame data");
        // Only after the call, which is given a pointer into this vector.
        pending.erase(pending.begin(), pending.begin() + bytes);
        if (afterPicture) afterPicture();
    }
    // Small blocks leave sound waiting; it goes out in one last call so that none of what was made
    // is dropped.
    if (!pending.empty() && error.empty()) {
        check(MP4PutFrameData(ctx, pending.data(), static_cast<int>(pending.size())) == 1, "last sound");
    }
    // No return lies between creating the context and this line, so failed jobs are closed too.
    CloseMP4OutputContext(ctx);
    return error;
}

}  // namespace testing_support
