// A table of output jobs, one for each profile, codec, layout and rate case the
// library handles, written through the exports with fixed inputs, so that two
// builds or two schedules can be compared file by file.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct SampleJob {
    std::string name;  // a file name the container is chosen by, e.g. "psp_44100.mp4"
    int profile = 0;
    int inputWidth = 176, inputHeight = 144;
    int outputWidth = 176, outputHeight = 144;
    int lineSize = 0;  // 0: the width; negative: rows bottom-up, |lineSize| apart (-1: the width)
    bool detailed = false;  // every plane varies along both axes (else bars and flat chroma)
    int videoCodec = 1;
    int videoBitRate = 300000;
    int outputRateNum = 15, outputRateDen = 1;  // output frames per second = Num / Den
    int inputFpsNum = 15, inputFpsDen = 1;
    int chroma = 1;
    int cropTop = 0, cropBottom = 0, cropLeft = 0, cropRight = 0;
    int audioCodec = -1;  // -1: no sound
    int inputSampleRate = 44100;
    int audioBitRate = 64000;
    std::vector<int> audioBlockBytes;  // bytes per call, cycled; empty: one picture's worth
    int pictures = 24;
};

// Every case of the table.
std::vector<SampleJob> sampleJobs();
// Pictures of 1280x720 and 1920x1080, 4:2:0 and 4:4:4, scaled to each profile's size,
// cropped, converted at their own size and bottom-up; a few pictures each.
std::vector<SampleJob> hdSampleJobs();

// Writes the job to path; returns "" or what went wrong. afterPicture, when given, runs
// after each picture's MP4PutFrameData.
std::string writeSampleJob(const SampleJob& job, const std::string& path,
                           const std::function<void()>& afterPicture = {});

}  // namespace testing_support
