// The library's start object: set up when quillet.dll is loaded, torn down when it is unloaded.
#include "quillet/api/zka_sig_library.h"

namespace {

struct QuilletApplication {
    QuilletApplication() { ZkaSigLibraryLoad(); }
    ~QuilletApplication() { ZkaSigLibraryUnload(); }
};

QuilletApplication gApplication;

}  // namespace
