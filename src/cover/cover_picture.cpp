// The cover, in the order it is made: the source opened, its picture chosen, converted,
// encoded in memory, and only then written to the file.
#include "cover/cover_picture.h"

#include <cstdint>
#include <vector>

#include "cover/cover_converter.h"
#include "cover/cover_encoder.h"
#include "cover/cover_source.h"
#include "cover/orientation.h"
#include "cover/picture_choice.h"
#include "platform/file_identity.h"
#include "platform/host_path.h"
#include "platform/output_file.h"

namespace mp4w::cover {

int generateCover(const char* inputFile, int seconds, const char* outputFile) {
    if (inputFile == nullptr || outputFile == nullptr) return AVERROR(EINVAL);
    // An output that is the input (another spelling, a link) would destroy the video.
    const platform::FileIdentity input = platform::identifyFile(inputFile);
    if (input.sameAs(platform::identifyFile(outputFile))) return AVERROR(EINVAL);

    CoverSource source;
    int result = source.open(platform::fileUrl(inputFile));
    if (result < 0) return result;
    CoverConverter converter(orientationOf(source.stream()));
    result = converter.prepare(source.decoder());
    if (result < 0) return result;
    CoverEncoder encoder;
    result = encoder.prepare();
    if (result < 0) return result;

    const HeldPicture picture = choosePicture(source, seconds);
    // The input ended without a picture that qualifies.
    if (!picture) return AVERROR_EOF;
    result = converter.convert(*picture.get(), encoder.picture());
    if (result < 0) return result;
    std::vector<uint8_t> jpeg;
    result = encoder.encode(jpeg);
    if (result < 0) return result;
    return platform::writeWholeFile(outputFile, jpeg.data(), jpeg.size(), input);
}

}  // namespace mp4w::cover
