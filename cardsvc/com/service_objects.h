// The service's process-wide objects that its COM objects reach: the thread manager (handed over
// by the program) and the control-request executor. Nothing else lives here.
#pragma once

class CPcScThreadMgr;
class CCtInfoMgr;

// The thread manager the program runs; null before the program handed it over.
CPcScThreadMgr* ServiceThreadMgr();
void SetServiceThreadMgr(CPcScThreadMgr* threads);

// The one executor of the control requests; it follows the thread manager handed over.
CCtInfoMgr& ServiceCtInfoMgr();
