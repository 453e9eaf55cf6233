// The reader table of CPcScReaderMgr: the service's reader list read reader by reader, the status
// files, and the registry refresh and queries that run on a temporary table.
#include <cstdio>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/hex_text.h"
#include "common/data/xml_file.h"
#include "common/system/edition_data_mgr.h"

namespace {

// Builds the body that narrows GET_CONNECTED_READERS to one reader: id 7 gives a PARAMETER root
// with READER_TYPE 7.
std::string ReaderRequestBody(ReaderId id) {
    CXmlFile xml;
    xml.AddElem("PARAMETER");
    xml.AddChildElem("READER_TYPE", std::to_string(id));
    return xml.GetDocument();
}

std::string StatusFilePath(ReaderId id) {
    char name[32];
    // The longest name needs 27 characters with its terminator: 11 of prefix, 11 for a signed
    // 32-bit number, 4 of extension.
    std::snprintf(name, sizeof name, "\\su_status_%d.xml", id);
    return CEditionDataMgr::GetEditionData().m_strLogDir + name;
}

}  // namespace

// Destroys the reader objects, so pointers obtained from GetAt or FindReader dangle afterwards.
// The two stored raw answers stay.
void CPcScReaderMgr::Clear() {
    m_readers.clear();
    m_strPnpId.clear();
}

// The table keeps ownership; the pointer is good until the next Clear or Setup.
CPcScReaderObj* CPcScReaderMgr::GetAt(DWORD index) const {
    return index < m_readers.size() ? m_readers[index].get() : nullptr;
}

// Ids may repeat in the table, and then the first reader kept is returned.
CPcScReaderObj* CPcScReaderMgr::FindReader(ReaderId id) const {
    for (const auto& reader : m_readers)
        if (reader->m_nReaderId == id) return reader.get();
    return nullptr;
}

std::string CPcScReaderMgr::Setup(BOOL dropLowModules, BOOL saveStatusFiles, LONG connectedMask) {
    Clear();
    try {
        std::string list;
        // An empty body asks for the whole list. A failure here returns the empty id that Clear
        // left.
        if (!InfoRequest("GET_CONNECTED_READERS", list)) return m_strPnpId;
        m_strListAnswer = list;
        std::vector<ReaderId> ids;
        {
            CXmlFile xml(list);
            if (!xml.FindElem("CONNECTED_READERS")) return m_strPnpId;
            m_strPnpId = xml.GetAttrib("PNP");
            while (xml.FindChildElem("READER")) ids.push_back(DecimalTextToInt(xml.GetChildAttrib("ID")));
        }
        for (ReaderId id : ids) {
            std::string answer = ReaderRequestBody(id);
            // One failed request ends the loop, so later ids are not asked for; readers already
            // kept stay in the table.
            if (!InfoRequest("GET_CONNECTED_READERS", answer)) break;
            m_strReaderAnswer = answer;
            ReadReaderAnswer(answer, dropLowModules, saveStatusFiles, connectedMask);
        }
    } catch (...) {
        // What was read so far stands.
    }
    return m_strPnpId;
}

void CPcScReaderMgr::ReadReaderAnswer(const std::string& answer, BOOL dropLowModules, BOOL saveStatusFiles,
                                      LONG connectedMask) {
    CXmlFile xml(answer);
    if (!xml.FindElem("CONNECTED_READERS")) return;
    // Each answer overwrites the id taken from the list, so the last one read is what Setup
    // returns.
    m_strPnpId = xml.GetAttrib("PNP");
    while (xml.FindChildElem("READER")) {
        xml.IntoElem();
        auto reader = std::make_unique<CPcScReaderObj>();
        reader->ReadIdentity(xml);
        // A bit test: state 1 passes masks 1 and 3 but not 2, and state 0 passes none. OutOfElem
        // must run before continue, or the search for the next READER would start inside this one.
        if ((reader->m_nConnected & connectedMask) == 0) {
            xml.OutOfElem();
            continue;
        }
        reader->ReadDetails(xml, dropLowModules);
        xml.OutOfElem();
        // The table holds at most kMaxReaders; further readers are not kept.
        if (m_readers.size() >= kMaxReaders) continue;
        // Taken before the move, which leaves the pointer null.
        ReaderId id = reader->m_nReaderId;
        m_readers.push_back(std::move(reader));
        if (saveStatusFiles) {
            // A status file that cannot be written is no reason to lose the reader.
            xml.SaveToFile(StatusFilePath(id), 0);
            break;
        }
    }
}

BOOL CPcScReaderMgr::StoreReaderInfo() {
    for (const auto& reader : m_readers) {
        CReaderPortMgr::WriteVersion(reader->m_nReaderId, reader->m_version);
        CReaderPortMgr::WriteIdBytes(reader->m_nReaderId, reader->m_idRaw);
        CReaderPortMgr::WriteHw(reader->m_nReaderId, reader->m_hw);
    }
    return TRUE;
}

// Works on its own table with mask 2, so readers in state 1 are not written.
BOOL CPcScReaderMgr::RefreshReaderRegistry() {
    CPcScReaderMgr manager;
    manager.Setup(TRUE, FALSE, 2);
    return manager.StoreReaderInfo();
}

int CPcScReaderMgr::CountReadersOfClass(int modelClass) {
    CPcScReaderMgr manager;
    manager.Setup(TRUE, FALSE, 2);
    int count = 0;
    for (const auto& reader : manager.m_readers)
        if (reader->m_nModelClass == modelClass) ++count;
    return count;
}

// Returns a copy, since the reader goes with the local manager. An unknown id gives an empty name.
std::string CPcScReaderMgr::GetReaderName(ReaderId id) {
    CPcScReaderMgr manager;
    manager.Setup(TRUE, FALSE, 2);
    const CPcScReaderObj* reader = manager.FindReader(id);
    return reader != nullptr ? reader->m_strReaderName : std::string();
}
