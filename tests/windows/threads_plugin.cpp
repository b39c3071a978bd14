// A plugin DLL of the kind hosts load: it links mp4writer.dll, keeps one output open
// between calls and closes it when it is unloaded, in DllMain(DLL_PROCESS_DETACH) or in
// a global destructor, whichever plugin_write asked for.
#include <windows.h>

#include <cstring>
#include <vector>

#include "mp4writer.h"

namespace {

MP4OutputContext* openOutput = nullptr;
int closeWhere = 0;  // 0: plugin_close, 1: DllMain's process detach, 2: a global destructor

void closeOutput() {
    CloseMP4OutputContext(openOutput);
    openOutput = nullptr;
}

// Closes the output when the DLL's C runtime runs its destructors, at unload.
struct CloseAtUnload {
    ~CloseAtUnload() {
        if (closeWhere == 2) closeOutput();
    }
} closeAtUnload;

}  // namespace

// Writes pictures width x height MPEG-4 pictures with AAC sound to path and leaves the
// output open; closeIn says where it is closed (see closeWhere). 0, or the failing step.
extern "C" __declspec(dllexport) int plugin_write_sized(const char* path, int pictures, int closeIn,
                                                        int width, int height) {
    constexpr int kFps = 15, kRate = 44100;
    openOutput = CreateMP4OutputContext(path, "plugin", MP4_OUTPUT_GENERIC, width, height, width, height);
    if (openOutput == nullptr) return 1;
    if (MP4AddVideoStream(openOutput, MP4_CODEC_MPEG4, 300000, kFps, 1) != 0) return 2;
    if (MP4AddAudioStream(openOutput, MP4_CODEC_AAC, kRate, 64000, 2) != 0) return 3;
    if (MP4WriteHeader(openOutput) != 0) return 4;
    std::vector<unsigned char> y(width * height), u(width * height / 4), v(width * height / 4);
    std::vector<short> sound(2 * (kRate / kFps));
    for (int n = 0; n < pictures; ++n) {
        for (int i = 0; i < width * height; ++i) y[i] = static_cast<unsigned char>((i % width) * 3 + n * 5 + i / width);
        std::memset(u.data(), 90 + n % 50, u.size());
        std::memset(v.data(), 160 - n % 50, v.size());
        for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<short>(((n * 2940 + i) % 200) * 150 - 15000);
        unsigned char* planes[3] = {y.data(), u.data(), v.data()};
        if (MP4GenVideoFrame(openOutput, planes, width, MP4_CHROMA_420) != 1) return 5;
        if (MP4PutFrameData(openOutput, sound.data(), static_cast<int>(sound.size() * sizeof(short))) != 1) return 6;
    }
    closeWhere = closeIn;
    return 0;
}

extern "C" __declspec(dllexport) int plugin_write(const char* path, int pictures, int closeIn) {
    return plugin_write_sized(path, pictures, closeIn, 176, 144);
}

extern "C" __declspec(dllexport) void plugin_close() { closeOutput(); }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH && closeWhere == 1) closeOutput();
    return TRUE;
}
