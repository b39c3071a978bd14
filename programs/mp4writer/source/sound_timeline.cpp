/*
 * Converts sound to 16-bit stereo and queues it in sound_, with silences kept apart as positions
 * and lengths, until take reads both back in order. SoundConverter::convert writes through reserve
 * and commit, which work as a pair with no other placing in between. Positions count stored sound
 * only, so base_ plus read_ is where the next read stands, however much silence has passed.
 */
#include "source/sound_timeline.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace cli {

void SoundTimeline::addSilence(int64_t frames) {
    if (frames <= 0) return;
    const int64_t at = base_ + held();
    // Silences with no sound between them share one position, so they merge into one entry.
    if (!silences_.empty() && silences_.back().at == at)
        silences_.back().frames += frames;
    else
        silences_.push_back({at, frames});
    placed_ += frames;
}

int16_t* SoundTimeline::reserve(int frames) {
    reserved_ = sound_.size();
    // The pointer handed out holds only until sound_ is resized or compacted.
    sound_.resize(reserved_ + static_cast<size_t>(frames) * 2);
    return sound_.data() + reserved_;
}

void SoundTimeline::commit(int frames) {
    // A negative count, as swr_convert returns on error, places nothing, and the resize gives back
    // all the reserved room.
    const int made = std::max(frames, 0);
    sound_.resize(reserved_ + static_cast<size_t>(made) * 2);
    placed_ += made;
}

int SoundTimeline::take(int16_t* out, int frames) {
    int done = 0;
    while (done < frames) {
        const int64_t readAt = base_ + read_;
        // With 100 frames of sound and then 50 of silence, a call for 120 copies the 100, fills 20
        // with zeros and leaves 30 in the entry.
        if (!silences_.empty() && silences_.front().at == readAt) {
            Silence& silence = silences_.front();
            const int n = static_cast<int>(std::min<int64_t>(silence.frames, frames - done));
            std::fill_n(out + size_t(done) * 2, size_t(n) * 2, int16_t{0});
            done += n;
            silence.frames -= n;
            if (silence.frames == 0) silences_.pop_front();
            continue;
        }
        const int64_t until = silences_.empty() ? base_ + held() : silences_.front().at;
        if (until <= readAt) break;
        const int n = static_cast<int>(std::min<int64_t>(until - readAt, frames - done));
        std::memcpy(out + size_t(done) * 2, sound_.data() + size_t(read_) * 2, size_t(n) * 4);
        read_ += n;
        done += n;
    }
    return done;
}

void SoundTimeline::compact() {
    // Waiting until half is read means the erase never moves more than it drops. base_ grows by
    // the same amount, which keeps the positions in silences_ true.
    if (read_ > 0 && read_ * 2 >= held()) {
        sound_.erase(sound_.begin(), sound_.begin() + static_cast<std::ptrdiff_t>(read_ * 2));
        base_ += read_;
        read_ = 0;
    }
}

namespace {

uint64_t channelMask(const AVChannelLayout& layout) {
    // Any other order gives 0, so takes then tells such layouts apart by channel count alone.
    return layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
}

}  // namespace

bool SoundConverter::takes(const AVFrame& frame) const {
    return frame.format == format_ && frame.sample_rate == rate_ && frame.ch_layout.nb_channels == channels_ &&
           channelMask(frame.ch_layout) == mask_;
}

bool SoundConverter::start(const AVFrame& frame, int rate) {
    format_ = frame.format;
    rate_ = frame.sample_rate;
    channels_ = frame.ch_layout.nb_channels;
    mask_ = channelMask(frame.ch_layout);
    AVChannelLayout inLayout;
    // A bare channel count names no speakers, so the default layout for that count stands in.
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&inLayout, frame.ch_layout.nb_channels);
    else
        av_channel_layout_copy(&inLayout, &frame.ch_layout);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* created = nullptr;
    const int result = swr_alloc_set_opts2(&created, &stereo, AV_SAMPLE_FMT_S16, rate, &inLayout,
                                           static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                           nullptr);
    av_channel_layout_uninit(&inLayout);
    // Ownership passes before the check, so a context that fails to initialise is freed by the
    // reset below.
    resampler_.reset(created);
    if (result < 0 || swr_init(resampler_.get()) < 0) {
        resampler_.reset();
        return false;
    }
    return true;
}

void SoundConverter::convert(const uint8_t* const* data, int frames, SoundTimeline& into) {
    // This is an upper bound that includes what the resampler still holds; commit trims it to what
    // was really written.
    const int room = swr_get_out_samples(resampler_.get(), frames);
    if (room <= 0) return;
    auto* out = reinterpret_cast<uint8_t*>(into.reserve(room));
    into.commit(swr_convert(resampler_.get(), &out, room, const_cast<const uint8_t**>(data), frames));
}

}  // namespace cli
