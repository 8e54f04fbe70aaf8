// The log follower reading the unread rest of a rotated copy, plain or
// gzip-compressed, whole or cut short, after a copy-and-truncate rotation
// (the one whose rest is looked for by name). The first input byte picks the copy's
// form, the second where a compressed copy is cut; the rest is what was
// written after the part the follower had read. Every call keeps its batch
// bound, and the lines hand on every byte but the line feeds: all of them
// when the copy is whole, no more than that when it is cut.
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host_control.h"
#include "utils/file/log_watcher.h"

namespace {

std::string g_dir;
const std::string HEAD_LINE = std::string(HEAD_SIZE, 'H') + "\n";

void RemoveDir()
{
    if (!g_dir.empty()) {
        (void)rmdir(g_dir.c_str());
    }
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    FILE* out = fopen(path.c_str(), "we");
    if (out == nullptr) {
        abort();
    }
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
        abort();
    }
    fclose(out);
}

std::string Gzip(const std::string& text)
{
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        abort();
    }
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        abort();
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    host::SetLogThreshold(3);
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/zedo-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        abort();
    }
    g_dir = pattern;
    atexit(RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    bool compressed = (data[0] & 1) != 0;
    bool cut = compressed && (data[0] & 2) != 0;
    std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string path = g_dir + "/app.log";
    std::string plainCopy = path + ROTATED_SUFFIX;
    std::string gzCopy = path + ROTATED_GZ_SUFFIX;

    WriteFile(path, HEAD_LINE);
    LogWatcher follower;
    follower.SetPath(path);
    if (compressed) {
        std::string packed = Gzip(HEAD_LINE + rest);
        if (cut) {
            packed.resize(packed.size() * data[1] / 256);
        }
        WriteFile(gzCopy, packed);
    } else {
        WriteFile(plainCopy, HEAD_LINE + rest);
    }
    WriteFile(path, "");  // copied, then cut in place: the rest is in the copy only

    size_t delivered = 0;
    for (int calls = 0; calls < 1000; ++calls) {
        std::vector<std::string> lines;
        follower.ReadNewLines(lines);
        size_t bytes = 0;
        for (const std::string& line : lines) {
            bytes += line.size();
        }
        if (lines.size() > BATCH_MAX_LINES || bytes > BATCH_MAX_BYTES) {
            abort();
        }
        delivered += bytes;
        if (!follower.HasMoreLines()) {
            break;
        }
    }
    size_t feeds = 0;
    for (char c : rest) {
        feeds += c == '\n' ? 1 : 0;
    }
    size_t expected = rest.size() - feeds;
    if (cut ? delivered > expected : delivered != expected) {
        abort();
    }
    (void)unlink(path.c_str());
    (void)unlink(plainCopy.c_str());
    (void)unlink(gzCopy.c_str());
    return 0;
}
