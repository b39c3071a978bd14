// Writes every sample job through mp4writer.dll into one folder, so that the files of two
// builds (the x86 and the x64 DLL) can be compared byte for byte.
//
//   write_sample_jobs <output folder>
#include <cstdio>
#include <filesystem>
#include <string>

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
    for (const auto& job : testing_support::sampleJobs()) {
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
