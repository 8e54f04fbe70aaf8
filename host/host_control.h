// Controls of our stand-in for the host agent's services. Tests, the zedo
// tool and the demo use them; the library never does (it sees only the
// service functions declared in src/platform/).
#ifndef ZEDO_HOST_HOST_CONTROL_H
#define ZEDO_HOST_HOST_CONTROL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

// ---- Logger -------------------------------------------------------------
// Lines go to standard error (or a file) as
//   <UTC time> <DEBUG|INFO|ERROR> [<module>] <message> (<source path>:<line>)
// Messages below the threshold are dropped (default 1, info).
void SetLogThreshold(int level);
int GetLogThreshold();
// Appends to path instead of standard error; an empty path goes back to it.
bool SetLogFile(const std::string& path);
// Parses "debug", "info", "error" (or 0, 1, 2); false for anything else.
bool ParseLogLevel(const std::string& text, int& level);
// text with its control characters escaped as log lines show them (\n, \r,
// \xNN), so that it cannot move a terminal's cursor or forge a line. At
// most limit bytes of escaped text; *used (when given) receives how many
// bytes of text they cover.
std::string EscapeControlCharacters(const std::string& text, size_t limit = SIZE_MAX, size_t* used = nullptr);

// Messages whose printf format begins with one of these prefixes are
// written only at the debug threshold, whatever their level; captures get
// them with their own level. A host that ships log lines keeps their text
// out of its own log at its default level, so that a log it follows never
// feeds on itself. Set before the threads that log start; empty: none.
void SetQuietFormats(std::vector<std::string> prefixes);

struct LogRecord {
    int level;
    std::string module;
    std::string sourcePath;
    int line;
    std::string message;
};

// Records every message logged while it exists, whatever the threshold.
// Captures may nest; each sees the messages of its own lifetime.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> Records() const;
    // Messages with this exact text (and level, when level >= 0).
    size_t Count(const std::string& message, int level = -1) const;
    bool Contains(const std::string& message, int level = -1) const { return Count(message, level) > 0; }
    void Clear();
    // The messages recorded so far, which the capture no longer holds: a
    // long run reads its capture in pieces without keeping every message.
    std::vector<LogRecord> Take();
    // Called by the logger for every message.
    void Append(LogRecord record);

private:
    struct State;
    State* state;
};

// ---- Thread runner and scheduler ---------------------------------------
// Divides every pause of the thread runner and the scheduler (default 1).
void SetSpeedFactor(double factor);
double GetSpeedFactor();
// While set, a CreateHipsThreadEx whose name makes the hook return true
// fails (returns 0). An empty function removes the hook.
void SetThreadCreateHook(std::function<bool(const std::string& name)> fail);
// While true, UtilsRegisterTask fails (returns 0).
void SetTaskRegisterFailure(bool fail);
// Number of registered tasks (for tests of the library's teardown).
size_t RegisteredTaskCount();

// ---- CPU pacing ----------------------------------------------------------
// Ceiling of a paced thread's CPU share in percent of one core (default 25);
// 100 or more switches pacing off.
void SetCpuCeiling(int percent);
int GetCpuCeiling();

// ---- Agent settings ------------------------------------------------------
// Look-up order: overrides (set or unset here), the agent settings file
// (section [agent]), built-in defaults. Keys: productname, producttype,
// nodemgrip, mqproxyip, mqproxyport (the Kafka client's proxy port over the
// one the library gives), spooldir, spoolmaxbytes, and those of zedo agent:
// statedir, follow, statussocket. Defaults exist for the first three only;
// a reader of another key applies its own default.
void SetAgentSetting(const std::string& key, const std::string& value);
// Makes the setting absent, whatever the file and the defaults say.
void UnsetAgentSetting(const std::string& key);
void ClearAgentSettingOverrides();
// Uses the file at path from now on; false when it cannot be read.
bool LoadAgentSettingsFile(const std::string& path);

// ---- Kafka client -----------------------------------------------------------
// Bounds of clients initialised from now on: how long initProducer waits for
// a broker (default 3000 ms) and the message timeout (default 5000 ms; a
// send waits for its delivery report up to that plus 2 s). 0 restores a
// default.
void SetKafkaClientTimeouts(int initMs, int messageMs);

}  // namespace host

#endif
