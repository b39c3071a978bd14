// The DLL's recovery file survives TerminateProcess: a host recording through the DLL is
// ended at random instants; its recovery file must list, with the right bytes at the
// right offsets, every picture it handed in at least one interval before its end (the
// repair that reads it is the program's, tested on Linux).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "journal_format.h"
#include "support/test_env.h"

namespace {

namespace journal = mp4w::journal;
// Used twice: as the host's INTERVAL_MS argument and as the margin subtracted from the kill time,
// so the two can't drift apart.
constexpr int kIntervalMs = 150;

// The host stamps its lines from the same system-wide performance counter, so times from both
// processes compare directly.
double nowMs() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// A file that can't be opened gives an empty vector, not an error.
std::vector<uint8_t> bytesOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// recovery_host.exe, beside this program.
std::string hostPath() {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string path(self, length);
    // The + 1 keeps the separator; with none found, npos + 1 wraps to 0 and leaves the bare file
    // name.
    return path.substr(0, path.find_last_of("\\/") + 1) + "recovery_host.exe";
}

TEST(RecoveryDll, TerminateProcessKeepsWhatWasHandedInAnIntervalBefore) {
    const char* given = std::getenv("MP4WRITER_TEST_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::cout << "seed " << seed << " (MP4WRITER_TEST_SEED=" << seed << " repeats it)\n";
    std::mt19937 random(seed);
    // The host gets 20 s of pictures at 8 times real time, so its last one (299) is due about 2492
    // ms in; an end by 2300 ms falls while it still records.
    std::uniform_int_distribution<int> instant(400, 2300);
    testing_support::TempDir dir;
    for (int kill = 0; kill < 6; ++kill) {
        const std::string path = dir.file("rec" + std::to_string(kill) + ".mp4");
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 20));
        // CreatePipe made both ends inheritable; the host should get only the write end.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        PROCESS_INFORMATION process{};
        std::string command = "\"" + hostPath() + "\" \"" + path + "\" " + std::to_string(kIntervalMs) + " 20 8";
        ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                   &process));
        // With this copy left open, the ReadFile loop below would never see the pipe break and
        // would wait forever.
        CloseHandle(writeEnd);
        const double started = nowMs();
        const int after = instant(random);
        Sleep(static_cast<DWORD>(after));
        // Read before the call that ends the host, so the time it takes can't raise the number of
        // pictures required.
        const double killedAt = nowMs();
        EXPECT_TRUE(TerminateProcess(process.hProcess, 9));
        // TerminateProcess only starts the end; the files and exit code are read once the process
        // is gone.
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        EXPECT_EQ(code, 9u) << "the host ended before it was ended";
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        std::string text;
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
        CloseHandle(readEnd);
        int required = 0;
        size_t at = 0;
        // Only lines closed by a newline count, so one cut short by the end is ignored.
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            int n = 0;
            double when = 0;
            // Pictures number from 0, hence n + 1. With the end at 5000 ms, a picture stamped 4850
            // is required and one stamped 4851 is not.
            if (std::sscanf(text.c_str() + at, "%d %lf", &n, &when) == 2 && when <= killedAt - kIntervalMs) required = n + 1;
        }
        SCOPED_TRACE("kill " + std::to_string(kill) + " after " + std::to_string(killedAt - started) + " ms, " +
                     std::to_string(required) + " pictures handed in an interval before");
        const std::vector<uint8_t> data = bytesOf(path);
        const std::vector<uint8_t> listed = bytesOf(path + ".recovery");
        const journal::Contents contents = journal::read(listed.data(), listed.size(), data.size());
        ASSERT_TRUE(contents.hasHeader) << contents.stop;
        EXPECT_EQ(contents.header.muxer, "psp");
        int pictures = 0;
        // Packets of both streams must follow each other from dataStart without gap or overlap.
        uint64_t next = contents.header.dataStart;
        for (const journal::Packet& p : contents.packets) {
            ASSERT_EQ(p.offset, next);
            ASSERT_EQ(journal::crc32(data.data() + p.offset, p.size), p.crc);
            next += p.size;
            // Adds 1 for stream 0, the video stream the host adds first; sound packets add 0.
            pictures += p.stream == 0;
        }
        EXPECT_GE(pictures, required);
    }
}

}  // namespace
