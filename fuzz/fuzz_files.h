// What both fuzz targets do with an input: put it in a file of their own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Writes size bytes of data to path: true when all of them are there.
inline bool writeAll(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}
