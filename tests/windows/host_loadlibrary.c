/*
 * A Windows host as users write one: loads mp4writer.dll by its full path, takes the ten
 * exports with GetProcAddress, and writes a PSP file (MPEG-4 + AAC), a 3GP file (H.263 +
 * AMR-NB) and a cover picture cut from the PSP file.
 *
 *   host_loadlibrary <path of mp4writer.dll> <output folder>
 *
 * Writes host_psp.mp4, host.3gp and host_cover.jpg; the build script decodes them on Linux.
 */
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mp4writer.h"

/* Writes two clips and a cover through function pointers looked up at run time. This list drives
   both steps: one expansion declares a file-scope pointer p<name> for each export, the other, in
   loadLibrary, fills it. Those pointers are null until then, so main calls loadLibrary before
   anything else and stops if it returns 0. A name added here is declared and resolved by itself,
   but the literal 10 in loadLibrary has to follow. */
#define MP4WRITER_EXPORTS(X)                                                                   \
    X(CreateMP4OutputContext) X(MP4WriteHeader) X(CloseMP4OutputContext) X(MP4AddVideoStream) \
    X(MP4AddAudioStream) X(MP4SetInputFPS) X(MP4GenVideoFrame) X(MP4CropVideoFrame)          \
    X(MP4PutFrameData) X(MP4GenPSPCoverPicture)

/* Pointer types taken from the header's declarations, so they cannot drift from it. */
#define DECLARE_POINTER(name) static __typeof__(name)* p##name;
MP4WRITER_EXPORTS(DECLARE_POINTER)

static int loadLibrary(const char* dllPath) {
    char full[MAX_PATH];
    if (GetFullPathNameA(dllPath, MAX_PATH, full, NULL) == 0) return 0;
    /* The handle is not kept or freed: the module stays loaded until the process ends, which the
       resolved pointers depend on. */
    HMODULE module = LoadLibraryA(full);
    if (module == NULL) {
        fprintf(stderr, "LoadLibraryA(%s) failed: error %lu\n", full, GetLastError());
        return 0;
    }
    /* Counting instead of returning at the first miss lets one run report each export that is
       absent. */
    int found = 0;
    /* Through void (*)(void): GetProcAddress's type says nothing about the real one. */
#define RESOLVE(name)                                                                   \
    p##name = (__typeof__(name)*)(void (*)(void))GetProcAddress(module, #name);        \
    if (p##name == NULL) fprintf(stderr, "GetProcAddress(%s) failed\n", #name);         \
    else ++found;
    MP4WRITER_EXPORTS(RESOLVE)
    printf("loaded %s: %d of 10 exports\n", full, found);
    return found == 10;
}

/* Returns 0 from the enclosing function, so it fits only functions where 0 means failure, such as
   writeFile, and not main, where 0 is success. */
#define CHECK(expression)                                                          \
    do {                                                                           \
        if (!(expression)) {                                                       \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #expression); \
            return 0;                                                              \
        }                                                                          \
    } while (0)

/* One size and one frame rate serve for both input and output: writeFile passes width and height
   twice and gives fps to the video stream and to MP4SetInputFPS. */
struct Job {
    const char* path;
    int profile;
    int width, height;
    int videoCodec, videoBitRate, fps;
    int audioCodec, audioBitRate;
    int seconds;
};

/* Both jobs feed stereo at this rate. AMR-NB is coded at 8000 Hz mono, so the 3GP job also relies
   on the library to convert the sound. */
static const int kInputRate = 44100;

static int writeFile(const struct Job* job) {
    MP4OutputContext* ctx = pCreateMP4OutputContext(job->path, "host_loadlibrary", job->profile,
                                                    job->width, job->height, job->width, job->height);
    CHECK(ctx != NULL);
    /* The expected result differs by call: 0 from adding streams, cropping and writing the header,
       but 1 from setting the input rate and from each picture or sound write. */
    CHECK(pMP4AddVideoStream(ctx, job->videoCodec, job->videoBitRate, job->fps, 1) == 0);
    CHECK(pMP4AddAudioStream(ctx, job->audioCodec, kInputRate, job->audioBitRate, 2) == 0);
    CHECK(pMP4CropVideoFrame(ctx, 0, 0, 0, 0) == 0);
    CHECK(pMP4SetInputFPS(ctx, job->fps, 1) == 1);
    CHECK(pMP4WriteHeader(ctx) == 0);

    const int w = job->width, h = job->height;
    unsigned char* y = malloc((size_t)w * h);
    /* In 4:2:0 each chroma plane has half the width and half the height, so 320x240 needs 76800
       luma bytes and 19200 for each of u and v. */
    unsigned char* u = malloc((size_t)w * h / 4);
    unsigned char* v = malloc((size_t)w * h / 4);
    /* The extra sample pair covers rates that do not divide evenly: at 24 pictures a second the
       count alternates between 1837 and 1838, while the division alone gives 1837. At 30 it is
       1470 each time. */
    short* pcm = malloc(sizeof(short) * 2 * (kInputRate / job->fps + 1));
    CHECK(y && u && v && pcm);
    unsigned char* planes[3] = {y, u, v};
    const int frames = job->seconds * job->fps;
    /* Kept outside the picture loop so the tone runs on without a click where one block of sound
       meets the next. */
    double phase = 0;
    /* Luma stays between 40 and 239, since the gradient adds at most 39 to a bar of 40 or 200, so
       the cast to a byte never wraps. */
    for (int n = 0; n < frames; ++n) {
        /* Moving vertical bars over a vertical gradient; chroma drifts with time. */
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w; ++col)
                y[row * w + col] = (unsigned char)((((col + 4 * n) / 16) % 2 ? 200 : 40) + row * 40 / h);
        memset(u, 128 + (n % 64), (size_t)w * h / 4);
        memset(v, 128 - (n % 64), (size_t)w * h / 4);
        /* A 440 Hz tone; the sample count per picture never drifts from rate x time. */
        const int count = (int)((long long)(n + 1) * kInputRate / job->fps - (long long)n * kInputRate / job->fps);
        for (int i = 0; i < count; ++i) {
            const short s = (short)(12000 * sin(phase));
            pcm[2 * i] = s;
            pcm[2 * i + 1] = s;
            phase += 2 * 3.14159265358979 * 440 / kInputRate;
        }
        CHECK(pMP4GenVideoFrame(ctx, planes, w, MP4_CHROMA_420) == 1);
        /* The length is in bytes: two channels of two bytes each, so 1470 sample pairs are passed
           as 5880. */
        CHECK(pMP4PutFrameData(ctx, pcm, count * 4) == 1);
    }
    pCloseMP4OutputContext(ctx);
    free(y);
    free(u);
    free(v);
    free(pcm);

    /* The size is read only after the context is closed, so that whatever closing writes is
       counted. */
    WIN32_FILE_ATTRIBUTE_DATA data;
    CHECK(GetFileAttributesExA(job->path, GetFileExInfoStandard, &data));
    printf("wrote %s: %lu bytes\n", job->path, data.nFileSizeLow);
    CHECK(data.nFileSizeLow > 1000);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <mp4writer.dll> <output folder>\n", argv[0]);
        return 2;
    }
    if (!loadLibrary(argv[1])) return 1;
    /* The result is ignored because the folder may already exist; if it could not be made,
       writeFile fails later. */
    CreateDirectoryA(argv[2], NULL);
    char psp[MAX_PATH], tgp[MAX_PATH], cover[MAX_PATH];
    snprintf(psp, sizeof psp, "%s\\host_psp.mp4", argv[2]);
    snprintf(tgp, sizeof tgp, "%s\\host.3gp", argv[2]);
    snprintf(cover, sizeof cover, "%s\\host_cover.jpg", argv[2]);

    const struct Job pspJob = {psp, MP4_OUTPUT_PSP, 320, 240, MP4_CODEC_MPEG4, 768000, 30,
                               MP4_CODEC_AAC, 128000, 3};
    const struct Job tgpJob = {tgp, MP4_OUTPUT_NARROWBAND, 176, 144, MP4_CODEC_H263, 128000, 15,
                               MP4_CODEC_AMRNB, 12200, 3};
    /* The PSP job has to succeed first, as its file is the input of the cover step. */
    if (!writeFile(&pspJob) || !writeFile(&tgpJob)) return 1;

    /* Removes a cover left by an earlier run, which would otherwise satisfy the size check below. */
    DeleteFileA(cover);
    if (pMP4GenPSPCoverPicture(psp, 1, cover) != 0) {
        fprintf(stderr, "MP4GenPSPCoverPicture failed\n");
        return 1;
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(cover, GetFileExInfoStandard, &data) || data.nFileSizeLow == 0) {
        fprintf(stderr, "no cover written\n");
        return 1;
    }
    printf("wrote %s: %lu bytes\n", cover, data.nFileSizeLow);
    return 0;
}
