#include "cover/picture_choice.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace mp4w::cover {
namespace {

// The cover's picture is chosen by answering three questions, each in one place:
// - where reading starts: startsToTry, a seek to the target, then ever earlier, and
//   the input's first byte last (scanFromStart for inputs that cannot seek);
// - which picture qualifies: CoverSource::qualifies (intra, bidirectional and
//   switching pictures; the codec cases), and which key picture the pictures after it
//   decode from: CoverSource::startsDecoding;
// - when reading stops: at the first picture past the target once one is chosen
//   (pastTarget).

// A picture past the target; one without a time counts as past it, since no later
// picture can be told to be nearer.
bool pastTarget(const std::optional<int64_t>& at, int64_t target) { return !at || *at > target; }

// Where reading starts for a target in microseconds from the file's start, in the
// order tried. Program and transport streams seek by byte position: the seek can land
// after the key picture that leads to target, or past every key picture near the end.
// Then reading starts 1, 2, 4... seconds earlier, down to the start, and at the first
// byte of the file opened anew last.
struct Start {
    std::optional<int64_t> seekTo;  // none: the first byte
    bool toTarget = false;          // the last key picture by the target leads, not the first
};

std::vector<Start> startsToTry(int64_t target);

// What the seek rule gives from the current position on: the first qualifying picture
// from the key picture that leads to target (microseconds from the file's start).
// Pictures before the first key picture lack their references and never count. Where
// the first key picture starts after target, the first qualifying picture from it,
// marked late. The first key picture read leads, unless toTarget: then the last one
// that starts at or before target, for a position that can be well before it.
struct Pick {
    HeldPicture picture;
    bool late = false;
    std::optional<int64_t> lead;  // the time of the key picture it comes from
};

Pick pickFrom(CoverSource& source, int64_t target, bool toTarget);

// For inputs that cannot seek: reads from the start and takes what a backward seek to
// the target would have given, the last qualifying key picture at or before it (the
// first one when none is); the last picture when the input ends before the target.
HeldPicture scanFromStart(CoverSource& source, int64_t target);

// The last picture from the current position to the end; pictures before the first
// qualifying one may lack their references and do not count.
HeldPicture lastPicture(CoverSource& source);

}  // namespace

HeldPicture choosePicture(CoverSource& source, int seconds) {
    // Seconds count from the file's first time stamp, not from the clock's zero.
    const int64_t offset = int64_t{seconds} * kMicroseconds;
    if (source.canSeek()) {
        // At or past the end: what a seek to the end gives, since some demuxers refuse
        // targets far beyond it.
        const std::optional<int64_t> length = source.duration();
        const int64_t target = length && offset >= *length ? *length : offset;
        bool seeks = false;
        for (const Start& start : startsToTry(target)) {
            if (start.seekTo) {
                if (source.seek(saturatingAdd(source.startTime(), *start.seekTo)) < 0) continue;
                seeks = true;
            } else if (!seeks) {
                break;
            } else if (source.restart() < 0) {
                return HeldPicture{};
            }
            Pick pick = pickFrom(source, target, start.toTarget);
            // A late key picture is taken from the first byte, or when it is the
            // stream's first: nothing comes before it.
            const bool first = pick.lead && source.streamStart() && *pick.lead <= *source.streamStart();
            if (pick.picture && (!start.seekTo || !pick.late || first)) return std::move(pick.picture);
        }
    }
    // Inputs that cannot seek, or that no start above gave a picture for (a refused
    // seek may have read on): from the top again.
    if (source.restart() < 0) return HeldPicture{};
    return scanFromStart(source, offset);
}

namespace {

std::vector<Start> startsToTry(int64_t target) {
    std::vector<Start> starts;
    for (int64_t step = 0;; step = step == 0 ? kMicroseconds : std::min(step, INT64_MAX / 2) * 2) {
        const int64_t from = std::max<int64_t>(saturatingAdd(target, -step), 0);
        starts.push_back({from, step > 0});
        if (from == 0) break;
    }
    starts.push_back({std::nullopt, true});
    return starts;
}

Pick pickFrom(CoverSource& source, int64_t target, bool toTarget) {
    Pick pick;
    bool started = false;         // a key picture was decoded since the seek
    bool taken = false;           // the leading key picture has its qualifying picture
    while (const AVFrame* picture = source.nextPicture()) {
        const std::optional<int64_t> at = source.pictureTime();
        if (pick.picture && pastTarget(at, target)) break;
        if (source.startsDecoding(*picture)) {
            const bool after = at && *at > target;
            // A decoder that lacks a reference may show a stand-in with the time of the
            // picture it decodes, which then comes again: that is not a later key picture.
            const bool later = !started || !at || !pick.lead || *at > *pick.lead;
            if (later && (!after || !started)) {
                pick.picture.release();
                pick.late = after;
                pick.lead = at;
                started = true;
                taken = false;
            }
        }
        if (!started || taken || !source.qualifies(*picture)) continue;
        if (pick.picture.hold(*picture) < 0) return Pick{};
        taken = true;
        if (!toTarget || pastTarget(at, target)) break;
    }
    return pick;
}

HeldPicture scanFromStart(CoverSource& source, int64_t target) {
    source.decodeKeyPicturesOnly(true);
    HeldPicture chosen;
    while (const AVFrame* picture = source.nextPicture()) {
        if (!source.qualifies(*picture)) continue;
        const std::optional<int64_t> at = source.pictureTime();
        // Without times the first qualifying picture is all that can be told.
        if (chosen && pastTarget(at, target)) return chosen;
        if (chosen.hold(*picture) < 0) return HeldPicture{};
    }
    if (chosen && !source.endsAtOrBefore(target)) return chosen;
    // The last picture: decode the stretch from the last key packet fully.
    const int64_t lastKey = std::max<int64_t>(source.lastKeyPacket(), 0);
    if (source.restart() < 0 || source.skipTo(lastKey) < 0) return HeldPicture{};
    return lastPicture(source);
}

HeldPicture lastPicture(CoverSource& source) {
    HeldPicture last;
    while (const AVFrame* picture = source.nextPicture()) {
        if (last || source.qualifies(*picture)) {
            if (last.hold(*picture) < 0) break;
        }
    }
    return last;
}

}  // namespace
}  // namespace mp4w::cover
