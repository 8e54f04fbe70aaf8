// The count of removed journal entries over any sequence of starts, reads
// and answers. Each input line is one step: its first byte picks it, the
// rest is a cursor ("S" start after, "I" start at, "R" read, "A" the answer
// while a reader runs, "a" the answer with none, "G" no answer). The count
// never goes down, one answer never counts more numbers than lie below the
// entry it names, and Full() means a question is due.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/logsource/journal_losses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    JournalLossTracker tracker;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        const std::string cursor = line.substr(1);
        const uint64_t before = tracker.Removed();
        switch (line[0]) {
            case 'S':
                tracker.Start(cursor, false);
                break;
            case 'I':
                tracker.Start(cursor, true);
                break;
            case 'R':
                tracker.Read(cursor);
                break;
            case 'A':
            case 'a': {
                const JournalCheckResult result = tracker.Settle(cursor, line[0] == 'A');
                JournalSequence answer;
                if (result.removed != 0 && (!ParseJournalCursor(cursor, answer) || result.removed > answer.number)) {
                    abort();
                }
                break;
            }
            case 'G':
                tracker.GiveUp();
                break;
            default:
                break;
        }
        if (tracker.Removed() < before || (tracker.Full() && !tracker.Pending())) {
            abort();
        }
    }
    return 0;
}
