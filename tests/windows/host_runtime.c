/*
 * A Windows host that checks how mp4writer.dll lives in a process, through LoadLibrary only:
 *
 *   host_runtime oom <mp4writer.dll> <output file> <n>
 *       Every allocation the DLL asks of msvcrt.dll, from its n-th one on, fails (the host
 *       swaps the DLL's import table entries of malloc and its kin for its own). Creating
 *       a handle must return NULL (or a handle, if the failures came late enough), and the
 *       process goes on.
 *
 *   host_runtime cycles <mp4writer.dll> <cycles>
 *       Loads and unloads the DLL that many times without calling it; the C runtime's heap
 *       must not keep what the DLL's runtime set aside at each load.
 *
 *   host_runtime load <some.dll>
 *       Loads the DLL and unloads it (whatever its DllMain does, it does under the
 *       loader lock).
 *
 *   host_runtime workcycles <mp4writer.dll> <output file> <cycles>
 *       Loads the DLL, writes a few 1920x1080 pictures with sound through a handle with
 *       its encoder and scale threads, closes it and unloads the DLL, that many times.
 *       After the first cycle the process's handles and private bytes stay where they
 *       were (winpthreads gave each host thread that waited a thread handle and an event
 *       that outlived the DLL).
 */
#include <windows.h>
#include <tlhelp32.h>

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mp4writer.h"

static HMODULE loadDll(const char* path) {
    char full[MAX_PATH];
    if (GetFullPathNameA(path, MAX_PATH, full, NULL) == 0) return NULL;
    HMODULE module = LoadLibraryA(full);
    if (module == NULL) fprintf(stderr, "LoadLibraryA(%s) failed: error %lu\n", full, GetLastError());
    return module;
}

/* --- failing allocations ------------------------------------------------------------- */

static volatile LONG allocations;  /* the DLL's allocations since arming */
static volatile LONG failFrom;     /* 0: none fails; n: the n-th and every later one fail */

static int shouldFail(void) {
    if (failFrom == 0) return 0;
    return InterlockedIncrement(&allocations) >= failFrom;
}

static void* (__cdecl* realMalloc)(size_t);
static void* (__cdecl* realCalloc)(size_t, size_t);
static void* (__cdecl* realRealloc)(void*, size_t);
static void* (__cdecl* realAlignedMalloc)(size_t, size_t);
static void* (__cdecl* realAlignedRealloc)(void*, size_t, size_t);
static char* (__cdecl* realStrdup)(const char*);

static void* __cdecl failingMalloc(size_t n) { return shouldFail() ? NULL : realMalloc(n); }
static void* __cdecl failingCalloc(size_t n, size_t size) {
    return shouldFail() ? NULL : realCalloc(n, size);
}
static void* __cdecl failingRealloc(void* p, size_t n) {
    return shouldFail() ? NULL : realRealloc(p, n);
}
static void* __cdecl failingAlignedMalloc(size_t n, size_t alignment) {
    return shouldFail() ? NULL : realAlignedMalloc(n, alignment);
}
static void* __cdecl failingAlignedRealloc(void* p, size_t n, size_t alignment) {
    return shouldFail() ? NULL : realAlignedRealloc(p, n, alignment);
}
static char* __cdecl failingStrdup(const char* s) { return shouldFail() ? NULL : realStrdup(s); }

struct Hook {
    const char* name;
    void* replacement;
    void** original;
};

/* Points the module's imports from msvcrt.dll named in hooks at the replacements. */
static int hookImports(HMODULE module, const struct Hook* hooks, int count) {
    BYTE* base = (BYTE*)module;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY* dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int hooked = 0;
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir->VirtualAddress); d->Name; ++d) {
        if (_stricmp((const char*)(base + d->Name), "msvcrt.dll") != 0) continue;
        IMAGE_THUNK_DATA* names = (IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const char* name = (const char*)((IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData))->Name;
            for (int i = 0; i < count; ++i) {
                if (strcmp(name, hooks[i].name) != 0) continue;
                DWORD old;
                if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return -1;
                *hooks[i].original = (void*)slots->u1.Function;
                slots->u1.Function = (ULONG_PTR)hooks[i].replacement;
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
                ++hooked;
            }
        }
    }
    return hooked;
}

static int runOom(const char* dllPath, const char* output, long n) {
    if (n < 1) return 2;
    HMODULE module = loadDll(dllPath);
    if (module == NULL) return 1;
    __typeof__(CreateMP4OutputContext)* create =
        (__typeof__(CreateMP4OutputContext)*)(void (*)(void))GetProcAddress(module, "CreateMP4OutputContext");
    __typeof__(CloseMP4OutputContext)* close =
        (__typeof__(CloseMP4OutputContext)*)(void (*)(void))GetProcAddress(module, "CloseMP4OutputContext");
    if (create == NULL || close == NULL) return 1;
    const struct Hook hooks[] = {
        {"malloc", (void*)failingMalloc, (void**)&realMalloc},
        {"calloc", (void*)failingCalloc, (void**)&realCalloc},
        {"realloc", (void*)failingRealloc, (void**)&realRealloc},
        {"_aligned_malloc", (void*)failingAlignedMalloc, (void**)&realAlignedMalloc},
        {"_aligned_realloc", (void*)failingAlignedRealloc, (void**)&realAlignedRealloc},
        {"_strdup", (void*)failingStrdup, (void**)&realStrdup},
    };
    const int count = (int)(sizeof hooks / sizeof hooks[0]);
    const int hooked = hookImports(module, hooks, count);
    if (hooked != count) {
        fprintf(stderr, "hooked %d of the DLL's %d allocation imports\n", hooked, count);
        return 1;
    }
    DeleteFileA(output);
    allocations = 0;
    failFrom = n;
    MP4OutputContext* ctx = create(output, "oom", MP4_OUTPUT_PSP, 320, 240, 320, 240);
    const LONG asked = allocations;
    failFrom = 0;
    printf("allocations failing from the %ld-th: %s after %ld allocations\n", n,
           ctx == NULL ? "NULL" : "a handle", (long)asked);
    if (ctx != NULL) {
        close(ctx);
        /* Nothing can be made when the very first allocation fails. */
        if (n == 1) return 1;
    } else if (GetFileAttributesA(output) != INVALID_FILE_ATTRIBUTES) {
        fprintf(stderr, "no handle, but %s was created\n", output);
        return 1;
    }
    /* The host's own work goes on. */
    void* p = malloc(1 << 20);
    if (p == NULL) return 1;
    free(p);
    return 0;
}

/* --- load and unload --------------------------------------------------------------------- */

/* Bytes the C runtime's heap holds in blocks in use. */
static size_t heapInUse(void) {
    _HEAPINFO info;
    info._pentry = NULL;
    size_t used = 0;
    while (_heapwalk(&info) == _HEAPOK) {
        if (info._useflag == _USEDENTRY) used += info._size;
    }
    return used;
}

static int runCycles(const char* dllPath, long cycles) {
    const long warmUp = 5;
    size_t before = 0;
    for (long i = 0; i < warmUp + cycles; ++i) {
        if (i == warmUp) before = heapInUse();
        HMODULE module = loadDll(dllPath);
        if (module == NULL) return 1;
        if (!FreeLibrary(module)) return 1;
    }
    const size_t after = heapInUse();
    const long long growth = (long long)after - (long long)before;
    printf("%ld load/unload cycles: the C runtime heap in use went from %lu to %lu bytes (%+lld)\n",
           cycles, (unsigned long)before, (unsigned long)after, growth);
    /* Under 1 KB a cycle: the runtime's reserves (tens of KB each) are given back. The
       32-bit DLL still leaves about 20 bytes a cycle. */
    if (growth >= (long long)cycles * 1024) {
        printf("the heap grows by about %lld bytes per cycle\n", growth / cycles);
        return 1;
    }
    return 0;
}

/* --- load, work and unload ------------------------------------------------------------ */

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

/* The process's handles: the system's count, or where it gives none (wine), the handle
   values that name an object. */
static unsigned long handleCount(void) {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
    unsigned long open = 0;
    for (ULONG_PTR value = 4; value < 0x40000; value += 4) {
        DWORD flags;
        if (GetHandleInformation((HANDLE)value, &flags)) ++open;
    }
    return open;
}

/* Committed private memory, region by region. */
static unsigned long long privateBytes(void) {
    unsigned long long bytes = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char* address = NULL; VirtualQuery(address, &region, sizeof region) == sizeof region;
         address = (const char*)region.BaseAddress + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) bytes += region.RegionSize;
    }
    return bytes;
}

#define WORK_EXPORTS(X)                                                                       \
    X(CreateMP4OutputContext) X(MP4WriteHeader) X(CloseMP4OutputContext) X(MP4AddVideoStream) \
    X(MP4AddAudioStream) X(MP4GenVideoFrame) X(MP4PutFrameData)

/* One cycle's work: a 1920x1080 source scaled to 640x360 (the scale threads run beside
   the encoders'), five pictures with their sound. 0, or the failing step. */
static int workOnce(HMODULE module, const char* output, int* threads) {
#define DECLARE_AND_RESOLVE(name)                                                     \
    __typeof__(name)* p##name = (__typeof__(name)*)(void (*)(void))GetProcAddress(module, #name); \
    if (p##name == NULL) return 2;
    WORK_EXPORTS(DECLARE_AND_RESOLVE)
    enum { kWidth = 1920, kHeight = 1080 };
    static unsigned char y[kWidth * kHeight], u[kWidth * kHeight / 4], v[kWidth * kHeight / 4];
    static short sound[2 * 1470];
    unsigned char* planes[3] = {y, u, v};
    MP4OutputContext* ctx =
        pCreateMP4OutputContext(output, NULL, MP4_OUTPUT_GENERIC, kWidth, kHeight, 640, 360);
    if (ctx == NULL) return 3;
    if (pMP4AddVideoStream(ctx, MP4_CODEC_MPEG4, 1000000, 30, 1) != 0) return 4;
    if (pMP4AddAudioStream(ctx, MP4_CODEC_AAC, 44100, 96000, 2) != 0) return 5;
    if (pMP4WriteHeader(ctx) != 0) return 6;
    for (int n = 0; n < 5; ++n) {
        memset(y, 16 + n * 20, sizeof y);
        memset(u, 100 + n, sizeof u);
        memset(v, 150 - n, sizeof v);
        for (int i = 0; i < 2 * 1470; ++i) sound[i] = (short)((i * 37 + n) % 2000 - 1000);
        if (pMP4GenVideoFrame(ctx, planes, kWidth, MP4_CHROMA_420) != 1) return 7;
        if (pMP4PutFrameData(ctx, sound, (int)sizeof sound) != 1) return 8;
    }
    *threads = threadCount();
    pCloseMP4OutputContext(ctx);
    return 0;
}

static int runWorkCycles(const char* dllPath, const char* output, long cycles) {
    const int threadsBefore = threadCount();
    unsigned long firstHandles = 0, handles = 0;
    unsigned long long firstBytes = 0, bytes = 0;
    int maxThreads = 0;
    for (long i = 1; i <= cycles; ++i) {
        HMODULE module = loadDll(dllPath);
        if (module == NULL) return 1;
        int threads = 0;
        const int step = workOnce(module, output, &threads);
        if (step != 0) {
            fprintf(stderr, "cycle %ld: step %d failed\n", i, step);
            return 1;
        }
        if (threads > maxThreads) maxThreads = threads;
        if (!FreeLibrary(module)) return 1;
        /* The threads leave a few milliseconds after the close, holding the DLL until then. */
        for (int wait = 0; wait < 500 && threadCount() > threadsBefore; ++wait) Sleep(2);
        if (threadCount() > threadsBefore) {
            fprintf(stderr, "cycle %ld: %d threads 1 s after FreeLibrary, %d before\n", i, threadCount(),
                    threadsBefore);
            return 1;
        }
        if (GetModuleHandleA("mp4writer.dll") != NULL) {
            fprintf(stderr, "cycle %ld: mp4writer.dll still mapped once its threads had left\n", i);
            return 1;
        }
        if (i != 1 && i % 25 != 0 && i != cycles) continue;
        handles = handleCount();
        bytes = privateBytes();
        if (i == 1) {
            firstHandles = handles;
            firstBytes = bytes;
        }
        {
            printf("cycle %3ld: %lu handles, %llu KB private\n", i, handles, bytes / 1024);
        }
    }
    printf("%ld load/work/unload cycles (up to %d threads): handles %lu after the first, %lu after the last;"
           " private bytes %+ld KB\n", cycles, maxThreads, firstHandles, handles,
           (long)(((long long)bytes - (long long)firstBytes) / 1024));
    /* A leak per cycle is hundreds by now; a few the system opens once are not one. */
    if (handles > firstHandles + 4) {
        printf("the process keeps %lu more handles\n", handles - firstHandles);
        return 1;
    }
    /* A picture or a codec kept per cycle is megabytes; the 32-bit runtime's 350 bytes a
       cycle are not. */
    if ((long long)bytes - (long long)firstBytes > 2 * 1024 * 1024) {
        printf("private bytes grow by about %lld bytes per cycle\n",
               ((long long)bytes - (long long)firstBytes) / (cycles - 1));
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "load") == 0) {
        HMODULE module = loadDll(argv[2]);
        if (module == NULL || !FreeLibrary(module)) return 1;
        printf("loaded and unloaded\n");
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "workcycles") == 0) return runWorkCycles(argv[2], argv[3], atol(argv[4]));
    if (argc == 5 && strcmp(argv[1], "oom") == 0) return runOom(argv[2], argv[3], atol(argv[4]));
    if (argc == 4 && strcmp(argv[1], "cycles") == 0) return runCycles(argv[2], atol(argv[3]));
    fprintf(stderr, "usage: host_runtime oom <dll> <output file> <n> | cycles <dll> <cycles>"
                    " | load <dll> | workcycles <dll> <output file> <cycles>\n");
    return 2;
}
