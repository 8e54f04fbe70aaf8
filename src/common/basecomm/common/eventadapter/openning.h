// The event adapter: turns a pushed event (the agent's internal JSON) into
// the outgoing envelope text.
//
// Input: a JSON object with "eventType" (text, selects the converter),
// "eventTime" (UTC time text) and "eventContent" (object, type-specific).
// Output: {"eventCategory":"2016","events":[...],"producer":<nodemgrip>,
// "source":<productname>,"sourceType":<producttype>} as one compact line,
// members in ascending byte order at every level.
//
// Nothing here throws but std::bad_alloc: a member that cannot be read as
// the converter needs refuses the event with one error-level message, while
// running out of memory is passing and left to the caller, who keeps the
// event for a later attempt.
#ifndef ZEDO_COMMON_BASECOMM_COMMON_EVENTADAPTER_OPENNING_H
#define ZEDO_COMMON_BASECOMM_COMMON_EVENTADAPTER_OPENNING_H

#include <json/json.h>

#include <cstdint>
#include <string>

// Truncation limits of the texts written into converted events (bytes,
// "..." marker included).
constexpr unsigned int TRUNCATE_NAME_LIMIT = 64;      // process names, keep the head
constexpr unsigned int TRUNCATE_CMDLINE_LIMIT = 512;  // command lines, keep the head
constexpr unsigned int TRUNCATE_PATH_LIMIT = 256;     // paths, keep the tail

// Parses text with a reader of the JSON library's default settings, as
// Json::CharReader::parse does; the readers are pooled and used again. May
// throw what that parse throws (Json::Exception past the nesting limit,
// std::bad_alloc). Callable from any thread.
bool ParseJsonText(const std::string& text, Json::Value& root, std::string& errors);

// True with the envelope text in converted; false when the event is refused
// (converted untouched). Called from one thread at a time: the first call
// fills the converter table without a lock.
bool ConvertEventMessage(const std::string& message, std::string& converted);

// The compact text of a value, byte for byte what the JSON library's stream
// writer gives with "indentation" set to "": no spaces or line breaks,
// object members in ascending byte order. Unlike that writer it never
// writes comments the reader kept from the input (they would put "//" and
// line breaks into the envelope), and it is several times faster.
std::string WriteCompactJson(const Json::Value& value);

// A converter reads the whole parsed event and fills converted (null on
// entry) with one object, or with an array of objects (one outgoing event
// each). False: the event is not delivered. Converters keep no state.
typedef bool (*EventConverter)(const Json::Value& event, Json::Value& converted);

// The top-level "eventTime" as milliseconds since the epoch; false (logged)
// when it is missing, not text, or not a time the agent accepts.
bool GetEventTimeMs(const Json::Value& event, uint64_t& milliseconds);

// False without a log when "eventType" is not expectedType; false with an
// error when "eventType" is not text or "eventContent" is not an object.
bool CheckEventTypeAndContent(const Json::Value& event, const std::string& expectedType);

// Texts longer than limit bytes become exactly limit bytes: the first
// (limit - 3) bytes and "..." when keepHead, else "..." and the last
// (limit - 3) bytes. The cut is at a byte, also inside a UTF-8 sequence.
// Meant for limits of at least 3.
std::string TruncateString(const std::string& text, unsigned int limit, bool keepHead);

bool ConvertDetectUserEvent(const Json::Value& event, Json::Value& converted);         // "detect-user"
bool ConvertRootkitEvent(const Json::Value& event, Json::Value& converted);            // "rootkit"
bool ConvertWebshellEvent(const Json::Value& event, Json::Value& converted);           // "webshell"
bool ConvertReverseShellEvent(const Json::Value& event, Json::Value& converted);       // "reverse-shell"
bool ConvertFileTamperEvent(const Json::Value& event, Json::Value& converted);         // "abnormal-shell", "file-monitor"
bool ConvertProcessEscalationEvent(const Json::Value& event, Json::Value& converted);  // "process-privilege-escalation"
bool ConvertFileEscalationEvent(const Json::Value& event, Json::Value& converted);     // "file-privilege-escalation"

#endif
