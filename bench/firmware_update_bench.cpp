// A firmware update of a 256 KB image into a simulated vinta served by the installed PC/SC service,
// through the service road (the device manager's hardware update: the package opened and its
// update.def read, CT_SUSPEND, the loader commands through the reader library, CT_RESUME), against
// the same loader commands (unlock, key information, select, erase, the 1093 UPDATE BINARY pieces,
// authentication) sent straight through rdrlink32 with the reader given up by hand, in the same run.
// Neither side counts the reader's restart after the image was taken: it is the loader's own fixed
// wait (26 to 45 s, skipped on a test clock on the update's side) and the simulator's clock is moved
// on between runs. Both sides run on a test clock (the reader library's own pauses then cost
// nothing on either side: on the real clock the USB line pauses 10 ms between the 64-byte pieces of
// every block it writes, some 40 ms per image piece), so the figure is the road's cost alone. Each
// run starts once the service has ended its take-over of the reader, as an update a user starts
// does. Seven runs, each road followed by the straight one; the figure is the median of their ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/cardaccess/ctapi_dll_ex.h"
#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/software/component_list.h"
#include "devcenter/updates/hardware/firmware_loader_apdus.h"
#include "devcenter/updates/hardware/hw_component_update.h"
#include "devcenter/updates/hardware/hw_update_errors.h"
#include "platform/base/root.h"
#include "testing/fake_clock.h"
#include "testing/firmware/firmware_package.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kImageSize = 256 * 1024;
constexpr int kRuns = 7;

class SilentUpdate : public CHwComponentUpdate {
protected:
    int ShowMessageBox(const std::string&, UINT) override { return 2; /* cancel */ }
};

// The reader once the service serves it again (after the restart) with the firmware the package
// brings, or the first one; none after 60 s.
ReaderId WaitForReader(const char* firmware = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        CPcScReaderMgr readers;
        readers.Setup(TRUE, FALSE, 2);
        std::string text = "<PARAMETER><READER_TYPE>-1</READER_TYPE></PARAMETER>";
        const bool versionShown = firmware == nullptr ||
                                  (CPcScReaderMgr::InfoRequest("GET_CONNECTED_READERS", text) &&
                                   text.find(std::string("<VERSION_FIRMWARE>") + firmware + "<") != std::string::npos);
        if (readers.GetCount() > 0 && !readers.GetAt(0)->m_strPcscDev.empty() && versionShown)
            return readers.GetAt(0)->m_nReaderId;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return eReaderTypeNone;
}

// The service's take-over of the reader has ended (its last step, the smart-card service's check, is
// logged after the latest take-over's start): an update asked for earlier would wait for the
// take-over's own pause and registration, which an update a user starts never meets. False after 60 s.
bool WaitForTakeOverEnd(const testing_support::ServedVinta& vinta) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        const std::string log = vinta.ServiceLog(200000);
        const auto start = log.rfind("CTMGR: Reader Version:");
        if (start != std::string::npos && log.find("Dienst <scardsvr> meldet", start) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

double Median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The loader commands of one image, straight through the reader library; false with the reason.
bool SendStraight(ReaderId reader, const std::string& file, std::string& why) {
    CSignedImage image;
    if (!SplitSignedImage(reinterpret_cast<const BYTE*>(file.data()), file.size(), image) || image.m_records.empty()) {
        why = "the image file does not split";
        return false;
    }
    CCtapiDllEx dll;
    dll.SetThrowExceptions(FALSE);
    if (!dll.Load("rdrlink32.dll", TRUE) ||
        dll.Init(CHwComponentUpdate::kCtn, static_cast<WORD>(CReaderPortMgr::GetPortOfReader(reader))) != 0) {
        why = "rdrlink32 did not open the reader";
        return false;
    }
    auto send = [&dll](const std::vector<BYTE>& bytes) {
        CApduCommand command(kLoaderAddress, "");
        command.SetData(bytes.data(), static_cast<DWORD>(bytes.size()));
        CApduResponse answer;
        return dll.Transmit(command, answer) ? answer.GetSW() : 0;
    };
    std::vector<std::vector<BYTE>> commands = {LoaderVerifyCommand({0x4B, 0x56, 0x4C, 0x44}), KeyInfoSelectCommand(),
                                               KeyInfoReadCommand(), LoaderSelectCommand(false), LoaderEraseCommand()};
    for (std::size_t i = 0; i < ChunkCount(image.m_nImageSize, kFirmwareChunk); ++i)
        commands.push_back(FirmwareChunkCommand(image.m_pImage, image.m_nImageSize, i));
    commands.push_back(AuthenticateCommand(image.m_records[0].m_pSignature));
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (const WORD sw = send(commands[i]); sw != 0x9000) {
            why = "loader command " + std::to_string(i) + " of " + std::to_string(commands.size()) + " answered " +
                  std::to_string(sw);
            dll.Close();
            return false;
        }
    }
    dll.Close();
    return true;
}

}  // namespace

int main() {
    testing_support::ScopedRoot root;
    const fs::path system = root.path() / "c" / "Windows" / "System32";
    fs::create_directories(system);
    fs::copy_file(fs::path(KVBENCH_LANG_FOLDER) / "KVSU_EN.lan", system / "KVSU_EN.lan", fs::copy_options::overwrite_existing);
    fs::copy_file(KVBENCH_CTCORE32, system / "libctcore32.so", fs::copy_options::overwrite_existing);
    registry_values::WriteText(registry_values::Root::Machine, "Software\\VARNOX\\Kavira Base Components", "LangID", "EN");
    StartLanguageManager();
    testing_support::ServedVinta vinta(root.path(), KVBENCH_PROGRAM_FOLDER);
    if (!vinta.PlugReader("") || !vinta.StartService()) {
        std::printf("the served vinta did not start: %s\n", vinta.Error().c_str());
        return 1;
    }
    ReaderId reader = WaitForReader();
    if (reader == eReaderTypeNone || !WaitForTakeOverEnd(vinta)) {
        std::printf("the service does not serve the vinta\n");
        return 1;
    }
    testing_firmware::HardwarePackageSpec spec;
    spec.httpName = CReaderPortMgr::GetFirmwareFileKey(reader, "");
    spec.fromVersion = "255.255.255";
    spec.imageSize = kImageSize;
    const std::string package = testing_firmware::HardwarePackage(spec);
    std::ofstream(root.path() / "c" / "fw.vrnx", std::ios::binary).write(package.data(), static_cast<std::streamsize>(package.size()));
    const std::string imageFile =
        testing_firmware::SignedImageFile(testing_firmware::FirmwareImage(spec.toVersion, kImageSize), spec.records);
    auto restart = [&] {
        vinta.Sim().Control().Request("advance 30000");
        reader = WaitForReader("3.4.13");
        return reader != eReaderTypeNone && WaitForTakeOverEnd(vinta);
    };

    // Each run's road against the straight road sent right after it: the two share the machine's load
    // of the moment, which moves the pieces' times by a third from run to run.
    std::vector<double> road, straight, suspend, ratios;
    for (int run = 0; run < kRuns; ++run) {
        int code = 0;
        double took = 0;
        // A reader that has just come back may not open yet (the service is still taking it up):
        // such a run is repeated, up to three times.
        for (int attempt = 0; attempt < 3; ++attempt) {
            CComponentInfo component;
            FillReaderComponentInfo(component, reader);
            component.m_offer = std::make_unique<CComponentUpdateInfo>();
            component.m_offer->m_strLocalFile = "C:\\fw.vrnx";
            SilentUpdate update;
            const auto start = std::chrono::steady_clock::now();
            {
                testing_support::FakeClock clock;  // the loader's restart wait is not the road's cost
                code = RunSuspendedHwUpdate(update, component, nullptr, nullptr, nullptr);
            }
            took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (code != kErrHwAccessCancelled) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        road.push_back(took);
        if (code != 0 || !restart()) {
            std::printf("the update through the service road failed in run %d (%d)\n", run, code);
            for (const std::string& line : vinta.Sim().Control().Log(vinta.Reader(), 12)) std::printf("reader: %s\n", line.c_str());
            std::ifstream log(*platform::MapWindowsPath(CHwComponentUpdate::LogFilePath()));
            std::string text((std::istreambuf_iterator<char>(log)), {});
            std::printf("%s\n", text.substr(text.size() > 3000 ? text.size() - 3000 : 0).c_str());
            return 1;
        }

        const auto suspendStart = std::chrono::steady_clock::now();
        const BOOL suspended = CPcScReaderMgr::SuspendCt(reader, TRUE);
        suspend.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - suspendStart).count());
        if (!suspended) {
            std::printf("the service did not give the reader up\n");
            return 1;
        }
        std::string why;
        const auto begin = std::chrono::steady_clock::now();
        bool sent = false;
        {
            testing_support::FakeClock clock;  // as on the service road
            sent = SendStraight(reader, imageFile, why);
        }
        straight.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        ratios.push_back(road.back() / straight.back());
        std::printf("run %d: service road %.1f ms, straight %.1f ms\n", run + 1, road.back(), straight.back());
        CPcScReaderMgr::SuspendCt(reader, FALSE);
        if (!sent || !restart()) {
            std::printf("the straight road failed: %s\n", why.c_str());
            return 1;
        }
    }
    std::printf("firmware update of %zu KB, service road: median %.1f ms of %d runs\n", kImageSize / 1024, Median(road), kRuns);
    std::printf("the same loader commands straight through rdrlink32: median %.1f ms\n", Median(straight));
    std::printf("of the service road, the service's CT_SUSPEND alone (giving the reader up): median %.1f ms\n",
                Median(suspend));
    bench::RatioReporter::PrintLine("Firmware update 256 KB: service road vs rdrlink32", Median(ratios), 1.3);
    return bench::ExitCode();
}
