#pragma once

#include <ctime>

namespace libkavro {

// Exactly what `std::mktime` answers for `fields` with `tm_isdst` 0: a wall-clock time read as the process time
// zone's standard time. Ids of stored files are made from this value, so it may never differ from mktime's.
//
// mktime reloads the time zone on every call (with TZ unset it checks the zone file each time), which made it a fifth
// of a catalogue listing. Here a day far from any change of the zone (none within 26 hours of it) answers each of its
// times from its start, worked out from the zone's offsets without asking mktime: the day's own offset on a day of
// standard time; on a daylight-saving day the standard offset mktime borrows, when every standard period within the
// years its search reaches has the same one. Days near a change (the gap and the repeated hour among them), days whose
// times may borrow different offsets, zones with leap seconds and fields out of their plain ranges (which mktime
// normalises in its own way) go to mktime itself, which is first shown the last day answered without it: for an hour
// met twice its answer depends on its previous one, and so stays what it was when every time went to it.
//
// Guarantees:
// - Follows a change of TZ between calls, as mktime does (the days learnt under another zone are dropped). A zone
//   file replaced while TZ stays unset is seen only by a process started afterwards.
// - Thread-safe; memory bounded (a few thousand days, then it starts again).
std::time_t localStandardTime(std::tm fields);

} // namespace libkavro
