// The journal's export form in memory. The first input byte picks the size
// of the pieces the parser is fed; the rest is the stream. Fed in pieces or
// whole, the parser must hand on the same entries and fail alike; every
// entry keeps its bounds; and the line made of each entry is one line with
// no control byte, whatever its fields hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/logsource/journal_entry.h"

namespace {

struct Run {
    std::vector<JournalEntry> entries;
    bool ok = true;
};

Run Parse(const char* data, size_t size, size_t step)
{
    Run run;
    JournalExportParser parser;
    auto sink = [&run](const JournalEntry& entry) { run.entries.push_back(entry); };
    for (size_t at = 0; at < size; at += step) {
        run.ok = parser.Feed(data + at, step < size - at ? step : size - at, sink);
    }
    return run;
}

bool SameEntries(const std::vector<JournalEntry>& a, const std::vector<JournalEntry>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].fields.size() != b[i].fields.size()) {
            return false;
        }
        for (size_t j = 0; j < a[i].fields.size(); ++j) {
            const JournalField& x = a[i].fields[j];
            const JournalField& y = b[i].fields[j];
            if (x.name != y.name || x.value != y.value || x.cut != y.cut) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const size_t step = data[0] % 32 + 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    Run whole = Parse(text, length, length == 0 ? 1 : length);
    Run pieces = Parse(text, length, step);
    if (whole.ok != pieces.ok || !SameEntries(whole.entries, pieces.entries)) {
        abort();
    }
    for (const JournalEntry& entry : whole.entries) {
        if (entry.fields.size() > JOURNAL_ENTRY_MAX_FIELDS) {
            abort();
        }
        for (const JournalField& field : entry.fields) {
            if (field.value.size() > JOURNAL_FIELD_MAX_BYTES || field.name.empty() ||
                field.name.size() > JOURNAL_NAME_MAX_BYTES) {
                abort();
            }
        }
        std::string line;
        if (FormatJournalLine(entry, "host", line)) {
            for (unsigned char c : line) {
                if (c < 0x20 || c == 0x7f) {
                    abort();
                }
            }
        }
    }
    return 0;
}
