// The line splitter on bytes in memory. The first input byte picks the size
// of the source's pieces and of the piece a long line is cut into; the
// second how many lines one batch takes, whether the sink takes runs of
// lines, a bound on a batch's bytes and the splitter's block size; the rest
// is the text. The lines must be those of a plain reference split (line
// feeds dropped, long lines in pieces, a partial last line held back until
// the source is final), every batch keeps its bounds, and the position plus
// the held bytes account for every byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/logsource/line_splitter.h"

namespace {

class BoundedSink : public LineSink {
public:
    BoundedSink(size_t maxLines, bool runs, size_t maxBytes) : maxLines(maxLines), maxBytes(maxBytes), runs(runs) {}
    bool Full(size_t length) const override { return taken >= maxLines || bytes + length > maxBytes; }
    void Add(const char* text, size_t length) override
    {
        lines.emplace_back(text, length);
        ++taken;
        bytes += length;
    }
    void Room(size_t& roomLines, size_t& roomBytes) const override
    {
        roomLines = runs ? maxLines - taken : 0;
        roomBytes = maxBytes - bytes;
    }
    // A run is whole lines, each with its line feed, within the room.
    void AddRun(const char* text, size_t length, size_t count) override
    {
        if (!runs || count == 0 || count > maxLines - taken || length == 0 || text[length - 1] != '\n') {
            abort();
        }
        const char* const stop = text + length;
        for (; text < stop; --count) {
            const char* lineEnd = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(stop - text)));
            if (count == 0) {
                abort();
            }
            Add(text, static_cast<size_t>(lineEnd - text));
            text = lineEnd + 1;
        }
        if (count != 0 || bytes > maxBytes) {
            abort();
        }
    }
    std::vector<std::string> lines;
    size_t maxLines;
    size_t maxBytes;
    bool runs;
    size_t taken = 0;
    size_t bytes = 0;
};

std::vector<std::string> Reference(const std::string& text, size_t piece, bool finalRest)
{
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (line.size() == piece) {
            lines.push_back(line);
            line.assign(1, c);
        } else {
            line.push_back(c);
        }
    }
    if (finalRest && !line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    size_t chunk = 1 + data[0] % 17;
    size_t piece = 1 + data[0] / 17;
    size_t batch = 1 + data[1] % 9;
    bool finalRest = (data[1] & 0x80) != 0;
    bool runs = (data[1] & 0x40) != 0;
    // Never below one piece, so that every line fits in an empty batch.
    size_t maxBytes = (data[1] & 0x20) != 0 ? piece * (1 + data[1] % 3) : SIZE_MAX;
    std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);

    MemorySource source(text.data(), text.size(), chunk);
    // A block of its least size, or one that holds many 64-byte scans.
    LineSplitter splitter((data[1] & 0x10) != 0 ? 300 : 0, piece);
    std::vector<std::string> lines;
    int64_t position = 0;
    LineSplitter::Stop stop;
    do {
        BoundedSink sink(batch, runs, maxBytes);
        stop = splitter.Split(source, sink, finalRest, position);
        if (sink.lines.size() > batch) {
            abort();
        }
        for (std::string& line : sink.lines) {
            if (line.size() > piece || line.find('\n') != std::string::npos) {
                abort();
            }
            lines.push_back(std::move(line));
        }
    } while (stop == LineSplitter::Stop::FULL);
    if (stop != LineSplitter::Stop::DRY || lines != Reference(text, piece, finalRest) ||
        static_cast<size_t>(position) + splitter.Held() != text.size()) {
        abort();
    }
    return 0;
}
