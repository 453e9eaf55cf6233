// The reader context's prompt link: every call goes to the reader's prompt manager.
#include "cardsvc/prompt/pcsc_prompt_link.h"

#include "cardsvc/prompt/pcsc_reader_ui_mgr.h"

void CPcScPromptLinkUiMgr::SetLastKeyPressed(DWORD word) { m_manager->SetLastKeyPressed(word); }

DWORD CPcScPromptLinkUiMgr::GetLastKeyPressed() { return m_manager->GetLastKeyPressed(); }

void CPcScPromptLinkUiMgr::ResetLastKeyPressed() { m_manager->ResetLastKeyPressed(); }

BOOL CPcScPromptLinkUiMgr::WaitKeysRelayed(DWORD timeoutMs) { return m_manager->WaitKeysRelayed(timeoutMs); }

BOOL CPcScPromptLinkUiMgr::SendKeyEvent(DWORD word, const CMemBlock& data) { return m_manager->SendKeyEvent(word, data); }
