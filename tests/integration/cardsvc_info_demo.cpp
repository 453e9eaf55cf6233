// The control-request step of the demo, on the demo's root with its simulated vinta: the PC/SC
// service started, and a CT-API program that loads the ctcore32 stand-in asks it through CT_info
// for the full reader list (GET_CONNECTED_READERS with READER_TYPE -1) and the system configuration
// (GET_SYS_CONFIG); both answers are printed as they come. Then the service is stopped.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/ctapi_entry_points.h"
#include "platform/base/library.h"
#include "platform/base/root.h"
#include "testing/child_process.h"
#include "testing/installed_card_service.h"

namespace {

namespace fs = std::filesystem;

int Info(PFN_CT_INFO info, const char* request, std::string& text) {
    std::vector<char> buffer(64000, '\0');
    text.copy(buffer.data(), buffer.size() - 1);
    std::string name = request;
    const int result = info(name.data(), buffer.data());
    text = buffer.data();
    return result;
}

}  // namespace

int main() {
    const fs::path root = platform::RootFolder();
    const fs::path own = testing_support::ChildProcess::OwnFolder();
    const fs::path system32 = root / "c" / "Windows" / "System32";
    fs::create_directories(system32);
    fs::copy_file(own.parent_path() / "standins" / "libctcore32.so", system32 / "libctcore32.so",
                  fs::copy_options::overwrite_existing);
    testing_support::InstalledCardService service(root);
    if (!service.Start()) {
        std::printf("the service did not start: %s\n", service.Error().c_str());
        return 1;
    }
    platform::Library ctcore("ctcore32.dll");
    auto info = reinterpret_cast<PFN_CT_INFO>(GetProcAddress(ctcore.Get(), "CT_info"));
    if (info == nullptr) {
        std::printf("ctcore32.dll could not be loaded\n");
        return 1;
    }
    std::string readers;
    int result = -1;
    // The list names the reader once the service has opened it.
    for (int i = 0; i < 600; ++i) {
        readers = "<PARAMETER><READER_TYPE>-1</READER_TYPE></PARAMETER>";
        result = Info(info, "GET_CONNECTED_READERS", readers);
        if (result == 0 && readers.find("<CONNECTED>2</CONNECTED>") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("CT_info GET_CONNECTED_READERS <PARAMETER><READER_TYPE>-1</READER_TYPE></PARAMETER> -> %d\n%s\n",
                result, readers.c_str());
    std::string config;
    result = Info(info, "GET_SYS_CONFIG", config);
    std::printf("CT_info GET_SYS_CONFIG -> %d\n%s\n", result, config.c_str());
    service.Stop();
    std::printf("service stopped\n");
    return 0;
}
