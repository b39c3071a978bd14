// One file of `encode`, on its own or in a batch: the settings for its source, checked
// against the output's container and the library before anything is written, then the
// video, then the cover that --cover asks for next to it.
#pragma once

#include <functional>
#include <string>

#include "commands/settings.h"
#include "output/encode_job.h"
#include "output/output_files.h"
#include "source/source.h"

namespace cli {

// What a caller adds to the sequence, at its points.
struct EncodeSteps {
    ProgressCallback onProgress;
    // Once the settings are known, before anything is written: false leaves the output
    // as it is (and nothing more is done).
    std::function<bool(const EncodeSettings&)> beforeWriting;
    // Once the video is written and reads back, before its cover is cut.
    std::function<void(const WrittenVideo&)> afterVideo;
};

struct EncodedFile {
    EncodeSettings settings;
    bool skipped = false;   // beforeWriting left the output as it was
    WrittenVideo video;
    std::string coverLine;  // the cover's summary; empty when none was asked for
};

// The settings OPTIONS make of SOURCE for options.output. Throws CliError(Usage) when
// the output's container or the library would refuse them.
EncodeSettings checkedSettings(const EncodeOptions& options, const SourceInfo& source);

// Encodes SOURCE (options.input) into options.output. Throws CliError; nothing this
// run created is left behind then, but a video already written stays when its cover
// fails.
EncodedFile encodeFile(Source& source, const EncodeOptions& options, const EncodeSteps& steps = {});

}  // namespace cli
