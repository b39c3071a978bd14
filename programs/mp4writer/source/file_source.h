// Pictures and sound decoded from a media file with FFmpeg, placed on one time line
// by their time stamps. The parts, in the order a picture passes them: PacketReader
// reads ahead, the decoder decodes, PictureStamps repairs the stamps, PictureFilters
// deinterlaces, turns and crops, the queue here picks the picture shown, and
// PictureCanvas puts it between the bands of --fit pad (PictureDrawer draws the pictures
// on a thread of their own while the next ones decode). The sound goes from the
// decoder through SoundConverter onto a SoundTimeline.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/ffmpeg_helpers.h"
#include "source/packet_reader.h"
#include "source/picture_canvas.h"
#include "source/picture_drawer.h"
#include "source/picture_filters.h"
#include "source/picture_queue.h"
#include "source/picture_stamps.h"
#include "source/sound_timeline.h"
#include "source/source.h"

namespace cli {

class FileSource : public Source {
public:
    // Throws CliError(Input) when the file cannot be opened or has no video stream.
    // decoderThreads 0: the CPUs the process may run on are this source's alone.
    explicit FileSource(const std::string& path, int decoderThreads = 0);

    const SourceInfo& info() const override { return info_; }
    PictureSize prepare(const SourceSetup& setup) override;
    bool showPictureAt(double seconds) override;
    double picturesEndSeconds() const override;
    PicturePlanes planes() override;
    int readSound(int16_t* out, int frames) override;
    std::optional<double> damageSeconds() const override;

private:
    void openVideo(int decoderThreads);
    void openAudio(int decoderThreads);
    void noteDamage(int64_t pts, AVRational timeBase);  // the first read or decode failure

    bool decodeVideoStep();  // false once the video has ended
    void receiveVideo();
    void filter(AVFrame* frame);  // null: the end, the filters are drained

    bool decodeAudioStep();  // false once the sound has ended
    void receiveAudio();
    void placeSound(const AVFrame& frame, double rawSeconds);

    std::string path_;
    SourceInfo info_;
    SourceSetup setup_;
    PacketReader reader_;
    CodecContextPtr videoDecoder_;
    CodecContextPtr audioDecoder_;
    FramePtr frame_;

    // Pictures: decoded, through the filters, waiting to be shown.
    PictureStamps stamps_;
    PictureFilters filters_;
    AVPixelFormat pictureFormat_ = AV_PIX_FMT_YUV420P;
    double lastDurationSeconds_ = 0;  // of the latest decoded picture, 0 when unknown
    PictureQueue pictures_;
    bool videoEnded_ = false;
    PictureCanvas canvas_;
    bool canvasReady_ = false;  // the picture shown is on the canvas
    PicturePlanes shownPlanes_;

    // Sound: converted, placed on the time line, waiting to be read.
    SoundConverter converter_;
    SoundTimeline sound_;
    double inputSoundSeconds_ = 0;  // source time where the next decoded sound continues
    bool soundStarted_ = false;
    bool audioEnded_ = true;

    std::optional<double> damage_;  // source time of the first read or decode failure
    double originSeconds_ = 0;  // source time of time line 0
    double statedPicturesEnd_ = 0;  // source time the last picture is held to; 0: its own end
    bool timelineFixed_ = false;

    // Last: it ends its thread before anything it draws from goes.
    std::unique_ptr<PictureDrawer> drawer_;
};

}  // namespace cli
