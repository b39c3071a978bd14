/*
 * A host as MSVC toolchains build one: compiled for the MSVC target and linked by an
 * MSVC-style linker against mp4writer.lib alone (no C runtime, no MinGW import library).
 * It writes a PSP file whose title is in code page 1252, then cuts its cover picture.
 *
 * Run in an empty folder beside mp4writer.dll; writes msvc_host.psp and msvc_host.jpg and
 * exits with 0, or with the number of the step that failed.
 */
#include "mp4writer.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

#define WIDTH 320
#define HEIGHT 240
#define FPS 30
#define INPUT_RATE 44100
#define PICTURES 45

static unsigned char lumaPlane[WIDTH * HEIGHT];
static unsigned char uPlane[WIDTH * HEIGHT / 4];
static unsigned char vPlane[WIDTH * HEIGHT / 4];
static short sound[2 * (INPUT_RATE / FPS)];

/* "Cafe über" with e-acute, in code page 1252. */
static const char kTitle[] = "Caf\xe9 \xfc" "ber";

static void fillPicture(int number) {
    int x, y;
    for (y = 0; y < HEIGHT; ++y)
        for (x = 0; x < WIDTH; ++x) lumaPlane[y * WIDTH + x] = (unsigned char)((x + 2 * y + 4 * number) & 255);
    for (y = 0; y < HEIGHT / 2; ++y)
        for (x = 0; x < WIDTH / 2; ++x) {
            uPlane[y * (WIDTH / 2) + x] = (unsigned char)(64 + ((x + number) & 127));
            vPlane[y * (WIDTH / 2) + x] = (unsigned char)(192 - ((y + number) & 127));
        }
}

/* A 441 Hz triangle wave: integers only, as no C runtime is linked. */
static void fillSound(int number) {
    int i;
    for (i = 0; i < INPUT_RATE / FPS; ++i) {
        const int phase = (number * (INPUT_RATE / FPS) + i) % 100;
        const int level = (phase < 50 ? phase : 100 - phase) * 400 - 10000;
        sound[2 * i] = (short)level;
        sound[2 * i + 1] = (short)-level;
    }
}

static unsigned int run(void) {
    unsigned char* planes[3];
    int n;
    MP4OutputContext* ctx =
        CreateMP4OutputContext("msvc_host.psp", kTitle, MP4_OUTPUT_PSP, WIDTH, HEIGHT, WIDTH, HEIGHT);
    if (ctx == 0) return 1;
    if (MP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 768000, FPS, 1) != 0) return 2;
    if (MP4AddAudioStream(ctx, MP4_CODEC_AAC, INPUT_RATE, 128000, 2) != 0) return 3;
    if (MP4SetInputFPS(ctx, FPS, 1) != 1) return 4;
    if (MP4WriteHeader(ctx) != 0) return 5;
    planes[0] = lumaPlane;
    planes[1] = uPlane;
    planes[2] = vPlane;
    for (n = 0; n < PICTURES; ++n) {
        fillPicture(n);
        fillSound(n);
        if (MP4GenVideoFrame(ctx, planes, WIDTH, MP4_CHROMA_420) != 1) return 6;
        if (MP4PutFrameData(ctx, sound, (int)sizeof sound) != 1) return 7;
    }
    CloseMP4OutputContext(ctx);
    if (MP4GenPSPCoverPicture("msvc_host.psp", 1, "msvc_host.jpg") != 0) return 8;
    return 0;
}

void __cdecl hostEntry(void) { ExitProcess(run()); }
