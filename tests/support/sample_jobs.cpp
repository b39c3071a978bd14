/*
 * Lists sample encoding jobs and runs one of them through the MP4 writer's C interface. sampleJobs
 * builds its variants by copying a base job and changing a few fields, so each entry differs from
 * its base in little more than the point it covers. writeSampleJob sets up streams, crop and input
 * rate, writes the header, then feeds one generated picture and a block of sound per step. It
 * returns the name of the first step that failed, or an empty string.
 */
#include "support/sample_jobs.h"

#include <cstdint>
#include <cstring>

#include "mp4writer.h"
#include "support/test_media.h"

namespace testing_support {

std::vector<SampleJob> sampleJobs() {
    std::vector<SampleJob> jobs;
    // Takes the job by value, so the caller can go on editing its own copy and add it again.
    auto add = [&](SampleJob job) { jobs.push_back(std::move(job)); };

    SampleJob psp;
    psp.profile = MP4_OUTPUT_PSP;
    // Input and output sizes differ, so each job based on this one has its pictures resized.
    psp.inputWidth = 352, psp.inputHeight = 288, psp.outputWidth = 320, psp.outputHeight = 240;
    psp.outputRateNum = 30000, psp.outputRateDen = 1001, psp.inputFpsNum = 30;
    psp.audioCodec = MP4_CODEC_AAC;
    psp.audioBitRate = 96000;
    for (int rate : {44100, 24000, 22050, 48000}) {  // down, none, up
        SampleJob job = psp;
        job.name = "psp_" + std::to_string(rate) + ".mp4";
        job.inputSampleRate = rate;
        add(job);
    }
    {
        SampleJob job = psp;
        job.name = "psp_444.mp4";
        job.chroma = MP4_CHROMA_444;
        add(job);
        // The job is not reset here, so the cropped variant stays 4:4:4.
        job.name = "psp_444_crop.mp4";
        job.cropTop = 8, job.cropBottom = 8, job.cropLeft = 16, job.cropRight = 0;
        add(job);
        // Starts again from the base, so neither 4:4:4 nor the previous crop carries over.
        job = psp;
        job.name = "psp_crop_odd_blocks.psp";
        job.cropTop = 4, job.cropBottom = 12, job.cropLeft = 6, job.cropRight = 2;
        // Block sizes are used in turn, one per picture. Odd ones such as 7 and 3 cut through a
        // 16-bit sample, 0 sends no sound with that picture, and 65536 takes at most what is
        // waiting.
        job.audioBlockBytes = {4, 1000, 7, 12345, 0, 3, 65536, 4411};
        add(job);
    }

    SampleJob nb;
    nb.profile = MP4_OUTPUT_NARROWBAND;
    nb.videoCodec = MP4_CODEC_H263;
    nb.videoBitRate = 128000;
    nb.audioCodec = MP4_CODEC_AMRNB;
    nb.audioBitRate = 12200;
    nb.inputFpsNum = 30;  // rate conversion down
    for (int rate : {44100, 8000, 24000}) {
        SampleJob job = nb;
        job.name = "nb_amr_" + std::to_string(rate) + ".3gp";
        job.inputSampleRate = rate;
        add(job);
    }
    {
        SampleJob job = nb;
        job.name = "nb_aac.3gp";
        job.audioCodec = MP4_CODEC_AAC;
        job.audioBitRate = 24000;
        job.chroma = MP4_CHROMA_444;
        add(job);
        // Back to the base, which restores the AMR sound and the default chroma for the odd-block
        // variant.
        job = nb;
        job.name = "nb_amr_odd_blocks.mov";
        job.audioBlockBytes = {2, 640, 6, 9999, 321};
        job.inputFpsNum = 10;  // rate conversion up
        add(job);
    }

    SampleJob generic;
    generic.audioCodec = MP4_CODEC_AAC;
    generic.inputSampleRate = 48000;
    // Only the name changes, so differences between these four outputs come from the file
    // extension.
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
        // Three more than the width of 178, so code that takes the width for the distance between
        // rows would skew the picture.
        job.lineSize = 181;
        add(job);
        job = generic;
        job.name = "generic_odd_blocks.mp4";
        job.inputSampleRate = 44100;
        // Unlike the earlier block lists, these are all multiples of 4 and hold whole stereo
        // sample frames, apart from the empty one.
        job.audioBlockBytes = {4, 4096, 8, 12, 20000, 0, 4412};
        add(job);
    }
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

std::string writeSampleJob(const SampleJob& job, const std::string& path) {
    MP4OutputContext* ctx = CreateMP4OutputContext(path.c_str(), "sample", job.profile, job.inputWidth,
                                                   job.inputHeight, job.outputWidth, job.outputHeight);
    if (ctx == nullptr) return "no handle";
    std::string error;
    // Keeps the first failure only, since later ones are often its consequences. Setup calls still
    // run after a failure; the picture loop and the final sound block test error and are skipped.
    auto check = [&](bool ok, const char* what) {
        if (!ok && error.empty()) error = what;
        return ok;
    };
    check(MP4AddVideoStream(ctx, job.videoCodec, job.videoBitRate, job.outputRateNum, job.outputRateDen) == 0,
          "video stream");
    // A negative codec means no sound: no audio stream is added, and every picture is followed by
    // an empty block.
    if (job.audioCodec >= 0) {
        check(MP4AddAudioStream(ctx, job.audioCodec, job.inputSampleRate, job.audioBitRate, 2) == 0,
              "audio stream");
    }
    check(MP4CropVideoFrame(ctx, job.cropTop, job.cropBottom, job.cropLeft, job.cropRight) == 0, "crop");
    MP4SetInputFPS(ctx, job.inputFpsNum, job.inputFpsDen);
    check(MP4WriteHeader(ctx) == 0, "header");

    HostPicture picture(job.inputWidth, job.inputHeight, job.chroma, job.lineSize);
    ToneSource tone(job.inputSampleRate, 440);
    std::vector<uint8_t> pending;  // the sound stream as bytes, cut into the job's blocks
    size_t block = 0;
    for (int n = 0; error.empty() && n < job.pictures; ++n) {
        picture.fillPattern(n);
        check(MP4GenVideoFrame(ctx, picture.planes(), picture.lineSize(), job.chroma) == 1, "picture");
        int bytes = 0;
        if (job.audioCodec >= 0) {
            // Asks for just the sound that belongs to picture n, so the tone keeps pace with the
            // input picture rate whatever the block sizes are.
            const auto sound = tone.next(
                audioFramesForPicture(n, job.inputSampleRate, job.inputFpsNum, job.inputFpsDen));
            const auto* raw = reinterpret_cast<const uint8_t*>(sound.data());
            pending.insert(pending.end(), raw, raw + sound.size() * sizeof(int16_t));
            // Without a block list, all of this picture's sound goes out at once. With one, a
            // first block of 4 out of 5880 bytes leaves 5876 waiting in pending for later calls.
            bytes = job.audioBlockBytes.empty()
                        ? static_cast<int>(sound.size() * sizeof(int16_t))
                        : job.audioBlockBytes[block++ % job.audioBlockBytes.size()];
            // A block never exceeds what is waiting, which keeps both the pointer passed on and
            // the erase below within pending.
            if (static_cast<size_t>(bytes) > pending.size()) bytes = static_cast<int>(pending.size());
        }
        // Called for every picture, with null and 0 when there is no sound to pass.
        check(MP4PutFrameData(ctx, bytes > 0 ? pending.data() : nullptr, bytes) == 1, "frame data");
        pending.erase(pending.begin(), pending.begin() + bytes);
    }
    // Small blocks can leave sound behind after the last picture; it goes out in one extra call so
    // the tone is not cut short.
    if (!pending.empty() && error.empty()) {
        check(MP4PutFrameData(ctx, pending.data(), static_cast<int>(pending.size())) == 1, "last sound");
    }
    // Reached after failed steps too, so the handle is closed on every path where it was created.
    CloseMP4OutputContext(ctx);
    return error;
}

}  // namespace testing_support
