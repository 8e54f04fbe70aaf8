// The places a follower reached, each tied to a number of its caller's that
// only grows (the mark: lines written, items pushed), so that the place
// saved never passes a line that is not yet safe.
//
// After each read the caller tells the place reached with the mark its
// lines end at (Reached); Advance(safe) then takes the newest place whose
// lines are all at or below safe. lastLineBytes, when not 0, is what the
// last line took in the file (its text and line feed): the place before it
// is remembered too, at mark - 1, where it can be told (the lines since the
// last place stayed in one file), so that a caller that could hand on all
// but the last line of a batch still saves up to it.
//
// Not thread-safe: one object is used by one thread.
#ifndef ZEDO_UTILS_LOGSOURCE_PLACE_TRAIL_H
#define ZEDO_UTILS_LOGSOURCE_PLACE_TRAIL_H

#include <cstdint>
#include <vector>

#include "utils/file/log_watcher.h"

// Two places are the same place (every field a state file keeps).
bool SamePlace(const FollowPosition& a, const FollowPosition& b);

class PlaceTrail {
public:
    void Reached(uint64_t mark, FollowPosition place, uint64_t lastLineBytes = 0);
    // Moves the safe place up to the newest one reached at or below
    // safeMark; true when it moved.
    bool Advance(uint64_t safeMark);
    bool HaveSafe() const { return haveSafe; }
    const FollowPosition& Safe() const { return safe; }
    // A place taken as safe without lines behind it (a start, a resume).
    void SetSafe(FollowPosition place);
    // True while places reached wait for their lines to be safe.
    bool Behind() const { return !pending.empty(); }
    // Forgets the places not yet safe (their lines come again).
    void DropPending() { pending.clear(); }

private:
    struct Checkpoint {
        uint64_t mark;
        FollowPosition place;
    };
    std::vector<Checkpoint> pending;  // places reached, newer than the safe one (few: a vector)
    bool haveSafe = false;
    FollowPosition safe;
};

#endif
