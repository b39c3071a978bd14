#include <mp4writer.h>
#include <string.h>

int main(void) {
    enum { W = 320, H = 240, FPS = 25, RATE = 44100 };
    static unsigned char y[W * H], u[W * H / 4], v[W * H / 4];
    static short pcm[RATE / FPS * 2];            /* the sound of one picture: stereo silence */
    unsigned char* planes[3] = {y, u, v};
    MP4OutputContext* out = CreateMP4OutputContext("hello.mp4", "Hello", MP4_OUTPUT_PSP, W, H, W, H);
    int ok = MP4AddVideoStream(out, MP4_CODEC_MPEG4, 768000, 30000, 1001) == 0 &&
             MP4AddAudioStream(out, MP4_CODEC_AAC, RATE, 96000, 2) == 0 &&
             MP4CropVideoFrame(out, 0, 0, 0, 0) == 0 && MP4SetInputFPS(out, FPS, 1) &&
             MP4WriteHeader(out) == 0;
    memset(u, 128, sizeof u);
    memset(v, 128, sizeof v);
    for (int n = 0; ok && n < 2 * FPS; n++) {    /* two seconds, black fading to white */
        memset(y, 16 + n * 4, sizeof y);
        MP4GenVideoFrame(out, planes, W, MP4_CHROMA_420);
        ok = MP4PutFrameData(out, pcm, sizeof pcm); /* 0: the file cannot be written */
    }
    CloseMP4OutputContext(out);                  /* writes what is left, then the trailer */
    return ok ? 0 : 1;
}
