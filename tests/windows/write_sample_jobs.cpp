// Writes every sample job, and two longer ones, through mp4writer.dll into one folder, so
// that the files of two builds (the x86 and the x64 DLL) can be compared byte for byte.
//
//   write_sample_jobs <output folder>
#include <cstdio>
#include <filesystem>
#include <string>

#include "mp4writer.h"
#include "support/sample_jobs.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_sample_jobs <output folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    // A fresh folder: no file of an earlier run can pass for one of this run.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    int failed = 0, written = 0;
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
