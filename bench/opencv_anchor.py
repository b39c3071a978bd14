#!/usr/bin/python3
# OpenCV VideoWriter anchor ('mp4v', video only): the W1 pictures, scaled with bicubic
# interpolation to 320x240 and written at 30000/1001 with the same drop rule as the library.
#   opencv_anchor.py RING.yuv PICTURES OUT.mp4
import sys
import time

import cv2
import numpy as np

WIDTH, HEIGHT, OUT_W, OUT_H = 640, 480, 320, 240


def main():
    ring_path, pictures, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    cv2.setNumThreads(1)
    raw = np.fromfile(ring_path, dtype=np.uint8)
    size = WIDTH * HEIGHT * 3 // 2
    # The host's pictures in OpenCV's own layout, ready before the clock starts.
    ring = [cv2.cvtColor(raw[i * size:(i + 1) * size].reshape(HEIGHT * 3 // 2, WIDTH),
                         cv2.COLOR_YUV2BGR_I420) for i in range(len(raw) // size)]
    ratio = 30000 / (30 * 1001)
    start = time.monotonic()
    writer = cv2.VideoWriter(out, cv2.VideoWriter_fourcc(*"mp4v"), 30000 / 1001, (OUT_W, OUT_H))
    if not writer.isOpened():
        sys.exit("opencv_anchor: VideoWriter did not open")
    emitted = 0
    for i in range(pictures):
        target = int((i + 1) * ratio)
        due, emitted = target - emitted, target
        if due <= 0:
            continue
        scaled = cv2.resize(ring[i % len(ring)], (OUT_W, OUT_H), interpolation=cv2.INTER_CUBIC)
        for _ in range(due):
            writer.write(scaled)
    writer.release()
    wall = time.monotonic() - start
    print(f"RESULT workload=W1 mode=opencv pictures={pictures} wall_s={wall:.4f} "
          f"pictures_per_s={pictures / wall:.1f}")


if __name__ == "__main__":
    main()
