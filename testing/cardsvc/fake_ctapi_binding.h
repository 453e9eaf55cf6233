// A reader context bound to the scripted CT-API library (testing/fake_ctapi.h): the library, terminal
// and port that the library answers to, and `binding` as the context's CT-API. Opening it is the
// test's.
#pragma once

#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"

inline void BindFakeCtApi(CPcScReaderContext& context, CPcScCtApiDll& binding) {
    context.m_sCtApiLibrary = "fakectapi.dll";
    context.m_nCtn = 5302;
    context.m_nCtPort = 52;
    binding.SetContext(&context);
    context.m_pCtApi = &binding;
}
