// The service's COM classes in the process and in the registry: their class objects registered
// while Run serves, and the registry entries (ProgIDs, class keys, type library) written and
// removed with the server's registration.
#pragma once

#include <string>

#include "platform/com/com_types.h"

class CServiceClasses {
public:
    // Registers the class objects of CtApiObj and SigAllObj for local clients.
    HRESULT RegisterClassObjects();
    HRESULT RevokeClassObjects();

    // The registry entries of both classes and the type library, with `modulePath` as their local
    // server.
    static HRESULT RegisterClasses(const std::string& modulePath);
    static HRESULT UnregisterClasses();

private:
    DWORD ctApiCookie_ = 0;
    DWORD sigAllCookie_ = 0;
};
