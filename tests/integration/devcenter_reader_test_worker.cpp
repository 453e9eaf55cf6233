// The reader and system test as another local user runs it: "[--as-uid <n>] <reader id> <report file>"
// runs the whole test on the reader (its waits on a test clock) and writes what the user was shown,
// one item a line: "line <icon> <text>" for each result line, "box <text>" for each message box, and
// at the end "report <path>". Exit code: 0 done, 90 the user could not be taken, 91 no language file.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/system/su_lang_mgr.h"
#include "devcenter/test/reader_system_test.h"
#include "testing/as_uid.h"
#include "testing/fake_clock.h"

namespace {

struct WritingSink : CReaderTestSink {
    explicit WritingSink(std::ofstream& out) : out(out) {}
    void AddLine(int icon, const std::string& text) override { out << "line " << icon << " " << text << "\n"; }
    void ShowMessage(const std::string& text, bool) override { out << "box " << text << "\n"; }
    std::ofstream& out;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!testing_support::TakeUserFromArguments(args)) return 90;
    if (args.size() != 2) return 92;
    if (!StartLanguageManager()) return 91;
    std::ofstream report(args[1]);
    WritingSink sink(report);
    CReaderSystemTest test(sink);
    {
        testing_support::FakeClock clock;
        test.Run(static_cast<ReaderId>(std::atoi(args[0].c_str())));
    }
    report << "report " << test.GetReportPath() << "\n";
    return 0;
}
