// Which picture of the source becomes the cover.
#pragma once

#include "cover/cover_source.h"
#include "cover/held_picture.h"

namespace mp4w::cover {

// The picture a seek to seconds from the file's first time stamp gives: the first
// qualifying picture from the key picture that leads there, read from ever earlier
// starts where a seek lands late, or from the start for inputs that cannot seek. None
// when the input gives no qualifying picture.
HeldPicture choosePicture(CoverSource& source, int seconds);

}  // namespace mp4w::cover
