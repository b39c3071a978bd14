// One file of `encode`, on its own or in a batch: the settings for its source, checked
// against the output's container and the library before anything is written; then the
// video, and the cover that --cover asks for next to it.
#pragma once

#include <functional>
#include <string>

#include "commands/settings.h"
#include "output/encode_job.h"
#include "output/output_files.h"
#include "source/source.h"

namespace cli {

// The settings OPTIONS make of SOURCE for options.output. Throws CliError(Usage) when
// the output's container or the library would refuse them.
EncodeSettings checkedSettings(const EncodeOptions& options, const SourceInfo& source);

// What a caller adds to the writing, at its points.
struct EncodeSteps {
    ProgressCallback onProgress;
    // Once the video is written and reads back, before its cover is cut.
    std::function<void(const WrittenVideo&)> afterVideo;
};

struct EncodedFile {
    WrittenVideo video;
    std::string coverLine;  // the cover's summary; empty when none was asked for
};

// Writes SOURCE (options.input) into options.output with SETTINGS (checkedSettings'),
// then its cover. Throws CliError; nothing this run created is left behind then, but a
// video already written stays when its cover fails.
EncodedFile encodeFile(Source& source, const EncodeOptions& options, const EncodeSettings& settings,
                       const EncodeSteps& steps = {});

}  // namespace cli
