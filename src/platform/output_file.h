// A small output written whole, so that a failure leaves nothing behind that the call
// created and a file that must be kept is never touched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_identity.h"

namespace mp4w::platform {

// Makes size bytes the whole content of hostPath, creating it when it does not exist.
// Refuses with AVERROR(EINVAL), nothing truncated, when the opened file is protect. On
// failure the file is removed when this call created it. 0 once every byte reached the
// file, or the error.
[[nodiscard]] int writeWholeFile(const char* hostPath, const uint8_t* data, size_t size,
                                 const FileIdentity& protect);

}  // namespace mp4w::platform
