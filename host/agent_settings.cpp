// Agent settings: overrides set by the host program, then the agent settings
// file (section [agent]), then built-in defaults that let the demo run.
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

#include "host_control.h"
#include "platform/host_services.h"
#include "utils/config/config.h"
#include "utils/file/my_file.h"
#include "utils/safeio/posix_io.h"

namespace host {
namespace {

struct Settings {
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> overrides;  // nullopt: forced absent
    std::string filePath;
};

Settings& TheSettings()
{
    static Settings* settings = new Settings;
    return *settings;
}

const std::map<std::string, std::string>& Defaults()
{
    static const std::map<std::string, std::string> defaults = {
        {"productname", "zedodozovud"},
        {"producttype", "hids"},
        {"nodemgrip", "127.0.0.1"},
    };
    return defaults;
}

// Reads key from section [agent] of the agent settings file, with the
// library's own configuration reader.
bool ReadFromFile(const std::string& path, const std::string& key, std::string& value)
{
    return ReadConfigString(path, "agent", key, value);
}

bool Lookup(const std::string& key, std::string& value)
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto over = s.overrides.find(key);
    if (over != s.overrides.end()) {
        if (!over->second) {
            return false;
        }
        value = *over->second;
        return true;
    }
    if (!s.filePath.empty() && ReadFromFile(s.filePath, key, value)) {
        return true;
    }
    auto def = Defaults().find(key);
    if (def == Defaults().end()) {
        return false;
    }
    value = def->second;
    return true;
}

}  // namespace

void SetAgentSetting(const std::string& key, const std::string& value)
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.overrides[key] = value;
}

void UnsetAgentSetting(const std::string& key)
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.overrides[key] = std::nullopt;
}

void ClearAgentSettingOverrides()
{
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.overrides.clear();
}

bool LoadAgentSettingsFile(const std::string& path)
{
    // A FIFO or device put in the file's place must not stall the host.
    UniqueFd fd(OpenRegularForRead(path.c_str()));
    if (!fd) {
        return false;
    }
    fd.Reset();
    Settings& s = TheSettings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.filePath = path;
    return true;
}

}  // namespace host

bool GetAgentStringConfig(const std::string& key, std::string& value)
{
    return host::Lookup(key, value);
}

bool GetMqProxyIp(std::string& ip)
{
    std::string value;
    if (!host::Lookup("mqproxyip", value) || value.empty()) {
        return false;
    }
    ip = value;
    return true;
}
