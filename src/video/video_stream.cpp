#include "video/video_stream.h"

namespace mp4w {

int openVideoStream(StreamMaker& streams, PictureIntake& intake, VideoEncoder& encoder,
                    int codecKind, int bitRate, int timeBaseDen, int timeBaseNum, int codecFlags,
                    bool rateLimit) {
    // A rate the host gave before the stream that this output rate cannot convert.
    if (!intake.takesPendingRateAt(timeBaseDen, timeBaseNum)) return AVERROR(EINVAL);
    // Everything is made first and joins the intake, the encoder and the muxer only once
    // all of it is ready, so that a refused call leaves them as they were.
    VideoEncoder opened;
    if (const int made = opened.open(codecKind, bitRate, timeBaseDen, timeBaseNum, codecFlags,
                                     intake.outputWidth(), intake.outputHeight(), rateLimit);
        made < 0) {
        return made;
    }
    PictureIntake::Buffers buffers;
    if (const int made = intake.makeBuffers(buffers); made < 0) return made;
    if (const int added = opened.addStream(streams, AVRational{timeBaseDen, timeBaseNum}); added < 0) {
        return added;
    }

    // From here nothing can fail.
    encoder = std::move(opened);
    intake.start(std::move(buffers), timeBaseDen, timeBaseNum);
    return 0;
}

}  // namespace mp4w
