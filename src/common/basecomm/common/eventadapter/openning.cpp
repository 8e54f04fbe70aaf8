#include "common/basecomm/common/eventadapter/openning.h"

#include <sys/time.h>

#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>

#include "common/basecomm/common/eventadapter/event_utils.h"
#include "platform/log.h"

#define ADAPTER_LOG(level, ...) \
    ZEDO_LOG("basecomm", "src/common/basecomm/common/eventadapter/openning", level, __VA_ARGS__)

namespace {

const char* const EVENT_CATEGORY = "2016";
const char* const EVENT_LEVEL = "Major";
const char* const EVENT_RESULT = "Success";

// Input "eventType" -> converter. Empty at load, filled by the first
// conversion; the callers convert from one thread at a time.
std::map<std::string, EventConverter> g_converterTable;
bool g_converterTableFilled = false;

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

const Json::CharReaderBuilder& ReaderBuilder()
{
    static const Json::CharReaderBuilder builder;  // default settings
    return builder;
}

// Compact writer. Comments that the reader kept from the input are not
// written: the default writer would put them into the envelope, which is
// then neither one line nor JSON.
const Json::StreamWriterBuilder& WriterBuilder()
{
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["commentStyle"] = "None";
        return b;
    }();
    return builder;
}

const Json::Value& Member(const Json::Value& object, const char* name)
{
    return object.isObject() ? object[name] : Json::Value::nullSingleton();
}

const Json::Value& Content(const Json::Value& event)
{
    return Member(event, "eventContent");
}

// Objects and arrays have no text form (the JSON library raises on them).
bool HasTextForm(const Json::Value& value)
{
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

std::string HeadText(const Json::Value& content, const char* member, unsigned int limit)
{
    return TruncateString(Text(content, member), limit, true);
}

std::string PathText(const Json::Value& content, const char* member)
{
    return TruncateString(Text(content, member), TRUNCATE_PATH_LIMIT, false);
}

void WriteCommonMembers(const char* displayType, uint64_t occurTime, Json::Value& out)
{
    out["eventType"] = displayType;
    out["level"] = EVENT_LEVEL;
    out["result"] = EVENT_RESULT;
    out["occurTime"] = Json::Value(static_cast<Json::UInt64>(occurTime));
}

void CopyMembers(const Json::Value& from, std::initializer_list<const char*> names, Json::Value& to)
{
    for (const char* name : names) {
        to[name] = from[name];
    }
}

bool ConvertParsedEvent(const Json::Value& root, std::string& converted)
{
    Json::Value envelope(Json::objectValue);
    std::string value;
    if (!GetAgentStringConfig("productname", value)) {
        ADAPTER_LOG(LOG_ERROR, "Failed to get product name.");
        return false;
    }
    envelope["source"] = value;
    if (!GetAgentStringConfig("producttype", value)) {
        ADAPTER_LOG(LOG_ERROR, "Failed to get product type.");
        return false;
    }
    envelope["sourceType"] = value;
    if (!GetAgentStringConfig("nodemgrip", value)) {
        ADAPTER_LOG(LOG_ERROR, "Failed to get nodemgrip.");
        return false;
    }
    envelope["producer"] = value;
    envelope["eventCategory"] = EVENT_CATEGORY;

    const std::string type = root["eventType"].asString();
    auto entry = g_converterTable.find(type);
    if (entry == g_converterTable.end()) {
        ADAPTER_LOG(LOG_ERROR, "Unsupported event type.[eventType=%s]", type.c_str());
        return false;
    }
    Json::Value output;
    if (!entry->second(root, output)) {
        return false;
    }
    Json::Value& events = envelope["events"];
    events = Json::Value(Json::arrayValue);
    if (output.isArray()) {
        for (Json::Value& element : output) {
            events.append(std::move(element));
        }
    } else {
        events.append(std::move(output));
    }

    std::string text = Json::writeString(WriterBuilder(), envelope);
    ADAPTER_LOG(LOG_INFO, "The converted message.[message=%s]", text.c_str());
    converted = std::move(text);
    return true;
}

}  // namespace

bool ConvertEventMessage(const std::string& message, std::string& converted)
{
    if (message.empty()) {
        ADAPTER_LOG(LOG_ERROR, "Invalid input parameter.[srcMsg=%p]", static_cast<const void*>(message.c_str()));
        return false;
    }
    if (!g_converterTableFilled) {
        FillConverterTable();
    }
    try {
        Json::Value root;
        std::string errors;
        bool parsed = false;
        try {
            std::unique_ptr<Json::CharReader> reader(ReaderBuilder().newCharReader());
            parsed = reader->parse(message.data(), message.data() + message.size(), &root, &errors);
        } catch (const Json::Exception&) {
            parsed = false;  // nesting deeper than the reader's limit
        }
        if (!parsed || !errors.empty() || !root.isObject()) {
            ADAPTER_LOG(LOG_ERROR, "Parse event message to json failed.[message=%s]", message.c_str());
            return false;
        }
        const Json::Value& type = root["eventType"];
        if (!type.isString()) {
            return false;
        }
        return ConvertParsedEvent(root, converted);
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
    if (!type.isString() || type.asString() != "illegal") {
        return false;  // only illegal users are reported
    }
    uint64_t occurTime = 0;
    if (!GetEventTimeMs(event, occurTime) || !CheckTextMembers(event, {"userName"})) {
        return false;
    }
    Json::Value out(Json::objectValue);
    WriteCommonMembers("Unauthorized root user", occurTime, out);
    out["unauthorizedUser"] = NormalizeUserName(Text(content, "userName"));
    Json::Value evidence(Json::objectValue);
    CopyMembers(content, {"uid", "gid", "shell", "home"}, evidence);
    out["evidence"] = std::move(evidence);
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
    for (Json::ArrayIndex i = 0; i < features.size(); ++i) {
        const Json::Value& feature = features[i];
        if (!feature.isObject()) {
            LogInvalidMember("feature", event);  // the event goes on with what came before
            break;
        }
        Json::Value item(Json::objectValue);
        item["detectionType"] = feature["detectType"];
        item["detectedThreat"] = feature["found"];
        item["detectionSource"] = feature["source"];
        accepted.append(std::move(item));
    }
    Json::Value out(Json::objectValue);
    WriteCommonMembers("Rootkit attack", occurTime, out);
    out["rootkitName"] = content["name"];
    if (accepted.isNull()) {
        out["evidence"] = Json::Value();
    } else {
        out["evidence"]["feature"] = std::move(accepted);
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
    out["path"] = PathText(content, "path");
    out["context"] = content["context"];
    out["evidence"]["context"] = content["context"];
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
    out["path"] = PathText(content, "path");
    Json::Value evidence(Json::objectValue);
    CopyMembers(content, {"pid", "ppid", "localIp", "localPort", "remoteIp", "remotePort"}, evidence);
    evidence["cmdline"] = HeadText(content, "cmdline", TRUNCATE_CMDLINE_LIMIT);
    evidence["parentPath"] = PathText(content, "parentPath");
    evidence["parentCmdline"] = HeadText(content, "parentCmdline", TRUNCATE_CMDLINE_LIMIT);
    out["evidence"] = std::move(evidence);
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
    const bool abnormalShell = event["eventType"].asString() == "abnormal-shell";
    if (abnormalShell ? !CheckTextMembers(event, {"path", "command", "processPath", "relatedPath"})
                      : !CheckTextMembers(event, {"userName", "path", "command", "processPath", "relatedPath"})) {
        return false;
    }
    const Json::Value& content = Content(event);
    Json::Value out(Json::objectValue);
    if (abnormalShell) {
        out["eventType"] = "Shell file tampering";
    } else {
        uint64_t loginTime = 0;
        GetLoginTimeMs(event, loginTime);
        out["eventType"] = "Key file tampering";
        out["user"] = NormalizeUserName(Text(content, "userName"));
        out["loginTime"] = Json::Value(static_cast<Json::UInt64>(loginTime));
        out["visitorIp"] = content["loginIp"];
    }
    out["level"] = EVENT_LEVEL;
    out["result"] = EVENT_RESULT;
    out["occurTime"] = Json::Value(static_cast<Json::UInt64>(occurTime));
    out["path"] = PathText(content, "path");
    out["operationType"] = content["operationType"];

    Json::Value evidence(Json::objectValue);
    if (content.isMember("command")) {
        evidence["cmdline"] = HeadText(content, "command", TRUNCATE_CMDLINE_LIMIT);
    }
    if (content.isMember("attribute")) {
        evidence["attribute"] = content["attribute"];
    }
    if (content.isMember("processPath")) {
        evidence["processPath"] = PathText(content, "processPath");
    }
    if (content.isMember("relatedPath")) {
        std::string related = Text(content, "relatedPath");
        if (!related.empty()) {
            evidence["associatedPath"] = TruncateString(related, TRUNCATE_PATH_LIMIT, false);
        }
    }
    if (!evidence.empty()) {
        out["evidence"] = std::move(evidence);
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
    GetLoginTimeMs(event, loginTime);

    Json::Value evidence(Json::objectValue);
    evidence["name"] = HeadText(content, "name", TRUNCATE_NAME_LIMIT);
    CopyMembers(content, {"pid", "uid", "euid", "gid", "egid"}, evidence);
    evidence["cmdline"] = HeadText(content, "cmdline", TRUNCATE_CMDLINE_LIMIT);
    evidence["parentName"] = HeadText(content, "parentName", TRUNCATE_NAME_LIMIT);
    CopyMembers(content, {"ppid", "parentUid", "parentEuid", "parentGid", "parentEgid"}, evidence);
    evidence["parentPath"] = PathText(content, "parentPath");
    evidence["parentCmdline"] = HeadText(content, "parentCmdline", TRUNCATE_CMDLINE_LIMIT);

    Json::Value out(Json::objectValue);
    WriteCommonMembers("Process privilege escalation", occurTime, out);
    out["user"] = NormalizeUserName(Text(content, "userName"));
    out["loginTime"] = Json::Value(static_cast<Json::UInt64>(loginTime));
    out["visitorIp"] = content["loginIp"];
    out["path"] = PathText(content, "path");
    out["evidence"] = std::move(evidence);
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
    for (const Json::Value& path : paths) {
        if (!HasTextForm(path)) {
            LogInvalidMember("path", event);
            return false;
        }
    }
    Json::Value templateEvent(Json::objectValue);
    WriteCommonMembers("File privilege escalation", occurTime, templateEvent);
    templateEvent["method"] = content["escalationMethod"];
    if (content.isMember("evidence")) {
        templateEvent["evidence"] = content["evidence"];
    }
    Json::Value out(Json::arrayValue);
    for (const Json::Value& path : paths) {
        templateEvent["path"] = TruncateString(path.asString(), TRUNCATE_PATH_LIMIT, false);
        out.append(templateEvent);
    }
    converted = std::move(out);
    return true;
}
