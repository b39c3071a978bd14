// The numberings of the exports' arguments, shared by the handle, the intakes and the encoders.
#pragma once

#include "mp4writer.h"

namespace mp4w {

enum class OutputMode : int { Generic = 0, Psp = 1, NarrowbandAudio = 2 };
enum class CodecKind : int { Aac = 0, Mpeg4 = 1, H263 = 2, AmrNb = 3 };
enum class ChromaFormat : int { Chroma420 = 1, Chroma444 = 3 };

// The host passes the public values as they are: each name here is cast from them.
static_assert(static_cast<int>(OutputMode::Generic) == MP4_OUTPUT_GENERIC);
static_assert(static_cast<int>(OutputMode::Psp) == MP4_OUTPUT_PSP);
static_assert(static_cast<int>(OutputMode::NarrowbandAudio) == MP4_OUTPUT_NARROWBAND);
static_assert(static_cast<int>(CodecKind::Aac) == MP4_CODEC_AAC);
static_assert(static_cast<int>(CodecKind::Mpeg4) == MP4_CODEC_MPEG4);
static_assert(static_cast<int>(CodecKind::H263) == MP4_CODEC_H263);
static_assert(static_cast<int>(CodecKind::AmrNb) == MP4_CODEC_AMRNB);
static_assert(static_cast<int>(ChromaFormat::Chroma420) == MP4_CHROMA_420);
static_assert(static_cast<int>(ChromaFormat::Chroma444) == MP4_CHROMA_444);

}  // namespace mp4w
