// The watch reads what the pipe holds whenever the UI's loop finds it readable, and stops while the
// reader's queue is full (or the pipe ended) so the loop does not spin on bytes it cannot take.
#include "cardprompt/pipe/prompt_pipe_ui_watch.h"

#include "cardprompt/pipe/prompt_pipe_reader.h"

CPromptPipeUiWatch::CPromptPipeUiWatch(CPromptPipeReader& reader)
    : m_reader(reader), m_watch(reader.WaitDescriptor(), [this] {
          if (!m_reader.ReadReady()) m_watch.SetEnabled(false);
      }) {
    m_reader.SetUiReads(m_watch.IsActive());
}

CPromptPipeUiWatch::~CPromptPipeUiWatch() { m_reader.SetUiReads(false); }
