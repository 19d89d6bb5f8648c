/*
 * Builds a focus box from its centre and size: half the size goes each way, and the two mixed
 * corners reuse coordinates of the first two.
 */
#include "foundation/Stream.h"

namespace libkavro {

StreamFocusItem::StreamFocusItem(StreamFocusItemType type, PointFloat2d centre, SizeFloat2d size, AutoFocusState state)
    : type(type), state(state) {
    float halfWidth = size.width / 2;
    float halfHeight = size.height / 2;
    topLeft = {centre.x - halfWidth, centre.y - halfHeight};
    bottomRight = {centre.x + halfWidth, centre.y + halfHeight};
    topRight = {bottomRight.x, topLeft.y};
    bottomLeft = {topLeft.x, bottomRight.y};
}

} // namespace libkavro
