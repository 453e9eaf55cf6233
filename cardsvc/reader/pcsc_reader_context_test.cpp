// The box reader's two slots share one CT-API binding: it lives on with whichever slot goes last,
// keeping its state on a slot that still exists. A context makes its objects through the system host:
// the test has a root of its own.
#include <gtest/gtest.h>

#include <memory>

#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "testing/temp_root.h"

namespace {

using SharedCtApiTest = testing_support::TempRootTest;

TEST_F(SharedCtApiTest, TheBindingLivesOnWithWhicheverSlotGoesLast) {
    for (const bool firstGoesFirst : {true, false}) {
        SCOPED_TRACE(firstGoesFirst);
        auto first = std::make_unique<CPcScReaderContext>();
        auto second = std::make_unique<CPcScReaderContext>();
        first->m_pOwnCtApi = std::make_shared<CPcScCtApiDll>();
        first->m_pCtApi = first->m_pOwnCtApi.get();
        first->m_pCtApi->SetContext(first.get());
        second->ShareCtApiOf(*first);
        EXPECT_EQ(second->m_pCtApi, first->m_pCtApi);
        EXPECT_EQ(second->m_nCtApiSlot, 1);
        EXPECT_EQ(second->m_pFirstSlot, first.get());
        EXPECT_EQ(first->m_pNextSlot, second.get());
        const std::weak_ptr<CPcScCtApiDll> binding = first->m_pOwnCtApi;

        std::unique_ptr<CPcScReaderContext>& goesFirst = firstGoesFirst ? first : second;
        std::unique_ptr<CPcScReaderContext>& staying = firstGoesFirst ? second : first;
        goesFirst.reset();
        ASSERT_FALSE(binding.expired());
        CPcScCtApiDll* ctApi = staying->m_pCtApi;
        EXPECT_EQ(ctApi->GetContext(), staying.get());
        EXPECT_EQ(staying->m_pFirstSlot, nullptr);
        EXPECT_EQ(staying->m_pNextSlot, nullptr);
        // The binding's state and log are the remaining slot's.
        const DWORD before = staying->m_nActivationId;
        ctApi->IncrementActivationId();
        ctApi->ResetAuthCode();
        EXPECT_EQ(staying->m_nActivationId, before + 1);
        staying.reset();
        EXPECT_TRUE(binding.expired());
    }
}

}  // namespace
