/*
 * A Windows host for the encoder threads' lifecycle. Exits with 0, or with the number of
 * the step that failed.
 *
 *   threads_host plugin PLUGIN.dll OUT WHERE HOW [PICTURES WIDTH HEIGHT]
 *       loads the plugin, which writes OUT (40 176x144 pictures unless told) and keeps it
 *       open; WHERE: close (the plugin's own call), detach (its DllMain) or destructor (a
 *       global destructor of its own); HOW: unload (FreeLibrary of the plugin, which must
 *       return) or exit (the process ends with the plugin loaded; the host first does
 *       other work, as hosts do), exitnow (main returns at once) or exitprocess
 *       (ExitProcess at once).
 *   threads_host unload MP4WRITER.dll OUT_IDLE OUT_BUSY
 *       FreeLibrary of mp4writer.dll with an idle and a busy handle, then 2 s of the
 *       host's own work.
 *   threads_host setting MP4WRITER.dll OUT WAY
 *       MP4WRITER_THREADS=1 set after the process started, WAY: setenv
 *       (SetEnvironmentVariableA before LoadLibrary) or ucrt (ucrtbase's _putenv after
 *       it): the header starts no thread. WAY none: two threads start.
 */
#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mp4writer.h"

typedef int (*PluginWrite)(const char* path, int pictures, int closeIn, int width, int height);
typedef void (*PluginClose)(void);

#define EXPORTS(X)                                                                            \
    X(CreateMP4OutputContext) X(MP4WriteHeader) X(CloseMP4OutputContext) X(MP4AddVideoStream) \
    X(MP4AddAudioStream) X(MP4GenVideoFrame) X(MP4PutFrameData)
#define DECLARE_POINTER(name) static __typeof__(name)* p##name;
EXPORTS(DECLARE_POINTER)

static HMODULE loadFull(const char* path) {
    char full[MAX_PATH];
    if (GetFullPathNameA(path, MAX_PATH, full, NULL) == 0) return NULL;
    /* The plugin's own folder is searched for the DLLs it links. */
    return LoadLibraryExA(full, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
}

static int loadExports(HMODULE module) {
    int found = 0;
#define RESOLVE(name)                                                            \
    p##name = (__typeof__(name)*)(void (*)(void))GetProcAddress(module, #name); \
    found += p##name != NULL;
    EXPORTS(RESOLVE)
    return found == 7;
}

/* The threads of this process. */
static int threadCount(void) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry;
    int count = 0;
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    entry.dwSize = sizeof entry;
    if (Thread32First(snapshot, &entry)) {
        do {
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
            entry.dwSize = sizeof entry;
        } while (Thread32Next(snapshot, &entry));
    }
    CloseHandle(snapshot);
    return count;
}

/* Work of the host's own for the given time: memory in use and time on the clock. */
static unsigned hostWork(DWORD milliseconds) {
    static unsigned work[1 << 16];
    const DWORD start = GetTickCount();
    unsigned i, sum = 1;
    while (GetTickCount() - start < milliseconds) {
        for (i = 1; i < sizeof work / sizeof work[0]; ++i) work[i] = work[i - 1] * 2654435761u + work[i] + i;
        sum += work[100];
        Sleep(1);
    }
    return sum;
}

static MP4OutputContext* openWithThreads(const char* path, int pictures) {
    static unsigned char y[320 * 240], u[160 * 120], v[160 * 120];
    static short sound[2 * 1470];
    unsigned char* planes[3] = {y, u, v};
    int n;
    MP4OutputContext* ctx = pCreateMP4OutputContext(path, NULL, MP4_OUTPUT_PSP, 320, 240, 320, 240);
    if (ctx == NULL) return NULL;
    if (pMP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 800000, 30, 1) != 0) return NULL;
    if (pMP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 96000, 2) != 0) return NULL;
    if (pMP4WriteHeader(ctx) != 0) return NULL;
    for (n = 0; n < pictures; ++n) {
        memset(y, n * 7, sizeof y);
        memset(u, 100 + n, sizeof u);
        memset(v, 150 - n, sizeof v);
        y[n * 331 % sizeof y] = 255;
        sound[n % 2940] = (short)(n * 100);
        if (pMP4GenVideoFrame(ctx, planes, 320, MP4_CHROMA_420) != 1) return NULL;
        if (pMP4PutFrameData(ctx, sound, (int)sizeof sound) != 1) return NULL;
    }
    return ctx;
}

static int pluginCase(const char* pluginPath, const char* out, const char* where, const char* how,
                      int pictures, int width, int height) {
    const int closeIn = strcmp(where, "detach") == 0 ? 1 : strcmp(where, "destructor") == 0 ? 2 : 0;
    HMODULE plugin = loadFull(pluginPath);
    PluginWrite write;
    PluginClose close;
    if (plugin == NULL) return 10;
    write = (PluginWrite)(void (*)(void))GetProcAddress(plugin, "plugin_write_sized");
    close = (PluginClose)(void (*)(void))GetProcAddress(plugin, "plugin_close");
    if (write == NULL || close == NULL) return 11;
    if (write(out, pictures, closeIn, width, height) != 0) return 12;
    if (closeIn == 0) close();
    if (strcmp(how, "unload") == 0) {
        if (!FreeLibrary(plugin)) return 13;
        printf("FreeLibrary of the plugin returned\n");
        return 0;
    }
    /* The host goes on with its own work for a while (exitnow, exitprocess: none), then
       ends with the plugin loaded. */
    if (strcmp(how, "exitprocess") == 0) ExitProcess(0);
    if (strcmp(how, "exitnow") != 0) hostWork(500);
    printf("exiting with the plugin loaded\n");
    fflush(stdout);
    return 0;
}

static int unloadCase(const char* dllPath, const char* idlePath, const char* busyPath) {
    HMODULE dll = loadFull(dllPath);
    MP4OutputContext* idle;
    MP4OutputContext* busy;
    if (dll == NULL) return 20;
    if (!loadExports(dll)) return 21;
    idle = openWithThreads(idlePath, 0);
    busy = openWithThreads(busyPath, 12);
    if (idle == NULL || busy == NULL) return 22;
    if (!FreeLibrary(dll)) return 23;
    hostWork(2000);
    printf("2 s of work after FreeLibrary with two handles open\n");
    return 0;
}

typedef int(__cdecl* Putenv)(const char*);

static int settingCase(const char* dllPath, const char* out, const char* way) {
    HMODULE dll;
    MP4OutputContext* ctx;
    int before, after;
    if (strcmp(way, "setenv") == 0 && !SetEnvironmentVariableA("MP4WRITER_THREADS", "1")) return 30;
    dll = loadFull(dllPath);
    if (dll == NULL) return 31;
    if (!loadExports(dll)) return 32;
    if (strcmp(way, "ucrt") == 0) {
        /* What an MSVC host's _putenv is. */
        HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
        Putenv putenvOfUcrt = ucrt != NULL ? (Putenv)(void (*)(void))GetProcAddress(ucrt, "_putenv") : NULL;
        if (putenvOfUcrt == NULL) return 33;
        if (putenvOfUcrt("MP4WRITER_THREADS=1") != 0) return 34;
    }
    before = threadCount();
    ctx = openWithThreads(out, 10);
    if (ctx == NULL) return 35;
    after = threadCount();
    pCloseMP4OutputContext(ctx);
    printf("%s: %d threads before the header, %d after\n", way, before, after);
    if (before < 1) return 36;
    if (after - before != (strcmp(way, "none") == 0 ? 2 : 0)) return 37;
    return 0;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 6 && strcmp(argv[1], "plugin") == 0) {
        return pluginCase(argv[2], argv[3], argv[4], argv[5], 40, 176, 144);
    }
    if (argc == 9 && strcmp(argv[1], "plugin") == 0) {
        return pluginCase(argv[2], argv[3], argv[4], argv[5], atoi(argv[6]), atoi(argv[7]), atoi(argv[8]));
    }
    if (argc == 5 && strcmp(argv[1], "unload") == 0) return unloadCase(argv[2], argv[3], argv[4]);
    if (argc == 5 && strcmp(argv[1], "setting") == 0) return settingCase(argv[2], argv[3], argv[4]);
    fprintf(stderr, "usage: see threads_host.c\n");
    return 2;
}
