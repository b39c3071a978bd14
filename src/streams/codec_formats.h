// Kept for bench/bench_encode.cpp, which includes this path; the header is the audio
// track's now.
#pragma once

#include "../audio/codec_formats.h"
