// Entries of the system journal as `journalctl --output=export` writes them,
// and the syslog line shipped for each.
//
// The export form: an entry is a run of fields ended by an empty line. A
// field is either NAME=VALUE and a line feed (VALUE without line feeds), or
// NAME, a line feed, VALUE's length as 64-bit little endian, VALUE (any
// bytes) and a line feed. Names are upper-case letters, digits and "_".
//
// JournalExportParser takes the stream in pieces of any size and hands each
// complete entry on. Bounds: a field value is kept up to
// JOURNAL_FIELD_MAX_BYTES (the rest is skipped, the field is marked cut),
// an entry up to JOURNAL_ENTRY_MAX_FIELDS fields (later ones are skipped).
// Input that breaks the form (a name with other bytes, a field line without
// "=" longer than a name may be, a binary field without its closing line
// feed) makes the parser fail for good: Failed() says so, and the entry
// under way is not handed on. The caller starts a new parser (a new
// journalctl) after the last cursor it kept.
//
// The line: "<PRI>Mmm dd hh:mm:ss HOST NAME[PID]: MESSAGE", as a syslog
// daemon writes it (local time, from the journal's own receive time).
// Who sent an entry is what journald recorded of the sending process
// (_PID, _UID, _COMM: the kernel's word), not what the sender claims
// (SYSLOG_IDENTIFIER, SYSLOG_PID): any local user can log with the auth
// facility under the name "sshd". So a line takes its plain form
// "NAME[PID]: " only when the sender was root and its command is the
// identifier it gave (or the kernel, journald itself); otherwise the line
// names the real command and the claim apart:
//   "logger[4242] (uid 65534, as \"sshd\"): MESSAGE"
// or, when journald could not read the command (the sender exited first),
// "?[4242] (uid 65534, as \"sshd\"): MESSAGE". Such a header never has the
// form NAME[PID]: of the claimed program. Names and host are cut to a safe
// set of bytes (letters, digits, "-", "_", ".", "/", "@"; others become
// "_"); in MESSAGE, control bytes become "#" and three octal digits, as a
// syslog daemon escapes them (a line feed "#012").
#ifndef ZEDO_UTILS_LOGSOURCE_JOURNAL_ENTRY_H
#define ZEDO_UTILS_LOGSOURCE_JOURNAL_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr size_t JOURNAL_FIELD_MAX_BYTES = 64 * 1024;
constexpr size_t JOURNAL_ENTRY_MAX_FIELDS = 256;
// A field's name is at most this long (journald's own bound).
constexpr size_t JOURNAL_NAME_MAX_BYTES = 64;

struct JournalField {
    std::string name;
    std::string value;
    bool cut = false;  // longer than JOURNAL_FIELD_MAX_BYTES: value holds the start
};

struct JournalEntry {
    std::vector<JournalField> fields;
    // The value of the first field of that name, or nullptr.
    const std::string* Find(const char* name) const;
    // __CURSOR, empty when the entry has none.
    std::string Cursor() const;
};

class JournalExportParser {
public:
    using EntrySink = std::function<void(const JournalEntry&)>;

    // Hands every entry complete within data (and what came before) to sink.
    // False once the input broke the form (then and on every later call).
    bool Feed(const char* data, size_t length, const EntrySink& sink);
    bool Failed() const { return failed; }
    // True between entries: nothing of one is under way.
    bool Idle() const { return state == State::NAME && name.empty() && entry.fields.empty(); }

private:
    enum class State { NAME, TEXT_VALUE, BINARY_LENGTH, BINARY_VALUE, BINARY_END };

    void EndField();

    State state = State::NAME;
    bool failed = false;
    std::string name;
    JournalField field;
    uint64_t binaryLeft = 0;
    unsigned lengthBytes = 0;
    uint64_t length = 0;
    JournalEntry entry;
};

// The syslog line for an entry; hostName stands in when it has no
// _HOSTNAME. False (line untouched) when the entry holds no MESSAGE.
bool FormatJournalLine(const JournalEntry& entry, const std::string& hostName, std::string& line);

#endif  // ZEDO_UTILS_LOGSOURCE_JOURNAL_ENTRY_H
