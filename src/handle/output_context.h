// The handle behind every output file: it composes the muxer, the picture and sound
// intakes (the host's side) and the two encoders, and keeps the exports thin.
#pragma once

#include <string>

#include "audio/audio_encoder.h"
#include "audio/sound_intake.h"
#include "common/numberings.h"
#include "handle/encoder_pipeline.h"
#include "muxer/muxer.h"
#include "recovery/recovery_journal.h"
#include "video/picture_intake.h"
#include "video/video_encoder.h"

class MP4OutputContext {
public:
    MP4OutputContext(const char* fileName, const char* title, int outputMode, int inputWidth,
                     int inputHeight, int outputWidth, int outputHeight);
    ~MP4OutputContext();
    MP4OutputContext(const MP4OutputContext&) = delete;
    MP4OutputContext& operator=(const MP4OutputContext&) = delete;

    int AddAudioStream(int codecKind, int inputSampleRate, int bitRate, int inputChannels);
    int AddVideoStream(int codecKind, int bitRate, int timeBaseDen, int timeBaseNum);
    int SetRecoveryInterval(int milliseconds);
    int WriteHeader();
    int GenVideoFrame(unsigned char** planes, int lineSize, int chroma);
    int CropVideoFrame(int top, int bottom, int left, int right);
    int SetInputFPS(int fpsNum, int fpsDen);
    int PutFrameData(const void* samples, int byteCount);

    // For tests: the parts, read only.
    const mp4w::Muxer& muxer() const { return muxer_; }
    const mp4w::PictureIntake& pictureIntake() const { return pictureIntake_; }
    const mp4w::VideoEncoder& videoEncoder() const { return videoEncoder_; }
    const mp4w::SoundIntake& soundIntake() const { return soundIntake_; }
    const mp4w::AudioEncoder& audioEncoder() const { return audioEncoder_; }
    int videoCodecFlags() const { return videoCodecFlags_; }
    int audioCodecFlags() const { return audioCodecFlags_; }
    const std::string& fileName() const { return fileName_; }
    bool encodersThreaded() const { return pipeline_.threaded(); }

private:
    // Declared first, released last: the encoders go after the trailer and before the
    // file is closed and the muxer context freed.
    mp4w::Muxer muxer_;
    // The recovery file, when asked for: it follows the muxer's packets, ends after it.
    mp4w::RecoveryJournal recovery_;
    int recoveryIntervalMs_ = -1;  // -1: the host never asked, MP4WRITER_RECOVERY decides
    // Each stream in two halves that share only what a ticket carries: the intake on
    // the host's thread, the encoder on its worker's (or the host's, one at a time).
    mp4w::VideoEncoder videoEncoder_;
    mp4w::PictureIntake pictureIntake_;
    mp4w::AudioEncoder audioEncoder_;
    mp4w::SoundIntake soundIntake_;
    std::string fileName_;
    mp4w::OutputMode outputMode_;
    int videoCodecFlags_ = 0;  // the container's flags for the encoders: global headers
    int audioCodecFlags_ = 0;
    // Declared last, ended first: the encoder threads stop before the parts they use go.
    mp4w::EncoderPipeline pipeline_{videoEncoder_, audioEncoder_, muxer_};
};
