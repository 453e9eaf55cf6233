// Fuzz target for the GeldKarte log's record reader: any bytes as a log (whole records of it) expand a
// template that uses every placeholder; the page never holds markup from a record's texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devcenter/pages/gkapi_html_log.h"
#include "testing/fuzz/fuzz_check.h"

namespace {

const char kRow[] =
    "[RECID] [] [ERR_FTPHASE] [ERR_FQUELLE] [ERR_FART] [ERR_FCODE] [ERR_GKNUM] [ERR_BSEQ] [ERR_HAENDLER_TEXT] "
    "[ERR_HAENDLER_TEXT_MAIL] [ERR_HAENDLER_TEXT_RAW] [ERR_HAENDLER_TEXT_MAIL_RAW] [ERR_HAENDLER_CARD] [ERR_HSEQ] "
    "[ERR_SSEQ] [ERR_DATUM] [ERR_ZEIT] [ERR_DATUM_RAW] [ERR_ZEIT_RAW] [CARDTYPE] [STATUS] [BSEQ] [LSEQ] [BETRAG] "
    "[HAENDLER_CARD] [HSEQ] [SSEQ] [BERECH_BETRAG] [AGG_BETRAG] [TEIL_BETRAG] [DATUM] [DATUM_RAW] [ZEIT] "
    "[ZEIT_RAW] [KNUM] [CFBMAC] [KEY_KV] [BRSCHLUESSEL] [KURZBLZ] [CARDID] [PRUEFZIFFER] [VERFALLS_DATUM] "
    "[AKTIVIER_DATUM] [LAENDER_CODE] [WKZ] [WERTIGKEIT] [CHIPTYP] [OSTYP] [POS1] [POS2] [POS3] [POS4] [POS5] "
    "[POS1_M] [POS2_M] [POS3_M] [POS4_M] [POS5_M]\n";

std::string Template() {
    std::string block;
    for (const char* kind : {"ERROR", "OK0", "OK1", "ERROR_OK0", "ERROR_OK1", "EXCEPTION"})
        block += std::string("<") + kind + ">" + kRow + "</" + kind + ">";
    return "<table><GKAPI>" + block + "</GKAPI></table>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * kGkApiRecordSize) return 0;
    const std::string log(reinterpret_cast<const char*>(data), size - size % kGkApiRecordSize);
    static const std::string kTemplate = Template();
    const std::string page = BuildGkApiPage(kTemplate, log);
    FUZZ_CHECK(page.compare(0, 7, "<table>") == 0);
    FUZZ_CHECK(page.size() >= 15 && page.compare(page.size() - 8, 8, "</table>") == 0);
    // Every "<" of the rows is the block hex's line break: record bytes never open a tag.
    for (std::size_t at = page.find('<', 7); at < page.size() - 8; at = page.find('<', at + 1))
        FUZZ_CHECK(page.compare(at, 4, "<BR>") == 0);
    return 0;
}
