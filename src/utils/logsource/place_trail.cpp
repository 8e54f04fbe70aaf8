/*
 * Keeps a follower's places in mark order. Reached appends checkpoints, and Advance makes the
 * newest one at or below the safe mark the safe place and drops the ones before it. SetSafe
 * replaces everything with one place. SamePlace keeps a repeated place from adding a checkpoint.
 */
#include "utils/logsource/place_trail.h"

#include <cstddef>
#include <utility>

bool SamePlace(const FollowPosition& a, const FollowPosition& b)
{
    return a.path == b.path && a.device == b.device && a.inode == b.inode && a.offset == b.offset &&
           a.head == b.head && a.rotating == b.rotating && a.rotatedDevice == b.rotatedDevice &&
           a.rotatedInode == b.rotatedInode && a.rotatedOffset == b.rotatedOffset;
}

void PlaceTrail::Reached(uint64_t mark, FollowPosition place, uint64_t lastLineBytes)
{
    const FollowPosition* before = !pending.empty() ? &pending.back().place : haveSafe ? &safe : nullptr;
    // The step back is taken only when the last line stayed in one file that is not rotating, and
    // starts after the previous place. For example, previous offset 100, place 180 and
    // lastLineBytes 30 add a checkpoint at offset 150 under mark - 1.
    if (lastLineBytes != 0 && mark != 0 && before != nullptr && !place.rotating && !before->rotating &&
        before->device == place.device && before->inode == place.inode &&
        place.offset - static_cast<int64_t>(lastLineBytes) > before->offset) {
        FollowPosition stepped = place;
        stepped.offset -= static_cast<int64_t>(lastLineBytes);
        pending.push_back(Checkpoint{mark - 1, std::move(stepped)});
    }
    if (!pending.empty() && pending.back().mark == mark) {
        pending.back().place = std::move(place);  // no line since: the place moved alone (a rotation)
        return;
    }
    const FollowPosition* newest = !pending.empty() ? &pending.back().place : haveSafe ? &safe : nullptr;
    if (newest != nullptr && SamePlace(*newest, place)) {
        return;
    }
    pending.push_back(Checkpoint{mark, std::move(place)});
}

bool PlaceTrail::Advance(uint64_t safeMark)
{
    size_t taken = 0;
    // Checkpoints are in growing mark order, so counting from the front stops at the first one
    // past safeMark. For example, marks 3, 5 and 9 with safeMark 6 take two, and the place at mark
    // 5 becomes safe.
    while (taken < pending.size() && pending[taken].mark <= safeMark) {
        ++taken;
    }
    if (taken == 0) {
        return false;
    }
    safe = std::move(pending[taken - 1].place);
    haveSafe = true;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
    return true;
}

void PlaceTrail::SetSafe(FollowPosition place)
{
    pending.clear();
    safe = std::move(place);
    haveSafe = true;
}
