// The host logger: formats a message once, writes it when it reaches the
// threshold, and hands it to every live capture.
//
// A message often carries text from outside (an event member, a file name,
// a line of a log): written raw, a line feed in it would forge a log line of
// its own and an ESC would drive the reader's terminal. So a written line
// shows every control character escaped (\n, \r, \xNN) and is cut at
// kMaxWrittenMessage bytes with a note of how much was left out. Captures
// get the message as formatted.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "host_control.h"
#include "platform/host_services.h"

namespace host {
namespace {

constexpr size_t kMaxWrittenMessage = 64 * 1024;

std::atomic<int> g_threshold{1};
// Replaced only before the threads that log start; an old list is kept, as a
// thread may still read it.
std::atomic<const std::vector<std::string>*> g_quietFormats{nullptr};

bool IsQuiet(const char* format)
{
    const std::vector<std::string>* quiet = g_quietFormats.load(std::memory_order_acquire);
    if (quiet == nullptr || format == nullptr) {
        return false;
    }
    for (const std::string& prefix : *quiet) {
        if (strncmp(format, prefix.c_str(), prefix.size()) == 0) {
            return true;
        }
    }
    return false;
}
std::atomic<int> g_captures{0};

struct Output {
    std::mutex mutex;
    FILE* file = nullptr;  // null: standard error
    std::vector<LogCapture*> captures;
};

Output& TheOutput()
{
    static Output* output = new Output;  // outlives every static destructor that may log
    return *output;
}

const char* LevelName(int level)
{
    switch (level) {
        case 0: return "DEBUG";
        case 1: return "INFO";
        default: return "ERROR";
    }
}

std::string UtcNow()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm parts;
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    size_t n = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    snprintf(text + n, sizeof(text) - n, ".%03ldZ", static_cast<long>(now.tv_usec / 1000));
    return text;
}

// The message as it is written: control characters escaped, at most
// kMaxWrittenMessage bytes of escaped text, then a note of the bytes cut.
std::string WrittenMessage(const std::string& message)
{
    size_t used = 0;
    std::string out = host::EscapeControlCharacters(message, kMaxWrittenMessage, &used);
    if (used < message.size()) {
        out += " [message cut: " + std::to_string(message.size() - used) + " more bytes]";
    }
    return out;
}

}  // namespace

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
};

LogCapture::LogCapture() : state(new State)
{
    Output& out = TheOutput();
    std::lock_guard<std::mutex> lock(out.mutex);
    out.captures.push_back(this);
    g_captures.fetch_add(1);
}

LogCapture::~LogCapture()
{
    {
        Output& out = TheOutput();
        std::lock_guard<std::mutex> lock(out.mutex);
        out.captures.erase(std::remove(out.captures.begin(), out.captures.end(), this), out.captures.end());
        g_captures.fetch_sub(1);
    }
    delete state;
}

std::vector<LogRecord> LogCapture::Records() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->records;
}

size_t LogCapture::Count(const std::string& message, int level) const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return std::count_if(state->records.begin(), state->records.end(), [&](const LogRecord& r) {
        return r.message == message && (level < 0 || r.level == level);
    });
}

void LogCapture::Append(LogRecord record)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->records.push_back(std::move(record));
}

std::vector<LogRecord> LogCapture::Take()
{
    std::vector<LogRecord> taken;
    std::lock_guard<std::mutex> lock(state->mutex);
    taken.swap(state->records);
    return taken;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->records.clear();
}

void SetLogThreshold(int level)
{
    g_threshold.store(level);
}

int GetLogThreshold()
{
    return g_threshold.load();
}

bool SetLogFile(const std::string& path)
{
    FILE* file = nullptr;
    if (!path.empty()) {
        file = fopen(path.c_str(), "ae");
        if (file == nullptr) {
            return false;
        }
    }
    Output& out = TheOutput();
    std::lock_guard<std::mutex> lock(out.mutex);
    if (out.file != nullptr) {
        fclose(out.file);
    }
    out.file = file;
    return true;
}

std::string EscapeControlCharacters(const std::string& text, size_t limit, size_t* used)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), limit) + 16);
    size_t taken = 0;
    for (; taken < text.size(); ++taken) {
        unsigned char c = static_cast<unsigned char>(text[taken]);
        bool control = c < 0x20 || c == 0x7f;
        size_t width = !control ? 1 : (c == '\n' || c == '\r') ? 2 : 4;
        if (out.size() + width > limit) {
            break;
        }
        if (!control) {
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    if (used != nullptr) {
        *used = taken;
    }
    return out;
}

void SetQuietFormats(std::vector<std::string> prefixes)
{
    g_quietFormats.store(prefixes.empty() ? nullptr : new std::vector<std::string>(std::move(prefixes)),
                         std::memory_order_release);
}

bool ParseLogLevel(const std::string& text, int& level)
{
    static const char* const names[] = {"debug", "info", "error"};
    for (int i = 0; i < 3; ++i) {
        if (text == names[i] || text == std::to_string(i)) {
            level = i;
            return true;
        }
    }
    return false;
}

}  // namespace host

int LoggerWriteLog(int, int, int level, const char* module, const char* sourcePath, int line, int,
                   const char* format, ...)
{
    using namespace host;
    const int threshold = g_threshold.load(std::memory_order_relaxed);
    bool write = level >= threshold && (threshold <= 0 || level <= 0 || !IsQuiet(format));
    if (!write && g_captures.load(std::memory_order_relaxed) == 0) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int length = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string message;
    if (length < 0) {
        message = format;
    } else if (static_cast<size_t>(length) < sizeof(small)) {
        message.assign(small, static_cast<size_t>(length));
    } else {
        message.resize(static_cast<size_t>(length) + 1);
        vsnprintf(&message[0], message.size(), format, copy);
        message.resize(static_cast<size_t>(length));
    }
    va_end(copy);
    const char* moduleName = module != nullptr ? module : "";
    const char* path = sourcePath != nullptr ? sourcePath : "";

    std::string written = write ? WrittenMessage(message) : std::string();

    Output& out = TheOutput();
    std::lock_guard<std::mutex> lock(out.mutex);
    for (LogCapture* capture : out.captures) {
        capture->Append({level, moduleName, path, line, message});
    }
    if (write) {
        FILE* file = out.file != nullptr ? out.file : stderr;
        fprintf(file, "%s %s [%s] %s (%s:%d)\n", UtcNow().c_str(), LevelName(level), moduleName,
                written.c_str(), path, line);
        fflush(file);
    }
    return 0;
}
