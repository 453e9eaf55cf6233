// A request manager over a scripted CT-API library for the tests of the request manager and its
// vendor codes: a reader context with a recording log channel, forwarded requests, what was sent.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cardsvc/base/hex_line.h"
#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "cardsvc/reader/pcsc_request_mgr.h"
#include "cardsvc/threads/pcsc_main_thread.h"
#include "platform/scard/smartcard_ioctl.h"
#include "testing/cardsvc/fake_ctapi_binding.h"
#include "testing/fake_ctapi.h"
#include "testing/recording_debug_output.h"
#include "testing/temp_root.h"

namespace testing_support {

using RecordingOutput = RecordingDebugOutput;

// A reader thread that is never started: it names the reader for the attributes.
class NamedReader : public CPcScMainThread {
public:
    BOOL GetReaderName(std::string& name) override {
        name = "Kavira pinpad/vinta USB";
        return TRUE;
    }
    int GetReaderNumber() override { return 52; }
};

inline CMemBlock Forward(DWORD code, const std::string& inputHex = "") {
    CMemBlock request(8196);
    request.AppendHex("55 00 00 00");
    request.AppendDword(code);
    if (!inputHex.empty()) request.AppendHex(inputHex.c_str());
    return request;
}

class RequestMgrFixture : public TempRootTest {
public:
    void SetUp() override {
        ctapi_.Data("", 0, "90 00");
        context_.m_pDebug = &log_;
        context_.m_nReaderId = 2;
        context_.m_bProtocolSelectionSupported = TRUE;
        BindFakeCtApi(context_, ctApi_);
        context_.m_evCardInserted = std::make_unique<CNamedEventExt>("TEST_CARD_INSERTED_52");
        context_.m_evCardInserted->Create(FALSE);
        context_.m_evCardReleased = std::make_unique<CNamedEventExt>("TEST_CARD_RELEASED_52");
        context_.m_evCardReleased->Create(FALSE);
        ASSERT_TRUE(ctApi_.Open());
        ctapi_.Reset();
        ctapi_.Data("", 0, "90 00");
    }
    void InsertCard() { context_.m_evCardInserted->Set(); }
    // The answer to one forwarded request, as hex text.
    std::string Ask(CMemBlock request) {
        CMemBlock answer(8196);
        requests_.Dispatch(request, answer);
        return HexLine(answer);
    }
    std::string Power(DWORD type) {
        CMemBlock request = Forward(scard::IOCTL_SMARTCARD_POWER);
        request.AppendDword(type);
        return Ask(request);
    }
    std::string Attribute(DWORD id) {
        CMemBlock request = Forward(scard::IOCTL_SMARTCARD_GET_ATTRIBUTE);
        request.AppendDword(id);
        return Ask(request);
    }
    std::string SetAttribute(DWORD id, const std::string& valueHex = "") {
        CMemBlock request = Forward(scard::IOCTL_SMARTCARD_SET_ATTRIBUTE);
        request.AppendDword(id);
        if (!valueHex.empty()) request.AppendHex(valueHex.c_str());
        return Ask(request);
    }
    // The CT_data commands the library received, one per entry.
    std::vector<std::string> Sent() {
        std::vector<std::string> sent;
        for (const std::string& line : ctapi_.Log())
            if (line.rfind("CT_data", 0) == 0 || line.rfind("reader_data", 0) == 0) sent.push_back(line);
        return sent;
    }

    testing_support::FakeCtapi ctapi_;
    RecordingOutput log_;
    NamedReader reader_;
    CPcScReaderContext& context_ = reader_.Context();
    CPcScCtApiDll ctApi_;
    CPcScRequestMgr requests_{&context_};
};

}  // namespace testing_support
