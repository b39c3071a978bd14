// Creating an output (container choice, file opening), the stream set-ups, the
// per-picture call, writing the header and closing.
#include "handle/output_context.h"

#include <array>
#include <cstring>
#include <strings.h>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "audio/audio_stream.h"
#include "platform/message_box.h"
#include "video/video_stream.h"

namespace {

// Encoders put their global headers into the container only for these muxers.
bool takesGlobalHeaders(const char* muxerName) {
    static constexpr std::array<const char*, 4> names = {"mp4", "mov", "3gp", "psp"};
    for (const char* name : names) {
        if (strcasecmp(muxerName, name) == 0) return true;
    }
    return false;
}

// The text after the first '.', dots and separators included; empty without one.
std::string extensionText(const std::string& path) {
    const auto dot = path.find('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

// Muxers that open their outputs themselves make folders, playlists, segments or several
// files, or write nothing at all; of them only the image muxer, given a name that is not
// a numbered pattern, writes just the host's file.
bool writesOneFile(const AVOutputFormat* format, const std::string& path) {
    if ((format->flags & AVFMT_NOFILE) == 0) return true;
    if (strcmp(format->name, "image2") != 0) return false;
    std::vector<char> numbered(path.size() + 32);
    return av_get_frame_filename2(numbered.data(), static_cast<int>(numbered.size()), path.c_str(), 1,
                                  0) < 0;
}

mp4w::OutputMode outputModeOf(int mode) {
    using mp4w::OutputMode;
    switch (mode) {
        case static_cast<int>(OutputMode::Psp): return OutputMode::Psp;
        case static_cast<int>(OutputMode::NarrowbandAudio): return OutputMode::NarrowbandAudio;
        default: return OutputMode::Generic;
    }
}

}  // namespace

MP4OutputContext::MP4OutputContext(const char* path, const char* title, int mode, int inW,
                                   int inH, int outW, int outH)
    : pictureIntake_(inW, inH, outW, outH),
      fileName_(path != nullptr ? path : ""),
      outputMode_(outputModeOf(mode)) {
    const std::string extension = extensionText(fileName_);
    const AVOutputFormat* format =
        outputMode_ == mp4w::OutputMode::Psp
            ? av_guess_format("psp", nullptr, nullptr)
            : av_guess_format(extension.c_str(), fileName_.c_str(), nullptr);
    // Refused names leave the handle in the failed state: the host's other files live on.
    if (format == nullptr || !writesOneFile(format, fileName_)) {
        mp4w::platform::showError("Dont support this file format!");
        return;
    }
    if (takesGlobalHeaders(format->name)) {
        audioCodecFlags_ |= AV_CODEC_FLAG_GLOBAL_HEADER;
        videoCodecFlags_ |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (muxer_.create(format, fileName_) < 0) {
        mp4w::platform::showError("No Memory");
        return;
    }
    if (muxer_.setUp(title) < 0) {
        mp4w::platform::showError("No Memory");
        return;
    }
    if (muxer_.openFile() < 0) {
        mp4w::platform::showError("Open File fails");
        return;
    }
}

MP4OutputContext::~MP4OutputContext() {
    if (!muxer_.isOpen()) return;  // failed state: the handle holds nothing else
    if (muxer_.headerWritten()) {
        try {
            // Everything handed in reaches the file before the trailer: a last ticket
            // with the sound the converter and the FIFO still hold and the pictures the
            // video encoder holds back; then both encoder threads are drained.
            mp4w::EncoderPipeline::Ticket& ticket = pipeline_.take();
            muxer_.noteLoss(soundIntake_.endStream(ticket.audio.work));
            pictureIntake_.endStream(ticket.video.work);
            pipeline_.submitLast(ticket);
        } catch (...) {
            // Out of memory for the last ticket: what the encoders hold back is lost.
            muxer_.noteLoss(AVERROR(ENOMEM));
        }
        pipeline_.drain();
    }
    // The host's only sign that its file is incomplete.
    const bool written = muxer_.finish() == 0;
    recovery_.finish(written);
    if (!written || pipeline_.lostWork()) mp4w::platform::showError("Write File fails");
}

int MP4OutputContext::AddVideoStream(int codecKind, int bitRate, int timeBaseDen,
                                     int timeBaseNum) {
    if (!mp4w::VideoEncoder::isVideoKind(codecKind)) return -1;
    if (!muxer_.isOpen()) return -1;
    if (videoEncoder_.exists()) return -1;  // one video stream per file
    // The muxer sized its tracks at the header: a later stream would be written past them.
    if (muxer_.headerWritten()) return -1;
    if (!mp4w::VideoEncoder::takesTimeBase(timeBaseDen, timeBaseNum)) return -1;
    // The two device profiles' rates are their players' limits.
    const bool rateLimit = outputMode_ != mp4w::OutputMode::Generic;
    const int opened = mp4w::openVideoStream(muxer_, pictureIntake_, videoEncoder_, codecKind, bitRate,
                                             timeBaseDen, timeBaseNum, videoCodecFlags_, rateLimit);
    return opened < 0 ? -1 : 0;
}

int MP4OutputContext::AddAudioStream(int codecKind, int inputSampleRate, int bitRate,
                                     int inputChannels) {
    if (inputChannels != 2) return -1;
    if (!mp4w::AudioEncoder::isAudioKind(codecKind)) return -1;
    if (!muxer_.isOpen()) return -1;
    if (audioEncoder_.exists()) return -1;  // one audio stream per file
    if (muxer_.headerWritten()) return -1;
    const int opened = mp4w::openAudioStream(muxer_, soundIntake_, audioEncoder_, codecKind,
                                             inputSampleRate, bitRate, outputMode_, audioCodecFlags_);
    return opened < 0 ? -1 : 0;
}

int MP4OutputContext::CropVideoFrame(int top, int bottom, int left, int right) {
    if (!muxer_.isOpen()) return -1;  // failed state: nothing will be encoded
    using Bands = mp4w::PictureIntake::CropBands;
    switch (pictureIntake_.checkCrop(top, bottom, left, right)) {
        case Bands::Negative:
            mp4w::platform::showError("All the parameters must be bigger than zero!");
            return -1;
        case Bands::TakeAll:
            mp4w::platform::showError("Parameters are error");
            return -1;
        case Bands::Fit:
            break;
    }
    return pictureIntake_.setUpCrop(top, bottom, left, right) < 0 ? -1 : 0;
}

int MP4OutputContext::GenVideoFrame(unsigned char** planes, int lineSize, int chroma) {
    if (!muxer_.isOpen()) return 0;  // failed state: no picture will be encoded
    if (pictureIntake_.registerPicture(planes, lineSize, chroma) < 0) {
        mp4w::platform::showError("Dont support chroma format currently!");
        return 0;
    }
    return 1;
}

int MP4OutputContext::SetInputFPS(int fpsNum, int fpsDen) {
    if (!muxer_.isOpen()) return 0;  // failed state: no stream will take the rate
    return pictureIntake_.setInputRate(fpsNum, fpsDen) < 0 ? 0 : 1;
}

int MP4OutputContext::SetRecoveryInterval(int milliseconds) {
    if (!muxer_.isOpen() || muxer_.headerWritten() || milliseconds < 0) return -1;
    recoveryIntervalMs_ = milliseconds;
    return 0;
}

int MP4OutputContext::WriteHeader() {
    const int interval =
        recoveryIntervalMs_ >= 0 ? recoveryIntervalMs_ : mp4w::RecoveryJournal::intervalFromEnvironment();
    const AVFormatContext* format = muxer_.context();
    const bool recoverable = interval > 0 && format != nullptr && !muxer_.headerWritten() &&
                             !recovery_.active() && mp4w::RecoveryJournal::covers(format->oformat);
    if (recoverable) {
        // No recovery file, no recording: the host asked for one.
        const int opened = recovery_.open(fileName_, *format, static_cast<int>(outputMode_), interval,
                                          mp4w::EncoderPipeline::inlineRequested());
        if (opened < 0) return opened;
        muxer_.attachJournal(&recovery_);
    }
    const int result = muxer_.writeHeader();
    if (recoverable && result < 0) {
        muxer_.attachJournal(nullptr);
        recovery_.finish(false);
    }
    // The encoders get their threads with the header; without them (or when the host
    // asks for none) the same work runs on the host's thread.
    if (result >= 0 && !mp4w::EncoderPipeline::inlineRequested() && pipeline_.startWorkers() == 0) {
        pictureIntake_.startBandThreads();
    }
    return result;
}

int MP4OutputContext::PutFrameData(const void* samples, int byteCount) {
    // Work that cannot reach the file is not done: nothing is encoded or counted before
    // the header or once the file takes no more bytes. After a lost picture or sound
    // the rest still goes in, and the calls say 0.
    if (!muxer_.headerWritten() || muxer_.fileLost()) return 0;
    try {
        mp4w::EncoderPipeline::Ticket* ticket = &pipeline_.take();
        // A refused picture does not stop the sound; a lost one is the file's error.
        const int picture = pictureIntake_.takePicture(ticket->video.work);
        if (picture < 0) muxer_.noteLoss(picture);
        // A picture repeated many times goes on a few repeats per ticket, so that the
        // memory a call takes does not grow with the repeats; the host waits here while
        // the encoder is a few tickets behind.
        for (;;) {
            mp4w::VideoWork rest;
            const int split = mp4w::splitRepeats(ticket->video.work, rest, mp4w::kRepeatsPerWork);
            if (split < 0) muxer_.noteLoss(split);
            if (rest.count == 0) break;  // the ticket holds every repeat left
            pipeline_.submit(*ticket);
            pipeline_.writeFinished();
            if (muxer_.fileLost()) return 0;  // nothing more reaches the file
            ticket = &pipeline_.take();
            ticket->video.work = std::move(rest);
        }
        // The sound goes on a few seconds per ticket, so that the memory a call takes
        // does not grow with its size.
        mp4w::SoundInput sound{static_cast<const uint8_t*>(samples), byteCount};
        while (sound.bytes > 0) {
            const int taken = soundIntake_.takeSound(sound, ticket->audio.work);
            if (taken < 0) muxer_.noteLoss(taken);
            if (sound.bytes == 0) break;
            pipeline_.submit(*ticket);
            pipeline_.writeFinished();
            ticket = &pipeline_.take();
        }
        pipeline_.submit(*ticket);
        pipeline_.writeFinished();
#if defined(__GLIBCXX__)
    } catch (const abi::__forced_unwind&) {
        // The host's thread is cancelled: it goes, and the file with what it lost.
        muxer_.noteLoss(AVERROR_EXIT);
        throw;
#endif
    } catch (...) {
        // Out of memory for the call's frames: they are lost, as a failed write is.
        muxer_.noteLoss(AVERROR(ENOMEM));
    }
    // With encoder threads the muxer writes earlier tickets during the call: a write
    // that failed there is reported here.
    return muxer_.failed() ? 0 : 1;
}
