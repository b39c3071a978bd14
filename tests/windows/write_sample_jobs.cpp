// Writes every sample job, two longer ones and H.263 at each of its sizes through
// mp4writer.dll (or the Linux library) into one folder, so that the files of two builds
// (the x86 DLL, the x64 DLL and Linux) can be compared byte for byte.
//
//   write_sample_jobs [--hd] <output folder>
//
// --hd writes the HD jobs (1280x720 and 1920x1080 sources) instead.
#include <cstdio>
#include <filesystem>
#include <string>

#include "mp4writer.h"
#include "support/sample_jobs.h"

int main(int argc, char** argv) {
    const bool hd = argc == 3 && std::string(argv[1]) == "--hd";
    if (argc != 2 && !hd) {
        std::fprintf(stderr, "usage: write_sample_jobs [--hd] <output folder>\n");
        return 2;
    }
    const std::string folder = argv[argc - 1];
    // A fresh folder: no file of an earlier run can pass for one of this run.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    int failed = 0, written = 0;
    if (hd) {
        for (const auto& job : testing_support::hdSampleJobs()) {
            const std::string error = testing_support::writeSampleJob(job, folder + "/" + job.name);
            if (!error.empty()) std::fprintf(stderr, "%s: %s\n", job.name.c_str(), error.c_str());
            error.empty() ? ++written : ++failed;
        }
        std::printf("%d HD files written to %s, %d failed\n", written, folder.c_str(), failed);
        return failed == 0 ? 0 : 1;
    }
    auto jobs = testing_support::sampleJobs();
    // Longer files, where rounding differences would add up: four seconds of PSP scaled
    // from 352x288, and narrowband H.263 scaled from 320x240.
    testing_support::SampleJob psp;
    psp.name = "long_psp_scaled.mp4";
    psp.profile = MP4_OUTPUT_PSP;
    psp.inputWidth = 352, psp.inputHeight = 288, psp.outputWidth = 320, psp.outputHeight = 240;
    psp.videoBitRate = 768000;
    psp.outputRateNum = 30000, psp.outputRateDen = 1001, psp.inputFpsNum = 30;
    psp.audioCodec = MP4_CODEC_AAC, psp.audioBitRate = 128000;
    psp.pictures = 120;
    jobs.push_back(psp);
    testing_support::SampleJob nb;
    nb.name = "long_h263_from_320x240.3gp";
    nb.profile = MP4_OUTPUT_NARROWBAND;
    nb.inputWidth = 320, nb.inputHeight = 240;
    nb.videoCodec = MP4_CODEC_H263, nb.videoBitRate = 128000;
    nb.audioCodec = MP4_CODEC_AMRNB, nb.audioBitRate = 12200;
    nb.pictures = 120;
    jobs.push_back(nb);
    // H.263 with AMR-NB at every size H.263 has, each scaled from a source of another
    // size: x86's FFmpeg once rounded one of them (352x288 to 176x144) otherwise.
    const struct {
        int width, height, fromWidth, fromHeight, pictures;
    } h263Sizes[] = {
        {128, 96, 352, 288, 24},   {176, 144, 352, 288, 24},  {352, 288, 640, 480, 24},
        {704, 576, 352, 288, 12},  {1408, 1152, 1280, 720, 6},
    };
    for (const auto& size : h263Sizes) {
        testing_support::SampleJob job = nb;
        job.name = "h263_" + std::to_string(size.width) + "x" + std::to_string(size.height) + "_from_" +
                   std::to_string(size.fromWidth) + "x" + std::to_string(size.fromHeight) + ".3gp";
        job.inputWidth = size.fromWidth, job.inputHeight = size.fromHeight;
        job.outputWidth = size.width, job.outputHeight = size.height;
        job.detailed = true;
        job.videoBitRate = size.width >= 704 ? 1000000 : 256000;
        job.pictures = size.pictures;
        jobs.push_back(job);
    }
    for (const auto& job : jobs) {
        const std::string error = testing_support::writeSampleJob(job, folder + "/" + job.name);
        if (!error.empty()) {
            std::fprintf(stderr, "%s: %s\n", job.name.c_str(), error.c_str());
            ++failed;
        } else {
            ++written;
        }
    }
    std::printf("%d sample files written to %s, %d failed\n", written, folder.c_str(), failed);
    return failed == 0 ? 0 : 1;
}
