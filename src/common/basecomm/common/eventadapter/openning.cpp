/*
 * Converts raw agent event messages into the outgoing envelope text. ConvertEventMessage fills the
 * converter table on first use, parses the message with a reader from the pool, and hands the root
 * object to ConvertParsedEvent. That function reads three agent settings, looks up the converter
 * for "eventType", lets it validate members and build the output value, and serialises the result
 * with WriteEnvelope. Converters share the member helpers (CheckTextMembers before Text, HeadText
 * and PathText), and the compact writer keeps the library's own escaping for anything not plain
 * ASCII. Shared state is the converter table and the reader pool.
 */
#include "common/basecomm/common/eventadapter/openning.h"

#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <utility>

#include "common/basecomm/common/eventadapter/event_utils.h"
#include "platform/log.h"

#define ADAPTER_LOG(level, ...) \
    ZEDO_LOG("basecomm", "src/common/basecomm/common/eventadapter/openning", level, __VA_ARGS__)

namespace {

// Written quoted, so the envelope's "eventCategory" is a JSON string, not a number.
const char* const EVENT_CATEGORY = "2016";
const char* const EVENT_LEVEL = "Major";
const char* const EVENT_RESULT = "Success";

// Input "eventType" -> converter. Empty at load, filled by the first
// conversion; the callers convert from one thread at a time.
typedef std::map<std::string, EventConverter> ConverterTable;
// Two input types, "abnormal-shell" and "file-monitor", map to the same converter, which tells
// them apart by reading "eventType" again.
ConverterTable g_converterTable;
// Checked by ConvertEventMessage before each conversion, so the table is filled before the first
// lookup.
bool g_converterTableFilled = false;

// Filling by operator[] overwrites, so a repeated fill leaves the same eight entries.
void FillConverterTable()
{
    g_converterTable["detect-user"] = ConvertDetectUserEvent;
    g_converterTable["rootkit"] = ConvertRootkitEvent;
    g_converterTable["webshell"] = ConvertWebshellEvent;
    g_converterTable["reverse-shell"] = ConvertReverseShellEvent;
    g_converterTable["abnormal-shell"] = ConvertFileTamperEvent;
    g_converterTable["file-monitor"] = ConvertFileTamperEvent;
    g_converterTable["process-privilege-escalation"] = ConvertProcessEscalationEvent;
    g_converterTable["file-privilege-escalation"] = ConvertFileEscalationEvent;
    g_converterTableFilled = true;
}

// Readers with the default settings, used again from call to call: making
// one costs about as much as parsing a small event. They live in one
// process-wide pool, not one per thread, so that no thread of the host keeps
// an object of this library alive (a thread-local object with a destructor
// would keep the library from being unloaded).
class ReaderPool {
public:
    // Before C++20 a default-constructed std::atomic holds no defined value, so each slot is
    // stored empty explicitly.
    ReaderPool()
    {
        for (std::atomic<Json::CharReader*>& slot : idle) {
            slot.store(nullptr);
        }
    }
    // Only idle readers are deleted here; a reader taken by a running Parse belongs to that call.
    ~ReaderPool()
    {
        for (std::atomic<Json::CharReader*>& slot : idle) {
            delete slot.exchange(nullptr);
        }
    }
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    // A reader that throws (nesting deeper than its limit, memory) is not
    // used again.
    bool Parse(const std::string& text, Json::Value& root, std::string& errors)
    {
        // The unique_ptr owns the reader until Give runs after a normal return. If parse throws,
        // unwinding deletes the reader, and that is how a throwing reader drops out of the pool.
        std::unique_ptr<Json::CharReader> reader(Take());
        if (!reader) {
            // When every slot is empty (first calls or all readers busy), a new reader is built
            // from the shared default builder.
            reader.reset(builder.newCharReader());
        }
        bool parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
        // Ownership passes back to the pool; when all slots are full, Give deletes it.
        Give(reader.release());
        return parsed;
    }

private:
    // A few slots, each taken and given back with one atomic exchange: the
    // callers are the event sender and the host threads of the minute-
    // limited push, rarely more than a few at once.
    static constexpr size_t IDLE_SLOTS = 4;

    Json::CharReader* Take()
    {
        for (std::atomic<Json::CharReader*>& slot : idle) {
            // The relaxed load only skips empty slots cheaply. The exchange actually claims the
            // reader, and another thread may have claimed it in between, hence the second null
            // check.
            if (slot.load(std::memory_order_relaxed) != nullptr) {
                Json::CharReader* reader = slot.exchange(nullptr, std::memory_order_acquire);
                if (reader != nullptr) {
                    return reader;
                }
            }
        }
        return nullptr;
    }
    void Give(Json::CharReader* reader)
    {
        for (std::atomic<Json::CharReader*>& slot : idle) {
            Json::CharReader* empty = nullptr;
            // The exchange succeeds only on an empty slot. Its release ordering pairs with the
            // acquire in Take, so the next taker sees the reader as the previous parse left it.
            if (slot.compare_exchange_strong(empty, reader, std::memory_order_release, std::memory_order_relaxed)) {
                return;
            }
        }
        // A fifth reader idle at once has no slot and is freed.
        delete reader;
    }

    // Never changed after construction; newCharReader is called on it from any thread.
    const Json::CharReaderBuilder builder;
    std::atomic<Json::CharReader*> idle[IDLE_SLOTS];
};

// A namespace-scope object, so its destructor frees the idle readers when the library is unloaded.
ReaderPool g_readerPool;

// Strings that the writer copies byte for byte between the quotes:
// printable ASCII but for the quote and the backslash.
struct PlainBytes {
    bool plain[256];
    // plain() value-initialises every entry to false, so control bytes, DEL and every byte from
    // 0x80 up are not plain.
    PlainBytes() : plain()
    {
        for (int byte = 0x20; byte <= 0x7e; ++byte) {
            // For example 'a' and ' ' are plain; '"' and '\\' are not.
            plain[byte] = byte != '"' && byte != '\\';
        }
    }
};

bool IsPlainText(const char* begin, const char* end)
{
    static const PlainBytes table;
    for (const char* c = begin; c != end; ++c) {
        // The cast makes bytes of 0x80 and above index 128 to 255 rather than a negative position.
        if (!table.plain[static_cast<unsigned char>(*c)]) {
            return false;
        }
    }
    return true;
}

// Any other string is quoted by the JSON library's own writer, so escapes
// and the \u sequences of what is not ASCII stay exactly its own.
void AppendQuotedByLibrary(const char* begin, const char* end, std::string& out)
{
    // Built once. With empty indentation, writeString of a string value yields just the quoted,
    // escaped text on one line.
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return b;
    }();
    // The range constructor keeps the exact bytes, embedded NUL bytes included.
    out += Json::writeString(builder, Json::Value(begin, end));
}

void AppendQuoted(const char* begin, const char* end, std::string& out)
{
    // "abc" is written as "\"abc\"" directly; a\"b or any non-ASCII byte goes through the
    // library's writer.
    if (IsPlainText(begin, end)) {
        out.push_back('"');
        out.append(begin, end);
        out.push_back('"');
    } else {
        AppendQuotedByLibrary(begin, end, out);
    }
}

void AppendCompact(const Json::Value& value, std::string& out)
{
    switch (value.type()) {
        case Json::nullValue:
            out += "null";
            break;
        case Json::intValue:
            out += Json::valueToString(value.asLargestInt());
            break;
        case Json::uintValue:
            out += Json::valueToString(value.asLargestUInt());
            break;
        case Json::realValue:
            // Seventeen significant digits are enough for any double to read back to the same
            // value.
            out += Json::valueToString(value.asDouble(), 17, Json::PrecisionType::significantDigits);
            break;
        case Json::booleanValue:
            out += value.asBool() ? "true" : "false";
            break;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            // getString gives pointers into the value's own storage, so the text is neither copied
            // nor cut at a NUL.
            value.getString(&begin, &end);
            AppendQuoted(begin, end, out);
            break;
        }
        case Json::arrayValue: {
            out.push_back('[');
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                if (i > 0) {
                    out.push_back(',');
                }
                AppendCompact(value[i], out);
            }
            out.push_back(']');
            break;
        }
        case Json::objectValue: {
            out.push_back('{');
            bool first = true;
            // Members come out in the order the library's iterator yields them, which
            // WriteEnvelope's hand-written order matches.
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (!first) {
                    out.push_back(',');
                }
                first = false;
                const char* end = nullptr;
                // The name comes with its end pointer, so a name containing NUL bytes is written
                // whole.
                const char* name = member.memberName(&end);
                AppendQuoted(name, end, out);
                out.push_back(':');
                AppendCompact(*member, out);
            }
            out.push_back('}');
            break;
        }
    }
}

const Json::Value& Member(const Json::Value& object, const char* name)
{
    // Indexing a non-object by name would raise, so every non-object, null included, yields the
    // shared null value.
    return object.isObject() ? object[name] : Json::Value::nullSingleton();
}

const Json::Value& Content(const Json::Value& event)
{
    return Member(event, "eventContent");
}

// Objects and arrays have no text form (the JSON library raises on them).
bool HasTextForm(const Json::Value& value)
{
    // Null, numbers, booleans and strings pass, and asString can read each of them.
    return !value.isObject() && !value.isArray();
}

void LogInvalidMember(const char* member, const Json::Value& event)
{
    ADAPTER_LOG(LOG_ERROR, "Invalid %s.[%s=%s]", member, member, event.toStyledString().c_str());
}

// Checks, in the order the converter reads them, that the members it reads
// as text have a text form; otherwise refuses the event with one message
// naming the first member that has none.
bool CheckTextMembers(const Json::Value& event, std::initializer_list<const char*> members)
{
    const Json::Value& content = Content(event);
    for (const char* member : members) {
        // Each caller here runs this after CheckEventTypeAndContent, so content is already known
        // to be an object. An absent member is null and passes, later reading as "".
        if (!HasTextForm(content[member])) {
            LogInvalidMember(member, event);
            return false;
        }
    }
    return true;
}

// A member read as text: absent and null read as "", numbers and booleans
// as their JSON text. Only called after CheckTextMembers.
std::string Text(const Json::Value& content, const char* member)
{
    return content[member].asString();
}

// A member read as text and shortened, as a JSON string. A text already
// short enough goes straight into the value, without the copies that
// reading it as a std::string and shortening that would make.
Json::Value TruncatedText(const Json::Value& content, const char* member, unsigned int limit, bool keepHead)
{
    const Json::Value& value = content[member];
    const char* begin = nullptr;
    const char* end = nullptr;
    // Fast path: a string within the limit goes into the value as a range. Anything else (too
    // long, a number, a boolean, null) takes the asString and TruncateString path.
    if (value.isString() && value.getString(&begin, &end) && static_cast<size_t>(end - begin) <= limit) {
        return Json::Value(begin, end);
    }
    // With limit 10 and keepHead, "abcdefghijklmno" becomes "abcdefg..."; with the tail kept it
    // becomes "...ijklmno".
    return Json::Value(TruncateString(value.asString(), limit, keepHead));
}

Json::Value HeadText(const Json::Value& content, const char* member, unsigned int limit)
{
    return TruncatedText(content, member, limit, true);
}

Json::Value PathText(const Json::Value& content, const char* member)
{
    return TruncatedText(content, member, TRUNCATE_PATH_LIMIT, false);
}

// Member of a converted event. The names are string literals, which the
// JSON library then keeps by address instead of copying.
Json::Value& At(Json::Value& object, const char* literalName)
{
    // The library keeps only the pointer, so literalName must have static storage; a temporary
    // buffer would leave the member name dangling.
    return object[Json::StaticString(literalName)];
}

void WriteCommonMembers(const char* displayType, uint64_t occurTime, Json::Value& out)
{
    // StaticString stores the pointer too, so displayType must be a literal; each caller passes
    // one.
    At(out, "eventType") = Json::StaticString(displayType);
    At(out, "level") = Json::StaticString(EVENT_LEVEL);
    At(out, "result") = Json::StaticString(EVENT_RESULT);
    At(out, "occurTime") = Json::Value(static_cast<Json::UInt64>(occurTime));
}

void CopyMembers(const Json::Value& from, std::initializer_list<const char*> literalNames, Json::Value& to)
{
    for (const char* name : literalNames) {
        // A missing member copies as null, so every listed name appears in the output even when
        // the input lacks it.
        At(to, name) = from[name];
    }
}

// The envelope, written as the compact text of the object
//   {"eventCategory", "events", "producer", "source", "sourceType"}
// (the names in ascending byte order, as the JSON library keeps them)
// without building that object first.
std::string WriteEnvelope(const std::string& source, const std::string& sourceType, const std::string& producer,
                          const Json::Value& output)
{
    std::string text;
    // Reserved up front so that most envelopes need no reallocation; a longer one simply grows.
    text.reserve(1024);
    text += "{\"eventCategory\":";
    AppendQuoted(EVENT_CATEGORY, EVENT_CATEGORY + strlen(EVENT_CATEGORY), text);
    text += ",\"events\":[";
    // The converter output is either an array (one element per path for file escalation) or a
    // single object, which is written as a one-element "events" list.
    if (output.isArray()) {
        for (Json::ArrayIndex i = 0; i < output.size(); ++i) {
            if (i > 0) {
                text.push_back(',');
            }
            AppendCompact(output[i], text);
        }
    } else {
        AppendCompact(output, text);
    }
    text += "],\"producer\":";
    AppendQuoted(producer.data(), producer.data() + producer.size(), text);
    text += ",\"source\":";
    AppendQuoted(source.data(), source.data() + source.size(), text);
    text += ",\"sourceType\":";
    AppendQuoted(sourceType.data(), sourceType.data() + sourceType.size(), text);
    text.push_back('}');
    return text;
}

bool ConvertParsedEvent(const Json::Value& root, std::string& converted)
{
    std::string source;
    // The three settings are read before dispatch; if any read fails the event is refused before
    // its type is even looked up.
    if (!GetAgentStringConfig("productname", source)) {
        ADAPTER_LOG(LOG_ERROR, "Failed to get product name.");
        return false;
    }
    std::string sourceType;
    if (!GetAgentStringConfig("producttype", sourceType)) {
        ADAPTER_LOG(LOG_ERROR, "Failed to get product type.");
        return false;
    }
    std::string producer;
    if (!GetAgentStringConfig("nodemgrip", producer)) {
        ADAPTER_LOG(LOG_ERROR, "Failed to get nodemgrip.");
        return false;
    }

    // The caller has already checked that root is an object and "eventType" a string, so asString
    // here cannot raise.
    const std::string type = root["eventType"].asString();
    auto entry = g_converterTable.find(type);
    if (entry == g_converterTable.end()) {
        ADAPTER_LOG(LOG_ERROR, "Unsupported event type.[eventType=%s]", type.c_str());
        return false;
    }
    Json::Value output;
    // No log here: each converter logs its own reason, or refuses silently for a type mismatch or
    // a non-"illegal" detect-user event.
    if (!entry->second(root, output)) {
        return false;
    }

    std::string text = WriteEnvelope(source, sourceType, producer, output);
    ADAPTER_LOG(LOG_INFO, "The converted message.[message=%s]", text.c_str());
    // converted is written only on success, so a failed call leaves the caller's string untouched.
    converted = std::move(text);
    return true;
}

}  // namespace

bool ParseJsonText(const std::string& text, Json::Value& root, std::string& errors)
{
    // Unlike ConvertEventMessage, this catches nothing, so a parse exception reaches the caller.
    return g_readerPool.Parse(text, root, errors);
}

bool ConvertEventMessage(const std::string& message, std::string& converted)
{
    if (message.empty()) {
        // The message holds no text to show, so only its buffer address is logged.
        ADAPTER_LOG(LOG_ERROR, "Invalid input parameter.[srcMsg=%p]", static_cast<const void*>(message.c_str()));
        return false;
    }
    try {
        // Filled lazily on the first conversion, inside the try block, so a throw while filling is
        // handled like any other.
        if (!g_converterTableFilled) {
            FillConverterTable();
        }
        Json::Value root;
        std::string errors;
        bool parsed = false;
        try {
            parsed = g_readerPool.Parse(message, root, errors);
        } catch (const Json::Exception&) {
            parsed = false;  // nesting deeper than the reader's limit
        }
        // Errors reported alongside a successful parse also reject the message, as does a valid
        // document whose root is not an object.
        if (!parsed || !errors.empty() || !root.isObject()) {
            ADAPTER_LOG(LOG_ERROR, "Parse event message to json failed.[message=%s]", message.c_str());
            return false;
        }
        const Json::Value& type = root["eventType"];
        // A missing or non-string "eventType" is refused without a log.
        if (!type.isString()) {
            return false;
        }
        return ConvertParsedEvent(root, converted);
    } catch (const std::bad_alloc&) {
        throw;  // passing: the caller keeps the event and tries again
    } catch (const std::exception& e) {
        // Not reached by any event; a dependency's exception (or memory
        // exhaustion) must still not leave the adapter.
        ADAPTER_LOG(LOG_ERROR, "Failed to convert event message.[error=%s]", e.what());
        return false;
    } catch (...) {
        ADAPTER_LOG(LOG_ERROR, "Failed to convert event message.[error=unknown]");
        return false;
    }
}

std::string WriteCompactJson(const Json::Value& value)
{
    std::string text;
    text.reserve(1024);
    // The same compact form as the envelope's events, for use on any value.
    AppendCompact(value, text);
    return text;
}

bool GetEventTimeMs(const Json::Value& event, uint64_t& milliseconds)
{
    const Json::Value& eventTime = Member(event, "eventTime");
    if (!eventTime.isString()) {
        ADAPTER_LOG(LOG_ERROR, "Invalid eventTime.[eventTime=%s]", event.toStyledString().c_str());
        return false;
    }
    std::string text = eventTime.asString();
    struct timeval value = {0, 0};
    if (!UtilsGetTimevalByUtcTimeString(text, &value)) {
        ADAPTER_LOG(LOG_ERROR, "Failed to convert time to milliseconds.[eventTime=%s]", text.c_str());
        return false;
    }
    // For tv_sec 1700000000 and tv_usec 123456 this gives 1700000000123 milliseconds.
    int64_t ms = static_cast<int64_t>(value.tv_sec) * 1000 + static_cast<int64_t>(value.tv_usec) / 1000;
    milliseconds = static_cast<uint64_t>(ms);
    return true;
}

bool CheckEventTypeAndContent(const Json::Value& event, const std::string& expectedType)
{
    const Json::Value& type = Member(event, "eventType");
    if (!type.isString()) {
        ADAPTER_LOG(LOG_ERROR, "Invalid eventType.[eventType=%s]", event.toStyledString().c_str());
        return false;
    }
    // A different type is refused without a log; ConvertFileTamperEvent relies on this when it
    // tries two types in turn.
    if (type.asString() != expectedType) {
        return false;
    }
    if (!Content(event).isObject()) {
        ADAPTER_LOG(LOG_ERROR, "Invalid eventContent.[eventContent=%s]", event.toStyledString().c_str());
        return false;
    }
    return true;
}

std::string TruncateString(const std::string& text, unsigned int limit, bool keepHead)
{
    static const std::string marker = "...";
    if (text.size() <= limit) {
        return text;
    }
    // The marker counts against the limit: for limit 8, "abcdefghij" becomes "abcde..." or
    // "...fghij". At a limit of 3 or less only the marker remains.
    size_t keep = limit > marker.size() ? limit - marker.size() : 0;
    if (keepHead) {
        return text.substr(0, keep) + marker;
    }
    return marker + text.substr(text.size() - keep);
}

bool ConvertDetectUserEvent(const Json::Value& event, Json::Value& converted)
{
    if (!CheckEventTypeAndContent(event, "detect-user")) {
        return false;
    }
    const Json::Value& content = Content(event);
    const Json::Value& type = content["type"];
    // Any other "type", or one that is not text, refuses the event without a log.
    if (!type.isString() || type.asString() != "illegal") {
        return false;  // only illegal users are reported
    }
    uint64_t occurTime = 0;
    // The time is checked before the text members, so an event bad in both reports only the time.
    if (!GetEventTimeMs(event, occurTime) || !CheckTextMembers(event, {"userName"})) {
        return false;
    }
    Json::Value out(Json::objectValue);
    WriteCommonMembers("Unauthorized root user", occurTime, out);
    At(out, "unauthorizedUser") = NormalizeUserName(Text(content, "userName"));
    Json::Value evidence(Json::objectValue);
    // Copied as they are, with their JSON types; absent ones become null.
    CopyMembers(content, {"uid", "gid", "shell", "home"}, evidence);
    At(out, "evidence") = std::move(evidence);
    converted = std::move(out);
    return true;
}

bool ConvertRootkitEvent(const Json::Value& event, Json::Value& converted)
{
    uint64_t occurTime = 0;
    if (!CheckEventTypeAndContent(event, "rootkit") || !GetEventTimeMs(event, occurTime)) {
        return false;
    }
    const Json::Value& content = Content(event);
    const Json::Value& features = content["feature"];
    if (features.isObject()) {
        LogInvalidMember("feature", event);  // a single object is not a list of features
        return false;
    }
    Json::Value accepted;  // stays null when no feature is accepted
    // A missing, null or scalar "feature" has size 0, so the loop does not run and no feature is
    // accepted.
    for (Json::ArrayIndex i = 0; i < features.size(); ++i) {
        const Json::Value& feature = features[i];
        if (!feature.isObject()) {
            LogInvalidMember("feature", event);  // the event goes on with what came before
            // Features accepted before the bad one are still reported, and the event itself is not
            // refused.
            break;
        }
        Json::Value item(Json::objectValue);
        At(item, "detectionType") = feature["detectType"];
        At(item, "detectedThreat") = feature["found"];
        At(item, "detectionSource") = feature["source"];
        accepted.append(std::move(item));
    }
    Json::Value out(Json::objectValue);
    WriteCommonMembers("Rootkit attack", occurTime, out);
    At(out, "rootkitName") = content["name"];
    // With no accepted feature, "evidence" is null rather than an object holding an empty list.
    if (accepted.isNull()) {
        At(out, "evidence") = Json::Value();
    } else {
        // The outer At creates "evidence" as an object on first use, and "feature" is placed
        // inside it.
        At(At(out, "evidence"), "feature") = std::move(accepted);
    }
    converted = std::move(out);
    return true;
}

bool ConvertWebshellEvent(const Json::Value& event, Json::Value& converted)
{
    uint64_t occurTime = 0;
    if (!CheckEventTypeAndContent(event, "webshell") || !GetEventTimeMs(event, occurTime) ||
        !CheckTextMembers(event, {"path"})) {
        return false;
    }
    const Json::Value& content = Content(event);
    Json::Value out(Json::objectValue);
    WriteCommonMembers("Webshell attack", occurTime, out);
    At(out, "path") = PathText(content, "path");
    At(out, "context") = content["context"];
    // "context" is copied twice, once at the top level and once inside "evidence".
    At(At(out, "evidence"), "context") = content["context"];
    converted = std::move(out);
    return true;
}

bool ConvertReverseShellEvent(const Json::Value& event, Json::Value& converted)
{
    uint64_t occurTime = 0;
    if (!CheckEventTypeAndContent(event, "reverse-shell") || !GetEventTimeMs(event, occurTime) ||
        !CheckTextMembers(event, {"path", "cmdline", "parentPath", "parentCmdline"})) {
        return false;
    }
    const Json::Value& content = Content(event);
    Json::Value out(Json::objectValue);
    WriteCommonMembers("Reverse shell attack", occurTime, out);
    At(out, "path") = PathText(content, "path");
    Json::Value evidence(Json::objectValue);
    CopyMembers(content, {"pid", "ppid", "localIp", "localPort", "remoteIp", "remotePort"}, evidence);
    At(evidence, "cmdline") = HeadText(content, "cmdline", TRUNCATE_CMDLINE_LIMIT);
    At(evidence, "parentPath") = PathText(content, "parentPath");
    At(evidence, "parentCmdline") = HeadText(content, "parentCmdline", TRUNCATE_CMDLINE_LIMIT);
    At(out, "evidence") = std::move(evidence);
    converted = std::move(out);
    return true;
}

bool ConvertFileTamperEvent(const Json::Value& event, Json::Value& converted)
{
    // For an event of either type only one check can log: a type mismatch is silent.
    if (!CheckEventTypeAndContent(event, "abnormal-shell") && !CheckEventTypeAndContent(event, "file-monitor")) {
        return false;
    }
    uint64_t occurTime = 0;
    if (!GetEventTimeMs(event, occurTime)) {
        return false;
    }
    // The check above has confirmed that event is an object whose "eventType" is a string, so this
    // read cannot raise.
    const bool abnormalShell = event["eventType"].asString() == "abnormal-shell";
    // "userName" is checked only for "file-monitor", because only that branch reads it.
    if (abnormalShell ? !CheckTextMembers(event, {"path", "command", "processPath", "relatedPath"})
                      : !CheckTextMembers(event, {"userName", "path", "command", "processPath", "relatedPath"})) {
        return false;
    }
    const Json::Value& content = Content(event);
    Json::Value out(Json::objectValue);
    if (abnormalShell) {
        At(out, "eventType") = "Shell file tampering";
    } else {
        uint64_t loginTime = 0;
        GetLoginTimeMs(event, loginTime);
        At(out, "eventType") = "Key file tampering";
        At(out, "user") = NormalizeUserName(Text(content, "userName"));
        // loginTime stays 0 when GetLoginTimeMs cannot compute it.
        At(out, "loginTime") = Json::Value(static_cast<Json::UInt64>(loginTime));
        At(out, "visitorIp") = content["loginIp"];
    }
    At(out, "level") = EVENT_LEVEL;
    At(out, "result") = EVENT_RESULT;
    At(out, "occurTime") = Json::Value(static_cast<Json::UInt64>(occurTime));
    At(out, "path") = PathText(content, "path");
    At(out, "operationType") = content["operationType"];

    Json::Value evidence(Json::objectValue);
    // Each evidence member appears only when the input has it. A member present as null passes
    // isMember and is written as empty text, except "attribute", which is copied as null.
    if (content.isMember("command")) {
        At(evidence, "cmdline") = HeadText(content, "command", TRUNCATE_CMDLINE_LIMIT);
    }
    if (content.isMember("attribute")) {
        At(evidence, "attribute") = content["attribute"];
    }
    if (content.isMember("processPath")) {
        At(evidence, "processPath") = PathText(content, "processPath");
    }
    if (content.isMember("relatedPath")) {
        std::string related = Text(content, "relatedPath");
        // An empty "relatedPath" adds nothing, unlike the other members, which are written even
        // when empty.
        if (!related.empty()) {
            At(evidence, "associatedPath") = TruncateString(related, TRUNCATE_PATH_LIMIT, false);
        }
    }
    // When none of the four members was present, the output has no "evidence" member at all.
    if (!evidence.empty()) {
        At(out, "evidence") = std::move(evidence);
    }
    converted = std::move(out);
    return true;
}

bool ConvertProcessEscalationEvent(const Json::Value& event, Json::Value& converted)
{
    uint64_t occurTime = 0;
    if (!CheckEventTypeAndContent(event, "process-privilege-escalation") || !GetEventTimeMs(event, occurTime) ||
        !CheckTextMembers(event,
                          {"name", "cmdline", "parentName", "parentPath", "parentCmdline", "userName", "path"})) {
        return false;
    }
    const Json::Value& content = Content(event);
    uint64_t loginTime = 0;
    // As in the file-tamper case, loginTime stays 0 if it cannot be read.
    GetLoginTimeMs(event, loginTime);

    Json::Value evidence(Json::objectValue);
    At(evidence, "name") = HeadText(content, "name", TRUNCATE_NAME_LIMIT);
    CopyMembers(content, {"pid", "uid", "euid", "gid", "egid"}, evidence);
    At(evidence, "cmdline") = HeadText(content, "cmdline", TRUNCATE_CMDLINE_LIMIT);
    At(evidence, "parentName") = HeadText(content, "parentName", TRUNCATE_NAME_LIMIT);
    CopyMembers(content, {"ppid", "parentUid", "parentEuid", "parentGid", "parentEgid"}, evidence);
    At(evidence, "parentPath") = PathText(content, "parentPath");
    At(evidence, "parentCmdline") = HeadText(content, "parentCmdline", TRUNCATE_CMDLINE_LIMIT);

    Json::Value out(Json::objectValue);
    WriteCommonMembers("Process privilege escalation", occurTime, out);
    At(out, "user") = NormalizeUserName(Text(content, "userName"));
    At(out, "loginTime") = Json::Value(static_cast<Json::UInt64>(loginTime));
    At(out, "visitorIp") = content["loginIp"];
    At(out, "path") = PathText(content, "path");
    At(out, "evidence") = std::move(evidence);
    converted = std::move(out);
    return true;
}

bool ConvertFileEscalationEvent(const Json::Value& event, Json::Value& converted)
{
    uint64_t occurTime = 0;
    if (!CheckEventTypeAndContent(event, "file-privilege-escalation") || !GetEventTimeMs(event, occurTime)) {
        return false;
    }
    const Json::Value& content = Content(event);
    const Json::Value& paths = content["path"];
    // One event goes out per path: without a path there is nothing to
    // report, and a path without a text form cannot be written.
    if (!paths.isArray() || paths.empty()) {
        LogInvalidMember("path", event);
        return false;
    }
    // Every path is checked before any output is built, so one bad path refuses the whole event.
    for (const Json::Value& path : paths) {
        if (!HasTextForm(path)) {
            LogInvalidMember("path", event);
            return false;
        }
    }
    // Members shared by each output event are filled once; only "path" changes per element.
    Json::Value templateEvent(Json::objectValue);
    WriteCommonMembers("File privilege escalation", occurTime, templateEvent);
    At(templateEvent, "method") = content["escalationMethod"];
    if (content.isMember("evidence")) {
        At(templateEvent, "evidence") = content["evidence"];
    }
    Json::Value out(Json::arrayValue);
    for (const Json::Value& path : paths) {
        At(templateEvent, "path") = TruncateString(path.asString(), TRUNCATE_PATH_LIMIT, false);
        // append stores a copy, so paths ["/a", "/b"] give two events that differ only in "path".
        out.append(templateEvent);
    }
    converted = std::move(out);
    return true;
}
