// Pictures and sound decoded from a media file with FFmpeg, placed on one time line
// by their time stamps. A filter graph deinterlaces the pictures, turns them as the
// file asks and crops them; for --fit pad they are then scaled between black bands.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "av_ptr.h"
#include "source.h"

namespace cli {

class FileSource : public Source {
public:
    // Throws CliError(Input) when the file cannot be opened or has no video stream.
    // decoderThreads 0: as many as the process may run on.
    explicit FileSource(const std::string& path, int decoderThreads = 0);

    const SourceInfo& info() const override { return info_; }
    PictureSize prepare(const SourceSetup& setup) override;
    bool showPictureAt(double seconds) override;
    double picturesEndSeconds() const override;
    PicturePlanes planes() override;
    int readSound(int16_t* out, int frames) override;
    std::optional<double> damageSeconds() const override;

private:
    struct TimedPicture {
        FramePtr frame;
        double seconds = 0;  // the source's own time, before the time line's origin
    };

    void openVideo();
    void openAudio();
    void readRotation();

    bool demuxOne();  // false at the end of the file
    void noteDamage(int64_t pts, AVRational timeBase);  // the first read or decode failure
    bool decodeVideoStep();  // false once the video has ended
    bool decodeAudioStep();  // false once the sound has ended
    bool morePicturesMayCome() const;
    void receiveVideo();
    void filterPicture(AVFrame* frame);  // null: the end, the filters are drained
    void buildFilters(const AVFrame& frame);
    void pullFiltered();
    void endFilters();
    std::string filterChain(const AVFrame& frame) const;
    int chromaLine() const;
    int chromaRows(int rows) const;
    void receiveAudio();
    void placeSound(const uint8_t* const* data, int inputFrames, double rawSeconds);
    void appendSilence(int64_t frames);

    std::string path_;
    int decoderThreads_ = 0;
    SourceInfo info_;
    SourceSetup setup_;
    InputContextPtr input_;
    int videoIndex_ = -1;
    int audioIndex_ = -1;
    CodecContextPtr videoDecoder_;
    CodecContextPtr audioDecoder_;
    PacketPtr packet_;
    FramePtr frame_;

    // Packets read ahead wait here, compressed, until their stream's decoder wants them.
    std::deque<PacketPtr> videoPackets_;
    std::deque<PacketPtr> audioPackets_;
    bool demuxEnded_ = false;
    bool stampsMayJump_ = false;

    // Pictures: decoded, through the filters, waiting to be shown.
    const char* rotation_ = nullptr;  // filters that turn the picture upright, or none
    bool quarterTurn_ = false;
    int codedWidth_ = 0, codedHeight_ = 0;
    FilterGraphPtr filters_;
    AVFilterContext* filterIn_ = nullptr;
    AVFilterContext* filterOut_ = nullptr;
    int filterWidth_ = 0, filterHeight_ = 0, filterFormat_ = -1;
    int64_t lastPts_ = AV_NOPTS_VALUE;
    int64_t videoStampShift_ = 0;  // takes the cuts of a recording out of the stamps
    double lastDurationSeconds_ = 0;  // of the latest decoded picture, 0 when unknown
    std::deque<TimedPicture> pictures_;
    TimedPicture shown_;
    double lastInterval_ = 0;  // between the last two pictures shown
    bool videoEnded_ = false;
    bool planesReady_ = false;
    AVPixelFormat pictureFormat_ = AV_PIX_FMT_YUV420P;
    PictureSize filteredSize_;  // what the filters give
    PictureSize size_;          // what the library gets: scaled and padded as asked
    ScalerPtr scaler_;
    FramePtr scaled_;  // the picture between the bands, before it is copied there
    int lineSize_ = 0;
    AvBytesPtr planes_[3];

    // Sound: resampled, placed on the time line, waiting to be read.
    ResamplerPtr resampler_;
    int soundFormat_ = -1, soundInputRate_ = 0, soundChannels_ = 0;  // what it converts from
    uint64_t soundMask_ = 0;
    struct Silence {
        int64_t at;      // before this sample of the whole run (counting sound_'s samples)
        int64_t frames;  // sample frames of silence
    };
    std::vector<int16_t> sound_;  // interleaved stereo
    size_t soundRead_ = 0;        // samples of sound_ already handed out
    int64_t soundBase_ = 0;       // samples handed out and dropped from sound_ before
    std::deque<Silence> silences_;
    int64_t soundPlaced_ = 0;     // sample frames on the time line so far, silence included
    double inputSoundSeconds_ = 0;  // source time where the next decoded sound continues
    bool soundStarted_ = false;
    bool audioEnded_ = true;

    std::optional<double> damage_;  // source time of the first read or decode failure
    double originSeconds_ = 0;  // source time of time line 0
    bool timelineFixed_ = false;
};

}  // namespace cli
