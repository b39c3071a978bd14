// The 160x120 JPEG cover picture (being built).
