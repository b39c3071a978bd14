#include "output/psp_stick.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/cli_error.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr int kLastNumber = 99999;

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string numberedStem(int number) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "M4V%05d", number);
    return stem;
}

// The number of "m4vNNNNN.mp4" or "m4vNNNNN.thm" (in any case), or 0.
int numberOf(const std::string& name) {
    const std::string n = lowerAscii(name);
    if (n.size() != 12 || n.compare(0, 3, "m4v") != 0 || (n.compare(8, 4, ".mp4") != 0 && n.compare(8, 4, ".thm") != 0))
        return 0;
    int number = 0;
    for (size_t i = 3; i < 8; ++i) {
        if (n[i] < '0' || n[i] > '9') return 0;
        number = number * 10 + (n[i] - '0');
    }
    return number;
}

// Every name of FOLDER in lower case, and the numbers they use.
void readFolder(const std::string& folder, std::set<std::string>& names, std::set<int>& numbers) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        names.insert(lowerAscii(name));
        if (const int number = numberOf(name); number > 0) numbers.insert(number);
    }
    if (error) throw CliError(ExitCode::Output, "cannot read the folder '" + folder + "': " + error.message());
}

// A name FAT (the stick's file system) can hold: no \ / : * ? " < > | or control
// characters, no trailing dots or spaces, and not too long.
std::string fatName(const std::string& stem) {
    std::string name;
    for (const char c : stem) {
        const bool bad = static_cast<unsigned char>(c) < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr;
        name += bad ? '_' : c;
    }
    constexpr size_t kMax = 200;  // bytes; FAT's long names hold 255 UTF-16 units
    if (name.size() > kMax) {
        size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    return name.empty() ? "video" : name;
}

// rename() that fails with EEXIST instead of replacing TO. File systems without
// RENAME_NOREPLACE get a look first, which is as good as it gets there.
bool moveNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat info {};
    if (lstat(to.c_str(), &info) == 0) {
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

[[noreturn]] void failPair(const std::string& video, const std::string& thumbnail, const std::string& target) {
    const std::string why = std::strerror(errno);
    unlink(video.c_str());
    unlink(thumbnail.c_str());
    throw CliError(ExitCode::Output, "cannot write '" + target + "': " + why);
}

}  // namespace

std::string StickPlace::video() const { return (fs::path(folder) / (stem + ".MP4")).string(); }
std::string StickPlace::thumbnail() const { return (fs::path(folder) / (stem + ".THM")).string(); }

// DIR/NAME, or the folder of DIR that has NAME in another case: a folder meant for the
// stick may be on a file system that tells cases apart, which FAT does not.
fs::path childInAnyCase(const fs::path& dir, const std::string& name) {
    std::error_code error;
    if (fs::is_directory(dir / name, error)) return dir / name;
    const std::string wanted = lowerAscii(name);
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind;
        if (lowerAscii(it->path().filename().string()) == wanted && it->is_directory(kind)) return it->path();
    }
    return dir / name;
}

std::string stickFolder(const std::string& root, StickLayout layout) {
    if (layout == StickLayout::Video) return childInAnyCase(root, "VIDEO").string();
    return childInAnyCase(childInAnyCase(root, "MP_ROOT"), "100MNV01").string();
}

std::vector<StickPlace> planStick(const std::string& root, StickLayout layout,
                                  const std::vector<std::string>& inputs) {
    const std::string folder = stickFolder(root, layout);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw CliError(ExitCode::Output, "cannot create the folder '" + folder + "': " + error.message());
    std::set<std::string> names;
    std::set<int> numbers;
    readFolder(folder, names, numbers);

    std::vector<StickPlace> places;
    if (layout == StickLayout::MpRoot) {
        int number = 1;
        for (size_t i = 0; i < inputs.size(); ++i, ++number) {
            while (number <= kLastNumber && numbers.count(number) != 0) ++number;
            if (number > kLastNumber)
                throw CliError(ExitCode::Usage, "'" + folder + "' has no free number left for '" + inputs[i] + "'");
            places.push_back({folder, numberedStem(number)});
        }
        return places;
    }
    std::set<std::string> taken;  // by this run, as FAT compares names
    for (const std::string& input : inputs) {
        const std::string stem = fatName(fs::path(input).stem().string());
        if (!taken.insert(lowerAscii(stem)).second)
            throw CliError(ExitCode::Usage, "two inputs would both be written to '" +
                                                StickPlace{folder, stem}.video() + "'");
        places.push_back({folder, stem});
    }
    return places;
}

StickPlace placePair(const std::string& video, const std::string& thumbnail, StickPlace planned,
                     StickLayout layout) {
    if (layout == StickLayout::Video) {
        if (std::rename(thumbnail.c_str(), planned.thumbnail().c_str()) != 0)
            failPair(video, thumbnail, planned.thumbnail());
        if (std::rename(video.c_str(), planned.video().c_str()) != 0) {
            const int why = errno;
            unlink(planned.thumbnail().c_str());
            errno = why;
            failPair(video, thumbnail, planned.video());
        }
        return planned;
    }
    // The lowest number free now: one that a failed file was meant to have is not left
    // as a gap.
    std::set<std::string> names;
    std::set<int> numbers;
    readFolder(planned.folder, names, numbers);
    for (int number = 1; number <= kLastNumber; ++number) {
        if (numbers.count(number) != 0) continue;
        const StickPlace place{planned.folder, numberedStem(number)};
        if (!moveNoReplace(thumbnail, place.thumbnail())) {
            if (errno == EEXIST) continue;
            failPair(video, thumbnail, place.thumbnail());
        }
        if (!moveNoReplace(video, place.video())) {
            const int why = errno;
            // Back to its temporary name: the next number gets the pair.
            if (std::rename(place.thumbnail().c_str(), thumbnail.c_str()) != 0) unlink(place.thumbnail().c_str());
            errno = why;
            if (why == EEXIST) continue;
            failPair(video, thumbnail, place.video());
        }
        return place;
    }
    errno = ENOSPC;
    failPair(video, thumbnail, planned.folder);
}

int thumbnailSeconds(double durationSeconds) {
    if (durationSeconds < 2) return 0;
    return std::max(1, static_cast<int>(durationSeconds / 10));
}

}  // namespace cli
