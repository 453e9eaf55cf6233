// Fuzz target for ini text: every lookup and change on an image read from outside bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/data/ini_file.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

// An ini file whose image comes from memory.
class MemoryIniFile : public CIniFile {
public:
    // Load does nothing, so the image set here is not replaced from a file.
    explicit MemoryIniFile(std::string image) { SetImage(std::move(image)); }
    void Load() override {}
};

}  // namespace

// Runs the lookups on the untouched image first and the changes after them, since the names
// collected at the start must still be found while the loop checks them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000) return 0;
    // The length is passed along, so zero bytes in the input stay in the image instead of ending
    // it.
    MemoryIniFile ini(std::string(reinterpret_cast<const char*>(data), size));
    try {
        std::vector<std::string> sections;
        ini.GetSectionNames(sections);
        for (const auto& section : sections) {
            // Names travel as C texts: one with a zero byte in it names another section.
            if (section.find('\0') != std::string::npos) continue;
            FUZZ_CHECK(ini.SectionExists(section.c_str()));
            std::vector<std::string> keys;
            ini.GetKeyNames(section.c_str(), keys);
            std::map<std::string, std::string> values;
            ini.GetSection(section.c_str(), values);
            // The map holds a repeated key once while the list may name it again, so there can be
            // fewer values than keys but not more.
            FUZZ_CHECK(values.size() <= keys.size());
            for (const auto& key : keys) {
                if (key.find('\0') != std::string::npos) continue;
                std::string value;
                ini.GetString(section.c_str(), key.c_str(), nullptr, value);
                ini.GetInt(section.c_str(), key.c_str(), 0);
                FUZZ_CHECK(ini.KeyExists(section.c_str(), key.c_str()));
            }
            ini.IsSectionEmpty(section.c_str());
        }
        std::string value;
        ini.GetString(nullptr, "a", "", value);

        const char* section = "FuzzSection";
        // Must be taken before the write, after which the key would be there in either case; the
        // read back is checked only for a key that is new.
        bool existed = ini.SectionExists(section) && ini.KeyExists(section, "fuzzkey");
        ini.WriteString(section, "fuzzkey", "v1");
        if (!existed) {
            ini.GetString(section, "fuzzkey", "", value);
            FUZZ_CHECK(value == "v1");
        }
        // The list dates from before the write, so it has FuzzSection only if the image named it.
        // A name with a zero byte is not skipped here and arrives cut at that byte.
        if (!sections.empty()) ini.WriteString(sections.front().c_str(), nullptr, "");
        ini.RemoveEmptySections();
        ini.DeleteSection(section);
        // Holds for whatever the image contained, including several sections of this name.
        FUZZ_CHECK(!ini.SectionExists(section));
    } catch (const CFileException&) {
    } catch (const CNotSupportedException&) {
    }
    return 0;
}
