/*
 * Turns the words of an encode command line into an EncodeOptions, and builds the options' part of
 * the help from the same table. parseEncodeOptions walks the words, looks each option up in
 * optionTable and calls its apply function, which parses the value and stores it; the other words
 * are gathered as file names. Once the last word is read, placeInputs and checkCombination judge
 * the whole, so a rule between two options holds in whichever order they were given. Input that is
 * refused ends in usage(), which throws a CliError with the Usage code.
 */
#include "commands/encode_options.h"

#include <algorithm>
#include <charconv>
#include <cmath>

extern "C" {
#include <libavutil/rational.h>
}

#include "common/cli_error.h"
#include "common/text.h"
#include "mp4writer.h"

namespace cli {
namespace {

// Being noreturn lets choose() end without a return value, and lets callers use a value right
// after the test that would have refused it.
[[noreturn]] void usage(const std::string& message) { throw CliError(ExitCode::Usage, message); }

// Succeeds only when the whole text is one number: from_chars skips no leading space and takes no
// plus sign, and "12x" fails because parsing stops before the end. A number beyond 64 bits fails
// too. A minus sign is accepted, so the range is for the caller to check.
bool parseInt(std::string_view text, int64_t& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Parses into 64 bits first, so 5000000000 is reported as out of range and not as something other
// than a whole number. The cast at the end keeps the value as long as the caller's low and high
// fit an int.
int intInRange(const std::string& option, const std::string& text, int64_t low, int64_t high) {
    int64_t value = 0;
    if (!parseInt(text, value)) usage(option + ": '" + text + "' is not a whole number");
    if (value < low || value > high)
        usage(option + ": " + text + " is out of range (" + std::to_string(low) + " to " +
              std::to_string(high) + ")");
    return static_cast<int>(value);
}

// Bit rates as 768000, 768k or 1.5M; RANGE is how --help gives the limits.
int bitRate(const std::string& option, const std::string& text, int low, int high, const std::string& range) {
    // For 1.5M the suffix sets the scale to 1e6 and is dropped, 1.5 is parsed, and the product is
    // 1500000. A scale still at 1 means there was no suffix to drop. A lone "k" leaves no digits
    // and is refused.
    double scale = 1;
    std::string digits = text;
    if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'K')) scale = 1e3;
    if (!digits.empty() && (digits.back() == 'm' || digits.back() == 'M')) scale = 1e6;
    if (scale != 1) digits.pop_back();
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        usage(option + ": '" + text + "' is not a bit rate (e.g. 768k)");
    // Rounding comes before the range test, so the value tested is the value returned, and a
    // product a hair below a whole number is not cut down by the cast. The test is made on the
    // double because a very large rate would not fit an int.
    const double bits = std::round(value * scale);
    if (bits < low || bits > high) usage(option + ": " + text + " is out of range (" + range + ")");
    return static_cast<int>(bits);
}

// 25, 30000/1001, 12.5 (an exact fraction), and 23.976, 29.97, 59.94 as the NTSC rates.
AVRational frameRate(const std::string& text) {
    const std::string range = "--fps: " + text + " is out of range (1 to 120)";
    const std::string notRate = "--fps: '" + text + "' is not a frame rate (e.g. 25, 29.97, 30000/1001)";
    struct Ntsc {
        const char* text;
        AVRational rate;
    };
    // These are matched as text before any number is parsed, since 29.97 read as a decimal would
    // be 2997/100 and not 30000/1001. Only these exact spellings count: 29.970 goes on to the
    // decimal branch and becomes 2997/100.
    static const Ntsc ntsc[] = {{"23.976", {24000, 1001}}, {"29.97", {30000, 1001}}, {"47.952", {48000, 1001}},
                                {"59.94", {60000, 1001}},  {"119.88", {120000, 1001}}};
    for (const Ntsc& n : ntsc)
        if (text == n.text) return n.rate;

    int64_t num = 0, den = 1;
    if (const size_t slash = text.find('/'); slash != std::string::npos) {
        if (!parseInt(std::string_view(text).substr(0, slash), num) ||
            !parseInt(std::string_view(text).substr(slash + 1), den))
            usage(notRate);
        // The range test below multiplies by den, so it relies on den being positive. A zero or
        // negative numerator needs no test here, as it fails num < den there.
        if (den <= 0) usage(notRate);
    } else {
        // Without a point, substr takes the whole text and the fraction is empty, so 25 stays
        // 25/1.
        const size_t point = text.find('.');
        const std::string whole = text.substr(0, point);
        const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
        // Six decimals at most keep den to 1000000. The digit test keeps signs and letters out of
        // the fraction, which is not passed to parseInt. "25." is accepted as 25, while ".5" is
        // refused for its empty whole part.
        if (whole.empty() || fraction.size() > 6 ||
            !std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            !parseInt(whole, num))
            usage(notRate);
        // Each decimal moves into the numerator: 12.5 starts as 12/1 and becomes 125/10, which
        // av_reduce later brings down to 25/2.
        for (char digit : fraction) {
            num = num * 10 + (digit - '0');
            den *= 10;
        }
    }
    // Both limits are compared in integers, so no rounding can shift them: 30000/1001 passes
    // because 30000 lies between 1001 and 120120.
    if (num < den || num > 120 * den) usage(range);
    // The MPEG-4 time base takes at most 65535 ticks a second: the nearest such rate.
    AVRational rate{0, 1};
    // The limit holds for both parts of the fraction. 23.976024 is 2997003/125000 in lowest terms,
    // which is over it, so av_reduce picks a close fraction that fits; a rate that fits already is
    // only reduced.
    av_reduce(&rate.num, &rate.den, num, den, 65535);
    return rate;
}

// Empty parts are kept, and text without the separator, even empty text, gives one part.
// optionsHelp can therefore read lines[0] untested, and the empty second part of "1,,2,3" reaches
// intInRange, which refuses it.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        // For the last part at is npos, and npos - start is still no shorter than what remains, so
        // substr takes everything to the end.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// The --jobs help text spells this limit out as 64, so the two have to change together.
constexpr int kMaxJobs = 64;

// The words an option takes, any case; an unlisted word is another spelling of one.
template <typename T>
struct Choice {
    // Has to be lower case, because choose() lowers the user's word before comparing.
    const char* word;
    T value;
    bool listed = true;
};

const Choice<int> kVideoCodecs[] = {{"mpeg4", MP4_CODEC_MPEG4}, {"h263", MP4_CODEC_H263}};
// "none" is a value of its own, which keeps sound switched off apart from an unset audioCodec,
// where the profile's codec applies.
const Choice<int> kAudioCodecs[] = {{"aac", MP4_CODEC_AAC}, {"amrnb", MP4_CODEC_AMRNB}, {"none", kNoAudio}};
const Choice<Fit> kFits[] = {{"pad", Fit::Pad}, {"crop", Fit::Crop}, {"stretch", Fit::Stretch}};
const Choice<Deinterlace> kDeinterlace[] = {
    {"auto", Deinterlace::Auto}, {"on", Deinterlace::On}, {"off", Deinterlace::Off}};
const Choice<StickLayout> kStickLayouts[] = {
    {"mp_root", StickLayout::MpRoot}, {"mp-root", StickLayout::MpRoot, false}, {"video", StickLayout::Video}};

// "a, b or c" for messages, "a|b|c" for --help.
std::string listed(const std::vector<std::string>& words, const std::string& separator, const std::string& last) {
    std::string text;
    // With three words, the first gets nothing in front, the second gets separator and the third
    // gets last, as in "pad, crop or stretch". A single word stands alone because i == 0 is tested
    // first.
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? last : separator) + words[i];
    return text;
}

// Taking the array by reference lets the compiler deduce its length, so a row added to a table
// shows up in the help and in the error messages by itself.
template <typename T, size_t N>
std::vector<std::string> words(const Choice<T> (&choices)[N]) {
    std::vector<std::string> all;
    for (const Choice<T>& choice : choices)
        if (choice.listed) all.push_back(choice.word);
    return all;
}

template <typename T, size_t N>
std::string placeholder(const Choice<T> (&choices)[N]) {
    return listed(words(choices), "|", "|");
}

// Unlisted spellings match like the others, but the error message offers only the listed ones.
template <typename T, size_t N>
T choose(const std::string& name, const std::string& given, const Choice<T> (&choices)[N]) {
    const std::string word = lowerCase(given);
    for (const Choice<T>& choice : choices)
        if (word == choice.word) return choice.value;
    usage(name + ": '" + word + "' is not " + listed(words(choices), ", ", " or "));
}

// Read from profiles(), so a new profile joins the --profile placeholder and its error message by
// itself; its description in optionTable is written by hand.
std::vector<std::string> profileNames() {
    std::vector<std::string> names;
    for (const Profile& profile : profiles()) names.push_back(profile.name);
    return names;
}

// Parts after a comma keep their leading space: "-q, --quiet" gives "-q" and " --quiet".
// findOption trims it.
std::vector<std::string> spellings(const char* names) { return split(names, ','); }

}  // namespace

// The table is built on the first call and kept, so the pointers findOption returns stay valid.
// Rows appear in the help in this order, within their group. An empty placeholder is what tells
// parseEncodeOptions that an option takes no value. Each apply function gets the options, the
// option's name as it was typed, and the value.
const std::vector<Option>& optionTable() {
    using O = EncodeOptions;
    using S = const std::string;
    constexpr OptionGroup encode = OptionGroup::Encode;
    constexpr OptionGroup writing = OptionGroup::Writing;
    static const std::vector<Option> all = {
        {"--profile", listed(profileNames(), "|", "|"),
         "psp         PSP file: 320x240, 30000/1001 fps, mpeg4 768k,\n"
         "            aac 24000 Hz stereo 96k (default)\n"
         "narrowband  176x144, 15 fps, h263 128k, amrnb 8000 Hz mono 12.2k;\n"
         "            container from the name\n"
         "generic     the source's size (its shown shape in square pixels) and\n"
         "            rate (a still picture: 25 fps), mpeg4 (about 0.15 bit per\n"
         "            pixel), aac 128k at the source's sample rate (or the\n"
         "            nearest one aac takes); container from the name",
         encode,
         [](O& o, S&, S& v) {
             // An unknown name leaves profile null only until usage() throws, which abandons the
             // options being built. Code after the parsing can therefore follow the pointer
             // without a test.
             o.profile = findProfile(v);
             if (o.profile == nullptr) usage("--profile: '" + v + "' is not " + listed(profileNames(), ", ", " or "));
         },
         true},
        {"--size", "WxH", "output size, even numbers from 16 to 4096", encode,
         [](O& o, S& name, S& v) {
             // Only a lower-case x separates the sides, and "320x240x2" is refused for its three
             // parts.
             const auto parts = split(v, 'x');
             if (parts.size() != 2) usage(name + ": '" + v + "' is not WIDTHxHEIGHT");
             o.width = intInRange(name, parts[0], 16, kMaxSide);
             o.height = intInRange(name, parts[1], 16, kMaxSide);
             if (*o.width % 2 != 0 || *o.height % 2 != 0) usage(name + ": width and height must be even (" + v + ")");
         }},
        {"--fps", "RATE",
         "output frame rate, 1 to 120 (25, 12.5, 30000/1001;\n"
         "23.976, 29.97 and 59.94 are 24000/1001, 30000/1001\n"
         "and 60000/1001)",
         encode, [](O& o, S&, S& v) { o.fps = frameRate(v); }},
        {"--video", placeholder(kVideoCodecs),
         "h263 takes 128x96, 176x144, 352x288, 704x576 or\n"
         "1408x1152 only, in pixels shown 12:11 (4:3 screens)",
         encode, [](O& o, S& name, S& v) { o.videoCodec = choose(name, v, kVideoCodecs); }},
        {"--audio", placeholder(kAudioCodecs),
         "amrnb needs the narrowband profile; psp needs a\n"
         "sound track",
         encode, [](O& o, S& name, S& v) { o.audioCodec = choose(name, v, kAudioCodecs); }},
        {"--video-bitrate", "RATE", "16k to 50M bit/s (768000, 768k, 1.5M)", encode,
         [](O& o, S& name, S& v) { o.videoBitRate = bitRate(name, v, 16000, 50000000, "16k to 50M bit/s"); }},
        {"--audio-bitrate", "RATE",
         "aac 16k to 320k, amrnb 4750 to 12200 bit/s\n"
         "(nearest mode)",
         encode,
         [](O& o, S& name, S& v) {
             // --audio may still follow, so this range spans both codecs, from amrnb's lowest rate
             // to aac's highest. checkCombination narrows it once the codec is settled: 14k passes
             // here but is then too high for amrnb and too low for aac.
             o.audioBitRate = bitRate(name, v, 4750, 320000, "aac 16k to 320k, amrnb 4750 to 12200 bit/s");
         }},
        {"--crop", "T,B,L,R",
         "cut pixels off the top, bottom, left and right of\n"
         "the source",
         encode,
         [](O& o, S& name, S& v) {
             // Each side is checked on its own, since no source is open yet to compare the cuts
             // with.
             const auto parts = split(v, ',');
             if (parts.size() != 4) usage(name + ": '" + v + "' is not TOP,BOTTOM,LEFT,RIGHT");
             o.crop = {intInRange(name, parts[0], 0, kMaxSide), intInRange(name, parts[1], 0, kMaxSide),
                       intInRange(name, parts[2], 0, kMaxSide), intInRange(name, parts[3], 0, kMaxSide)};
         }},
        {"--fit", placeholder(kFits),
         "how the picture meets the output's shape on screen:\n"
         "pad adds black bands (default), crop cuts the\n"
         "picture, stretch fills the output",
         encode, [](O& o, S& name, S& v) { o.fit = choose(name, v, kFits); }},
        {"--deinterlace", placeholder(kDeinterlace), "auto: when the source says it is interlaced (default)", encode,
         [](O& o, S& name, S& v) { o.deinterlace = choose(name, v, kDeinterlace); }},
        {"--exact-decode", "",
         "decode every picture in full also when the output is\n"
         "at most half the source's size each way (slower)",
         encode, [](O& o, S&, S&) { o.exactDecode = true; }},
        {"--audio-rate", "HZ",
         "generic files' sound rate, one AAC takes\n"
         "(7350 to 96000); default: the source's, or the\n"
         "nearest rate AAC takes",
         encode, [](O& o, S& name, S& v) { o.audioRate = intInRange(name, v, 1000, 384000); }},
        {"--title", "TEXT", "the file's title", encode, [](O& o, S&, S& v) { o.title = v; }},
        {"--cover", "[SECONDS]",
         "also write the 160x120 cover from SECONDS\n"
         "(0 to 86400) next to OUTPUT (NAME.jpg); a fraction\n"
         "(2.5): the picture shown then; none: from a tenth\n"
         "of the way in, or the first key picture after it\n"
         "that is not nearly black or uniform",
         encode,
         [](O& o, S& name, S& v) {
             // Setting a time clears the choice an earlier bare --cover made, and
             // parseEncodeOptions does the reverse. The last --cover wins and the two are not set
             // together, which would make encodeFile cut the cover twice.
             o.coverSeconds = parseSeconds(v);
             o.chosenCover = false;
             if (!o.coverSeconds) usage(name + ": '" + v + "' is not a number of seconds (0 to 86400)");
         }},
        {"--output-dir", "DIR", "a batch: every INPUT into DIR (created when missing)", encode,
         [](O& o, S& name, S& v) {
             // An empty folder has to be refused, because the option's mere presence turns the run
             // into a batch.
             o.outputDir = v;
             if (v.empty()) usage(name + " needs a folder");
         }},
        {"--jobs", "N",
         "files converted at once in a batch, 1 to 64\n"
         "(default: one per CPU the program may run on)",
         encode, [](O& o, S& name, S& v) { o.jobs = intInRange(name, v, 1, kMaxJobs); }},
        {"--psp-stick", "DIR",
         "a batch onto a PSP's memory stick at DIR: files in\n"
         "MP_ROOT/100MNV01 at the lowest free numbers, each\n"
         "M4Vnnnnn.MP4 with its M4Vnnnnn.THM thumbnail (from a\n"
         "tenth of the way in; --cover SECONDS picks the time);\n"
         "title: --title, else the source's, else the file name",
         encode,
         [](O& o, S& name, S& v) {
             o.pspStick = v;
             if (v.empty()) usage(name + " needs a folder (the stick's root)");
         }},
        {"--psp-layout", placeholder(kStickLayouts), "video: VIDEO/NAME.MP4 and VIDEO/NAME.THM instead", encode,
         [](O& o, S& name, S& v) {
             // The value alone cannot show whether the user named a layout, so that is noted
             // separately; placeInputs needs it to refuse the option without --psp-stick.
             o.pspLayout = choose(name, v, kStickLayouts);
             o.pspLayoutGiven = true;
         }},
        {"--skip-existing", "",
         "leave an output that is already the whole source\n"
         "with these settings (read to its end to tell);\n"
         "convert the missing, cut short or different ones",
         encode, [](O& o, S&, S&) { o.skipExisting = true; }},
        {"-q, --quiet", "", "no progress bar and no summary", encode, [](O& o, S&, S&) { o.quiet = true; }},
        {"-y, --overwrite", "", "overwrite existing files", writing,
         [](O& o, S&, S&) { o.overwrite = Overwrite::Always; }},
        {"-n, --no-overwrite", "",
         "never overwrite: an existing file is an error\n"
         "(neither: ask on a terminal, else an existing file\n"
         "is an error)",
         writing, [](O& o, S&, S&) { o.overwrite = Overwrite::Never; }},
        {"--verbose", "",
         "show FFmpeg's own log lines, and how a batch shares\n"
         "the CPUs",
         writing, [](O& o, S&, S&) { o.verbose = true; }},
        {"--", "", "the end of the options: what follows are names", writing, nullptr},
    };
    return all;
}

// Names must match in full; abbreviations are not recognised. Each spelling is a copy, so trimming
// it leaves the table untouched.
const Option* findOption(const std::string& name) {
    for (const Option& option : optionTable())
        for (std::string spelling : spellings(option.names)) {
            spelling.erase(0, spelling.find_first_not_of(' '));
            if (spelling == name) return &option;
        }
    return nullptr;
}

std::string optionsHelp(OptionGroup group) {
    // Texts start in this column, beside the option when it fits before.
    constexpr size_t kTextColumn = 26;
    std::string text;
    for (const Option& option : optionTable()) {
        if (option.group != group) continue;
        std::string head = std::string("  ") + option.names;
        if (!option.value.empty()) head += " " + option.value;
        const std::vector<std::string> lines = split(option.help, '\n');
        const std::string indent(option.helpBelow ? 6 : kTextColumn, ' ');
        size_t first = 0;
        // At least two spaces must separate the option from its text, so a head of up to 24
        // characters shares the line. "  --size WxH" has 12 and gets 14 spaces; "  --deinterlace
        // auto|on|off" has 27, so its help starts on the next line. Setting first to 1 keeps the
        // line already printed from being repeated.
        if (!option.helpBelow && head.size() + 2 <= kTextColumn) {
            text += head + std::string(kTextColumn - head.size(), ' ') + lines[0] + "\n";
            first = 1;
        } else {
            text += head + "\n";
        }
        for (size_t i = first; i < lines.size(); ++i) text += indent + lines[i] + "\n";
    }
    return text;
}

namespace {

// Which of the three forms the words take: one INPUT and OUTPUT, a batch into a
// folder, or a batch onto a PSP's stick.
void placeInputs(EncodeOptions& options, const std::vector<std::string>& positional) {
    if (options.pspLayoutGiven && !options.pspStick) usage("--psp-layout needs --psp-stick DIR");
    if (options.pspStick) {
        if (options.outputDir) usage("--psp-stick and --output-dir: choose one");
        // The profile defaults to psp, so this refuses only a profile the user named.
        if (options.profile->outputMode != MP4_OUTPUT_PSP)
            usage(std::string("--psp-stick writes PSP files, not --profile ") + options.profile->name);
        if (positional.empty()) usage("encode --psp-stick needs one or more INPUT files");
        if (options.skipExisting) usage("--skip-existing: a PSP's stick gets new numbers, so nothing is there to skip");
        if (std::count(positional.begin(), positional.end(), "-") != 0)
            usage("encode --psp-stick: '-' (standard input) cannot be part of a batch");
        // In a batch input and output stay empty here; each job later fills them in on its own
        // copy of the options.
        options.inputs = positional;
    } else if (options.outputDir) {
        if (positional.empty()) usage("encode --output-dir needs one or more INPUT files");
        if (std::count(positional.begin(), positional.end(), "-") != 0)
            usage("encode --output-dir: '-' (standard input) cannot be part of a batch");
        options.inputs = positional;
    } else {
        if (options.jobs) usage("--jobs needs --output-dir DIR or --psp-stick DIR (a batch)");
        if (positional.size() != 2)
            usage("encode needs INPUT and OUTPUT, or INPUT... --output-dir DIR (see mp4writer --help)");
        // The single input goes into inputs as well, so code that walks the inputs finds it in
        // this form too. "-" is not refused here, unlike in the batches.
        options.input = positional[0];
        options.output = positional[1];
        options.inputs = {options.input};
    }
}

// What the options ask for together: the sound the profile's files can have, and a
// container the output's name tells.
void checkCombination(const EncodeOptions& options) {
    // Falling back to the profile's codec makes the limits below hold even when --audio was not
    // given.
    const int audio = options.audioCodec.value_or(options.profile->audioCodec);
    if (audio == MP4_CODEC_AMRNB && options.profile->outputMode != MP4_OUTPUT_NARROWBAND)
        usage("--audio amrnb needs --profile narrowband (AMR-NB is 8000 Hz mono)");
    if (audio == kNoAudio && options.profile->outputMode == MP4_OUTPUT_PSP)
        usage("--audio none: PSP files need a sound track");
    // Only the inner limits are left to test: the option's own range already stops amrnb below
    // 4750 and aac above 320000.
    if (audio == MP4_CODEC_AMRNB && options.audioBitRate && *options.audioBitRate > 12200)
        usage("--audio-bitrate: " + std::to_string(*options.audioBitRate) +
              " is out of range (amrnb 4750 to 12200 bit/s)");
    if (audio == MP4_CODEC_AAC && options.audioBitRate && *options.audioBitRate < 16000)
        usage("--audio-bitrate: " + std::to_string(*options.audioBitRate) +
              " is out of range (aac 16k to 320k bit/s)");
    if (options.audioRate) {
        const int mode = options.profile->outputMode;
        // Zero means the profile does not fix the rate. With psp, 24000 is accepted as a
        // restatement of what the file has anyway, and 48000 is refused.
        const int fixed = mode == MP4_OUTPUT_PSP ? 24000 : mode == MP4_OUTPUT_NARROWBAND ? 8000 : 0;
        const std::vector<int> rates = aacSampleRates();
        if (fixed != 0 && *options.audioRate != fixed)
            usage(std::string("--audio-rate: ") + options.profile->name + " files have " +
                  std::to_string(fixed) + " Hz sound");
        if (fixed == 0 && audio == MP4_CODEC_AAC &&
            std::find(rates.begin(), rates.end(), *options.audioRate) == rates.end()) {
            std::string list;
            for (const int r : rates) list += (list.empty() ? "" : ", ") + std::to_string(r);
            usage("--audio-rate: AAC takes " + list + " Hz");
        }
    }
    // Batches have no output name yet at this point, as each one is derived later from its input,
    // so only the single form can be checked.
    if (!options.outputDir && !options.pspStick && containerFor(options.output, *options.profile) == nullptr)
        usage("cannot tell the container from the name '" + options.output +
              "' (use .mp4, .m4v, .mov or .3gp)");
}

}  // namespace

EncodeOptions parseEncodeOptions(const std::vector<std::string>& words) {
    EncodeOptions options;
    // Set before the loop so that the profile is there for the checks even when --profile is
    // absent.
    options.profile = findProfile("psp");
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string name = words[i];
        // A lone "-" and an empty word count as names, and so does everything after "--", which is
        // how a file called "-clip.avi" can be given.
        if (optionsEnded || name == "-" || name.empty() || name[0] != '-') {
            positional.push_back(name);
            continue;
        }
        if (name == "--") {
            optionsEnded = true;
            continue;
        }
        std::optional<std::string> inlineValue;
        // Only long options take a value after "=", and the first "=" divides: "--title=a=b" sets
        // the title "a=b". "-q=x" stays whole and ends as an unknown option.
        if (const size_t eq = name.find('='); eq != std::string::npos && name.compare(0, 2, "--") == 0) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        const Option* option = findOption(name);
        // The "--" row has no apply function. A plain "--" was dealt with above, but "--=x" has
        // just been cut to "--" and finds that row, so the null test has to stay.
        if (option == nullptr || option->apply == nullptr) usage("unknown option " + name + " (see mp4writer --help)");
        // --cover takes a time when a number follows; without one the program picks it.
        auto isNumber = [](const std::string& word) {
            double number = 0;
            const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
            return !word.empty() && ec == std::errc() && end == word.data() + word.size();
        };
        // Any number is taken as the time, even one out of range, so "--cover 90000" is refused by
        // the option and not mistaken for a file name. When the next word is no number it is left
        // for the next round of the loop, usually as the input.
        if (name == "--cover" && !inlineValue && (i + 1 >= words.size() || !isNumber(words[i + 1]))) {
            options.coverSeconds.reset();
            options.chosenCover = true;
            continue;
        }
        std::string value;
        // The next word is taken whatever it looks like, so "--title -x" gives the title "-x";
        // advancing i keeps it from being read again as an option.
        if (!option->value.empty()) {
            if (inlineValue) value = *inlineValue;
            else if (i + 1 >= words.size()) usage(name + " needs a value");
            else value = words[++i];
        }
        option->apply(options, name, value);
    }
    // placeInputs has to run first, because checkCombination reads the output name it fills in.
    placeInputs(options, positional);
    checkCombination(options);
    return options;
}

}  // namespace cli
