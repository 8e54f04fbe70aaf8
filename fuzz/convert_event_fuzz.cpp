// ConvertEventMessage on arbitrary text: no crash, no sanitizer report, no
// exception out of the adapter (an escaping one aborts the run), and an
// envelope that is always one line of JSON. Every input that parses is also
// written by the envelope writer and by the JSON library's compact writer,
// which must agree to the byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/json.h>

#include <memory>

#include "common/basecomm/common/eventadapter/openning.h"
#include "host_control.h"

namespace {

void CompareWriters(const std::string& text)
{
    static const Json::CharReaderBuilder readerBuilder;
    static const Json::StreamWriterBuilder writerBuilder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["commentStyle"] = "None";  // input comments are never part of an envelope
        return b;
    }();
    std::unique_ptr<Json::CharReader> reader(readerBuilder.newCharReader());
    Json::Value value;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
    } catch (const Json::Exception&) {
        return;  // nested too deep for the reader
    }
    if (parsed && WriteCompactJson(value) != Json::writeString(writerBuilder, value)) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        host::SetLogThreshold(3);  // messages are still formatted, just not written
        return true;
    }();
    (void)quiet;
    std::string message(reinterpret_cast<const char*>(data), size);
    CompareWriters(message);
    std::string converted;
    if (ConvertEventMessage(message, converted)) {
        if (converted.empty() || converted.front() != '{' || converted.back() != '}' ||
            converted.find('\n') != std::string::npos) {
            abort();
        }
    }
    return 0;
}
