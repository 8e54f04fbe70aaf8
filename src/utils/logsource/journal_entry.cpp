/*
 * Turns journalctl's export stream into entries, and each entry into a syslog line. Feed runs a
 * byte-level state machine whose name, length, partial value and entry stay in the parser between
 * calls, so a field may be split anywhere between pieces. Each empty line hands the gathered entry
 * to the sink. FormatJournalLine reads fields through Find and derives PRI, time, host and a
 * sender header. It passes names through SafeName and the message through AppendEscaped.
 */
#include "utils/logsource/journal_entry.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Allows only upper-case letters, digits and "_". A lower-case byte or a blank in a name makes
// Feed fail.
bool NameByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Letters, digits and a few marks; anything else (blanks, brackets, colons,
// quotes, control bytes) becomes "_", so a name can never reshape a header.
std::string SafeName(const std::string& text)
{
    // Only the first 64 bytes are looked at, and an empty result becomes "?", so the header never
    // has an empty slot.
    constexpr size_t MAX_NAME = 64;
    std::string out;
    for (size_t i = 0; i < text.size() && i < MAX_NAME; ++i) {
        const char c = text[i];
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == '/' || c == '@';
        out += safe ? c : '_';
    }
    return out.empty() ? "?" : out;
}

// Accepts plain decimal digits only (no sign, no blank), at most 20 of them, with a value no more
// than max; a missing field (nullptr) gives false. value*10+digit stays within max exactly when
// value <= (max-digit)/10. With max 23, "23" passes (2 <= 2) and "24" fails (2 > 1). The digit >
// max test keeps max-digit from wrapping, as with max 7 and a digit 9.
bool Decimal(const std::string* text, unsigned long long max, unsigned long long& value)
{
    if (text == nullptr || text->empty() || text->size() > 20) {
        return false;
    }
    value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const unsigned long long digit = static_cast<unsigned long long>(c - '0');
        if (digit > max || value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    return true;
}

// Bytes below 0x20, and 0x7f, become "#" and three octal digits: line feed 10 gives "#012" and
// 0x7f gives "#177". Bytes of 0x80 and up pass through unchanged.
void AppendEscaped(std::string& out, const std::string& text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += '#';
            out += static_cast<char>('0' + ((c >> 6) & 7));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
        } else {
            out += static_cast<char>(c);
        }
    }
}

void AppendTime(std::string& out, const std::string* realtime)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned long long usec = 0;
    struct tm local {};
    time_t seconds = 0;
    // The realtime field counts microseconds. When it is missing or not decimal, the current time
    // stands in.
    if (Decimal(realtime, ~0ULL, usec)) {
        seconds = static_cast<time_t>(usec / 1000000);
    } else {
        seconds = time(nullptr);
    }
    // If local time cannot be had, a fixed stamp keeps the line's shape.
    if (localtime_r(&seconds, &local) == nullptr) {
        out += "Jan  1 00:00:00";
        return;
    }
    // "%2d" pads the day with a blank, as in "Jan  1", and tm_mon % 12 keeps the month index
    // inside the table.
    char text[32];
    (void)snprintf(text, sizeof(text), "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12], local.tm_mday,
                   local.tm_hour, local.tm_min, local.tm_sec);
    out += text;
}

// The kernel keeps a command name of at most 15 bytes: a longer identifier
// matches by its start.
bool CommandIs(const std::string& command, const std::string& identifier)
{
    constexpr size_t COMMAND_MAX = 15;
    return command == identifier ||
           (command.size() == COMMAND_MAX && identifier.compare(0, COMMAND_MAX, command) == 0);
}

}  // namespace

// A linear scan, so with duplicate names only the first field counts.
const std::string* JournalEntry::Find(const char* name) const
{
    for (const JournalField& field : fields) {
        if (field.name == name) {
            return &field.value;
        }
    }
    return nullptr;
}

std::string JournalEntry::Cursor() const
{
    const std::string* cursor = Find("__CURSOR");
    return cursor != nullptr ? *cursor : std::string();
}

void JournalExportParser::EndField()
{
    // Fields past JOURNAL_ENTRY_MAX_FIELDS are dropped, but the reset below still runs, so parsing
    // goes on.
    if (entry.fields.size() < JOURNAL_ENTRY_MAX_FIELDS) {
        entry.fields.push_back(std::move(field));
    }
    field = JournalField();
    name.clear();
    state = State::NAME;
}

bool JournalExportParser::Feed(const char* data, size_t size, const EntrySink& sink)
{
    size_t i = 0;
    while (!failed && i < size) {
        switch (state) {
            case State::NAME: {
                const char c = data[i++];
                // A line feed with no name ends the entry, and a blank line with no fields before
                // it hands nothing on. A line feed after a name starts a binary field, whose 8
                // length bytes come next.
                if (c == '\n') {
                    if (name.empty()) {
                        if (!entry.fields.empty()) {
                            sink(entry);
                        }
                        entry.fields.clear();
                    } else {
                        field.name = std::move(name);
                        name.clear();
                        lengthBytes = 0;
                        length = 0;
                        state = State::BINARY_LENGTH;
                    }
                } else if (c == '=' && !name.empty()) {
                    field.name = std::move(name);
                    name.clear();
                    state = State::TEXT_VALUE;
                } else if (NameByte(c) && name.size() < JOURNAL_NAME_MAX_BYTES) {
                    name += c;
                } else {
                    // Reached by a byte outside the name set, by a name past
                    // JOURNAL_NAME_MAX_BYTES, or by "=" with no name before it.
                    failed = true;
                }
                break;
            }
            case State::TEXT_VALUE: {
                // Takes bytes up to the next line feed in this piece. Without one, the rest of the
                // piece is taken and the state stays, so the value goes on in the next call. room
                // never wraps, since the value is never let past JOURNAL_FIELD_MAX_BYTES.
                const void* found = memchr(data + i, '\n', size - i);
                const size_t end = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : size;
                const size_t room = JOURNAL_FIELD_MAX_BYTES - field.value.size();
                const size_t take = end - i < room ? end - i : room;
                field.value.append(data + i, take);
                field.cut = field.cut || take < end - i;
                i = end;
                if (found != nullptr) {
                    ++i;
                    EndField();
                }
                break;
            }
            case State::BINARY_LENGTH:
                // The length is little endian: byte k is shifted by 8k, so 05 followed by seven
                // zero bytes gives a length of 5.
                length |= static_cast<uint64_t>(static_cast<unsigned char>(data[i++])) << (8 * lengthBytes);
                if (++lengthBytes == 8) {
                    binaryLeft = length;
                    // A zero length goes straight to the closing line feed.
                    state = binaryLeft == 0 ? State::BINARY_END : State::BINARY_VALUE;
                }
                break;
            case State::BINARY_VALUE: {
                const size_t available = size - i;
                // All of chunk is consumed, but only take bytes are kept, so the rest of an
                // over-long value is skipped.
                const size_t chunk = binaryLeft < available ? static_cast<size_t>(binaryLeft) : available;
                const size_t room = JOURNAL_FIELD_MAX_BYTES - field.value.size();
                const size_t take = chunk < room ? chunk : room;
                field.value.append(data + i, take);
                field.cut = field.cut || take < chunk;
                i += chunk;
                binaryLeft -= chunk;
                if (binaryLeft == 0) {
                    state = State::BINARY_END;
                }
                break;
            }
            case State::BINARY_END:
                if (data[i++] != '\n') {
                    failed = true;
                } else {
                    EndField();
                }
                break;
        }
    }
    return !failed;
}

bool FormatJournalLine(const JournalEntry& entry, const std::string& hostName, std::string& line)
{
    const std::string* message = entry.Find("MESSAGE");
    if (message == nullptr) {
        return false;
    }
    const std::string* transport = entry.Find("_TRANSPORT");
    const bool fromKernel = transport != nullptr && (*transport == "kernel" || *transport == "driver" ||
                                                     *transport == "audit");
    // These are the syslog defaults when the entry gives none: facility 0 for the kernel transport
    // and 1 otherwise, with priority 6.
    unsigned long long facility = fromKernel && *transport == "kernel" ? 0 : 1;
    unsigned long long priority = 6;
    unsigned long long value = 0;
    // Out-of-range or malformed values keep the defaults; facility may go up to 23 and priority up
    // to 7.
    if (Decimal(entry.Find("SYSLOG_FACILITY"), 23, value)) {
        facility = value;
    }
    if (Decimal(entry.Find("PRIORITY"), 7, value)) {
        priority = value;
    }
    const std::string* uid = entry.Find("_UID");
    const std::string* pid = entry.Find("_PID");
    const std::string* command = entry.Find("_COMM");
    const std::string* claimed = entry.Find("SYSLOG_IDENTIFIER");
    const std::string* host = entry.Find("_HOSTNAME");
    const bool root = uid != nullptr && *uid == "0";
    // Root may say anything anyway; what a root sender's command was, when
    // journald could not read it, cannot be checked.
    const bool trusted = fromKernel || (root && (command == nullptr || claimed == nullptr ||
                                                 CommandIs(*command, *claimed)));

    // PRI is facility*8+priority, so facility 4 with priority 2 gives "<34>". The bounds above
    // keep it within 191.
    std::string out = "<" + std::to_string(facility * 8 + priority) + ">";
    AppendTime(out, entry.Find("__REALTIME_TIMESTAMP"));
    out += ' ';
    out += SafeName(host != nullptr ? *host : hostName);
    out += ' ';
    if (trusted) {
        // The claimed identifier is preferred, then the command. With neither, "kernel" is used
        // for kernel transports; otherwise the empty name becomes "?" through SafeName.
        const std::string* name = claimed != nullptr ? claimed : command;
        out += SafeName(name != nullptr ? *name : fromKernel ? std::string("kernel") : std::string());
        if (pid != nullptr) {
            out += '[' + SafeName(*pid) + ']';
        }
    } else {
        out += command != nullptr ? SafeName(*command) : std::string("?");
        out += '[' + (pid != nullptr ? SafeName(*pid) : std::string("?")) + ']';
        out += " (uid " + (uid != nullptr ? SafeName(*uid) : std::string("?"));
        if (claimed != nullptr) {
            out += ", as \"" + SafeName(*claimed) + '"';
        }
        out += ')';
    }
    out += ": ";
    AppendEscaped(out, *message);
    line = std::move(out);
    return true;
}
