// A host with its pictures and sound in memory that feeds the ffmpeg program through pipes,
// as a host that runs the ffmpeg program instead of the library has to.
//
//   feed_raw RING.yuv PICTURE_BYTES RING.pcm PCM_BYTES_PER_PICTURE PICTURES VIDEO_OUT AUDIO_OUT
//
// Both rings are read into memory first, then PICTURES pictures (cycled) go to VIDEO_OUT and
// the sound that belongs to them to AUDIO_OUT, each from its own thread so that neither pipe
// waits for the other. "-" is standard output; any other name is opened for writing (a named
// pipe the ffmpeg program reads).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "feed_raw: %s\n", what.c_str());
    std::exit(2);
}

std::vector<char> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) fail(std::string("cannot read ") + path);
    std::vector<char> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in) fail(std::string("cannot read ") + path);
    return bytes;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Writes count chunks of chunkBytes, cycling through ring; false when the reader went away.
bool feed(const char* target, const std::vector<char>& ring, size_t chunkBytes, long count) {
    const bool isStdout = std::strcmp(target, "-") == 0;
    const int fd = isStdout ? STDOUT_FILENO : open(target, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t chunks = ring.size() / chunkBytes;
    bool ok = true;
    for (long i = 0; i < count && ok; ++i)
        ok = writeAll(fd, ring.data() + (static_cast<size_t>(i) % chunks) * chunkBytes, chunkBytes);
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: feed_raw RING.yuv PICTURE_BYTES RING.pcm "
                             "PCM_BYTES_PER_PICTURE PICTURES VIDEO_OUT AUDIO_OUT\n");
        return 2;
    }
    const std::vector<char> pictures = readFile(argv[1]);
    const size_t pictureBytes = std::strtoul(argv[2], nullptr, 10);
    const std::vector<char> sound = readFile(argv[3]);
    const size_t soundBytes = std::strtoul(argv[4], nullptr, 10);
    const long count = std::atol(argv[5]);
    if (pictureBytes == 0 || soundBytes == 0 || pictures.size() < pictureBytes ||
        sound.size() < soundBytes || count <= 0)
        fail("rings shorter than one picture, or nothing to feed");
    bool videoOk = false, audioOk = false;
    std::thread audio([&] { audioOk = feed(argv[7], sound, soundBytes, count); });
    videoOk = feed(argv[6], pictures, pictureBytes, count);
    audio.join();
    if (!videoOk || !audioOk) fail("a pipe closed before everything was fed");
    return 0;
}
