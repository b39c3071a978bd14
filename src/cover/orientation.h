// How a stream asks its pictures to be shown (quarter turns and a flip), and turning a
// picture's plane that way.
#pragma once

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace mp4w::cover {

// A signed permutation of the axes: a source point (x, y) appears at (a x + c y, b x + d y),
// shifted back into the picture. Picture coordinates: y grows downwards.
struct Orientation {
    int a = 1, b = 0, c = 0, d = 1;
    bool identity() const { return a == 1 && b == 0 && c == 0 && d == 1; }
    bool swapsAxes() const { return a == 0; }
};

// The quarter turns and flip of the stream's display matrix. Angles that are not right
// angles are left alone: a cover cannot show them without cutting or padding.
Orientation orientationOf(const AVStream& stream);

// Copies one plane of source into target turned by o; target is the shown size.
void turnPlane(const uint8_t* source, int sourceStride, int sourceWidth, int sourceHeight,
               uint8_t* target, int targetStride, int targetWidth, int targetHeight,
               const Orientation& o);

}  // namespace mp4w::cover
