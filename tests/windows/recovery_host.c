/* A live host of the DLL for the recovery test: records SECONDS of distinct grey
 * pictures with a tone, paced at SPEED times real time, with a recovery interval, and
 * writes "PICTURE MILLISECONDS" (QueryPerformanceCounter's clock) to standard output
 * after each picture's MP4PutFrameData, until it ends or is ended.
 *   recovery_host FILE INTERVAL_MS SECONDS SPEED
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "mp4writer.h"

static double nowMs(void) {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * (double)count.QuadPart / (double)frequency.QuadPart;
}

int main(int argc, char** argv) {
    enum { W = 320, H = 240, FPS = 15, RATE = 44100 };
    static unsigned char y[W * H], u[W * H / 4], v[W * H / 4];
    static short pcm[RATE / FPS * 2];
    unsigned char* planes[3] = {y, u, v};
    if (argc < 5) return 2;
    const int interval = atoi(argv[2]), seconds = atoi(argv[3]);
    const double speed = atof(argv[4]);
    MP4OutputContext* out = CreateMP4OutputContext(argv[1], "recovery", MP4_OUTPUT_PSP, W, H, W, H);
    if (out == NULL || MP4SetRecoveryInterval(out, interval) != 0 ||
        MP4AddVideoStream(out, MP4_CODEC_MPEG4, 600000, FPS, 1) != 0 ||
        MP4AddAudioStream(out, MP4_CODEC_AAC, RATE, 96000, 2) != 0 || MP4WriteHeader(out) != 0)
        return 3;
    memset(u, 128, sizeof u);
    memset(v, 128, sizeof v);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const double start = nowMs();
    for (int n = 0; n < seconds * FPS; n++) {
        /* Two greys that tell the picture's number, as the Linux test's host draws them. */
        memset(y, 16 + 8 * (n % 28), sizeof y / 2);
        memset(y + sizeof y / 2, 16 + 8 * ((n / 28) % 28), sizeof y / 2);
        for (int i = 0; i < RATE / FPS; i++) {
            const double t = (double)(n * (RATE / FPS) + i) / RATE;
            pcm[2 * i] = pcm[2 * i + 1] = (short)(8000 * sin(2 * 3.14159265358979 * (300 + 100 * ((int)t % 10)) * t));
        }
        const double due = start + n * 1000.0 / FPS / speed;
        const double wait = due - nowMs();
        if (wait > 1) Sleep((DWORD)wait);
        MP4GenVideoFrame(out, planes, W, MP4_CHROMA_420);
        if (MP4PutFrameData(out, pcm, sizeof pcm) != 1) return 4;
        char line[64];
        const int length = snprintf(line, sizeof line, "%d %.3f\n", n, nowMs());
        DWORD wrote = 0;
        if (!WriteFile(output, line, (DWORD)length, &wrote, NULL)) return 5;
    }
    CloseMP4OutputContext(out);
    return 0;
}
