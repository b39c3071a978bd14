// The numberings of the exports' arguments, shared by the handle, the intakes and the encoders.
#pragma once

enum class OutputMode : int { Generic = 0, Psp = 1, NarrowbandAudio = 2 };
enum class CodecKind : int { Aac = 0, Mpeg4 = 1, H263 = 2, AmrNb = 3 };
enum class ChromaFormat : int { Chroma420 = 1, Chroma444 = 3 };
