#include "video/video_stream.h"

namespace mp4w {

int openVideoStream(StreamMaker& streams, PictureIntake& intake, VideoEncoder& encoder,
                    int codecKind, int bitRate, int timeBaseDen, int timeBaseNum, int codecFlags,
                    bool rateLimit) {
    // A rate the host gave before the stream that this output rate cannot convert.
    if (!intake.takesPendingRateAt(timeBaseDen, timeBaseNum)) return -1;
    // Everything is made first and joins the intake, the encoder and the muxer only once
    // all of it is ready, so that a refused call leaves them as they were.
    VideoEncoder opened;
    if (opened.open(codecKind, bitRate, timeBaseDen, timeBaseNum, codecFlags, intake.outputWidth(),
                    intake.outputHeight(), rateLimit) < 0) {
        return -1;
    }
    PictureIntake::Buffers buffers;
    if (!intake.makeBuffers(buffers)) return -1;
    if (opened.addStream(streams, AVRational{timeBaseDen, timeBaseNum}) < 0) return -1;

    // From here nothing can fail.
    encoder = std::move(opened);
    intake.start(std::move(buffers), timeBaseDen, timeBaseNum);
    return 0;
}

}  // namespace mp4w
