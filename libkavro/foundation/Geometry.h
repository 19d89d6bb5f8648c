#pragma once

#include <cstdint>

namespace libkavro {

// A point in normalised live-view coordinates (0 to 1 across the frame).
struct PointFloat2d {
    float x = 0;
    float y = 0;

    friend bool operator==(const PointFloat2d&, const PointFloat2d&) = default;
};

struct SizeFloat2d {
    float width = 0;
    float height = 0;

    friend bool operator==(const SizeFloat2d&, const SizeFloat2d&) = default;
};

// A point in the camera's own integer coordinates, handed to it unchanged.
struct Point2d {
    int32_t x = 0;
    int32_t y = 0;

    friend bool operator==(const Point2d&, const Point2d&) = default;
};

} // namespace libkavro
